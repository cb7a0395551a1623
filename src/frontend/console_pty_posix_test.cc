// The front end on a real terminal: a child process runs it on the slave
// side of a pseudo-terminal while the test types on the master side and reads
// what the terminal shows: the console mode's prompts and echo, and the
// status line of an export.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "frontend/dialog.h"
#include "frontend/status_line.h"
#include "testing.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Set in the child once the front end has asked the export to stop.
std::atomic<bool> exportStopped{false};

struct Script {
  std::deque<bool> verify_results;  // true once used up
  std::deque<bool> test_results;
  // The arguments after the program's name; none for the console mode.
  std::vector<std::string> args = {};
  // What the export does with its progress receiver; nothing by default.
  std::function<base::Error(base::Progress&)> egress = nullptr;
  std::function<base::Error(source::TableSizes*)> table_sizes = nullptr;
};

// Runs the console mode in a child on a new pseudo-terminal. The child
// reports every backend call as one line on a pipe.
class PtySession {
 public:
  explicit PtySession(Script script) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::fflush(nullptr);  // nothing buffered may be written twice
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 200;  // wide enough for every status line here
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(fds[0]);
      RunChild(std::move(script), fds[1]);
    }
    close(fds[1]);
    calls_fd_ = fds[0];
  }
  ~PtySession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(calls_fd_);
  }

  // Reads until |text| appears in the output after what earlier calls
  // returned; returns the output before |text|. A guard against hanging only:
  // every wait ends as soon as the awaited output is there.
  std::string ReadUntil(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t at;
    while ((at = transcript_.find(text, consumed_)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome()) {
        ADD_FAILURE() << "never saw " << testing::PrintToString(std::string(text)) << " in "
                      << testing::PrintToString(transcript_.substr(consumed_));
        return "";
      }
    }
    std::string before = transcript_.substr(consumed_, at - consumed_);
    consumed_ = at + text.size();
    return before;
  }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The terminal's settings as the child's terminal has them now.
  tcflag_t LocalFlags() {
    struct termios t;
    EXPECT_EQ(tcgetattr(master_, &t), 0);
    return t.c_lflag;
  }

  // Waits for the child; returns its wait status. Drains its output first.
  int Wait() {
    while (ReadSome()) {
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  // Everything the terminal showed, and the backend calls (after Wait).
  const std::string& transcript() const { return transcript_; }
  std::string Calls() {
    std::string calls;
    char buf[4096];
    ssize_t n;
    while ((n = read(calls_fd_, buf, sizeof buf)) > 0) calls.append(buf, n);
    return calls;
  }

 private:
  [[noreturn]] static void RunChild(Script script, int calls_fd) {
    // Raw output: the transcript holds exactly the bytes written.
    struct termios t;
    tcgetattr(STDIN_FILENO, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    auto report = [calls_fd](const std::string& call) {
      std::string line = call + "\n";
      (void)!write(calls_fd, line.data(), line.size());
    };
    auto next = [](std::deque<bool>& results) {
      if (results.empty()) return true;
      bool r = results.front();
      results.pop_front();
      return r;
    };
    Backend backend;
    backend.verify = [&](cloud::URI& uri) {
      report("verify " + uri.Key + " " + uri.URL);
      return next(script.verify_results);
    };
    backend.test_connection = [&](const source::Connection& details) {
      report("test_connection " + testing_support::DescribeConnection(details));
      return next(script.test_results);
    };
    backend.egress = [&](base::Progress& progress) {
      report("egress");
      return script.egress ? script.egress(progress) : base::Error();
    };
    backend.table_sizes = script.table_sizes;
    backend.stop_export = [](const base::Error&) { exportStopped.store(true); };
    backend.close_db = [&] { report("close_db"); };
    backend.open_log_file = [] {};  // the log file has tests of its own
    char program[] = "egress";
    std::vector<char*> argv = {program};
    for (std::string& arg : script.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    _exit(Main(static_cast<int>(argv.size()) - 1, argv.data(), std::move(backend)));
  }

  // Appends what the terminal has; false once the child's side is closed.
  bool ReadSome() {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) return true;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO: the child closed the terminal
    transcript_.append(buf, n);
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int calls_fd_ = -1;
  std::string transcript_;
  size_t consumed_ = 0;
};

std::string Text(const std::string& user, const std::string& password, const std::string& server,
                 const std::string& port, const std::string& database) {
  return testing_support::DescribeConnection(
      source::Connection{user, password, server, port, database});
}

TEST(ConsolePtyTest, WholeSession) {
  PtySession s({.verify_results = {false, true}, .test_results = {false, true}});
  EXPECT_EQ(s.ReadUntil(kKeyPrompt), "");
  s.Type("sekrit-key\n");
  // Only the line end of the hidden key is shown.
  EXPECT_EQ(s.ReadUntil(kURLPrompt), "\n");
  s.Type("https://a.example\n");
  EXPECT_EQ(s.ReadUntil(kKeyPrompt), "https://a.example\n");  // echoed; refused: ask both again
  s.Type("\n");
  EXPECT_THAT(s.ReadUntil(kURLPrompt), HasSubstr(" ERROR unexpected newline\n"));
  s.Type("https://b.example\n");
  s.ReadUntil("INFO Cloud instance and key accepted!\n");
  s.ReadUntil(kServerPrompt);
  s.Type("db1\n");
  s.ReadUntil(kPortPrompt);
  s.Type("3307\n");
  s.ReadUntil(kDatabasePrompt);
  s.Type("\n");
  EXPECT_EQ(s.ReadUntil(kUserPrompt), "\n");  // no error line for the database default
  s.Type("user\n");
  s.ReadUntil(kPasswordPrompt);
  s.Type("pa:ss@/w\n");
  EXPECT_EQ(s.ReadUntil(kServerPrompt), "\n");  // refused: all five again
  for (std::string_view prompt : {kPortPrompt, kDatabasePrompt, kUserPrompt, kPasswordPrompt}) {
    s.Type("\n");
    s.ReadUntil(prompt);
  }
  s.Type("\n");
  s.ReadUntil("INFO Database connection successful\n");
  s.ReadUntil("INFO Export in progress...\n");
  s.ReadUntil("INFO Export completed in: ");
  s.ReadUntil(kFinishMessage);
  s.Type("\n");
  int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitSuccess);
  EXPECT_THAT(s.transcript(), Not(HasSubstr("sekrit")));
  EXPECT_THAT(s.transcript(), Not(HasSubstr("pa:ss")));
  EXPECT_THAT(s.transcript(), HasSubstr(" ERROR unexpected newline\n"));  // the finish screen
  const std::string text = Text("user", "pa:ss@/w", "db1", "3307", "deskfleet");
  EXPECT_EQ(s.Calls(),
            "verify sekrit-key https://a.example\n"
            "verify sekrit-key https://b.example\n"
            "test_connection " +
                text +
                "\n"
                "test_connection " +
                text +
                "\n"
                "egress\nclose_db\n");
}

TEST(ConsolePtyTest, EndOfInputEndsTheProgram) {
  PtySession s({.verify_results = {false}, .test_results = {}});
  s.ReadUntil(kKeyPrompt);
  s.Type("k\n");
  s.ReadUntil(kURLPrompt);
  s.Type("u\n");
  s.ReadUntil(kKeyPrompt);
  s.Type("\x04");  // the terminal's end-of-file key, at a hidden prompt
  int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFailure);
  // Nothing is asked after the end of input.
  EXPECT_THAT(s.ReadUntil(" ERROR unexpected EOF\n"), Not(HasSubstr("Please")));
  EXPECT_THAT(s.transcript(), ::testing::EndsWith(" ERROR console input has ended before every "
                                                  "answer was accepted; stopping\n"));
  EXPECT_TRUE(s.LocalFlags() & ECHO);  // echo restored
  EXPECT_EQ(s.Calls(), "verify k u\n");
}

TEST(ConsolePtyTest, InterruptAtThePasswordRestoresEcho) {
  PtySession s(Script{});
  s.ReadUntil(kKeyPrompt);
  s.Type("k\n");
  for (std::string_view prompt :
       {kURLPrompt, kServerPrompt, kPortPrompt, kDatabasePrompt, kUserPrompt}) {
    s.ReadUntil(prompt);
    s.Type("x\n");
  }
  s.ReadUntil(kPasswordPrompt);
  EXPECT_FALSE(s.LocalFlags() & ECHO);  // off while the password is awaited
  EXPECT_TRUE(s.LocalFlags() & ECHONL);
  s.Type("\x03");  // the terminal's interrupt key
  int status = s.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(s.LocalFlags() & ECHO);
}

const std::vector<std::string> kCommandLine = {"-key", "k",         "-site", "s",         "-server",
                                               "h",    "-username", "u",     "-password", "p"};

TEST(StatusLinePtyTest, ShownRedrawnAndClearedWithTheLogAbove) {
  Script script;
  script.args = kCommandLine;
  script.table_sizes = [](source::TableSizes* sizes) {
    (*sizes)["t1"] = {100, 1 << 20};
    (*sizes)["t2"] = {200, 1 << 20};
    return base::Error();
  };
  script.egress = [](base::Progress& progress) {
    auto pause = [] { std::this_thread::sleep_for(3 * StatusLine::kRedrawInterval); };
    progress.RunPlanned({{"t1", 0}, {"t2", 0}}, 1);
    pause();
    progress.TableStarted("t1");
    progress.PartRecorded("t1", 0, 100, 2048);
    base::LogInfo("Uploaded table fragment t1:0");
    pause();
    progress.TableCompleted("t1");
    base::LogInfo("Completed upload of table: t1");
    progress.PartRecorded("t2", 0, 200, 4096);
    progress.TableCompleted("t2");
    base::LogInfo("Completed upload of table: t2");
    pause();
    return base::Error();
  };
  PtySession s(std::move(script));
  s.ReadUntil("INFO Export in progress...\n");
  // Drawn, then redrawn as the parts come in; each log line goes above it.
  s.ReadUntil("\r\x1b[K0/2 tables, 0 rows, 0 B");
  s.ReadUntil("INFO Uploaded table fragment t1:0\n");
  s.ReadUntil("0/2 tables, 100 rows, 2.0 KiB");
  s.ReadUntil("INFO Completed upload of table: t2\n");
  s.ReadUntil("2/2 tables, 300 rows, 6.0 KiB");
  // Erased before the summary, which comes before the outcome.
  std::string end = s.ReadUntil(" INFO Exported 2 of 2 tables: 300 rows in 2 parts, 6.0 KiB in ");
  EXPECT_EQ(end.substr(end.size() - 23, 4), "\r\x1b[K") << testing::PrintToString(end);
  EXPECT_THAT(s.ReadUntil(kFinishMessage), HasSubstr("INFO Export completed in: "));
  s.Type("\n");
  int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitSuccess);

  const std::string& all = s.transcript();
  // Nothing is drawn once the line is erased.
  size_t summary = all.find(" INFO Exported 2 of 2 tables");
  EXPECT_EQ(all.find("\r\x1b[K", summary), std::string::npos);
  // Every row left on the screen is a whole log line (or the outcome's
  // answer), never a mix of log and status.
  for (const std::string& row : testing_support::TerminalRows(all)) {
    if (row.empty() || row.rfind("\tPlease let", 0) == 0) continue;
    EXPECT_TRUE(testing_support::IsLogLine(row)) << testing::PrintToString(row);
  }
  for (std::string line :
       {"INFO Uploaded table fragment t1:0\n", "INFO Completed upload of table: t1\n",
        "INFO Export in progress...\n"}) {
    EXPECT_THAT(all, HasSubstr(line));
  }
}

