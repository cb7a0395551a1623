#include "source/pool.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

// Implementation details
//
// A Conn owns one MYSQL handle while it is handed out; the pool keeps the
// handles of returned connections in its idle list. Results are streamed with
// mysql_use_result, so while a Rows is open on a Conn the handle is busy: the
// Conn remembers its open Rows (Conn::Impl::active) and the Rows points back at
// the Conn, so that whichever goes first can finish the result cleanly.
//
// Parameters are not sent with server-side prepared statements: each "?" is
// replaced in the text by an escaped literal (mysql_real_escape_string knows
// the connection's character set and its NO_BACKSLASH_ESCAPES mode), so the
// text protocol delivers every value, dates and times included, as text.

namespace database {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; "+" stays "+" (a path, not a form).
base::Error PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::Error::New(fmt::format("invalid URL escape {}", base::Quote(in.substr(i, 3))));
    }
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {};
}

// True for errors of the client library itself (lost connection, out of
// sync, ...), after which the handle must not be reused; server errors leave
// the connection usable.
bool IsClientError(unsigned err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || (err >= 5000 && err < 6000);
}

std::once_flag library_once;

}  // namespace

base::Error ParseConnectionText(std::string_view text, ConnConfig* out) {
  *out = ConnConfig{};
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Error::New("invalid connection text: missing the slash before the database name");
  }
  std::string_view rest = text.substr(slash + 1);
  std::string_view db = rest;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    db = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  if (base::Error err = PercentDecode(db, &out->database); err) {
    return base::Error::Prefix("invalid database name: ", err);
  }

  std::string_view head = text.substr(0, slash);
  std::string_view net = head;
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    net = head.substr(at + 1);
    size_t colon = cred.find(':');
    out->user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) out->password = std::string(cred.substr(colon + 1));
  }

  // The network part is never derived from the password, so it may be quoted.
  constexpr std::string_view kTCP = "tcp(";
  if (net.substr(0, kTCP.size()) != kTCP || net.empty() || net.back() != ')') {
    return base::Error::New(fmt::format(
        "invalid connection text: network part {} is not tcp(host:port)", base::Quote(net)));
  }
  std::string_view addr = net.substr(kTCP.size(), net.size() - kTCP.size() - 1);
  std::string_view host = addr;
  std::string_view port;
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(']', colon) == std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out->host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        value = 70000;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
      return base::Error::New(
          fmt::format("invalid connection text: invalid port {}", base::Quote(port)));
    }
    out->port = value;
  }

  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return base::Error::New(
          fmt::format("invalid connection text: parameter {} has no value", base::Quote(pair)));
    }
    std::string name, value;
    base::Error err = PercentDecode(pair.substr(0, eq), &name);
    if (err.ok()) err = PercentDecode(pair.substr(eq + 1), &value);
    if (err) return base::Error::Prefix("invalid connection parameter: ", err);
    out->params.emplace_back(std::move(name), std::move(value));
  }
  return {};
}

// ---------------------------------------------------------------------------

// What connections share with their pool; they keep it alive after the Pool
// object itself is gone.
struct PoolState {
  ConnConfig config;

  std::mutex mu;
  std::vector<MYSQL*> idle;  // GUARDED_BY(mu)
  size_t max_idle = 750;     // GUARDED_BY(mu)
  bool closed = false;       // GUARDED_BY(mu)

  ~PoolState() {
    for (MYSQL* m : idle) mysql_close(m);
  }

  base::Error Connect(MYSQL** out);
  void Release(MYSQL* m, bool broken);
};

struct Pool::Impl : PoolState {};

struct Rows::Impl {
  Conn::Impl* conn = nullptr;   // null once the result is finished
  std::unique_ptr<Conn> owner;  // set when the rows hold their own connection
  MYSQL_RES* res = nullptr;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  std::vector<Field> fields;
  base::Error err;

  // Reads the rest of this result and of any further results of the same
  // call, frees it and detaches from the connection. Keeps the first error.
  void Finish();
};

struct Conn::Impl {
  MYSQL* mysql = nullptr;
  std::shared_ptr<PoolState> pool;
  bool broken = false;
  bool sent = false;             // a query is sent and its answer not yet read
  Rows::Impl* active = nullptr;  // the open result on this connection

  // The error of the last call on the handle; marks the connection broken
  // when the client library itself failed.
  base::Error LastError() {
    unsigned code = mysql_errno(mysql);
    if (IsClientError(code)) {
      broken = true;
      return base::Error::New(mysql_error(mysql));
    }
    return base::Error::New(
        fmt::format("Error {} ({}): {}", code, mysql_sqlstate(mysql), mysql_error(mysql)));
  }

