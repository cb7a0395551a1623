// The operator front end: the command-line mode, the console mode, the
// export-and-report sequence and its two outcome screens.
//
// Exit statuses: kExitSuccess after a successful export, for -h/-help and for
// -version;
// kExitUsage for usage errors (an unknown option, an option without its
// value, a required option missing); kExitFailure for every other failure
// (key or URL refused, database refused, export failed, console input ended
// before every answer was accepted).
#ifndef EGRESS_FRONTEND_DIALOG_H_
#define EGRESS_FRONTEND_DIALOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/uri.h"
#include "frontend/backend.h"
#include "frontend/console.h"
#include "frontend/receipt.h"

namespace frontend {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The prompts of the console mode, in the order asked.
inline constexpr std::string_view kKeyPrompt =
    "\nPlease paste the key provided by Tolvane support:";
inline constexpr std::string_view kURLPrompt =
    "\nPlease paste the cloud instance URL provided by Tolvane support:";
inline constexpr std::string_view kServerPrompt = "\nPlease provide the MySQL server name:";
inline constexpr std::string_view kPortPrompt = "\nPlease provide the MySQL port (3306):";
inline constexpr std::string_view kDatabasePrompt =
    "\nPlease provide the MySQL database name (deskfleet):";
inline constexpr std::string_view kUserPrompt = "\nPlease provide the MySQL user name:";
inline constexpr std::string_view kPasswordPrompt = "\nPlease provide the MySQL password:";

// The text of the success screen (one message holding a line break and a tab).
extern const std::string_view kFinishMessage;

// One run of the front end. Runs on the main thread only.
class FrontEnd {
 public:
  // |console| is not owned and must outlive the front end.
  FrontEnd(Backend backend, Console* console, std::string program);

  // The entry point: with no |args| (the arguments after the program's name)
  // the console mode, else the command-line mode. Returns the exit status.
  int Run(const std::vector<std::string>& args);

  // Command-line mode: parses |args|, checks the required options, verifies
  // the instance and the database once each and runs the export (or, with
  // -check, the preflight). Usage errors and -h/-help print to standard
  // error.
  int Parameters(const std::vector<std::string>& args);

  // The preflight of -check: the key check (no notice is sent), the
  // database and what an export would do there, S3 with the credentials; the
  // database is checked even when the key was refused, so that one run
  // names every reason. Ends with "Check passed: an export could start" and
  // kExitSuccess, or one ERROR line per reason and kExitFailure. No outcome
  // screen: nothing waits for an answer.
  int Check(const cloud::URI& uri, const source::Connection& details);

  // Console mode: asks for the cloud details until Verify accepts them, then
  // for the database details until TestConnection accepts them, then runs the
  // export. Stops with kExitFailure as soon as console input has ended.
  int Start();
  // Asks for the key (without echo) and the instance URL; returns the URI
  // holding them.
  cloud::URI Cloud();
  // Asks for the five database details (the password without echo; port and
  // database name fall back to 3306 and deskfleet while never answered);
  // returns them as given.
  source::Connection Database();

  // Runs the export and shows its outcome: on failure the failure notice,
  // then the failure screen; on success the elapsed time, then the success
  // screen. Closes the pool after the screen. Returns the exit status. When
  // standard error is a terminal, a status line shows the progress below the
  // log while the export runs, and is replaced by a summary line and the log
  // file's name before the outcome; elsewhere the log is all there is. The
  // run's receipt ends the log file, before the screen's answer.
  int ExportAndReport();
  // The success screen: its message, then |receipt| to the log file, then
  // one answer.
  void Finish(const Receipt& receipt);
  // The failure screen: |err|'s text at ERROR level, then |receipt| (when
  // given) to the log file, then one answer.
  void Error(const base::Error& err, const Receipt* receipt = nullptr);

 private:
  // Writes |prompt| and reads one answer into |*answer|, logging a read error
  // (an empty line only when |log_empty|). Returns false, asking nothing,
  // once console input has ended.
  bool Ask(std::string_view prompt, std::string* answer, bool hidden, bool log_empty);
  // Ends the console mode once input has ended.
  int InputEnded();
  // Reads the one answer of an outcome screen.
  void WaitForAnswer();

  Backend backend_;
  Console* console_;
  std::string program_;

  // The console mode's answers: kept across attempts, so an empty answer
  // keeps the previous one.
  std::string key_, url_, server_, port_, db_, user_, pass_;
  // The outcome screens' answer; never used.
  std::string finn_;
  bool input_ended_ = false;
};

// Starts the run's log file, egress-YYYYMMDD-HHMMSS.log (local time) in the
// working directory. Where it cannot be created, says so in one log line
// and the run goes on without it.
void OpenLogFile();

// The process's entry point on the real console; returns the exit status.
// Unless |backend| has its own, the run's log file is OpenLogFile's.
int Main(int argc, char** argv, Backend backend);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_DIALOG_H_
