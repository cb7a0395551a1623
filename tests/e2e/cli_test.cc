// The egress binary's front end as an operator meets it: exit statuses,
// what reaches standard error, and the console log's line format.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "egress_version.h"
#include "frontend/dialog.h"
#include "frontend/options.h"

namespace {

struct Result {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// A running egress and the test's ends of its standard streams.
struct Process {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// The working directory of the runs: each run that gets past its options
// leaves a log file there.
const std::string& WorkDir() {
  // Never destroyed: removed at exit, after the other statics are gone.
  static const std::string* dir = [] {
    std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("egress-cli-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return new std::string(d.string());
  }();
  return *dir;
}

// Starts the binary with |args|, |env| added to its environment.
Process Start(const std::vector<std::string>& args, const Environment& env = {}) {
  const std::string& dir = WorkDir();
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(EGRESS_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(EGRESS_BINARY, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return Process{pid, in[1], out[0], err[0]};
}

// Ends the input, reads what is left of the outputs (appended to |out| and
// |err| when given) and waits: the exit status, -1 when it did not exit.
int Finish(const Process& p, std::string* out = nullptr, std::string* err = nullptr) {
  close(p.in);
  // Small outputs: reading one pipe to its end cannot block the other.
  std::string rest = ReadAll(p.out);
  if (out) *out += rest;
  rest = ReadAll(p.err);
  if (err) *err += rest;
  close(p.out);
  close(p.err);
  int status;
  waitpid(p.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the binary with |args| and |env|, its input at its end from the start.
Result RunEgress(const std::vector<std::string>& args, const Environment& env = {}) {
  Result r;
  r.status = Finish(Start(args, env), &r.out, &r.err);
  return r;
}

const std::string kUsage =
    std::string("Usage of ") + EGRESS_BINARY + ":\n" + frontend::UsageListing();
// Checks that every line of |log| starts with the local date and time as
// "YYYY/MM/DD HH:MM:SS " and returns the lines without it; "BAD STAMP: line"
// for a line without it.
std::string WithoutStamps(const std::string& log) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  std::string out;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(begin, end - begin);
    bool ok = line.size() > shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    }
    out += ok ? line.substr(shape.size()) : "BAD STAMP: " + line;
    begin = end;
  }
  return out;
}

TEST(CliTest, UsageAndParserErrors) {
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + kUsage},
      {{"-site", "s", "-key"}, 2, "flag needs an argument: -key\n" + kUsage},
  };
  for (const auto& c : cases) {
    Result r = RunEgress(c.args);
    EXPECT_EQ(r.status, c.want_status) << c.args[0];
    EXPECT_EQ(r.err, c.want_err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(CliTest, VersionNamesTheBuildAndItsLibraries) {
  Result r = RunEgress({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (size_t begin = 0, end; begin < r.out.size(); begin = end + 1) {
    end = r.out.find('\n', begin);
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(r.out.substr(begin, end - begin));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "egress " EGRESS_VERSION);
  std::vector<std::string> names;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with("  ")) << line;
    size_t space = line.rfind(' ');
    EXPECT_GT(space, 2u) << line;
    names.push_back(line.substr(2, space - 2));
  }
  EXPECT_THAT(names, ::testing::ElementsAre("libcurl", "OpenSSL", "MariaDB Connector/C", "RE2",
                                            "fmt", "nlohmann/json", "zlib", "glibc"));
}

TEST(CliTest, RequiredMissingListsOptionsThenFailureScreen) {
  Result r = RunEgress({"word"});
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.err.substr(0, frontend::UsageListing().size()), frontend::UsageListing());
  std::string log = r.err.substr(frontend::UsageListing().size());
  EXPECT_EQ(WithoutStamps(log), "ERROR required params missing\nERROR unexpected EOF\n");
}

// The key and the password are in no process list while egress runs: here it
// waits at the failure screen of a usage error (its input stays open), and
// every other local user could read its command line.
TEST(CliTest, SecretsAreNotInTheProcessList) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-password", "pw-s3cret", "--key=key-s3cret", "-site", "s"},
       {"-password", "xxxxxxxxx", "--key=xxxxxxxxxx", "-site", "s"}},
      {{"--password=pw-s3cret", "-key", "key-s3cret", "-password", "pw2"},
       {"--password=xxxxxxxxx", "-key", "xxxxxxxxxx", "-password", "xxx"}},
  };
  for (const Case& c : cases) {
    Process p = Start(c.args);
    std::string log;
    char buf[4096];
    ssize_t n;
    while (log.find("required params missing") == std::string::npos &&
           (n = read(p.err, buf, sizeof buf)) > 0) {
      log.append(buf, static_cast<size_t>(n));
    }
    std::string cmdline;
    {
      int fd = open(("/proc/" + std::to_string(p.pid) + "/cmdline").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      cmdline = ReadAll(fd);
      close(fd);
    }
    EXPECT_EQ(Finish(p), 2) << log;  // the failure screen's answer: end of input
    std::vector<std::string> want = {EGRESS_BINARY};
    want.insert(want.end(), c.want.begin(), c.want.end());
    std::vector<std::string> got;
    for (size_t begin = 0, end; begin < cmdline.size(); begin = end + 1) {
      end = cmdline.find('\0', begin);
      if (end == std::string::npos) end = cmdline.size();
      got.push_back(cmdline.substr(begin, end - begin));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  }
}

// Without -key and -password on the command line, EGRESS_KEY and
// EGRESS_PASSWORD stand in for them; with neither, the usage error stays.
TEST(CliTest, SecretsFromTheEnvironment) {
  const std::vector<std::string> args = {"-site", "://no-scheme", "-server", "h", "-username", "u"};
  Result r = RunEgress(args, {{"EGRESS_KEY", "k"}, {"EGRESS_PASSWORD", "p"}});
  // Past the required check, on to the instance URL, which is refused.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(WithoutStamps(r.err), "ERROR invalid cloud URL: missing protocol scheme\n");

  for (const Environment& env :
       {Environment{{"EGRESS_KEY", "k"}}, Environment{{"EGRESS_PASSWORD", "p"}}, Environment{}}) {
    r = RunEgress(args, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("ERROR required params missing"), std::string::npos) << r.err;
  }
}

// The log files in the working directory of the runs.
std::vector<std::string> LogFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(WorkDir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("egress-") && name.ends_with(".log"))
      names.push_back(entry.path().string());
  }
  return names;
}

// A run keeps a log file; asking for help or the version, or a wrong command
// line, does not.
TEST(CliTest, LogFileOnlyForARun) {
  for (const std::string& f : LogFiles()) std::filesystem::remove(f);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-version"}, {"-bogus"}, {"-key", "k", "-site", "https://a.tolvane.com"}}) {
    RunEgress(args);
    EXPECT_THAT(LogFiles(), testing::IsEmpty()) << args[0];
  }
  Result r = RunEgress(
      {"-site", "://no-scheme", "-server", "h", "-username", "u", "-key", "k", "-password", "p"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, r.err);
}

TEST(CliTest, ConsoleModeStopsAtEndOfInput) {
  Result r = RunEgress({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, frontend::kKeyPrompt);
  EXPECT_EQ(WithoutStamps(r.err),
            "ERROR unexpected EOF\n"
            "ERROR console input has ended before every answer was accepted; stopping\n");
}

}  // namespace
