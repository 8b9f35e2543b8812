/*
 * Tests the browser tab lookup against a simulated workspace and Accessibility tree. Each case
 * registers running applications, optionally with a window tree, runs one lookup and compares the
 * whole answer. The cases cover host matching, how the reported address is trimmed, and when the
 * answer is unavailable rather than absent. They also cover the document and web-content
 * fallbacks, the depth limit, the search order, and the search stopping at the first match. Loops
 * clear the application list before each case.
 */
#include "audio-helper/commands/browser-tabs/browser_tab_reader.h"

#include <gtest/gtest.h>

#include <memory>

#include "audio-helper/platform/sim/test_environment.h"

namespace {

using platform::AXNumber;
using platform::AXStatus;
using platform::RunningApplication;
using platform::sim::SimAccessibility;
using platform::sim::SimAXNodePtr;
using platform::sim::SimWorkspace;
namespace ax = platform::sim::ax;

constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kEdge = "com.microsoft.edgemac";
constexpr const char* kSafari = "com.apple.Safari";
constexpr const char* kFirefox = "org.mozilla.firefox";
constexpr const char* kZen = "app.zen-browser.zen";

class BrowserTabReaderTest : public ::testing::Test {
 protected:
  // A running application; with a tree when `windows` is given.
  void run(pid_t pid, std::optional<std::string> bundleId,
           std::optional<std::vector<SimAXNodePtr>> windows = std::nullopt) {
    // Without `windows`, no tree is registered for the process. The cases below treat such an
    // application like one whose window list cannot be read, giving no windows.
    workspace->addApplication(RunningApplication{pid, std::move(bundleId), "App", std::nullopt});
    if (windows) accessibility->setApplication(pid, ax::application()->windows(*windows));
  }

  BrowserTabLookup lookup(std::vector<std::string> hosts) {
    return BrowserTabReader(std::move(hosts)).lookup();
  }