TEST(StatusLinePtyTest, FailedExportErasesTheLineBeforeTheFailureScreen) {
  Script script;
  script.args = kCommandLine;
  script.egress = [](base::Progress& progress) {
    progress.RunPlanned({{"t1", 0}}, 0);
    progress.UploadRetrying("s/d/t1_0.csv", "connection refused", 1);
    std::this_thread::sleep_for(3 * StatusLine::kRedrawInterval);
    return base::Error::New("an error occurred while migrating: boom");
  };
  PtySession s(std::move(script));
  s.ReadUntil("0/1 tables, 0 rows, 0 B");
  s.ReadUntil(" | upload of t1_0.csv failed (attempt 1), retrying: connection refused");
  std::string end = s.ReadUntil(" INFO Exported 0 of 1 tables: 0 rows in 0 parts, 0 B in ");
  EXPECT_EQ(end.substr(end.size() - 23, 4), "\r\x1b[K");
  s.ReadUntil(" ERROR an error occurred while migrating: boom\n");
  s.Type("\n");
  int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFailure);
}

// The first interrupt stops the export, which then fails as usual, without
// waiting for an answer, with 128 + the signal's number.
TEST(StatusLinePtyTest, InterruptStopsTheExportAndEndsWith130) {
  Script script;
  script.args = kCommandLine;
  script.egress = [](base::Progress& progress) {
    progress.RunPlanned({{"t1", 0}}, 0);
    progress.PartRecorded("t1", 0, 7, 70);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exportStopped.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Error::New("an error occurred while migrating: interrupted by SIGINT");
  };
  PtySession s(std::move(script));
  s.ReadUntil("0/1 tables, 7 rows, 70 B");
  s.Type("\x03");  // the terminal's interrupt key
  int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << testing::PrintToString(s.transcript());
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(
      s.transcript().find(" ERROR an error occurred while migrating: interrupted by SIGINT\n"),
      std::string::npos)
      << testing::PrintToString(s.transcript());
}

// A second interrupt ends the process at once, leaving the last status on a
// row of its own.
TEST(StatusLinePtyTest, SecondInterruptLeavesTheLastStatusOnARowOfItsOwn) {
  Script script;
  script.args = kCommandLine;
  script.egress = [](base::Progress& progress) {
    progress.RunPlanned({{"t1", 0}}, 0);
    progress.PartRecorded("t1", 0, 7, 70);
    std::this_thread::sleep_for(std::chrono::seconds(30));  // deaf to the stop
    return base::Error();
  };
  PtySession s(std::move(script));
  s.ReadUntil("0/1 tables, 7 rows, 70 B");
  s.Type("\x03");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.Type("\x03");
  int status = s.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  const std::string& all = s.transcript();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  std::vector<std::string> rows = testing_support::TerminalRows(all);
  EXPECT_EQ(rows.back().rfind("0/1 tables, 7 rows, 70 B", 0), 0u) << testing::PrintToString(all);
}

}  // namespace
}  // namespace frontend