  base::Error Bind(std::string_view sql, const std::vector<std::string>& params, std::string* out);
  // "commands out of sync" while a result is open or an answer unread.
  base::Error Idle() const;
  base::Error Send(std::string_view sql, const std::vector<std::string>& params);
  // The result of the query just run, as |rows| (none for a statement without
  // a result set).
  base::Error StartRows(Rows* rows);
  // Reads every result of the statements just sent and keeps the first error.
  base::Error DrainResults();
};

base::Error PoolState::Connect(MYSQL** out) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error::New("out of memory for a MySQL connection");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
  // Plain TCP: no TLS is requested. Without TLS, the caching_sha2_password
  // plugin of the client fetches the server's RSA key itself when it needs
  // full authentication.
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  // The server must not be able to ask for files of this machine.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const char* db = config.database.empty() ? nullptr : config.database.c_str();
  if (mysql_real_connect(m, config.host.c_str(), config.user.c_str(), config.password.c_str(), db,
                         config.port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    base::Error err = base::Error::New(
        IsClientError(mysql_errno(m))
            ? std::string(mysql_error(m))
            : fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    mysql_close(m);
    return err;
  }
  *out = m;
  return {};
}

void PoolState::Release(MYSQL* m, bool broken) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!broken && !closed && idle.size() < max_idle) {
      idle.push_back(m);
      return;
    }
  }
  mysql_close(m);
}

namespace {

// An idle connection that the server has closed (wait_timeout, restart) has
// data or EOF waiting on its socket; a healthy idle one has nothing to read.
bool LooksAlive(MYSQL* m) {
  struct pollfd p = {};
  p.fd = static_cast<int>(mysql_get_socket(m));
  p.events = POLLIN;
  if (p.fd < 0) return false;
  int n = poll(&p, 1, 0);
  return n == 0;
}

}  // namespace

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

base::Error Pool::Open(std::string_view connection_text, std::shared_ptr<Pool>* out) {
  auto impl = std::make_unique<Impl>();
  if (base::Error err = ParseConnectionText(connection_text, &impl->config); err) return err;
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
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
    if (base::Error err = impl_->Connect(&m); err) return err;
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

// ---------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  if (impl_->active != nullptr) impl_->active->Finish();
  // An unanswered query may have a long result coming: the handle is closed
  // rather than drained.
  impl_->pool->Release(impl_->mysql, impl_->broken || impl_->sent);
}

