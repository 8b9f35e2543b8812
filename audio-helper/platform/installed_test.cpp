// The installed implementation: the latest install wins, and every
// implementation handed out stays alive after it is replaced.
#include "audio-helper/platform/installed.h"

#include <gtest/gtest.h>

#include <memory>

namespace platform {
namespace {

struct Service {
  explicit Service(int v) : value(v) {}
  int value;
};
using InstalledService = Installed<Service>;

TEST(Installed, LatestInstallWinsAndEarlierOnesOutliveTheirReplacement) {
  auto first = std::make_shared<Service>(1);
  std::weak_ptr<Service> watch = first;
  InstalledService::install(std::move(first));
  Service& held = InstalledService::get("Service");

  InstalledService::install(std::make_shared<Service>(2));
  EXPECT_EQ(InstalledService::get("Service").value, 2);
  EXPECT_EQ(InstalledService::current()->value, 2);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(held.value, 1);  // a reader that fetched it before still works

  InstalledService::install(nullptr);
  EXPECT_EQ(InstalledService::current(), nullptr);
  EXPECT_EQ(held.value, 1);
}

TEST(InstalledDeath, ReadingWithNothingInstalledStopsNamingTheInterface) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InstalledService::install(nullptr);
  EXPECT_DEATH(InstalledService::get("Service"), "platform: no Service installed");
}

}  // namespace
}  // namespace platform
