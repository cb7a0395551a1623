// The connection pool to the source MySQL server, over MariaDB Connector/C.
//
// Every connection is opened with: multi-statements on, character set utf8mb4
// with collation utf8mb4_unicode_ci, the schema of the Connection as its
// default, TLS when the server offers it and plain TCP when it does not,
// decided before the login (source/transport.h: the certificate checked only
// when the environment asks; without TLS, the server's RSA key is fetched
// when caching_sha2 authentication needs it), TCP keep-alive, and the
// Timeouts. The parts of
// the Connection reach the client library as they are: nothing is parsed,
// decoded or escaped. Values, dates and times included, arrive as text.
//
// Threading: Pool is safe for concurrent use. A Conn and the Rows read on it
// belong to one thread at a time.
#ifndef EGRESS_SOURCE_POOL_H_
#define EGRESS_SOURCE_POOL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace source {

struct Connection;

// How long a connection waits for the server. A read or write that waits
// longer fails the call, and the connection is not used again.
struct Timeouts {
  // Until the server's greeting has arrived.
  std::chrono::seconds connect{30};
  // For every read and write after that; zero: no limit.
  std::chrono::seconds io{600};
};

// The time-outs in force: connect 30 s, reads and writes 10 minutes; when
// EGRESS_DB_TIMEOUT holds a number of seconds (1 to 86400), reads and writes
// wait that long, and connects too when it is shorter than 30 s. Any other
// value of the variable is an error that names it.
base::Error TimeoutsFromEnvironment(Timeouts* out);

// Column metadata of a result (MYSQL_FIELD's useful parts).
struct Field {
  std::string name;
  int type = 0;        // enum enum_field_types
  unsigned flags = 0;  // UNSIGNED_FLAG, ZEROFILL_FLAG, BINARY_FLAG, ...
  unsigned long length = 0;
  unsigned decimals = 0;
  unsigned charsetnr = 0;  // 63 = binary
};

class Conn;

// The values of one row, read without a call per column: as Rows::Get, for
// the columns it has (a column past them reads as NULL).
struct RowView {
  char** values = nullptr;  // a null value is SQL NULL
  unsigned long* lengths = nullptr;
  size_t width = 0;

  std::optional<std::string_view> operator[](size_t i) const {
    if (i >= width || values[i] == nullptr) return std::nullopt;
    return std::string_view(values[i], lengths[i]);
  }
};

// A result read row by row from the server (unbuffered: the server streams
// it). Must be read to its end or closed before its connection runs another
// statement; the destructor does that.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;

  // Advances to the next row; false at the end or on an error (see Err()).
  bool Next();
  const std::vector<Field>& fields() const;
  // Column i of the current row; nullopt for SQL NULL. Valid until Next().
  std::optional<std::string_view> Get(size_t i) const;
  // The whole current row (width 0 when there is none). Valid until Next().
  RowView Current() const;
  // The error that stopped Next(), or the empty error.
  base::Error Err() const;
  // Reads what is left, releases the result (and the connection, when these
  // rows own it) and returns Err().
  base::Error Close();

 private:
  friend class Conn;
  friend class Pool;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One connection, taken from the pool; it goes back to the pool (or is closed
// when it broke) on destruction.
class Conn {
 public:
  ~Conn();

  // Runs |sql| (several statements allowed) and discards every result. Each
  // "?" outside quotes and comments is replaced by the next parameter as an
  // escaped string literal.
  base::Error Exec(std::string_view sql, const std::vector<std::string>& params = {});
  // Runs one query and streams its result into |rows|.
  base::Error Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows);
  // Query in two halves: SendQuery returns once |sql| is sent, so that the
  // server works on it while the caller does something else; ReceiveQuery
  // waits for its answer and streams the result into |rows|. Nothing else may
  // run on the connection in between; a connection dropped with a query
  // unanswered is closed, not reused.
  base::Error SendQuery(std::string_view sql);
  base::Error ReceiveQuery(Rows* rows);
  // |text| as an escaped, quoted string literal for this connection.
  std::string QuoteString(std::string_view text);
  // Ends what the connection is doing, from any thread, while the Conn
  // exists: its socket is shut down, so that a query waiting for its answer
  // or a result being read fails at once (the server gives up the query when
  // it next writes), and the connection is closed rather than reused.
  void Cancel();

 private:
  friend class Pool;
  friend class Rows;
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Pool {
 public:
  // Takes the details, the time-outs (TimeoutsFromEnvironment) and the
  // certificate check (VerificationFromEnvironment) in force; makes no
  // connection yet. Fails for a port that is not a number from 1 to 65535
  // (an empty one means the client library's default, 3306), and for a bad
  // value of either's variables.
  static base::Error Open(const Connection& details, std::shared_ptr<Pool>* out);
  ~Pool();

  // False once a connection went over plain TCP, the server offering no
  // TLS; true before the first.
  bool Encrypted() const;
  // The server as messages name it: "host:port".
  const std::string& Server() const;

  void SetMaxIdle(int n);
  // An idle connection, or a new one. The number open is not limited.
  base::Error Get(std::unique_ptr<Conn>* out);
  // One statement on a connection of its own.
  base::Error Exec(std::string_view sql, const std::vector<std::string>& params = {});
  // One statement that may work for long without a word from the server (an
  // ALTER TABLE of a big table), on a new connection whose reads and writes
  // have no time-limit and which is closed afterwards; keep-alive still
  // notices a server that is gone.
  base::Error ExecLong(std::string_view sql);
  // One query on a connection of its own; |rows| keeps the connection until
  // it is closed.
  base::Error Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows);
  // Closes the idle connections; connections in use close when returned.
  void Close();

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace source

#endif  // EGRESS_SOURCE_POOL_H_
