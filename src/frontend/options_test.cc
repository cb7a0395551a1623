#include "frontend/options.h"

#include <gtest/gtest.h>

namespace dialog {
namespace {

TEST(UsageListingTest, ByteForByte) {
  EXPECT_EQ(UsageListing(),
            "  -check\n"
            "    \tcheck that an export could start and report what it would do; changes "
            "nothing\n"
            "  -database string\n"
            "    \tdatabase name. (default \"deskfleet\")\n"
            "  -key string\n"
            "    \tcloud migration key. (Required)\n"
            "  -password string\n"
            "    \tdatabase password. (Required)\n"
            "  -port string\n"
            "    \tdatabase server port. (default \"3306\")\n"
            "  -rfid string\n"
            "    \tKeep kvt_rfid_users table \"true\" to keep (optional for TRV 1) "
            "(default \"false\")\n"
            "  -server string\n"
            "    \tdatabase server name or IP. (Required)\n"
            "  -site string\n"
            "    \tcloud site url. (Required)\n"
            "  -username string\n"
            "    \tdatabase username. (Required)\n"
            "  -version\n"
            "    \tprint the version of egress and of the libraries it runs with, then exit\n");
}

TEST(ParseOptionsTest, CheckIsASwitch) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Outcome outcome;
    bool check;
    std::string rest;  // the -key value, to show parsing went on
    std::string message;
  } cases[] = {
      {{"-check", "-key", "k"}, ParseResult::kParsed, true, "k", ""},
      {{"--check", "-key", "k"}, ParseResult::kParsed, true, "k", ""},
      {{"-key", "k"}, ParseResult::kParsed, false, "k", ""},
      {{"-check=true", "-key", "k"}, ParseResult::kParsed, true, "k", ""},
      {{"-check", "-check=0", "-key", "k"}, ParseResult::kParsed, false, "k", ""},
      {{"-check=F", "-key", "k"}, ParseResult::kParsed, false, "k", ""},
      // A switch takes no value from the next argument.
      {{"-check", "false"}, ParseResult::kParsed, true, "", ""},
      {{"-check=yes"}, ParseResult::kBad, false, "", "invalid boolean value \"yes\" for -check: parse error"},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
    if (r.outcome != ParseResult::kParsed) continue;
    EXPECT_EQ(r.options.check, c.check) << c.args[0];
    EXPECT_EQ(r.options.key, c.rest) << c.args[0];
  }
}

}  // namespace
}  // namespace dialog
