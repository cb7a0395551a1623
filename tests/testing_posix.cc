// The halves of testing.h that differ on POSIX systems: threads counted
// from /proc, SQL scripts run through the mariadb command-line client.
#include <fmt/format.h>
#include <gtest/gtest.h>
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
