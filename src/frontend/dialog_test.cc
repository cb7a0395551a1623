/*
 * Runs the real FrontEnd between a scripted console and a backend of recording lambdas, then
 * compares the exit status, the text written, the backend calls and the log. The fixture owns the
 * clock, log capture, backend and console, so they can still be inspected after a front end is
 * gone. Table tests replace backend_ before each case to clear its calls and queued results, while
 * log_ keeps growing over a whole test; tests that compare the log per case therefore start from
 * its earlier size.
 */
#include "frontend/dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "fake_console.h"
#include "frontend/options.h"
#include "testing.h"

namespace frontend {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records every call, both in |calls| and as an INFO line "fake ...", so a
// captured log shows the calls in order with what the front end logs.
struct FakeBackend {
  std::deque<bool> verify_results;  // answers in turn; true once used up
  std::deque<bool> test_results;
  // What egress returns; left as constructed, it means that the export succeeded.
  base::Error egress_error;
  // What the preflight's two halves find wrong.
  std::vector<std::string> storage_problems, source_problems;
  std::vector<std::string> calls;

  // Logs first, because the second step moves the string away.
  void Record(std::string call) {
    base::LogInfo("fake " + call);
    calls.push_back(std::move(call));
  }
  // With {false, true} the first call is refused and the second accepted; further calls are
  // accepted too. A queue that has run out thus cannot keep the console mode asking forever.
  static bool Next(std::deque<bool>& results) {
    if (results.empty()) return true;
    bool r = results.front();
    results.pop_front();
    return r;
  }
  // The lambdas hold |this| and read the fields when called, so this object must outlive the front
  // end, and results may still be set after Make. stop_export and open_log_file stay unset, which
  // the FrontEnd constructor turns into calls that do nothing; no test here starts a log file
  // through them.
  Backend Make() {
    Backend b;
    b.verify = [this](cloud::URI& uri) {
      Record("verify " + uri.Key + " " + uri.URL);
      return Next(verify_results);
    };
    b.test_connection = [this](const source::Connection& details) {
      Record("test_connection " + testing_support::DescribeConnection(details));
      return Next(test_results);
    };
    b.set_keep_rfid = [this](bool keep) { Record(keep ? "keep_rfid true" : "keep_rfid false"); };
    b.egress = [this](base::Progress&) {
      Record("egress");
      return egress_error;
    };
    b.fail = [this](std::string_view reason) { Record("fail " + std::string(reason)); };
    b.close_db = [this] { Record("close_db"); };
    b.check_storage = [this](std::vector<std::string>* problems) {
      Record("check_storage");
      problems->insert(problems->end(), storage_problems.begin(), storage_problems.end());
    };
    b.report_refused_server = [this](const source::Connection&) {
      Record("report_refused_server");
    };
    b.check_source = [this](std::vector<std::string>* problems) {
      Record("check_source");
      problems->insert(problems->end(), source_problems.begin(), source_problems.end());
    };
    // Not recorded, so a run that only prints the version expects an empty call list.
    b.version = [] { return std::string("egress v1\n  libx 2\n"); };
    return b;
  }
};

// A monotonic clock that moves 1h2m3.5s with every reading.
class SteppingClockEnv : public base::EnvWrapper {
 public:
  SteppingClockEnv() : EnvWrapper(base::Env::Default()) {}
  std::chrono::steady_clock::time_point MonotonicNow() override {
    now_ += 1h + 2min + 3500ms;
    return now_;
  }

 private:
  std::chrono::steady_clock::time_point now_;
};

// Builds the expected text with the same helper the fake backend records with, so the tests depend
// on the values and not on how they are laid out.
std::string Text(const std::string& user, const std::string& password, const std::string& server,
                 const std::string& port, const std::string& database) {
  return testing_support::DescribeConnection(
      source::Connection{user, password, server, port, database});
}

// SetEnv is given a plain pointer to a member, so TearDown must take it back before the fixture,
// and env_ with it, is destroyed.
class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetEnv(&env_); }
  void TearDown() override { base::SetEnv(nullptr); }

  // Runs the front end on |args| with |input| on the console.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    // A new console for each run, so output and unread input from an earlier case do not leak into
    // the next. The front end is local, but what it wrote stays in the members for the assertions.
    console_ = FakeConsole(input);
    FrontEnd front_end(backend_.Make(), &console_, "egress");
    return front_end.Run(args);
  }

  SteppingClockEnv env_;
  base::LogCapture log_;
  FakeBackend backend_;
  // Without a script it has no input, and the first read reports the end of input.
  FakeConsole console_;
};

