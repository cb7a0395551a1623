// The halves of testing.h that differ on POSIX systems: threads counted
// from /proc, SQL scripts run through the mariadb command-line client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing.h"

namespace testing_support {

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

void PrintThreads() {
  // gdb, attached from a child of ours: allowed even where the system lets a
  // process be traced only by its ancestors.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  const std::string pid = std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt",
           static_cast<char*>(nullptr));
    const char missing[] = "(no gdb to list the threads)\n";
    (void)!write(STDERR_FILENO, missing, sizeof missing - 1);
    _exit(127);
  }
  if (child < 0) return;
  // A debugger that hangs as well does not keep the test from ending.
  for (int tenths = 0; tenths < 1200; ++tenths) {
    if (waitpid(child, nullptr, WNOHANG) != 0) return;
    usleep(100000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

std::string RunSQL(const std::string& sql, const std::string& database) {
  char path[] = "/tmp/egress-sql-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return "";
  }
  FILE* f = fdopen(fd, "w");
  std::fwrite(sql.data(), 1, sql.size(), f);
  std::fclose(f);
  std::string cmd = fmt::format(
      "mariadb --no-defaults --batch --skip-column-names -h {} -P {} -u {} -p{} {} < {} 2>&1",
      StackSetting("EGRESS_TEST_MYSQL_HOST"), StackSetting("EGRESS_TEST_MYSQL_PORT"),
      StackSetting("EGRESS_TEST_MYSQL_USER"), StackSetting("EGRESS_TEST_MYSQL_PASSWORD"),
      database.empty() ? "" : "'" + database + "'", path);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  unlink(path);
  if (status != 0) ADD_FAILURE() << "mariadb client failed: " << out;
  return out;
}

}  // namespace testing_support
