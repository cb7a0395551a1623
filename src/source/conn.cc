#include <fmt/format.h>
#include <mysql.h>

#include "source/pool.h"
#include "source/pool_impl.h"
#include "source/socket.h"
#include "source/sql_text.h"

// Parameters are not sent with server-side prepared statements: each "?" is
// replaced in the text by an escaped literal (mysql_real_escape_string knows
// the connection's character set and its NO_BACKSLASH_ESCAPES mode), so the
// text protocol delivers every value, dates and times included, as text.

namespace source {

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  if (impl_->active != nullptr) impl_->active->Finish();
  // An unanswered query may have a long result coming: the handle is closed
  // rather than drained. A cancelled one has its socket shut even when no
  // call on it failed, and the pool's check of idle handles cannot be relied
  // on to see that: Winsock may report a socket shut at this end as quiet
  // until the server closes its own.
  const bool sound = !impl_->broken && !impl_->sent && !impl_->cancelled.load();
  impl_->pool->Release(impl_->mysql, impl_->reusable && sound);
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
  impl_->cancelled = true;
  ShutdownSocket(impl_->mysql);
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
    if (opensQuote(c)) {
      size_t j = quotedEnd(sql, i);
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

}  // namespace source
