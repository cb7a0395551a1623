/*
 * Takes one operator run from arguments or prompts to an exit status. Both modes fill the same URI
 * and connection, pass them to verify and then test_connection, and meet in ExportAndReport; the
 * command line tries each check once, the console mode repeats it until it is accepted. Ask sets
 * input_ended_ when the console runs dry, and Start looks at that flag after each round of
 * questions, before the backend sees the answers. The steps talk to the outside through the hooks
 * in backend_ and through console_, so the order of those calls is what this code decides.
 */
#include "frontend/dialog.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/env.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "frontend/interrupts.h"
#include "frontend/options.h"
#include "frontend/status_line.h"

namespace frontend {

const std::string_view kFinishMessage =
    "Your data has been securely exported to an encrypted, private storage location in "
    "preparation for your cloud migration.\n\tPlease let your migration representative know "
    "that you have completed your data export.";

FrontEnd::FrontEnd(Backend backend, Console* console, std::string program)
    : backend_(std::move(backend)), console_(console), program_(std::move(program)) {
  // These hooks may be left unset and become calls that do nothing. verify, test_connection and
  // egress get no default, so the caller must supply them; the hooks used only by -check are
  // tested where Check calls them.
  if (!backend_.set_keep_rfid) backend_.set_keep_rfid = [](bool) {};
  if (!backend_.fail) backend_.fail = [](std::string_view) {};
  if (!backend_.close_db) backend_.close_db = [] {};
  if (!backend_.stop_export) backend_.stop_export = [](const base::Error&) {};
  if (!backend_.version) backend_.version = [] { return std::string(); };
  if (!backend_.open_log_file) backend_.open_log_file = [] {};
}

int FrontEnd::Run(const std::vector<std::string>& args) {
  return args.empty() ? Start() : Parameters(args);
}

int FrontEnd::Parameters(const std::vector<std::string>& args) {
  ParseResult parsed = ParseOptions(args);
  switch (parsed.outcome) {
    case ParseResult::kHelp:
      console_->WriteError("Usage of " + program_ + ":\n" + UsageListing());
      return kExitSuccess;
    case ParseResult::kVersion:
      console_->Write(backend_.version());
      return kExitSuccess;
    case ParseResult::kBad:
      console_->WriteError(parsed.message + "\nUsage of " + program_ + ":\n" + UsageListing());
      return kExitUsage;
    case ParseResult::kParsed:
      break;
  }
  const Options& o = parsed.options;
  // Only the exact text "true" counts; "TRUE" or "1" leaves the hook uncalled. This comes before
  // the required check, so the hook runs even when that check then ends the run.
  if (o.rfid == "true") backend_.set_keep_rfid(true);
  // Port and database are not tested: given as empty on the command line, they go to the backend
  // empty.
  if (o.key.empty() || o.site.empty() || o.server.empty() || o.username.empty() ||
      o.password.empty()) {
    console_->WriteError(UsageListing());
    Error(base::Error::New("required params missing"));
    return kExitUsage;
  }
  // Opened only once the arguments are complete, so help, version and usage errors start no log
  // file.
  backend_.open_log_file();
  cloud::URI uri;
  uri.Key = o.key;
  uri.URL = o.site;
  // The fields are positional, user and password first, and are all text: two of them exchanged
  // would still compile.
  const source::Connection details{o.username, o.password, o.server, o.port, o.database};
  if (o.check) return Check(uri, details);
  // A refusal here returns without an outcome screen, so a scripted run does not wait for Enter.
  if (!backend_.verify(uri)) return kExitFailure;
  if (!backend_.test_connection(details)) return kExitFailure;
  return ExportAndReport();
}

int FrontEnd::Check(const cloud::URI& instance, const source::Connection& details) {
  base::LogInfo("Checking whether an export could start; nothing is changed, uploaded or written");
  std::vector<std::string> problems;
  // verify takes its URI by non-const reference, hence the copy of the const parameter.
  cloud::URI uri = instance;
  if (!backend_.verify(uri)) {
    problems.push_back("the cloud migration key or the instance URL was not accepted (see above)");
  } else {
    base::LogInfo("Cloud instance and key accepted!");
    // Storage is looked at only after the key was accepted; a refused key adds its one reason and
    // moves on to the database.
    if (backend_.check_storage) backend_.check_storage(&problems);
  }
  if (!backend_.test_connection(details)) {
    if (backend_.report_refused_server) backend_.report_refused_server(details);
    problems.push_back("the database connection was not accepted (see above)");
  } else {
    base::LogInfo("Database connection successful");
    if (backend_.check_source) backend_.check_source(&problems);
    backend_.close_db();
  }
  if (problems.empty()) {
    base::LogInfo("Check passed: an export could start");
    return kExitSuccess;
  }
  base::LogErrorf("Check failed: an export could not start, for {} reason{}:", problems.size(),
                  problems.size() == 1 ? "" : "s");
  for (const std::string& problem : problems) base::LogError("- " + problem);
  return kExitFailure;
}

int FrontEnd::Start() {
  backend_.open_log_file();
  cloud::URI uri;
  do {
    uri = Cloud();
    // Tested before verify, so a half-answered URI is not sent: with the input "k" and then the
    // end, Cloud returns a key without a URL.
    if (input_ended_) return InputEnded();
  } while (!backend_.verify(uri));
  base::LogInfo("Cloud instance and key accepted!");
  source::Connection details;
  do {
    details = Database();
    if (input_ended_) return InputEnded();
  } while (!backend_.test_connection(details));
  base::LogInfo("Database connection successful");
  return ExportAndReport();
}

int FrontEnd::InputEnded() {
  // Every further read would fail the same way, so asking again could never
  // succeed.
  base::LogError("console input has ended before every answer was accepted; stopping");
  return kExitFailure;
}

cloud::URI FrontEnd::Cloud() {
  if (Ask(kKeyPrompt, &key_, /*hidden=*/true, /*log_empty=*/true)) {
    Ask(kURLPrompt, &url_, /*hidden=*/false, /*log_empty=*/true);
  }
  cloud::URI uri;
  uri.Key = key_;
  uri.URL = url_;
  return uri;
}

source::Connection FrontEnd::Database() {
  if (!Ask(kServerPrompt, &server_, /*hidden=*/false, /*log_empty=*/true)) return {};
  if (!Ask(kPortPrompt, &port_, /*hidden=*/false, /*log_empty=*/false)) return {};
  // The default is stored as if it had been typed, so an empty answer in a later round keeps it,
  // and a port given earlier, say 3307, is not replaced.
  if (port_.empty()) port_ = "3306";
  if (!Ask(kDatabasePrompt, &db_, /*hidden=*/false, /*log_empty=*/false)) return {};
  if (db_.empty()) db_ = "deskfleet";
  if (!Ask(kUserPrompt, &user_, /*hidden=*/false, /*log_empty=*/true)) return {};
  if (!Ask(kPasswordPrompt, &pass_, /*hidden=*/true, /*log_empty=*/true)) return {};
  return source::Connection{user_, pass_, server_, port_, db_};
}

bool FrontEnd::Ask(std::string_view prompt, std::string* answer, bool hidden, bool log_empty) {
  if (input_ended_) return false;
  // Echo goes off before the prompt appears, so nothing pasted in answer to
  // it is ever shown.
  if (hidden) console_->SetEcho(false);
  console_->Write(prompt);
  base::Error err = ReadAnswer(*console_, answer);
  if (hidden) console_->SetEcho(true);
  // An error here does not reject the answer: for "db1 extra" the complaint is logged, "db1" stays
  // in |*answer| and the result is still true. Only the end of input stops the questions.
  if (err && (log_empty || !err.Is(ErrUnexpectedNewline))) base::LogError(err.message());
  if (err.Is(ErrUnexpectedEOF)) input_ended_ = true;
  return !input_ended_;
}

int FrontEnd::ExportAndReport() {
  base::LogInfo("Export in progress...");
  auto start = base::GetEnv()->MonotonicNow();
  std::unique_ptr<StatusLine> status_line;
  if (console_->ErrorIsTerminal()) {
    status_line = std::make_unique<StatusLine>(backend_.table_sizes);
    status_line->Start();
  }
  // From here until the failure notice has gone, SIGINT and SIGTERM stop the
  // export cleanly instead of ending the process.
  std::optional<InterruptWatch> interrupts;
  interrupts.emplace([this](int signo) {
    backend_.stop_export(
        base::Error::New("an error occurred while migrating: interrupted by " + SignalName(signo)));
  });
  Receipt receipt(status_line ? *status_line : base::NoProgress());
  base::Error err = backend_.egress(receipt);
  // A signal counts only if the export failed; one that came too late to stop it leaves a success.
  // Without a signal the watch goes at once, so Ctrl-C at the outcome screen ends the process
  // again.
  const int signo = err ? interrupts->received() : 0;
  if (!signo) interrupts.reset();
  if (status_line) {
    // Stopped before anything more is logged, so the summary and the outcome are not mixed with a
    // live status line.
    status_line->Stop();
    base::LogInfo(status_line->Summary(base::GetEnv()->MonotonicNow()));
    if (std::string log_file = base::LogFilePath(); !log_file.empty()) {
      base::LogInfo("Log file: " + log_file);
    }
  }
  int status;
  if (signo) {
    // The operator asked to stop: the failure is told as usual, but nobody
    // is asked for an answer.
    backend_.fail(err.message());
    interrupts.reset();
    base::LogError(err.message());
    receipt.WriteToLogFile();
    status = InterruptExitStatus(signo);
  } else if (err) {
    // The notice goes out before the screen, which blocks until the operator answers.
    backend_.fail(err.message());
    Error(err, &receipt);
    status = kExitFailure;
  } else {
    auto elapsed = base::GetEnv()->MonotonicNow() - start;
    base::LogInfo(
        "Export completed in: " +
        base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    Finish(receipt);
    status = kExitSuccess;
  }
  // Reached on all three outcomes, after the screen if there was one.
  backend_.close_db();
  return status;
}

void FrontEnd::Finish(const Receipt& receipt) {
  base::LogInfo(kFinishMessage);
  receipt.WriteToLogFile();
  WaitForAnswer();
}

void FrontEnd::Error(const base::Error& err, const Receipt* receipt) {
  base::LogError(err.message());
  // There is no receipt when Parameters reports missing options, since no export has run.
  if (receipt) receipt->WriteToLogFile();
  WaitForAnswer();
}

void FrontEnd::WaitForAnswer() {
  // The answer is thrown away; the read only holds the screen. Plain Enter is logged as an error
  // too, but the exit status does not depend on it.
  if (base::Error err = ReadAnswer(*console_, &finn_)) base::LogError(err.message());
}

void OpenLogFile() {
  // tm_year counts from 1900 and tm_mon from 0, so January, 0, is written as 01. The zero padding
  // keeps the names in time order when sorted.
  const std::tm now = base::LocalTime(std::time(nullptr));
  const std::string name =
      fmt::format("egress-{:04}{:02}{:02}-{:02}{:02}{:02}.log", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  if (base::Error err = base::StartLogFile(base::JoinPath(base::WorkingDirectory(), name))) {
    base::LogInfo("No log file for this run: " + err.message());
  }
}

int Main(int argc, char** argv, Backend backend) {
  // Set before the FrontEnd is built, since its constructor would fill the gap with a hook that
  // does nothing.
  if (!backend.open_log_file) backend.open_log_file = OpenLogFile;
  std::vector<std::string> args;
  // Copied before HideSecrets touches argv. args[0] is argv[1], which is why that call gets argv +
  // 1.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // From here on the secrets live only in |args|.
  HideSecrets(args, argv + 1);
  RealConsole console;
  FrontEnd front_end(std::move(backend), &console, argc > 0 ? argv[0] : "egress");
  return front_end.Run(args);
}

}  // namespace frontend
