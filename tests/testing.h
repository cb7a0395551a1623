// Shared helpers for tests that run against the local test stack
// (scripts/stack.sh writes the settings these read).
#ifndef EGRESS_TESTS_TESTING_H_
#define EGRESS_TESTS_TESTING_H_

#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/s3_upload_api.h"
#include "environment.h"
#include "source/catalogue.h"
#include "source/connection.h"

namespace testing_support {

// Sets an environment variable (unsets it for nullptr) for the life of the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      SetVariable(name, value);
    } else {
      UnsetVariable(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      SetVariable(name_, old_->c_str());
    } else {
      UnsetVariable(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Refuses the puts of the keys that end in |suffix| with the error |message|;
// passes every other put to |real|.
class RefuseKeyUploader : public cloud::S3UploadAPI {
 public:
  RefuseKeyUploader(std::shared_ptr<cloud::S3UploadAPI> real, std::string suffix,
                    std::string message)
      : real_(std::move(real)), suffix_(std::move(suffix)), message_(std::move(message)) {}
  base::Error Upload(const cloud::PutObjectInput& input) override {
    if (input.key.ends_with(suffix_)) return base::Error::New(message_);
    return real_->Upload(input);
  }

 private:
  std::shared_ptr<cloud::S3UploadAPI> real_;
  std::string suffix_;
  std::string message_;
};

// The whole of a string matches |pattern|, a POSIX extended regular
// expression, on every system: GoogleTest's own MatchesRegex takes POSIX's
// on Linux but only a small dialect of its own on Windows.
MATCHER_P(MatchesExtendedRegex, pattern,
          "matches regular expression \"" + std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(pattern, std::regex::extended));
}

// The three column lists of a table, as the catalogue gives them.
source::Columns MakeColumns(std::vector<std::string> names, std::vector<std::string> types,
                            std::vector<std::string> column_types);

// The threads this process has now.
int ThreadCount();

// Prints every thread of this process with its stack to the standard error
// stream, through the system's debugger, for a test that hangs: gdb; under
// Wine, winedbg, which cmake/wine_run.sh runs from outside when this says
// which process to attach to (the process then waits to be ended); a line
// saying so where there is none.
void PrintThreads();

// The value of an environment variable, or "" when unset.
std::string Getenv(const char* name);

// A setting of the test stack; fails the current test (fatally) when the stack
// is not running, with a hint to start it.
std::string StackSetting(const char* name);

// A plain-HTTP call to a control API of the test stack (the gateway
// emulator's): the reply's body. A call that fails
// fails the test.
std::string ControlCall(const std::string& method, const std::string& url,
                        const std::string& body = "");

// The test account on the stack's MySQL server (the one that requires TLS),
// on |database|.
source::Connection MySQL8Connection(const std::string& database);

// The parts of |c| as "user=U password=P server=S port=N database=D", each
// value in the %q form: what a fake front-end backend records.
std::string DescribeConnection(const source::Connection& c);

// Runs SQL through the mariadb command-line client against the stack's
// MySQL server as the test account (no default schema unless given). Returns the
// client's standard output; fails the test on a non-zero exit.
std::string RunSQL(const std::string& sql, const std::string& database = "");

// Creates a schema with a unique name (prefix + random suffix), loads the
// given SQL file (path relative to the source tree, may be empty) into it and
// returns its name. The schema is not dropped: names never collide.
std::string CreateSchema(const std::string& prefix, const std::string& fixture = "");

// Path of a file in the source tree.
std::string SourcePath(const std::string& relative);

// The erase of a terminal row that the status line is drawn and cleared with:
// carriage return, then erase to the end of the row.
inline constexpr std::string_view kEraseRow = "\r\x1b[K";

// The rows a terminal shows for |transcript| (raw output, no carriage returns
// added): on each line, what follows its last kEraseRow.
std::vector<std::string> TerminalRows(const std::string& transcript);

// Whether |row| is a whole console log line: "YYYY/MM/DD HH:MM:SS INFO ..."
// or the same with ERROR.
bool IsLogLine(const std::string& row);

}  // namespace testing_support

#endif  // EGRESS_TESTS_TESTING_H_
