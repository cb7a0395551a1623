#include "frontend/console.h"

#include <gtest/gtest.h>

#include "fake_console.h"

namespace frontend {
namespace {

TEST(ReadAnswerTest, OneWordPerLine) {
  struct Case {
    const char* input;
    const char* want_answer;  // the variable started as "prev"
    const char* want_error;   // "" for none
    const char* want_rest;    // input left for the next read
  } cases[] = {
      {"abc\n", "abc", "", ""},
      {" \t abc \t \nnext\n", "abc", "", "next\n"},
      {"abc\r\nnext\n", "abc", "", "next\n"},
      {"abc", "abc", "", ""},  // input ends after the word: complete
      {"p:@/é\n", "p:@/é", "", ""},
      // Nothing before the line end or the end of input.
      {"\nnext\n", "prev", "unexpected newline", "next\n"},
      {"\r\n", "prev", "unexpected newline", ""},
      {" \t\r\n", "prev", "unexpected newline", ""},
      {"", "prev", "unexpected EOF", ""},
      {"  \t", "prev", "unexpected EOF", ""},
      // A second word: the first is stored, the rest of the line dropped.
      {"abc def\nnext\n", "abc", "expected newline", "next\n"},
      {"abc \r x\r\n", "abc", "expected newline", ""},
      {"a\xC2\xA0"
       "b\n",
       "a", "expected newline", ""},  // U+00A0 is a blank too
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    std::string answer = "prev";
    base::Error err = ReadAnswer(console, &answer);
    EXPECT_EQ(answer, c.want_answer) << c.input;
    EXPECT_EQ(err.message(), c.want_error) << c.input;
    EXPECT_EQ(console.rest(), c.want_rest) << c.input;
  }
}

TEST(ReadAnswerTest, ErrorsAreTheSentinels) {
  FakeConsole console("\na b\n");
  std::string answer;
  EXPECT_TRUE(ReadAnswer(console, &answer).Is(ErrUnexpectedNewline));
  EXPECT_TRUE(ReadAnswer(console, &answer).Is(ErrExpectedNewline));
  EXPECT_TRUE(ReadAnswer(console, &answer).Is(ErrUnexpectedEOF));
  EXPECT_TRUE(ReadAnswer(console, &answer).Is(ErrUnexpectedEOF));  // stays ended
  EXPECT_EQ(answer, "a");
}

}  // namespace
}  // namespace frontend