  // The reader finds these simulations through the platform accessors, so what is set here is what
  // each lookup sees.
  platform::sim::TestEnvironment env;
  SimWorkspace* workspace = &env.workspace();
  SimAccessibility* accessibility = &env.accessibility();
};

TEST_F(BrowserTabReaderTest, MatchesAHostOnlyWhenEqualOrBelowADot) {
  struct Case {
    std::string host;
    std::string entry;
    bool matches;
  };
  // A match needs equality or a dot right before the entry: ".c" and "x.b.c" fail, "ab.c" is not
  // below "b.c", and a difference in letter case counts as no match.
  const Case cases[] = {
      {"a.b.c", "a.b.c", true},  {"a.b.c", "b.c", true},    {"a.b.c", "c", true},
      {"a.b.c", ".c", false},    {"a.b.c", "x.b.c", false}, {"a.bc", "c", false},
      {"a.b.c", "A.B.C", false}, {"A.b.c", "a.b.c", false}, {"b.c", "a.b.c", false},
      {"ab.c", "b.c", false},
  };
  for (const Case& c : cases) {
    workspace->setApplications({});
    run(10, kChrome, {{ax::window()->document("https://" + c.host + "/room")}});
    // The first host name never matches, so each case also shows that entries after a miss are
    // still tried.
    BrowserTabLookup got = lookup({"elsewhere.example", c.entry});
    if (c.matches)
      EXPECT_EQ(got, BrowserTabLookup::matched("https://" + c.host + "/room"))
          << c.host << " / " << c.entry;
    else
      EXPECT_EQ(got, BrowserTabLookup::absent()) << c.host << " / " << c.entry;
  }
}

TEST_F(BrowserTabReaderTest, ReportsTheMatchedAddressWithoutQueryAndFragment) {
  struct Case {
    std::string shown;
    std::string reported;
  };
  // Query and fragment are cut at whichever comes first: "#frag?not-a-query" is all fragment, "?#"
  // leaves the bare path, and an address without a path stays as it is. The bracketed IPv6 address
  // matches the "::1" entry, so its host is compared without brackets.
  const Case cases[] = {
      {"https://meet.example.com/abc-defg?authuser=0#chat", "https://meet.example.com/abc-defg"},
      {"HTTPS://user:pw@meet.example.com:8443/a%20b/c;p?x",
       "HTTPS://user:pw@meet.example.com:8443/a%20b/c;p"},
      {"https://meet.example.com/r#frag?not-a-query", "https://meet.example.com/r"},
      {"https://meet.example.com/r?#", "https://meet.example.com/r"},
      {"https://meet.example.com", "https://meet.example.com"},
      {"http://[::1]:8080/x?y", "http://[::1]:8080/x"},
  };
  for (const Case& c : cases) {
    workspace->setApplications({});
    run(10, kChrome, {{ax::window()->document(c.shown)}});
    EXPECT_EQ(lookup({"meet.example.com", "::1"}), BrowserTabLookup::matched(c.reported))
        << c.shown;
  }
}

TEST_F(BrowserTabReaderTest, WithoutHostsAnswersAbsentWithoutAskingAnything) {
  // Untrusted and with an opaque browser running, the lookup would otherwise answer unavailable;
  // having no hosts wins before either is looked at.
  accessibility->setTrusted(false);
  run(10, kFirefox);
  run(11, kChrome, {{ax::window()->document("https://meet.example.com/")}});
  EXPECT_EQ(lookup({}), BrowserTabLookup::absent());
  EXPECT_EQ(accessibility->trustChecks(), 0u);
  EXPECT_EQ(accessibility->reads(), 0u);
  EXPECT_TRUE(accessibility->createdApplications().empty());
}

TEST_F(BrowserTabReaderTest, WithoutPermissionIsUnavailable) {
  accessibility->setTrusted(false);
  run(11, kChrome, {{ax::window()->document("https://meet.example.com/")}});
  EXPECT_EQ(lookup({"meet.example.com"}), BrowserTabLookup::unavailable());
  // Permission is checked before any application element is made.
  EXPECT_TRUE(accessibility->createdApplications().empty());
}

// Which browsers run decides whether "nothing found" can be trusted.
TEST_F(BrowserTabReaderTest, OpaqueAndUnreadableBrowsersMakeTheAnswerUnavailable) {
  // One window whose document address is on another host: readable, but not matching.
  auto readable = [] { return std::vector{ax::window()->document("https://other.example/")}; };
  // A window with only a group below it has no document and no web content, so it gives no
  // address.
  auto noAddress = [] { return std::vector{ax::window()->children({ax::element("AXGroup")})}; };
  struct App {
    std::optional<std::string> bundleId;
    std::optional<std::vector<SimAXNodePtr>> windows;
  };
  struct Case {
    const char* name;
    std::vector<App> apps;
    BrowserTabLookup expected;
  };
  // An opaque browser alone gives unavailable. Adding any readable address, even on another host
  // or unparsable, makes the answer absent. A Chromium browser with an empty window list sets no
  // flag, so it gives absent alone and unavailable next to an opaque one. Windows that all lack an
  // address block the answer by themselves.
  const std::vector<Case> cases = {
      {"nothing runs", {}, BrowserTabLookup::absent()},
      {"firefox alone", {{kFirefox, std::nullopt}}, BrowserTabLookup::unavailable()},
      {"zen alone", {{kZen, std::nullopt}}, BrowserTabLookup::unavailable()},
      {"two firefox instances",
       {{kFirefox, std::nullopt}, {kFirefox, std::nullopt}},
       BrowserTabLookup::unavailable()},
      {"firefox and a readable safari page elsewhere",
       {{kFirefox, std::nullopt},
        {kSafari, {{ax::window()->children({ax::webArea("https://other.example/")})}}}},
       BrowserTabLookup::absent()},
      {"readable chrome before firefox",
       {{kChrome, readable()}, {kFirefox, std::nullopt}},
       BrowserTabLookup::absent()},
      {"chrome without windows alone", {{kChrome, {{}}}}, BrowserTabLookup::absent()},
      {"chrome without windows and firefox",
       {{kChrome, {{}}}, {kFirefox, std::nullopt}},
       BrowserTabLookup::unavailable()},
      {"chrome whose window list cannot be read",
       {{kChrome, std::nullopt}},
       BrowserTabLookup::absent()},
      {"chrome windows without any address",
       {{kChrome, noAddress()}},
       BrowserTabLookup::unavailable()},
      {"one window without address, one readable",
       {{kEdge, {{noAddress()[0], readable()[0]}}}},
       BrowserTabLookup::absent()},
      {"an unparsable address still counts as readable",
       {{kFirefox, std::nullopt}, {kChrome, {{ax::window()->document("http://a b/")}}}},
       BrowserTabLookup::absent()},
      {"unknown applications and ones without bundle id are ignored",
       {{"com.example.Other", noAddress()}, {std::nullopt, noAddress()}},
       BrowserTabLookup::absent()},
  };
  for (const Case& c : cases) {
    workspace->setApplications({});
    pid_t pid = 100;
    // Process IDs count up from 100, so the applications within a case stay distinct.
    for (const App& app : c.apps) run(pid++, app.bundleId, app.windows);
    EXPECT_EQ(lookup({"meet.example.com"}), c.expected) << c.name;
  }
}

TEST_F(BrowserTabReaderTest, WindowListOfTheWrongTypeCountsAsNoWindows) {
  run(10, kFirefox);
  // The tree is set first; `run` is then given no windows, so it leaves this tree in place.
  accessibility->setApplication(11, ax::application()->set("AXWindows", std::string("nope")));
  run(11, kChrome);
  // No windows at all leaves both flags alone: Firefox alone decides.
  EXPECT_EQ(lookup({"meet.example.com"}), BrowserTabLookup::unavailable());
}

TEST_F(BrowserTabReaderTest, ChromiumWithoutADocumentAddressIsSearchedLikeSafari) {
  struct Case {
    const char* name;
    const char* bundleId;
    SimAXNodePtr window;
    std::optional<std::string> expectedUrl;
  };
  // Any failure to get a non-empty document string (empty, a number, a failed read) falls back to
  // the web-content search, and a present document wins over web content. Safari skips the
  // document, so its web content on another host gives absent.
  const std::vector<Case> cases = {
      {"empty document", kChrome,
       ax::window()->document("")->children({ax::webArea("https://meet.example.com/x")}),
       "https://meet.example.com/x"},
      {"document of the wrong type", kChrome,
       ax::window()->number("AXDocument", 7)->children({ax::webArea("https://meet.example.com/y")}),
       "https://meet.example.com/y"},
      {"document read fails", kChrome,
       ax::window()->fail("AXDocument")->children({ax::webArea("https://meet.example.com/z")}),
       "https://meet.example.com/z"},
      {"document wins over web content", kChrome,
       ax::window()
           ->document("https://meet.example.com/doc")
           ->children({ax::webArea("https://meet.example.com/content")}),
       "https://meet.example.com/doc"},
      {"safari never reads the document", kSafari,
       ax::window()
           ->document("https://meet.example.com/doc")
           ->children({ax::webArea("https://other.example/")}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    workspace->setApplications({});
    run(10, c.bundleId, {{c.window}});
    BrowserTabLookup got = lookup({"meet.example.com"});
    if (c.expectedUrl)
      EXPECT_EQ(got, BrowserTabLookup::matched(*c.expectedUrl)) << c.name;
    else
      EXPECT_EQ(got, BrowserTabLookup::absent()) << c.name;
  }
}

TEST_F(BrowserTabReaderTest, WebContentIsFoundAtMostEightLevelsBelowTheWindow) {
  for (int depth : {1, 8, 9}) {
    workspace->setApplications({});
    // The window is level 0; the web area sits `depth` levels below it.
    run(10, kSafari,
        {{ax::window()->children(
            {ax::nested(depth - 1, ax::webArea("https://meet.example.com/"))})}});
    // At depth 9 the window gives no address, so the only browser counts as blocked and the answer
    // is unavailable, not absent.
    EXPECT_EQ(lookup({"meet.example.com"}),
              depth <= 8 ? BrowserTabLookup::matched("https://meet.example.com/")
                         : BrowserTabLookup::unavailable())
        << depth;
  }
}

TEST_F(BrowserTabReaderTest, WebContentSearchGoesDepthFirstInDocumentOrder) {
  // The deep web area comes first in document order and wins over the
  // shallow one; a web area without an address is searched through; one
  // whose URL has no string ends its branch.
  run(10, kSafari,
      {{ax::window()->children({
          // This web area has no address, so its children are searched. Its first child's URL has
          // no string, so "hidden" below it is never reached. The next child holds "deep" below
          // three more levels, and it is found before the shallow sibling is visited.
          ax::element("AXWebArea")
              ->children({ax::element("AXWebArea")
                              ->url(std::nullopt)
                              ->children({ax::webArea("https://meet.example.com/hidden")}),
                          ax::nested(3, ax::webArea("https://meet.example.com/deep"))}),
          ax::webArea("https://meet.example.com/shallow"),
      })}});
  EXPECT_EQ(lookup({"meet.example.com"}),
            BrowserTabLookup::matched("https://meet.example.com/deep"));
}

TEST_F(BrowserTabReaderTest, FirstMatchInApplicationThenWindowOrderWins) {
  run(10, kChrome,
      {{ax::window()->document("https://other.example/"),
        ax::window()->document("https://b.meet.example.com/second-window"),
        ax::window()->document("https://a.meet.example.com/third-window")}});
  run(11, kSafari, {{ax::window()->children({ax::webArea("https://meet.example.com/safari")})}});
  // The first host name matches nothing. The second window is the first whose host falls under
  // "meet.example.com", so the third window and Safari's page are never reached.
  EXPECT_EQ(lookup({"zzz.example", "meet.example.com"}),
            BrowserTabLookup::matched("https://b.meet.example.com/second-window"));
  // The search stopped at the match: Safari's tree was never asked.
  EXPECT_EQ(accessibility->createdApplications(), std::vector<pid_t>{10});
}

TEST(BrowserTabLookupTest, NamesItsStateAndCarriesTheAddressOnlyWhenMatched) {
  // A default-constructed lookup is absent.
  EXPECT_EQ(BrowserTabLookup().state(), "absent");
  EXPECT_EQ(BrowserTabLookup::unavailable().state(), "unavailable");
  BrowserTabLookup matched = BrowserTabLookup::matched("https://x/");
  EXPECT_EQ(matched.state(), "matched");
  ASSERT_NE(matched.url(), nullptr);
  EXPECT_EQ(*matched.url(), "https://x/");
  EXPECT_EQ(BrowserTabLookup::absent().url(), nullptr);
}

}  // namespace
