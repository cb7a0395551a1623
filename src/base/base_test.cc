#include <chrono>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {12us, "12µs"},
      {1500ns, "1.5µs"},
      {850500us, "850.5ms"},
      {1s, "1s"},
      {3500ms, "3.5s"},
      {2min + 250ms, "2m0.25s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h + 5s, "1h0m5s"},
      {100h, "100h0m0s"},
      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ErrorTest, WrapKeepsCauseAndIdentity) {
  Error sentinel = Error::New("mysql major version < 8");
  Error same_text = Error::New("mysql major version < 8");
  Error wrapped = Error::Wrap(sentinel.message() + ": reported major=\"5\"", sentinel);
  Error outer = Error::Prefix("ctx: ", wrapped);

  EXPECT_EQ(outer.message(), "ctx: mysql major version < 8: reported major=\"5\"");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(outer.Is(same_text));
  EXPECT_FALSE(sentinel.Is(outer));
  EXPECT_EQ(outer.cause().message(), wrapped.message());
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
  EXPECT_TRUE(static_cast<bool>(sentinel));
}

TEST(ErrorTest, Quote) {
  EXPECT_EQ(Quote("5"), "\"5\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("é\x01\xff"), "\"é\\x01\\xff\"");
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
}

TEST(LogTest, CaptureKeepsLevelAndMessage) {
  LogCapture capture;
  LogInfo("Export in progress...");
  LogErrorf("unable to connect to database: {}", "refused");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "INFO Export in progress...",
                                 "ERROR unable to connect to database: refused"}));
}

}  // namespace
}  // namespace base
