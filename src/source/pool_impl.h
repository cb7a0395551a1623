// Implementation details of the pool, shared by pool.cc (the pool and its
// connections' settings), conn.cc (statements) and rows.cc (streamed
// results). Not for use outside them.
//
// A Conn owns one MYSQL handle while it is handed out; the pool keeps the
// handles of returned connections in its idle list. Results are streamed with
// mysql_use_result, so while a Rows is open on a Conn the handle is busy: the
// Conn remembers its open Rows (Conn::Impl::active) and the Rows points back at
// the Conn, so that whichever goes first can finish the result cleanly.
#ifndef EGRESS_SOURCE_POOL_IMPL_H_
#define EGRESS_SOURCE_POOL_IMPL_H_

#include <fmt/format.h>
#include <mysql.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/pool.h"
#include "source/socket.h"
#include "source/transport.h"

namespace source {

// True for errors of the client library itself (lost connection, time-out,
// out of sync, ...), after which the handle must not be reused; server errors
// leave the connection usable.
bool IsClientError(unsigned err);

// The text of the last error on |m|: the client library's own text, or
// "Error CODE (SQLSTATE): text" for the server's.
base::Error HandleError(MYSQL* m);

// Whether the last call on |m| failed because a time-out passed. |io_timed_out|
// is LastIoTimedOut(), taken at once after the call. Over TLS the library may
// make further system calls before it returns, so its message is read too: it
// carries the system's text for the time-out ("TLS/SSL error: Connection timed
// out (110)").
bool TimedOut(MYSQL* m, bool io_timed_out);

// What connections share with their pool; they keep it alive after the Pool
// object itself is gone.
struct PoolState {
  // Set once by Pool::Open.
  std::string host, user, password, database;
  unsigned port = 0;
  Timeouts timeouts;
  std::unique_ptr<Transport> transport;

  std::mutex mu;
  std::vector<MYSQL*> idle;  // GUARDED_BY(mu)
  size_t max_idle = 750;     // GUARDED_BY(mu)
  bool closed = false;       // GUARDED_BY(mu)

  ~PoolState() {
    for (MYSQL* m : idle) mysql_close(m);
  }

  // A new connection, over TLS when the server offers it (Transport); reads
  // and writes wait at most timeouts.io when |bounded|, else without limit.
  base::Error Connect(bool bounded, MYSQL** out);
  // One attempt at it; |again| tells whether one more may succeed.
  base::Error ConnectOnce(bool bounded, MYSQL** out, bool* again);
  // Takes back a connection: kept for reuse when it is sound, |reusable| and
  // there is room, else closed.
  void Release(MYSQL* m, bool reusable);
};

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
  bool reusable = true;  // false for the connections of ExecLong
  bool broken = false;
  // Set by Cancel, from any thread: the socket is shut even when every call
  // on the handle so far has succeeded.
  std::atomic<bool> cancelled{false};
  bool sent = false;             // a query is sent and its answer not yet read
  Rows::Impl* active = nullptr;  // the open result on this connection

  // The error of the last call on the handle; marks the connection broken
  // when the client library itself failed.
  base::Error LastError() {
    const bool timed_out = TimedOut(mysql, LastIoTimedOut());
    if (IsClientError(mysql_errno(mysql))) broken = true;
    base::Error err = HandleError(mysql);
    if (broken && timed_out && reusable) {
      // The same words over TLS, where the library reports the time-out as
      // a TLS error with the system's text, as over plain TCP.
      return base::Error::New(
          fmt::format("Lost connection to server during query (the server sent nothing for {} s)",
                      pool->timeouts.io.count()));
    }
    return err;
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

}  // namespace source

#endif  // EGRESS_SOURCE_POOL_IMPL_H_