// Covers how arguments become backend calls. Each case checks the status, standard error, the
// calls in order, and that standard output stays empty.
TEST_F(FrontEndTest, CommandLine) {
  // Two forms are needed: a missing required option prints the bare listing, while help and
  // malformed options print it under the "Usage of" heading.
  const std::string listing = UsageListing();
  const std::string usage = "Usage of egress:\n" + listing;
  // The smallest set of options that reaches the export.
  const std::vector<std::string> required = {"-key", "K",         "-site", "S",         "-server",
                                             "H",    "-username", "U",     "-password", "P"};
  // Extras go last, and the last value of an option wins, so "-username=" here blanks the U given
  // before it.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = required;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The port and database here are the defaults of the option parser; the console mode has its own
  // in Database.
  const std::string text = Text("U", "P", "H", "3306", "deskfleet");
  // The whole call sequence of a successful run. It holds no "fail", so a stray failure notice
  // would break the comparison.
  const std::vector<std::string> exported = {"verify K S", "test_connection " + text, "egress",
                                             "close_db"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int want_status;
    std::string want_stderr;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"one hyphen, value as next argument", required, 0, "", exported},
      {"two hyphens, value after =",
       {"--key=K", "--site=S", "-server=H", "--username", "U", "-password=P", "--port=3307",
        "-database=db"},
       0,
       "",
       {"verify K S", "test_connection " + Text("U", "P", "H", "3307", "db"), "egress",
        "close_db"}},
      {"empty database and port pass",
       with({"-database=", "-port", ""}),
       0,
       "",
       {"verify K S", "test_connection " + Text("U", "P", "H", "", ""), "egress", "close_db"}},
      {"values verbatim, a value may start with a hyphen, last one wins",
       with({"-password", "-p:@/ w", "-key=K=2", "-site", " S"}),
       0,
       "",
       {"verify K=2  S", "test_connection " + Text("U", "-p:@/ w", "H", "3306", "deskfleet"),
        "egress", "close_db"}},
      {"the database details go on as they are, none read as a separator or an escape",
       with({"-database", "a%41b?c=d`e", "-username=u:s@r/", "-server", "[::1]"}),
       0,
       "",
       {"verify K S", "test_connection " + Text("u:s@r/", "P", "[::1]", "3306", "a%41b?c=d`e"),
        "egress", "close_db"}},
      {"rfid exactly true",
       with({"-rfid", "true"}),
       0,
       "",
       {"keep_rfid true", "verify K S", "test_connection " + text, "egress", "close_db"}},
      {"rfid TRUE", with({"-rfid=TRUE"}), 0, "", exported},
      {"rfid 1", with({"-rfid=1"}), 0, "", exported},
      {"parsing stops at the first non-option", with({"extra", "-bogus"}), 0, "", exported},
      {"a bare word leaves every option empty", {"word", "-key", "K"}, 2, listing, {}},
      {"-- ends the options", {"--", "-key", "K"}, 2, listing, {}},
      {"- alone is not an option", {"-", "-key", "K"}, 2, listing, {}},
      {"a required option empty", with({"-username="}), 2, listing, {}},
      {"rfid is taken before the required check",
       {"-rfid", "true"},
       2,
       listing,
       {"keep_rfid true"}},
      {"-h", {"-h"}, 0, usage, {}},
      {"--help after options, before an unknown one", with({"--help", "-bogus"}), 0, usage, {}},
      {"-help with a value", {"-help=x"}, 0, usage, {}},
      {"unknown option",
       with({"-bogus=1"}),
       2,
       "flag provided but not defined: -bogus\n" + usage,
       {}},
      {"option without its value",
       {"-site", "S", "-key"},
       2,
       "flag needs an argument: -key\n" + usage,
       {}},
      {"three hyphens", {"---key", "K"}, 2, "bad flag syntax: ---key\n" + usage, {}},
      {"empty name", {"-=K"}, 2, "bad flag syntax: -=K\n" + usage, {}},
  };
  for (const auto& c : cases) {
    // Calls pile up in the fake, so each case needs an empty one.
    backend_ = FakeBackend();
    // The single newline answers the outcome screen in the cases that show one.
    EXPECT_EQ(Run(c.args, "\n"), c.want_status) << c.name;
    EXPECT_EQ(console_.err(), c.want_stderr) << c.name;
    EXPECT_EQ(backend_.calls, c.want_calls) << c.name;
    EXPECT_EQ(console_.out(), "") << c.name;
  }
}

