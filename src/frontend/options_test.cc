/*
 * Checks the option parser through tables of argument lists and expected results, with one exact
 * comparison for the usage text. The secrets are followed from three sides: where ParseOptions
 * says their values stand, when the environment supplies them instead, and what HideSecrets leaves
 * in memory. The expected places are byte offsets worked out by hand, so they depend on the exact
 * spelling of the arguments.
 */
#include "frontend/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.h"

namespace frontend {
namespace {

// Pins the sorting as well as the texts: the table defines key first and check near its end, yet
// -check leads here. A "(default ...)" suffix appears just for the options whose default is not
// empty.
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
    // Empty in the row "-check false", where the word false ends the parse before any -key.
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
      {{"-check=yes"},
       ParseResult::kBad,
       false,
       "",
       "invalid boolean value \"yes\" for -check: parse error"},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
    // A failed parse returns whatever was stored before the error, so for kBad just the outcome
    // and the message are compared.
    if (r.outcome != ParseResult::kParsed) continue;
    EXPECT_EQ(r.options.check, c.check) << c.args[0];
    EXPECT_EQ(r.options.key, c.rest) << c.args[0];
  }
}

// Where the secret values stand, for every way of writing an option, and
// whatever the parse's outcome.
TEST(ParseOptionsTest, SecretPlaces) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Outcome outcome;
    // In argument order, repeats included. An offset is hyphens, name and "=" added up: 1 + 3 + 1
    // = 5 for "-key=k", 2 + 8 + 1 = 11 for "--password=pw". A value in an argument of its own has
    // offset 0. For "-password=" the offset 10 is the argument's whole length, an empty value.
    std::vector<SecretPlace> want;
  } cases[] = {
      {{"-password", "pw", "-key=k"}, ParseResult::kParsed, {{1, 0}, {2, 5}}},
      {{"--password=pw", "--key", "k"}, ParseResult::kParsed, {{0, 11}, {2, 0}}},
      {{"-key", "a", "--key=b", "-password="}, ParseResult::kParsed, {{1, 0}, {2, 6}, {3, 10}}},
      {{"-username=-password", "-site", "-key"}, ParseResult::kParsed, {}},
      {{"-key=k", "word", "-password", "p"}, ParseResult::kParsed, {{0, 5}}},
      {{"-key=k", "--", "-password", "p"}, ParseResult::kParsed, {{0, 5}}},
      {{"-key=k", "-nope", "-password", "p"}, ParseResult::kBad, {{0, 5}}},
      {{"-password", "p", "-help"}, ParseResult::kHelp, {{1, 0}}},
      {{"-site", "s", "-password"}, ParseResult::kBad, {}},
  };
  // The rows with fewer places than secret names show what is not a secret option: "-key" taken as
  // the value of -site, and "-password" behind a plain word, "--" or an unknown option, where the
  // parse has already stopped. A final "-password" without a value fails before a place is
  // recorded.
  for (const Case& c : cases) {
    ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.secrets, c.want) << c.args[0];
  }
}

TEST(ParseOptionsTest, SecretsFromTheEnvironmentWhenNotGiven) {
  struct Case {
    const char* key_variable;
    const char* password_variable;
    std::vector<std::string> args;
    std::string want_key, want_password;
  } cases[] = {
      {"ek", "ep", {"-site", "s"}, "ek", "ep"},
      {"ek", "ep", {"-key", "k"}, "k", "ep"},
      {"ek", "ep", {"--password=p"}, "ek", "p"},
      // Given, even empty, the option wins.
      {"ek", "ep", {"-key=", "-password", ""}, "", ""},
      {nullptr, "ep", {"-site", "s"}, "", "ep"},
      {nullptr, nullptr, {"-site", "s"}, "", ""},
      {"", "", {"-site", "s"}, "", ""},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so both objects last for one row and are destroyed before the next
    // row sets its own values.
    testing_support::ScopedEnv key(kKeyVariable, c.key_variable);
    testing_support::ScopedEnv password(kPasswordVariable, c.password_variable);
    ParseResult r = ParseOptions(c.args);
    ASSERT_EQ(r.outcome, ParseResult::kParsed);
    EXPECT_EQ(r.options.key, c.want_key) << c.args[0];
    EXPECT_EQ(r.options.password, c.want_password) << c.args[0];
    // In this table -site occurs just as a row's first argument, so args[0] tells whether a site
    // is expected.
    EXPECT_EQ(r.options.site, c.args[0] == "-site" ? "s" : "");
  }
}

TEST(HideSecretsTest, OverwritesOnlyTheValues) {
  std::vector<std::string> args = {"-password",   "pw", "--key=k3y", "-site", "s",
                                   "-username=u", "--", "-password", "after"};
  // HideSecrets writes in place up to a NUL, so the arguments are copied into writable, terminated
  // buffers that stand in for the process's argument memory.
  std::vector<std::vector<char>> memory;
  std::vector<char*> argv;
  for (const std::string& a : args) {
    memory.emplace_back(a.begin(), a.end());
    memory.back().push_back('\0');
  }
  // Pointers are taken once |memory| has stopped growing, so the outer vector does not reallocate
  // between here and their use.
  for (auto& m : memory) argv.push_back(m.data());
  HideSecrets(args, argv.data());
  std::vector<std::string> got(argv.begin(), argv.end());
  // In "--key=k3y" the value starts at byte 6 and three bytes change. The "-password after" pair
  // stays readable because "--" ended the parse before it.
  EXPECT_EQ(got, (std::vector<std::string>{"-password", "xx", "--key=xxx", "-site", "s",
                                           "-username=u", "--", "-password", "after"}));
}

}  // namespace
}  // namespace frontend
