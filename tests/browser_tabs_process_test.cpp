// The `browser-tabs` command of the built helper on this machine, which has
// no Accessibility interface: the inventory says so and the command succeeds.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/process_runner.h"

namespace {

const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;

TEST(BrowserTabsProcessTest, PrintsAnUntrustedEmptyInventoryAndExits0) {
  // Options are not read: words after the command change nothing.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"browser-tabs"}, {"browser-tabs", "--tab-host", "x"}}) {
    const auto result = process_testing::runProcess(kHelper, words);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;

    const nlohmann::json inventory = nlohmann::json::parse(result.out);
    ASSERT_TRUE(inventory.is_object());
    EXPECT_EQ(inventory.size(), 4u) << result.out;
    EXPECT_EQ(inventory["trusted"], false);
    EXPECT_EQ(inventory["windows"], nlohmann::json::array());
    EXPECT_EQ(inventory["opaque"], nlohmann::json::array());
    ASSERT_TRUE(inventory["ms"].is_number_integer()) << result.out;
    EXPECT_GE(inventory["ms"].get<std::int64_t>(), 0);
  }
}

}  // namespace