// The version is printed without the required options and without any check, but only after all
// the options have parsed: a bad option after -version still gives status 2, and -h wins over it.
TEST_F(FrontEndTest, VersionSwitch) {
  const std::string usage = "Usage of egress:\n" + UsageListing();
  const std::vector<std::string> required = {"-key", "K",         "-site", "S",         "-server",
                                             "H",    "-username", "U",     "-password", "P"};
  const std::vector<std::string> exported = {
      "verify K S", "test_connection " + Text("U", "P", "H", "3306", "deskfleet"), "egress",
      "close_db"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = required;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Must equal the text the fake backend returns, since the front end writes it unchanged.
  const std::string version = "egress v1\n  libx 2\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int want_status;
    std::string want_stdout, want_stderr;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"alone", {"-version"}, 0, version, "", {}},
      {"two hyphens, =true", {"--version=true"}, 0, version, "", {}},
      {"with every option: nothing is checked or run", with({"-version"}), 0, version, "", {}},
      {"takes no value argument", {"-version", "-key", "K"}, 0, version, "", {}},
      {"a later word ends the options", {"-version", "false"}, 0, version, "", {}},
      {"=false turns it off", with({"-version=false"}), 0, "", "", exported},
      {"=0 after it, last one wins", with({"-version", "-version=0"}), 0, "", "", exported},
      {"a bad value",
       {"-version=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -version: parse error\n" + usage,
       {}},
      {"an unknown option after it",
       {"-version", "-bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\n" + usage,
       {}},
      {"-h wins", {"-version", "-h"}, 0, "", usage, {}},
  };
  // The cases that turn the switch off again go through a full export, so they need the newline
  // for its outcome screen.
  for (const auto& c : cases) {
    backend_ = FakeBackend();
    EXPECT_EQ(Run(c.args, "\n"), c.want_status) << c.name;
    EXPECT_EQ(console_.out(), c.want_stdout) << c.name;
    EXPECT_EQ(console_.err(), c.want_stderr) << c.name;
    EXPECT_EQ(backend_.calls, c.want_calls) << c.name;
  }
}

// The status is the usage one although the failure screen is shown. The second log line comes from
// the screen's own read, which reports plain Enter as an error.
TEST_F(FrontEndTest, RequiredMissingShowsFailureScreen) {
  EXPECT_EQ(Run({"-key", "K"}, "\n"), kExitUsage);
  EXPECT_EQ(console_.err(), UsageListing());
  EXPECT_THAT(log_.lines(),
              ElementsAre("ERROR required params missing", "ERROR unexpected newline"));
  EXPECT_EQ(console_.rest(), "");  // the screen waited for its answer
}

// The newline left unread is the proof that no screen waited.
TEST_F(FrontEndTest, RefusedChecksEndWithoutScreen) {
  backend_.verify_results = {false};
  EXPECT_EQ(
      Run({"-key", "K", "-site", "S", "-server", "H", "-username", "U", "-password", "P"}, "\n"),
      kExitFailure);
  EXPECT_EQ(console_.rest(), "\n");  // no wait for Enter

  // A new fake, so the count of two below covers the second run alone. The log is not reset, so
  // the last check covers both runs.
  backend_ = FakeBackend();
  backend_.test_results = {false};
  EXPECT_EQ(
      Run({"-key", "K", "-site", "S", "-server", "H", "-username", "U", "-password", "P"}, "\n"),
      kExitFailure);
  EXPECT_EQ(backend_.calls.size(), 2u);  // verify, test_connection; no export
  EXPECT_EQ(console_.rest(), "\n");
  EXPECT_THAT(log_.text(), ::testing::Not(::testing::HasSubstr("Export in progress")));
}

// Calls ExportAndReport directly, past both checks, on a console without input. The order shows
// that the notice is sent before the error is put on the screen, and that close_db still follows
// when the screen's read fails.
TEST_F(FrontEndTest, FailedExportIsReportedBeforeTheScreen) {
  backend_.egress_error = base::Error::New("export table x: boom");
  FrontEnd front_end(backend_.Make(), &console_, "egress");
  EXPECT_EQ(front_end.ExportAndReport(), kExitFailure);
  EXPECT_THAT(log_.lines(),
              ElementsAre("INFO Export in progress...", "INFO fake egress",
                          "INFO fake fail export table x: boom", "ERROR export table x: boom",
                          "ERROR unexpected EOF", "INFO fake close_db"));
}

TEST_F(FrontEndTest, SuccessfulExportLogsElapsedTimeThenFinish) {
  console_ = FakeConsole("\n");
  FrontEnd front_end(backend_.Make(), &console_, "egress");
  EXPECT_EQ(front_end.ExportAndReport(), kExitSuccess);
  EXPECT_THAT(log_.lines(), ElementsAre("INFO Export in progress...", "INFO fake egress",
                                        "INFO Export completed in: 1h2m3.5s",
                                        "INFO " + std::string(kFinishMessage),
                                        "ERROR unexpected newline", "INFO fake close_db"));
  // Pins the wording by its length; the next check makes sure that the line break and the tab
  // survive the joining of the literals.
  EXPECT_EQ(kFinishMessage.size(), 208u);
  EXPECT_NE(kFinishMessage.find("migration.\n\tPlease let"), std::string_view::npos);
}

// Compares the complete log of each preflight, so an export or a failure notice would show up as
// an extra "fake" line. The key and database checks are refused in turn to show that one does not
// stop the other.
TEST_F(FrontEndTest, CheckNamesEveryReasonAndExportsNothing) {
  const std::vector<std::string> args = {"-key",      "K", "-site",     "S", "-server", "H",
                                         "-username", "U", "-password", "P", "-check"};
  const std::string text = "test_connection " + Text("U", "P", "H", "3306", "deskfleet");
  const std::string intro =
      "INFO Checking whether an export could start; nothing is changed, uploaded or written";
  struct Case {
    std::string name;
    // Empty queues mean accepted, so a case only fills in what it wants refused.
    std::deque<bool> verify, test;
    std::vector<std::string> storage_problems, source_problems;
    int want_status;
    std::vector<std::string> want_log;
  } cases[] = {
      {"ready",
       {},
       {},
       {},
       {},
       kExitSuccess,
       {intro, "INFO fake verify K S", "INFO Cloud instance and key accepted!",
        "INFO fake check_storage", "INFO fake " + text, "INFO Database connection successful",
        "INFO fake check_source", "INFO fake close_db",
        "INFO Check passed: an export could start"}},
      {"key refused: the database is checked all the same",
       {false},
       {},
       {},
       {"no ALTER on kvt_x"},
       kExitFailure,
       {intro, "INFO fake verify K S", "INFO fake " + text, "INFO Database connection successful",
        "INFO fake check_source", "INFO fake close_db",
        "ERROR Check failed: an export could not start, for 2 reasons:",
        "ERROR - the cloud migration key or the instance URL was not accepted (see above)",
        "ERROR - no ALTER on kvt_x"}},
      {"database refused",
       {},
       {false},
       {"S3 refused"},
       {},
       kExitFailure,
       {intro, "INFO fake verify K S", "INFO Cloud instance and key accepted!",
        "INFO fake check_storage", "INFO fake " + text, "INFO fake report_refused_server",
        "ERROR Check failed: an export could not start, for 2 reasons:", "ERROR - S3 refused",
        "ERROR - the database connection was not accepted (see above)"}},
      {"one reason",
       {},
       {},
       {},
       {"state file unreadable"},
       kExitFailure,
       {intro, "INFO fake verify K S", "INFO Cloud instance and key accepted!",
        "INFO fake check_storage", "INFO fake " + text, "INFO Database connection successful",
        "INFO fake check_source", "INFO fake close_db",
        "ERROR Check failed: an export could not start, for 1 reason:",
        "ERROR - state file unreadable"}},
  };
  for (const auto& c : cases) {
    backend_ = FakeBackend();
    backend_.verify_results = c.verify;
    backend_.test_results = c.test;
    backend_.storage_problems = c.storage_problems;
    backend_.source_problems = c.source_problems;
    // The log still holds the earlier cases: the first writes nine lines, so the second is
    // compared from index 9 on.
    size_t logged = log_.lines().size();
    EXPECT_EQ(Run(args, "\n"), c.want_status) << c.name;
    // Kept in one variable so that both iterators below belong to the same vector.
    auto lines = log_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()), c.want_log) << c.name;
    EXPECT_EQ(console_.rest(), "\n") << c.name;  // no screen waits for an answer
  }
}

