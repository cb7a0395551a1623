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
    if (value > max) return false;
  }
  *out = value;
  return value > 0;
}

}  // namespace

bool IsClientError(unsigned err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || (err >= 5000 && err < 6000);
}

// ER_SECURE_TRANSPORT_REQUIRED: the server takes no connection without TLS.
constexpr unsigned kSecureTransportRequired = 3159;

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
  if (out->io < out->connect) out->connect = out->io;
  return {};
}

base::Error PoolState::ConnectWith(bool bounded, bool tls, MYSQL** out, unsigned* code) {
  *code = 0;
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error::New("out of memory for a MySQL connection");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned local_infile = 0;
  unsigned connect_timeout = static_cast<unsigned>(timeouts.connect.count());
  unsigned io_timeout = bounded ? static_cast<unsigned>(timeouts.io.count()) : 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
  // The server's certificate is not verified, as MySQL's own clients do by
  // default: MySQL 8 makes its own, self-signed, at install.
  if (tls) mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  // The server must not be able to ask for files of this machine.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // Zero leaves a time-out unset: the client then waits without limit.
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  const char* db = database.empty() ? nullptr : database.c_str();
  if (mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), db, port, nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    const bool timed_out = TimedOut(m, LastIoTimedOut());
    base::Error err = HandleError(m);
    *code = mysql_errno(m);
    // A server that stops answering once connected, before its greeting or
    // in the TLS handshake, reads as one that stops in a query. A host that
    // never answers at all keeps the library's "Can't connect".
    if (timed_out && (*code == CR_SERVER_LOST || *code == CR_SSL_CONNECTION_ERROR)) {
      err = base::Error::New(
          fmt::format("Lost connection to server while connecting (the server sent nothing for {} s)",
                      timeouts.connect.count()));
    }
    mysql_close(m);
    return err;
  }
  KeepAlive(m);
  *out = m;
  return {};
}

// TLS whenever the server offers it, plain TCP only when it does not, as
// MySQL's own clients do by default: rows then cross the customer's network
// encrypted, and a server that requires secure transport lets egress in.
//
// The client library cannot be left to fall back by itself: asked for TLS by
// a server that offers none, it connects in plain TCP but still takes the
// connection for a secure one, and caching_sha2_password's full
// authentication then sends the password in the clear (which the server
// refuses). So the pool's first connection is made without TLS, where the
// password travels encrypted with the server's RSA key, and tells whether
// the server offers TLS; every later one is made accordingly. A server that
// requires TLS refuses that first connection once authenticated.
base::Error PoolState::Connect(bool bounded, MYSQL** out) {
  Transport known;
  {
    std::lock_guard<std::mutex> lock(mu);
    known = transport;
  }
  unsigned code = 0;
  if (known != Transport::kUnknown) {
    return ConnectWith(bounded, known == Transport::kTls, out, &code);
  }
  MYSQL* m = nullptr;
  base::Error err = ConnectWith(bounded, /*tls=*/false, &m, &code);
  bool tls = code == kSecureTransportRequired;
  if (err && !tls) return err;
  if (!err) {
    unsigned long capabilities = 0;
    mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities);
    tls = (capabilities & CLIENT_SSL) != 0;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    transport = tls ? Transport::kTls : Transport::kPlain;
  }
  if (!tls) {
    *out = m;
    return {};
  }
  if (m != nullptr) mysql_close(m);
  return ConnectWith(bounded, /*tls=*/true, out, &code);
}

void PoolState::Release(MYSQL* m, bool reusable) {
  if (reusable) {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed && idle.size() < max_idle) {
      idle.push_back(m);
      return;
    }
  }
  mysql_close(m);
}

struct Pool::Impl : PoolState {};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

base::Error Pool::Open(const Connection& details, std::shared_ptr<Pool>* out) {
  auto impl = std::make_unique<Impl>();
  int port = 0;
  if (!details.Port.empty() && !ParseNumber(details.Port, 65535, &port)) {
    return base::Error::New("invalid port " + base::Quote(details.Port));
  }
  if (base::Error err = TimeoutsFromEnvironment(&impl->timeouts); err) return err;
  impl->host = details.Server;
  impl->user = details.User;
  impl->password = details.Password;
  impl->database = details.Database;
  impl->port = static_cast<unsigned>(port);
  std::call_once(library_once, [] {
    StartSockets();
    mysql_library_init(0, nullptr, nullptr);
  });
  out->reset(new Pool(std::move(impl)));
  return {};
}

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
    if (impl_->closed) return base::Error::New("database is closed");
  }
  MYSQL* m = nullptr;
  if (base::Error err = impl_->Connect(/*bounded=*/false, &m); err) return err;
  auto ci = std::make_unique<Conn::Impl>();
  ci->mysql = m;
  ci->pool = impl_;
  ci->reusable = false;
  Conn conn(std::move(ci));
  return conn.Exec(sql);
}

base::Error Pool::Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows) {
  std::unique_ptr<Conn> conn;
  if (base::Error err = Get(&conn); err) return err;
  if (base::Error err = conn->Query(sql, params, rows); err) return err;
  rows->impl_->owner = std::move(conn);
  return {};
}

void Pool::Close() {
  std::vector<MYSQL*> idle;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
  for (MYSQL* m : idle) mysql_close(m);
}

}  // namespace source
