/*
 * Streams a query's result row by row and detaches from its connection when the rows end or the
 * object is closed. Next() fetches a row, which Get() and Current() then read in place. Finish()
 * drains and frees the result, whether reached from Next() at the end or from Close(), and the
 * first error stays readable through Err().
 */
#include <mysql.h>

#include "source/pool.h"
#include "source/pool_impl.h"

namespace source {

void Rows::Impl::Finish() {
  if (conn == nullptr) return;
  MYSQL* m = conn->mysql;
  if (res != nullptr) {
    if (!conn->broken) {
      // Unread rows of an unbuffered result would make the next command on the connection fail as
      // out of sync.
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
  // With conn null a second Finish() returns at once, so Close() may follow a Next() that returned
  // false.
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
  // The length comes from the client library, so a value may hold zero bytes; the view is good
  // until the next Next() or Close().
  return std::string_view(impl_->row[i], impl_->lengths[i]);
}

RowView Rows::Current() const {
  if (!impl_ || impl_->row == nullptr) return RowView();
  return RowView{impl_->row, impl_->lengths, impl_->fields.size()};
}

base::Error Rows::Err() const { return impl_ ? impl_->err : base::Error(); }

base::Error Rows::Close() {
  if (!impl_) return {};
  impl_->Finish();
  impl_->owner.reset();
  return impl_->err;
}

}  // namespace source
