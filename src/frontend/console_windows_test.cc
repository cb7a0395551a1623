#include "frontend/console_windows.h"

#include <gtest/gtest.h>

#include "frontend/console.h"

namespace frontend {
namespace {

TEST(ConsoleWindowsTest, HiddenInputModeDropsOnlyTheEcho) {
  constexpr DWORD kCooked = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  EXPECT_EQ(HiddenInputMode(kCooked),
            static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT));
  // The echo cannot be off without line input.
  EXPECT_EQ(HiddenInputMode(ENABLE_ECHO_INPUT), static_cast<DWORD>(ENABLE_LINE_INPUT));
  EXPECT_EQ(HiddenInputMode(kCooked | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS),
            static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_QUICK_EDIT_MODE |
                               ENABLE_EXTENDED_FLAGS));
}

TEST(ConsoleWindowsTest, ConsoleLinesBecomeUTF8) {
  std::string out;
  ASSERT_TRUE(ConsoleLineToUTF8(L"p\u00e4ss \u20ac\U0001F600\r\n", &out));
  EXPECT_EQ(out, "p\xc3\xa4ss \xe2\x82\xac\xf0\x9f\x98\x80\r\n");
  // Ctrl-Z, Enter, and a read of nothing, end the input.
  EXPECT_FALSE(ConsoleLineToUTF8(L"\x1a\r\n", &out));
  EXPECT_FALSE(ConsoleLineToUTF8(L"", &out));
}

// Standard handles swapped for pipes while it lives.
class RedirectedStdHandles {
 public:
  explicit RedirectedStdHandles(std::string_view input) {
    HANDLE in_write, err_read;
    CreatePipe(&in_read_, &in_write, nullptr, 0);
    CreatePipe(&err_read, &err_write_, nullptr, 0);
    DWORD n;
    WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
    CloseHandle(in_write);
    CloseHandle(err_read);
    saved_in_ = GetStdHandle(STD_INPUT_HANDLE);
    saved_err_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, in_read_);
    SetStdHandle(STD_ERROR_HANDLE, err_write_);
  }
  ~RedirectedStdHandles() {
    SetStdHandle(STD_INPUT_HANDLE, saved_in_);
    SetStdHandle(STD_ERROR_HANDLE, saved_err_);
    CloseHandle(in_read_);
    CloseHandle(err_write_);
  }

 private:
  HANDLE in_read_, err_write_, saved_in_, saved_err_;
};

// Input from a file or pipe is read as the bytes it is, under the one-word
// rule; the echo has nothing to turn off, and standard error is no terminal.
TEST(ConsoleWindowsTest, RedirectedInput) {
  RedirectedStdHandles handles("  key-1 \r\nZo\xc3\xab\r\ntwo words\r\n");
  RealConsole console;
  std::string answer;
  console.SetEcho(false);
  EXPECT_TRUE(ReadAnswer(console, &answer).ok());
  console.SetEcho(true);
  EXPECT_EQ(answer, "key-1");
  EXPECT_TRUE(ReadAnswer(console, &answer).ok());
  EXPECT_EQ(answer, "Zo\xc3\xab");
  EXPECT_TRUE(ReadAnswer(console, &answer).Is(ErrExpectedNewline));
  EXPECT_TRUE(ReadAnswer(console, &answer).Is(ErrUnexpectedEOF));
  EXPECT_EQ(console.ReadByte(), -1);
  EXPECT_FALSE(console.ErrorIsTerminal());
}

}  // namespace
}  // namespace frontend
