/*
 * Opens, lends and takes back MySQL connections. Pool::Open only checks and stores settings; Get
 * then hands out an idle handle that still looks alive or has PoolState::Connect make a new one,
 * and Release puts a handle in the idle list or closes it. Exec and Query borrow through Get,
 * while ExecLong connects for itself. The idle list, its limit and the closed flag are shared
 * between threads under one mutex, which is let go before a handle is probed, opened or closed, so
 * a slow server does not hold up other callers.
 */
#include "source/pool.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/environment.h"
#include "source/connection.h"
#include "source/pool_impl.h"
#include "source/socket.h"

namespace source {

namespace {

constexpr const char* kTimeoutVariable = "EGRESS_DB_TIMEOUT";
constexpr int kMaxTimeoutSeconds = 86400;

std::once_flag library_once;

// Digits only, 1 to |max|; false otherwise.
bool ParseNumber(std::string_view text, int max, int* out) {
  if (text.empty() || text.size() > 10) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the product small: with a max of 65535 the value cannot go
    // beyond 655359, so the int does not overflow.
    if (value > max) return false;
  }
  *out = value;
  return value > 0;
}

}  // namespace

bool IsClientError(unsigned err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || (err >= 5000 && err < 6000);
}

base::Error HandleError(MYSQL* m) {
  unsigned code = mysql_errno(m);
  if (IsClientError(code)) return base::Error::New(mysql_error(m));
  return base::Error::New(
      fmt::format("Error {} ({}): {}", code, mysql_sqlstate(m), mysql_error(m)));
}

bool TimedOut(MYSQL* m, bool io_timed_out) {
  const unsigned code = mysql_errno(m);
  if (!IsClientError(code)) return false;
  if (io_timed_out) return true;
  return code == CR_SSL_CONNECTION_ERROR &&
         std::string_view(mysql_error(m)).find(std::strerror(ETIMEDOUT)) != std::string_view::npos;
}

base::Error TimeoutsFromEnvironment(Timeouts* out) {
  *out = Timeouts{};
  const std::optional<std::string> value = base::GetEnvironment(kTimeoutVariable);
  if (!value) return {};
  int seconds = 0;
  if (!ParseNumber(*value, kMaxTimeoutSeconds, &seconds)) {
    return base::Error::New(fmt::format("{} must be a number of seconds from 1 to {}, not {}",
                                        kTimeoutVariable, kMaxTimeoutSeconds, base::Quote(*value)));
  }
  out->io = std::chrono::seconds(seconds);
  // This can only shorten the connect wait: 5 gives 5 s for both, while 45 gives 45 s for reads
  // and writes and leaves connect at 30 s.
  if (out->io < out->connect) out->connect = out->io;
  return {};
}

base::Error PoolState::Connect(bool bounded, MYSQL** out) {
  // A second attempt only when the first failed before egress could read
  // the server's greeting (Transport::Attempt::Retry).
  bool again = false;
  base::Error err = ConnectOnce(bounded, out, &again);
  if (err && again) err = ConnectOnce(bounded, out, &again);
  return err;
}

base::Error PoolState::ConnectOnce(bool bounded, MYSQL** out, bool* again) {
  *again = false;
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error::New("out of memory for a MySQL connection");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned local_infile = 0;
  unsigned connect_timeout = static_cast<unsigned>(timeouts.connect.count());
  unsigned io_timeout = bounded ? static_cast<unsigned>(timeouts.io.count()) : 0;
  // Without this the library would use a Unix socket for the host name localhost on Unix systems,
  // ignoring the port given.
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
  // The server must not be able to ask for files of this machine.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // Zero leaves a time-out unset: the client then waits without limit.
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  Transport::Attempt link(*transport, m);
  const char* db = database.empty() ? nullptr : database.c_str();
  const bool connected = mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), db,
                                            port, nullptr, CLIENT_MULTI_STATEMENTS) != nullptr;
  // Taken right after the connect, before link.Finish or another call can change what
  // LastIoTimedOut and the handle report.
  const bool timed_out = !connected && TimedOut(m, LastIoTimedOut());
  // Finish can return an error even for a connection the library made; the handle is then closed
  // below, and |again| stays false.
  base::Error err = link.Finish(connected);
  if (connected && !err) {
    KeepAlive(m);
    *out = m;
    return {};
  }
  if (!connected) {
    const unsigned code = mysql_errno(m);
    // A server that stops answering once connected, before its greeting or
    // in the TLS handshake, reads as one that stops in a query. A host that
    // never answers at all keeps the library's "Can't connect".
    if (link.GreetingTimedOut() ||
        (timed_out && (code == CR_SERVER_LOST || code == CR_SSL_CONNECTION_ERROR))) {
      err = base::Error::New(fmt::format(
          "Lost connection to server while connecting (the server sent nothing for {} s)",
          timeouts.connect.count()));
    } else if (!err) {
      err = HandleError(m);
    }
    *again = !timed_out && link.Retry();
  }
  mysql_close(m);
  return err;
}

