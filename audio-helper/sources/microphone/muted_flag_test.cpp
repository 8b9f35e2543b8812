/*
 * Checks that set returns true only when the stored value flips from its initial false, and that
 * value follows each set.
 */
#include "audio-helper/sources/microphone/muted_flag.h"

#include <gtest/gtest.h>

namespace {

TEST(MutedFlag, SetReportsWhetherTheValueChanged) {
  MutedFlag flag;
  EXPECT_FALSE(flag.value());
  EXPECT_TRUE(flag.set(true));
  EXPECT_FALSE(flag.set(true));
  EXPECT_TRUE(flag.value());
  EXPECT_TRUE(flag.set(false));
}

}  // namespace
