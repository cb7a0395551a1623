// The console mode on a real terminal: a child process runs it on the slave
// side of a pseudo-terminal while the test types on the master side.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "frontend/dialog.h"
#include "testing.h"

namespace dialog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Script {
  std::deque<bool> verify_results;  // true once used up
  std::deque<bool> test_results;
};

// Runs the console mode in a child on a new pseudo-terminal. The child
// reports every backend call as one line on a pipe.
class PtySession {
 public:
  explicit PtySession(Script script) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::fflush(nullptr);  // nothing buffered may be written twice
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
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
    backend.verify = [&](client::URI& uri) {
      report("verify " + uri.Key + " " + uri.URL);
      return next(script.verify_results);
    };
    backend.test_connection = [&](const database::Connection& details) {
      report("test_connection " + testing_support::DescribeConnection(details));
      return next(script.test_results);
    };
    backend.egress = [&] {
      report("egress");
      return base::Error();
    };
    backend.close_db = [&] { report("close_db"); };
    char program[] = "egress";
    char* argv[] = {program, nullptr};
    _exit(Main(1, argv, std::move(backend)));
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
      database::Connection{user, password, server, port, database});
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

}  // namespace
}  // namespace dialog
