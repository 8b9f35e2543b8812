/*
 * Tests two small pieces of the microphone start path. `ObjCExceptionTrap` turns a
 * `PlatformException` thrown inside a block into an error in a fixed domain with code 0, with the
 * exception's name kept in the user info. `trapping` throws that error as a `TrappedException`,
 * while `ignoringExceptions` returns it as an optional. `EngineStartRetryPolicy::defaultPolicy()`
 * maps a failure count to the delay before the next attempt.
 */
#include "audio-helper/sources/microphone/exception_trap.h"

#include <gtest/gtest.h>

#include "audio-helper/sources/microphone/engine_start_retry_policy.h"

namespace {

using platform::PlatformError;
using platform::PlatformException;

TEST(ExceptionTrap, APlatformExceptionBecomesAnErrorAndNothingElseIsTouched) {
  // A block that throws nothing hands its return value straight back.
  EXPECT_EQ(ObjCExceptionTrap::trapping([] { return 42; }), 42);

  struct Case {
    const char* label;
    PlatformException exception;
    std::string description;
    std::string name;
  };
  // The description falls back from the reason to the name to "NSException", and the recorded name
  // falls back to "NSException" when absent, as the three cases show.
  const Case cases[] = {
      {"name and reason", PlatformException("NSInvalidArgumentException", "bad format"),
       "bad format", "NSInvalidArgumentException"},
      {"no reason", PlatformException("NSGenericException", std::nullopt), "NSGenericException",
       "NSGenericException"},
      {"nothing", PlatformException(std::nullopt, std::nullopt), "NSException", "NSException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // The lambda is typed to return int so that `trapping` has a result type, although it only
      // throws.
      ObjCExceptionTrap::trapping([&]() -> int { throw c.exception; });
      ADD_FAILURE() << "nothing thrown";
    } catch (const TrappedException& trapped) {
      EXPECT_EQ(trapped.errorDescription(), c.description);
      EXPECT_EQ(trapped.error().domain, "app.ostrel.audio-helper.objc-exception");
      EXPECT_EQ(trapped.error().code, 0);
      EXPECT_EQ(trapped.error().userInfo.at("OstrelObjCExceptionName"), c.name);
    }
    // The same exception, caught without throwing: the error comes back as a value.
    const std::optional<PlatformError> ignored =
        ObjCExceptionTrap::ignoringExceptions([&] { throw c.exception; });
    ASSERT_TRUE(ignored.has_value());
    EXPECT_EQ(ignored->localizedDescription, c.description);
  }

  // The block's own errors, and exceptions of any other kind, pass through.
  EXPECT_THROW(ObjCExceptionTrap::trapping([]() -> int { throw LocalizedError("own"); }),
               LocalizedError);
  EXPECT_THROW(ObjCExceptionTrap::ignoringExceptions([] { throw std::logic_error("other"); }),
               std::logic_error);
  // No exception gives an empty optional, not an error.
  EXPECT_FALSE(ObjCExceptionTrap::ignoringExceptions([] {}).has_value());
  EXPECT_EQ(TrapError().errorDescription(), "The audio engine startup block did not run.");
}

// Delays double from 0.25 s for failures 1 to 4; a count of zero, a negative count or one past 4
// has no delay, which the capture reads as retries exhausted.
TEST(EngineStartRetryPolicy, FourDelaysThenNone) {
  const EngineStartRetryPolicy& policy = EngineStartRetryPolicy::defaultPolicy();
  const std::pair<int, std::optional<double>> cases[] = {
      {-1, std::nullopt}, {0, std::nullopt}, {1, 0.25},         {2, 0.5},
      {3, 1.0},           {4, 2.0},          {5, std::nullopt},
  };
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(policy.delay(failures), delay) << failures;
  }
}

}  // namespace