void PoolState::Release(MYSQL* m, bool reusable) {
  if (reusable) {
    std::lock_guard<std::mutex> lock(mu);
    // After Pool::Close nothing goes back in the list, so a connection that was in use at that
    // time is closed on its return.
    if (!closed && idle.size() < max_idle) {
      idle.push_back(m);
      return;
    }
  }
  mysql_close(m);
}

struct Pool::Impl : PoolState {};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes nothing by itself: connections handed out share the PoolState, whose destructor closes
// the idle handles when the last holder is gone.
Pool::~Pool() = default;

base::Error Pool::Open(const Connection& details, std::shared_ptr<Pool>* out) {
  auto impl = std::make_unique<Impl>();
  int port = 0;
  // An empty port skips the check and stays 0, which mysql_real_connect takes as its default; a
  // written "0" is refused by ParseNumber.
  if (!details.Port.empty() && !ParseNumber(details.Port, 65535, &port)) {
    return base::Error::New("invalid port " + base::Quote(details.Port));
  }
  if (base::Error err = TimeoutsFromEnvironment(&impl->timeouts); err) return err;
  Verification verification;
  if (base::Error err = VerificationFromEnvironment(&verification); err) return err;
  impl->transport = std::make_unique<Transport>(details.Server, static_cast<unsigned>(port),
                                                std::move(verification));
  impl->host = details.Server;
  impl->user = details.User;
  impl->password = details.Password;
  impl->database = details.Database;
  impl->port = static_cast<unsigned>(port);
  // mysql_library_init is not thread-safe, so it runs once, before the first pool exists and any
  // thread can reach mysql_init through it.
  std::call_once(library_once, [] {
    StartSockets();
    mysql_library_init(0, nullptr, nullptr);
  });
  out->reset(new Pool(std::move(impl)));
  return {};
}

bool Pool::Encrypted() const { return impl_->transport->Encrypted(); }
const std::string& Pool::Server() const { return impl_->transport->server(); }

void Pool::SetMaxIdle(int n) {
  std::vector<MYSQL*> excess;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->max_idle = n < 0 ? 0 : static_cast<size_t>(n);
    while (impl_->idle.size() > impl_->max_idle) {
      excess.push_back(impl_->idle.back());
      impl_->idle.pop_back();
    }
  }
  for (MYSQL* m : excess) mysql_close(m);
}

base::Error Pool::Get(std::unique_ptr<Conn>* out) {
  MYSQL* m = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (impl_->closed) return base::Error::New("database is closed");
      if (impl_->idle.empty()) break;
      m = impl_->idle.back();
      impl_->idle.pop_back();
    }
    if (LooksAlive(m)) break;
    mysql_close(m);
    // Needed for the exit through an empty list: a closed handle left in m would skip the new
    // connection below and be handed out.
    m = nullptr;
  }
  if (m == nullptr) {
    if (base::Error err = impl_->Connect(/*bounded=*/true, &m); err) return err;
  }
  auto ci = std::make_unique<Conn::Impl>();
  ci->mysql = m;
  ci->pool = impl_;
  out->reset(new Conn(std::move(ci)));
  return {};
}

base::Error Pool::Exec(std::string_view sql, const std::vector<std::string>& params) {
  std::unique_ptr<Conn> conn;
  if (base::Error err = Get(&conn); err) return err;
  return conn->Exec(sql, params);
}

base::Error Pool::ExecLong(std::string_view sql) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Connect does not look at the closed flag, and this path does not go through Get, which does.
    if (impl_->closed) return base::Error::New("database is closed");
  }
  MYSQL* m = nullptr;
  if (base::Error err = impl_->Connect(/*bounded=*/false, &m); err) return err;
  auto ci = std::make_unique<Conn::Impl>();
  ci->mysql = m;
  ci->pool = impl_;
  // A handle without read and write limits must not reach the idle list, where Get would give it
  // to a caller that expects them.
  ci->reusable = false;
  Conn conn(std::move(ci));
  return conn.Exec(sql);
}

base::Error Pool::Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows) {
  std::unique_ptr<Conn> conn;
  if (base::Error err = Get(&conn); err) return err;
  if (base::Error err = conn->Query(sql, params, rows); err) return err;
  // Reached only on success; on the error return above, the local conn gives the connection back.
  // Moving the pointer leaves the Conn::Impl where it is, so the rows' own pointer to it stays
  // valid.
  rows->impl_->owner = std::move(conn);
  return {};
}

void Pool::Close() {
  std::vector<MYSQL*> idle;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    // Flag and list change under one lock, so a Release running alongside either gets its handle
    // into this swap or sees the flag and closes the handle itself.
    idle.swap(impl_->idle);
  }
  for (MYSQL* m : idle) mysql_close(m);
}

}  // namespace source
