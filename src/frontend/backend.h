// What the front end needs from the rest of egress. The front end only
// collects answers, checks them through these calls and reports the outcome;
// the entry point wires the real operations in, tests wire fakes.
#ifndef EGRESS_FRONTEND_BACKEND_H_
#define EGRESS_FRONTEND_BACKEND_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "cloud/uri.h"
#include "source/connection.h"
#include "source/table_sizes.h"

namespace frontend {

struct Backend {
  // Verify of cloud::URI: parses the URL, checks the key with the gateway
  // and installs the instance as Customer. Logs why when it returns false.
  std::function<bool(cloud::URI& uri)> verify;
  // source::TestConnection with the operator's details. On true the pool
  // DB is open. Logs why when it returns false.
  std::function<bool(const source::Connection& details)> test_connection;
  // Sets exporter::KeepRFID; called once in command-line mode, before the
  // export and before any worker exists.
  std::function<void(bool keep)> set_keep_rfid;
  // exporter::Egress: the whole export run, its progress reported to the
  // given receiver; the empty error on success.
  std::function<base::Error(base::Progress& progress)> egress;
  // source::EstimateTableSizes on DB(): for the status line's time left.
  // May be left empty.
  std::function<base::Error(source::TableSizes* sizes)> table_sizes;
  // exporter::StopExport: stops the export in progress with |reason|, which
  // egress then returns. Called from another thread, possibly repeatedly.
  std::function<void(const base::Error& reason)> stop_export;
  // cloud::Fail: the failure notice with the error's text.
  std::function<void(std::string_view reason)> fail;
  // Closes source::DB; called once after the export's outcome screen.
  std::function<void()> close_db;

  // The preflight of -check, which changes nothing. Each logs what it finds
  // as INFO lines and appends to |problems| every reason an export could not
  // start. check_storage runs once verify has accepted the key (it probes S3
  // with the credentials in force), check_source once test_connection has
  // accepted the database (on DB()).
  std::function<void(std::vector<std::string>* problems)> check_storage;
  std::function<void(std::vector<std::string>* problems)> check_source;
  // What -version prints: lines naming egress's version and the libraries'.
  std::function<std::string()> version;
  // After test_connection refused the connection: names the server's
  // version when that was the reason. May be left empty.
  std::function<void(const source::Connection& details)> report_refused_server;
  // Starts the run's log file; called once, when a run begins (not for
  // -help, -version or a usage error), before its first log line. May be
  // left empty.
  std::function<void()> open_log_file;
};

}  // namespace frontend

#endif  // EGRESS_FRONTEND_BACKEND_H_
