// What the front end needs from the rest of egress. The front end only
// collects answers, checks them through these calls and reports the outcome;
// the entry point wires the real operations in, tests wire fakes.
#ifndef EGRESS_FRONTEND_BACKEND_H_
#define EGRESS_FRONTEND_BACKEND_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/uri.h"
#include "source/connection.h"

namespace dialog {

struct Backend {
  // Verify of client::URI: parses the URL, checks the key with the gateway
  // and installs the instance as Customer. Logs why when it returns false.
  std::function<bool(client::URI& uri)> verify;
  // database::TestConnection with the operator's details. On true the pool
  // DB is open. Logs why when it returns false.
  std::function<bool(const database::Connection& details)> test_connection;
  // Sets database::KeepRFID; called once in command-line mode, before the
  // export and before any worker exists.
  std::function<void(bool keep)> set_keep_rfid;
  // database::Egress: the whole export run; the empty error on success.
  std::function<base::Error()> egress;
  // client::Fail: the failure notice with the error's text.
  std::function<void(std::string_view reason)> fail;
  // Closes database::DB; called once after the export's outcome screen.
  std::function<void()> close_db;
};

}  // namespace dialog

#endif  // EGRESS_FRONTEND_BACKEND_H_