// Each screen takes one line, "ok" and then "rest". A single word is a proper answer, so unlike
// plain Enter it adds no error to the log.
TEST_F(FrontEndTest, ScreensTakeOneWord) {
  console_ = FakeConsole("ok\nrest\n");
  FrontEnd front_end(backend_.Make(), &console_, "egress");
  front_end.Finish(Receipt(base::NoProgress()));
  front_end.Error(base::Error::New("bad"));
  EXPECT_THAT(log_.lines(), ElementsAre("INFO " + std::string(kFinishMessage), "ERROR bad"));
  EXPECT_EQ(console_.rest(), "");
}

TEST_F(FrontEndTest, ConsoleModeAsksUntilAccepted) {
  // One refusal each, so both loops in Start run exactly twice.
  backend_.verify_results = {false, true};
  backend_.test_results = {false, true};
  // The first database round gives db1 and p@ss, as only the first word of a line counts, and the
  // empty database line becomes deskfleet. The five empty lines after it must then produce the
  // same connection again.
  std::string input =
      "k1\nu1\n"                           // refused
      "\nu2\n"                             // empty key keeps k1
      "db1 extra\n3307\n\nuser\np@ss w\n"  // refused
      "\n\n\n\n\n"                         // every earlier answer kept
      "bye\n";
  EXPECT_EQ(Run({}, input), kExitSuccess);

  std::string cloud = std::string(kKeyPrompt) + std::string(kURLPrompt);
  std::string database = std::string(kServerPrompt) + std::string(kPortPrompt) +
                         std::string(kDatabasePrompt) + std::string(kUserPrompt) +
                         std::string(kPasswordPrompt);
  // An exact match: each group of prompts appears twice and nothing else is written to standard
  // output.
  EXPECT_EQ(console_.out(), cloud + cloud + database + database);
  // Only the key and the password were read with the echo off.
  EXPECT_EQ(console_.hidden(), "k1\n\np@ss w\n\n");
  EXPECT_TRUE(console_.echo());

  // Used for both attempts below, since the second must repeat the first from the kept answers.
  const std::string text = "test_connection " + Text("user", "p@ss", "db1", "3307", "deskfleet");
  EXPECT_THAT(
      log_.lines(),
      ElementsAre("INFO fake verify k1 u1", "ERROR unexpected newline", "INFO fake verify k1 u2",
                  "INFO Cloud instance and key accepted!", "ERROR expected newline",
                  "ERROR expected newline", "INFO fake " + text,
                  "ERROR unexpected newline",  // server; port and db stay silent
                  "ERROR unexpected newline", "ERROR unexpected newline", "INFO fake " + text,
                  "INFO Database connection successful", "INFO Export in progress...",
                  "INFO fake egress", "INFO Export completed in: 1h2m3.5s",
                  "INFO " + std::string(kFinishMessage), "INFO fake close_db"));
}

