/*
 * Tests the simulated accessibility service through the platform's typed readers. Each test builds
 * a tree with the `ax` builders and installs it for a process id with `setApplication`. It then
 * reads the tree through `createApplication`, `axAttribute` and the typed views. The checks cover
 * four things: repeated reads give distinct handles that `equal` still matches, failed or wrongly
 * typed attributes read as missing, text that is not UTF-8 gets replacement characters, and
 * `AXNumber` converts to integers by truncating and clamping.
 */
#include "audio-helper/platform/sim/sim_accessibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-helper/platform/sim/test_environment.h"

namespace {

using platform::AXElement;
using platform::AXNumber;
using platform::AXStatus;
using platform::AXURL;
using platform::sim::SimAccessibility;
namespace ax = platform::sim::ax;

class SimAccessibilityTest : public ::testing::Test {
 protected:
  platform::sim::TestEnvironment env;
  // Initialised after `env` because members are built in declaration order, so the environment's
  // accessibility object already exists here.
  SimAccessibility* sim = &env.accessibility();
};

TEST_F(SimAccessibilityTest, EveryReadHandsOutFreshReferencesThatCompareEqual) {
  auto shared = ax::tabButton("Shared");
  // The same node is listed twice, so the two children later compare equal although each read
  // hands out its own reference.
  sim->setApplication(7, ax::application()->windows({ax::window()->children({shared, shared})}));
  AXElement app = sim->createApplication(7);
  auto windowsA = platform::axElements(platform::axAttribute(app, "AXWindows"));
  auto windowsB = platform::axElements(platform::axAttribute(app, "AXWindows"));
  ASSERT_EQ(windowsA.size(), 1u);
  ASSERT_EQ(windowsB.size(), 1u);
  // Two reads of the same window give different handles, yet `equal` treats them as the same node.
  EXPECT_NE(windowsA[0], windowsB[0]);
  EXPECT_TRUE(sim->equal(windowsA[0], windowsB[0]));

  auto children = platform::axElements(platform::axAttribute(windowsA[0], "AXChildren"));
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(sim->equal(children[0], children[1]));
  EXPECT_FALSE(sim->equal(children[0], windowsA[0]));
  EXPECT_EQ(sim->reads("AXWindows"), 2u);
  EXPECT_EQ(sim->createdApplications(), std::vector<pid_t>{7});
}

TEST_F(SimAccessibilityTest, FailedReadsAndValuesOfAnotherTypeReadAsMissing) {
  auto node = ax::element("AXGroup")
                  ->fail("AXTitle", AXStatus::cannotComplete)
                  ->setNoValue("AXDescription")
                  ->number("AXValue", 1)
                  ->url("https://x.example/");
  sim->setApplication(7, ax::application()->windows({node}));
  AXElement element =
      platform::axElements(platform::axAttribute(sim->createApplication(7), "AXWindows")).at(0);

  // A scripted failure keeps its own status, while an attribute the node never had reports
  // `attributeUnsupported`; `axAttribute` turns both into `nullopt`.
  EXPECT_EQ(sim->copyAttributeValue(element, "AXTitle").status, AXStatus::cannotComplete);
  EXPECT_EQ(sim->copyAttributeValue(element, "AXNothing").status, AXStatus::attributeUnsupported);
  EXPECT_EQ(platform::axAttribute(element, "AXTitle"), std::nullopt);
  EXPECT_EQ(platform::axAttribute(element, "AXDescription"), std::nullopt);
  EXPECT_EQ(platform::axString(platform::axAttribute(element, "AXRole")), "AXGroup");
  // Each typed view returns empty when the value is another type: a number is not a string, a URL
  // is not a list of elements, and a role string is not an element.
  EXPECT_EQ(platform::axString(platform::axAttribute(element, "AXValue")), std::nullopt);
  EXPECT_EQ(platform::axNumber(platform::axAttribute(element, "AXValue")),
            AXNumber{std::int64_t{1}});
  EXPECT_TRUE(platform::axElements(platform::axAttribute(element, "AXURL")).empty());
  EXPECT_EQ(platform::axElement(platform::axAttribute(element, "AXRole")), nullptr);
  EXPECT_EQ(platform::axURL(platform::axAttribute(element, "AXURL")), AXURL{"https://x.example/"});
}

TEST_F(SimAccessibilityTest, TextsAndAddressesThatAreNotUtf8ReadWithReplacementCharacters) {
  // Each string ends with a byte that starts a UTF-8 sequence and never finishes it, so the reader
  // replaces it with U+FFFD, encoded as EF BF BD.
  auto node = ax::element("AXGroup")->title("Встреча\xD0")->url("https://x.example/caf\xE9");
  sim->setApplication(7, ax::application()->windows({node}));
  AXElement element =
      platform::axElements(platform::axAttribute(sim->createApplication(7), "AXWindows")).at(0);
  EXPECT_EQ(platform::axString(platform::axAttribute(element, "AXTitle")), "Встреча\xEF\xBF\xBD");
  EXPECT_EQ(platform::axURL(platform::axAttribute(element, "AXURL")),
            AXURL{"https://x.example/caf\xEF\xBF\xBD"});
}

TEST_F(SimAccessibilityTest, AnApplicationWithoutATreeAnswersNoRead) {
  // No tree was set for 99, yet a handle still comes back; only reads through it fail.
  AXElement app = sim->createApplication(99);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(sim->copyAttributeValue(app, "AXWindows").status, AXStatus::cannotComplete);
  // Handles made for the same process id compare equal and those for different ids do not.
  EXPECT_TRUE(sim->equal(app, sim->createApplication(99)));
  EXPECT_FALSE(sim->equal(app, sim->createApplication(98)));
  sim->setTrusted(false);
  EXPECT_FALSE(sim->isProcessTrusted());
  // Exactly one `isProcessTrusted` call was made, so the counter reads 1.
  EXPECT_EQ(sim->trustChecks(), 1u);
}

// `integerValue` truncates toward zero (1.7 gives 1, -1.7 gives -1), maps NaN to 0 and clamps
// infinities to the int64 limits. `exactInteger` is set only when the value is a whole number that
// int64 can hold.
TEST(AXNumberTest, IntegerViewsFollowTheNumberRules) {
  struct Case {
    AXNumber number;
    std::int64_t integerValue;
    std::optional<std::int64_t> exact;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{std::int64_t{1}}, 1, 1},
      {{1.0}, 1, 1},
      {{1.7}, 1, std::nullopt},
      {{-1.7}, -1, std::nullopt},
      {{std::nan("")}, 0, std::nullopt},
      {{inf}, std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {{-inf}, std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {{-9223372036854775808.0},
       std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number.integerValue(), c.integerValue);
    EXPECT_EQ(c.number.exactInteger(), c.exact);
  }
}

}  // namespace
