/*
 * Pins the exact text that the duration, quoting, size and log helpers produce, and how errors are
 * matched through their causes. One log test collects lines in a LogCapture; the other points
 * descriptor 2 at a temporary file, so that it sees the terminal control bytes as well.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/units.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Trailing zeros of a fraction are dropped, but units below the largest stay even at zero: 1h + 5s
// gives "1h0m5s".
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
  // Is goes by identity, not text, and only from an error towards its causes: an equal message
  // does not match, nor does the sentinel match what wraps it.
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
  // The printable é stays as it is, while the control byte and the byte that is not valid UTF-8
  // become \x escapes.
  EXPECT_EQ(Quote("é\x01\xff"), "\"é\\x01\\xff\"");
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
}

TEST(UnitsTest, Forms) {
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
  EXPECT_EQ(FormatCount(6412345), "6,412,345");
  EXPECT_EQ(FormatCount(-1234), "-1,234");
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  // 1048575 bytes are 1023.999 KiB, which would round to "1024.0 KiB"; the next unit up is
  // expected instead.
  EXPECT_EQ(FormatBytes((1 << 20) - 1), "1.0 MiB");
  EXPECT_EQ(FormatBytes(2254857830), "2.1 GiB");
  EXPECT_EQ(FormatShortDuration(0s), "0s");
  // Seconds are cut, not rounded; from an hour on they are left out.
  EXPECT_EQ(FormatShortDuration(59900ms), "59s");
  EXPECT_EQ(FormatShortDuration(250s), "4m10s");
  EXPECT_EQ(FormatShortDuration(1h + 5min + 9s), "1h05m");
}

TEST(LogTest, CaptureKeepsLevelAndMessage) {
  LogCapture capture;
  LogInfo("Export in progress...");
  LogErrorf("unable to connect to database: {}", "refused");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "INFO Export in progress...",
                                 "ERROR unable to connect to database: refused"}));
}

// Standard error goes to a temporary file while it lives.
class StderrToFile {
 public:
  StderrToFile() {
    // Flushed before the switch, so that text buffered earlier goes to the real standard error and
    // not into the file.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  // What was written, each "YYYY/MM/DD HH:MM:SS " stamp replaced by "T ".
  std::string Text() {
    std::fflush(stderr);
    std::string out;
    // Both descriptors share one file offset, so this moves the writing position too; reading to
    // the end puts it back.
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    static const std::regex stamp("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    return std::regex_replace(out, stamp, "T ");
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

TEST(LogTest, LinesGoAboveTheStatusLine) {
  StderrToFile err;
  LogInfo("before");
  ShowStatus("1/2 tables");
  // The status has no newline, so a log line must erase it, print itself and then draw the status
  // again below.
  LogInfo("part 1");
  LogError("two\nlines");
  ShowStatus("2/2 tables");
  ClearStatus();
  ClearStatus();  // nothing shown: nothing written
  LogInfo("after");
  EXPECT_EQ(err.Text(),
            "T INFO before\n"
            "\r\x1b[K1/2 tables"
            "\r\x1b[KT INFO part 1\n1/2 tables"
            "\r\x1b[KT ERROR two\nlines\n1/2 tables"
            "\r\x1b[K2/2 tables"
            "\r\x1b[K"
            "T INFO after\n");
}

}  // namespace
}  // namespace base