// The first round leaves port and database empty and gets 3306 and deskfleet. The second gives
// 3307 and other, and the empty third round must keep these instead of going back to the defaults.
// The last newline answers the success screen.
TEST_F(FrontEndTest, ConsoleModeDefaultsApplyOnlyWhileUnanswered) {
  backend_.test_results = {false, false, true};
  Run({},
      "k\nu\n"
      "h\n\n\nu\np\n"
      "\n3307\nother\n\n\n"
      "\n\n\n\n\n"
      "\n");
  EXPECT_THAT(
      backend_.calls,
      ElementsAre("verify k u", "test_connection " + Text("u", "p", "h", "3306", "deskfleet"),
                  "test_connection " + Text("u", "p", "h", "3307", "other"),
                  "test_connection " + Text("u", "p", "h", "3307", "other"), "egress", "close_db"));
}

// Ends the input at the first prompt, at the second, after a refused key and after a refused
// database. In each case the output stops at the prompt whose read failed, and the backend has
// seen only complete sets of answers.
TEST_F(FrontEndTest, ConsoleModeStopsWhenInputEnds) {
  const std::string stop =
      "ERROR console input has ended before every answer was accepted; stopping";
  struct Case {
    std::string input;
    std::vector<bool> verify, test;
    std::string want_out;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"", {}, {}, std::string(kKeyPrompt), {}},
      {"k\n", {}, {}, std::string(kKeyPrompt) + std::string(kURLPrompt), {}},
      {"k\nu\n",
       {false},
       {},
       std::string(kKeyPrompt) + std::string(kURLPrompt) + std::string(kKeyPrompt),
       {"verify k u"}},
      // An answer ended by the end of input still counts; the next read stops.
      {"k\nu\nh\n\n\nuser\npass",
       {},
       {false},
       std::string(kKeyPrompt) + std::string(kURLPrompt) + std::string(kServerPrompt) +
           std::string(kPortPrompt) + std::string(kDatabasePrompt) + std::string(kUserPrompt) +
           std::string(kPasswordPrompt) + std::string(kServerPrompt),
       {"verify k u", "test_connection " + Text("user", "pass", "h", "3306", "deskfleet")}},
  };
  for (const auto& c : cases) {
    backend_ = FakeBackend();
    // Copied by range because the case holds vectors and the fake holds deques.
    backend_.verify_results.assign(c.verify.begin(), c.verify.end());
    backend_.test_results.assign(c.test.begin(), c.test.end());
    size_t logged = log_.lines().size();
    EXPECT_EQ(Run({}, c.input), kExitFailure) << c.input;
    EXPECT_EQ(console_.out(), c.want_out) << c.input;
    EXPECT_EQ(backend_.calls, c.want_calls) << c.input;
    auto lines = log_.lines();
    // Fatal on failure, because the index below needs two lines to exist; counting from |logged|
    // also makes sure that they come from this case and not an earlier one.
    ASSERT_GE(lines.size(), logged + 2);
    // Ask logs the read error first, then Start ends the run with the stop message.
    EXPECT_EQ(lines[lines.size() - 2], "ERROR unexpected EOF") << c.input;
    EXPECT_EQ(lines.back(), stop) << c.input;
  }
}

// The input runs out at the password, the second hidden prompt. Ask turns the echo on again
// whatever the read returned; otherwise the operator's terminal would stay silent after the exit.
// Only the key shows up as hidden, since the password read got nothing.
TEST_F(FrontEndTest, EchoComesBackWhenInputEndsAtAHiddenPrompt) {
  Run({}, "k\nu\nh\n\n\nuser\n");
  EXPECT_EQ(console_.hidden(), "k\n");
  EXPECT_TRUE(console_.echo());
}

}  // namespace
}  // namespace frontend