std::string Conn::QuoteString(std::string_view text) {
  std::string out(text.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n =
      mysql_real_escape_string(impl_->mysql, out.data() + 1, text.data(), text.size());
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

void Conn::Cancel() {
  // Only the socket is touched: the handle itself belongs to the thread
  // using the connection, which sees the failure as a lost connection.
  const auto fd = static_cast<int>(mysql_get_socket(impl_->mysql));
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

base::Error Conn::Impl::Bind(std::string_view sql, const std::vector<std::string>& params,
                             std::string* out) {
  out->clear();
  out->reserve(sql.size() + 16 * params.size());
  size_t next = 0;
  size_t i = 0;
  auto skip_to = [&](std::string_view end) {
    size_t e = sql.find(end, i);
    e = e == std::string_view::npos ? sql.size() : e + end.size();
    out->append(sql.substr(i, e - i));
    i = e;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted string or identifier; backslash escapes only in strings.
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) {
        if (c != '`' && sql[j] == '\\') j++;
        j++;
      }
      j = j < sql.size() ? j + 1 : sql.size();
      out->append(sql.substr(i, j - i));
      i = j;
    } else if (c == '#') {
      skip_to("\n");
    } else if (sql.substr(i, 2) == "--" &&
               (i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ')) {
      skip_to("\n");
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      skip_to("*/");
    } else if (c == '?') {
      if (next >= params.size()) {
        return base::Error::New(fmt::format(
            "statement has more placeholders than the {} parameters given", params.size()));
      }
      const std::string& p = params[next++];
      std::string lit(p.size() * 2 + 1, '\0');
      unsigned long n = mysql_real_escape_string(mysql, lit.data(), p.data(), p.size());
      out->push_back('\'');
      out->append(lit.data(), n);
      out->push_back('\'');
      i++;
    } else {
      out->push_back(c);
      i++;
    }
  }
  if (next != params.size()) {
    return base::Error::New(
        fmt::format("statement has {} placeholders but {} parameters given", next, params.size()));
  }
  return {};
}

base::Error Conn::Impl::Idle() const {
  if (active != nullptr || sent) {
    return base::Error::New("commands out of sync: a result is still open on this connection");
  }
  return {};
}

base::Error Conn::Impl::Send(std::string_view sql, const std::vector<std::string>& params) {
  if (base::Error err = Idle(); err) return err;
  std::string bound;
  if (!params.empty()) {
    if (base::Error err = Bind(sql, params, &bound); err) return err;
    sql = bound;
  }
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return LastError();
  return {};
}

base::Error Conn::Impl::DrainResults() {
  base::Error first;
  for (;;) {
    if (mysql_field_count(mysql) > 0) {
      MYSQL_RES* res = mysql_use_result(mysql);
      if (res == nullptr) return LastError();
      while (mysql_fetch_row(res) != nullptr) {
      }
      if (mysql_errno(mysql) != 0 && first.ok()) first = LastError();
      mysql_free_result(res);
      if (broken) return first;
    }
    int status = mysql_next_result(mysql);
    if (status < 0) return first;
    if (status > 0) {
      // The server stops at a failing statement: nothing follows it.
      base::Error err = LastError();
      return first.ok() ? err : first;
    }
  }
}

base::Error Conn::Exec(std::string_view sql, const std::vector<std::string>& params) {
  if (base::Error err = impl_->Send(sql, params); err) return err;
  return impl_->DrainResults();
}

base::Error Conn::Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows) {
  rows->Close();
  if (base::Error err = impl_->Send(sql, params); err) return err;
  return impl_->StartRows(rows);
}

base::Error Conn::SendQuery(std::string_view sql) {
  if (base::Error err = impl_->Idle(); err) return err;
  if (mysql_send_query(impl_->mysql, sql.data(), sql.size()) != 0) return impl_->LastError();
  impl_->sent = true;
  return {};
}

base::Error Conn::ReceiveQuery(Rows* rows) {
  rows->Close();
  if (!impl_->sent) return base::Error::New("commands out of sync: no query was sent");
  impl_->sent = false;
  if (mysql_read_query_result(impl_->mysql) != 0) return impl_->LastError();
  return impl_->StartRows(rows);
}

base::Error Conn::Impl::StartRows(Rows* rows) {
  auto ri = std::make_unique<Rows::Impl>();
  if (mysql_field_count(mysql) > 0) {
    ri->res = mysql_use_result(mysql);
    if (ri->res == nullptr) return LastError();
    unsigned n = mysql_num_fields(ri->res);
    MYSQL_FIELD* f = mysql_fetch_fields(ri->res);
    ri->fields.reserve(n);
    for (unsigned i = 0; i < n; i++) {
      ri->fields.push_back(Field{std::string(f[i].name, f[i].name_length),
                                 static_cast<int>(f[i].type), f[i].flags, f[i].length,
                                 f[i].decimals, f[i].charsetnr});
    }
  }
  ri->conn = this;
  active = ri.get();
  rows->impl_ = std::move(ri);
  if (rows->impl_->res == nullptr) rows->impl_->Finish();  // no result set: nothing to stream
  return {};
}

// ---------------------------------------------------------------------------

void Rows::Impl::Finish() {
  if (conn == nullptr) return;
  MYSQL* m = conn->mysql;
  if (res != nullptr) {
    if (!conn->broken) {
      while (mysql_fetch_row(res) != nullptr) {
      }
      if (mysql_errno(m) != 0 && err.ok()) err = conn->LastError();
    }
    mysql_free_result(res);
    res = nullptr;
  }
  row = nullptr;
  lengths = nullptr;
  if (!conn->broken) {
    // Further results of a multi-statement call are read and dropped.
    while (mysql_more_results(m)) {
      int status = mysql_next_result(m);
      if (status != 0) {
        if (status > 0 && err.ok()) err = conn->LastError();
        break;
      }
      if (mysql_field_count(m) > 0) {
        MYSQL_RES* r = mysql_use_result(m);
        if (r == nullptr) {
          if (err.ok()) err = conn->LastError();
          break;
        }
        while (mysql_fetch_row(r) != nullptr) {
        }
        mysql_free_result(r);
      }
    }
  }
  conn->active = nullptr;
  conn = nullptr;
}

Rows::Rows() = default;
Rows::~Rows() { Close(); }
Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool Rows::Next() {
  if (!impl_ || impl_->res == nullptr || impl_->conn == nullptr) return false;
  impl_->row = mysql_fetch_row(impl_->res);
  if (impl_->row != nullptr) {
    impl_->lengths = mysql_fetch_lengths(impl_->res);
    return true;
  }
  impl_->lengths = nullptr;
  if (mysql_errno(impl_->conn->mysql) != 0 && impl_->err.ok()) {
    impl_->err = impl_->conn->LastError();
  }
  impl_->Finish();
  return false;
}

const std::vector<Field>& Rows::fields() const {
  static const std::vector<Field> kNone;
  return impl_ ? impl_->fields : kNone;
}

std::optional<std::string_view> Rows::Get(size_t i) const {
  if (!impl_ || impl_->row == nullptr || i >= impl_->fields.size()) return std::nullopt;
  if (impl_->row[i] == nullptr) return std::nullopt;
  return std::string_view(impl_->row[i], impl_->lengths[i]);
}

base::Error Rows::Err() const { return impl_ ? impl_->err : base::Error(); }

base::Error Rows::Close() {
  if (!impl_) return {};
  impl_->Finish();
  impl_->owner.reset();
  return impl_->err;
}

}  // namespace database
