#include "testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <mysql.h>
#include <tlhelp32.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/error.h"

namespace testing_support {

source::Columns MakeColumns(std::vector<std::string> names, std::vector<std::string> types,
                            std::vector<std::string> column_types) {
  source::Columns c;
  c.Name = std::move(names);
  c.DataType = std::move(types);
  c.ColumnType = std::move(column_types);
  return c;
}

#ifdef _WIN32
int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}
#else
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}
#endif

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string StackSetting(const char* name) {
  std::string v = Getenv(name);
  if (v.empty()) {
    ADD_FAILURE() << name
                  << " is not set: start the test services with scripts/stack.sh start "
                     "and source /tmp/egress-stack/env";
  }
  return v;
}

source::Connection MySQL8Connection(const std::string& database) {
  return source::Connection{
      StackSetting("EGRESS_TEST_MYSQL_USER"), StackSetting("EGRESS_TEST_MYSQL_PASSWORD"),
      StackSetting("EGRESS_TEST_MYSQL_HOST"), StackSetting("EGRESS_TEST_MYSQL_PORT"), database};
}

std::string DescribeConnection(const source::Connection& c) {
  return fmt::format("user={} password={} server={} port={} database={}", base::Quote(c.User),
                     base::Quote(c.Password), base::Quote(c.Server), base::Quote(c.Port),
                     base::Quote(c.Database));
}

std::string SourcePath(const std::string& relative) {
  return std::string(EGRESS_SOURCE_DIR) + "/" + relative;
}

#ifdef _WIN32
namespace {

// One field as the command-line client's batch mode prints it.
void AppendBatchField(const char* value, unsigned long length, std::string* out) {
  if (!value) {
    *out += "NULL";
    return;
  }
  for (unsigned long i = 0; i < length; ++i) {
    switch (value[i]) {
      case '\0':
        *out += "\\0";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\\':
        *out += "\\\\";
        break;
      default:
        *out += value[i];
    }
  }
}

// The statements of a script for the command-line client: its DELIMITER
// lines change what ends a statement; the pieces between them go to the
// server as they are (several statements at once).
std::vector<std::string> SplitScript(const std::string& sql) {
  std::vector<std::string> pieces;
  std::string delimiter = ";", piece;
  std::istringstream in(sql);
  auto flush = [&] {
    if (piece.find_first_not_of(" \t\r\n") != std::string::npos) pieces.push_back(piece);
    piece.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("DELIMITER ", 0) == 0 || line.rfind("delimiter ", 0) == 0) {
      flush();
      delimiter = line.substr(10);
      while (!delimiter.empty() && std::isspace(static_cast<unsigned char>(delimiter.back()))) {
        delimiter.pop_back();
      }
      continue;
    }
    if (delimiter != ";" && line.size() >= delimiter.size() &&
        line.compare(line.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
      piece += line.substr(0, line.size() - delimiter.size());
      flush();
      continue;
    }
    piece += line + "\n";
  }
  flush();
  return pieces;
}

}  // namespace

// The Windows build has no command-line client to run: the script goes
// through the Connector/C, with the client's batch output.
std::string RunSQL(const std::string& sql, const std::string& database) {
  MYSQL* db = mysql_init(nullptr);
  std::string out;
  const std::string port = StackSetting("EGRESS_TEST_MYSQL_PORT");
  if (!mysql_real_connect(db, StackSetting("EGRESS_TEST_MYSQL_HOST").c_str(),
                          StackSetting("EGRESS_TEST_MYSQL_USER").c_str(),
                          StackSetting("EGRESS_TEST_MYSQL_PASSWORD").c_str(),
                          database.empty() ? nullptr : database.c_str(),
                          static_cast<unsigned>(std::atoi(port.c_str())), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "mariadb client failed: " << mysql_error(db);
    mysql_close(db);
    return "";
  }
  for (const std::string& piece : SplitScript(sql)) {
    int rc = mysql_real_query(db, piece.data(), piece.size());
    while (rc == 0) {
      if (MYSQL_RES* res = mysql_store_result(db)) {
        unsigned fields = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* lengths = mysql_fetch_lengths(res);
          for (unsigned i = 0; i < fields; ++i) {
            if (i) out += '\t';
            AppendBatchField(row[i], lengths[i], &out);
          }
          out += '\n';
        }
        mysql_free_result(res);
      }
      rc = mysql_next_result(db);
      if (rc == -1) break;  // no more results
    }
    if (rc > 0) {
      out +=
          fmt::format("ERROR {} ({}): {}\n", mysql_errno(db), mysql_sqlstate(db), mysql_error(db));
      ADD_FAILURE() << "mariadb client failed: " << out;
      break;
    }
  }
  mysql_close(db);
  return out;
}
#else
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
#endif

std::string CreateSchema(const std::string& prefix, const std::string& fixture) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string name = fmt::format("{}_{:08x}", prefix, static_cast<uint32_t>(rng()));
  RunSQL(
      fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", name));
  if (!fixture.empty()) {
    std::ifstream in(SourcePath(fixture));
    if (!in) {
      ADD_FAILURE() << "missing fixture " << fixture;
      return name;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    RunSQL(ss.str(), name);
  }
  return name;
}

std::vector<std::string> TerminalRows(const std::string& transcript) {
  std::vector<std::string> rows;
  size_t begin = 0;
  while (begin < transcript.size()) {
    size_t end = transcript.find('\n', begin);
    if (end == std::string::npos) end = transcript.size();
    std::string row = transcript.substr(begin, end - begin);
    if (size_t erase = row.rfind(kEraseRow); erase != std::string::npos) {
      row = row.substr(erase + kEraseRow.size());
    }
    rows.push_back(row);
    begin = end + 1;
  }
  return rows;
}

bool IsLogLine(const std::string& row) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (row.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = row[i] >= '0' && row[i] <= '9';
    if (shape[i] == 'd' ? !digit : row[i] != shape[i]) return false;
  }
  std::string_view rest = std::string_view(row).substr(shape.size());
  return rest.starts_with("INFO ") || rest.starts_with("ERROR ");
}

}  // namespace testing_support
