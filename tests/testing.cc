/*
 * Helpers shared by the test programs: settings from the environment, databases with random names,
 * checks on captured terminal text, and small HTTP calls. Connection settings go through
 * StackSetting to Getenv, and CreateSchema finds its fixture through SourcePath and runs it with
 * RunSQL. Failures are recorded without ending the test, so a caller goes on with whatever value
 * comes back.
 */
#include "testing.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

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

std::string CreateSchema(const std::string& prefix, const std::string& fixture) {
  static std::mt19937_64 rng(std::random_device{}());
  // The low 32 bits of the draw become eight hex digits: 42 with the prefix t gives t_0000002a.
  std::string name = fmt::format("{}_{:08x}", prefix, static_cast<uint32_t>(rng()));
  RunSQL(
      fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", name));
  if (!fixture.empty()) {
    std::ifstream in(SourcePath(fixture));
    // The database exists by now, so its name is returned even when the fixture cannot be opened.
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
    // Only the text after the last erase counts, so a row redrawn several times yields its final
    // version.
    if (size_t erase = row.rfind(kEraseRow); erase != std::string::npos) {
      row = row.substr(erase + kEraseRow.size());
    }
    rows.push_back(row);
    // A newline at the very end adds no empty row: for "a\n" begin becomes 2, the size, and the
    // loop stops after one row.
    begin = end + 1;
  }
  return rows;
}

bool IsLogLine(const std::string& row) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The stamp takes 20 characters, so a row of 20 or fewer is refused, which also keeps row[i] in
  // range below.
  if (row.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = row[i] >= '0' && row[i] <= '9';
    if (shape[i] == 'd' ? !digit : row[i] != shape[i]) return false;
  }
  std::string_view rest = std::string_view(row).substr(shape.size());
  return rest.starts_with("INFO ") || rest.starts_with("ERROR ");
}

namespace {
size_t AppendReply(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl may deliver a reply in pieces, and takes any count other than size * n as a failed
  // write.
  return size * n;
}
}  // namespace

std::string ControlCall(const std::string& method, const std::string& url,
                        const std::string& body) {
  std::string out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // libcurl keeps a pointer to |body| rather than a copy; the explicit size lets it contain NUL
    // bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << url;
  return out;
}

}  // namespace testing_support
