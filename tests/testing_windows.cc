// The halves of testing.h that differ on Windows: threads counted through
// a snapshot of the system's, and SQL scripts run through the Connector/C,
// there being no command-line client to run.
// Winsock's headers (the Connector/C's) before windows.h, and windows.h
// before tlhelp32.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing.h"

namespace testing_support {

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

void PrintThreads() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    std::fputs("(no debugger to list the threads)\n", stderr);
    return;
  }
  // Under Wine, cmake/wine_run.sh attaches winedbg to this process when it
  // reads this line, lists the threads and ends the process. A debugger
  // started from here would wait on the very process that waits for it.
  std::fprintf(stderr, "(listed by winedbg from outside: process 0x%lx)\n",
               GetCurrentProcessId());
  std::fflush(stderr);
  Sleep(15 * 60 * 1000);
}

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
  // The stack's server requires TLS; its certificate is its own.
  my_bool off = 0;
  mysql_ssl_set(db, nullptr, nullptr, nullptr, nullptr, nullptr);
  mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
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

}  // namespace testing_support
