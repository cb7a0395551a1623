#include "frontend/command_line.h"

#include <gtest/gtest.h>

namespace frontend {
namespace {

TEST(CommandLineTest, SplitsAsTheCRuntimeDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"egress.exe", {"egress.exe"}},
      {R"("C:\Program Files\egress\egress.exe" -h)",
       {R"(C:\Program Files\egress\egress.exe)", "-h"}},
      {"egress  -key\tK  ", {"egress", "-key", "K"}},
      // PowerShell and cmd quote a password with blanks or specials.
      {R"(egress -password "p a&s|s")", {"egress", "-password", "p a&s|s"}},
      {R"(egress -password p"a b"c)", {"egress", "-password", "pa bc"}},
      {R"(egress -password "")", {"egress", "-password", ""}},
      // Backslashes are literal unless a quote follows them.
      {R"(egress C:\dir\ a\\b)", {"egress", R"(C:\dir\)", R"(a\\b)"}},
      {R"(egress a\"b "c\\" d)", {"egress", R"(a"b)", R"(c\)", "d"}},
      {R"(egress "a\\\"b")", {"egress", R"(a\"b)"}},
      {R"(egress "say ""hi""")", {"egress", R"(say "hi")"}},
      // UTF-8 passes through untouched.
      {"egress -password Zoë€", {"egress", "-password", "Zoë€"}},
      {R"("unterminated)", {"unterminated"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace frontend
