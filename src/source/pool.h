// The connection pool to the source MySQL server, over MariaDB Connector/C.
//
// Every connection is opened with: multi-statements on, character set utf8mb4
// with collation utf8mb4_unicode_ci, the schema of the connection text as its
// default, plain TCP (the server's RSA key is fetched when caching_sha2
// authentication needs it). Values, dates and times included, arrive as text.
//
// Threading: Pool is safe for concurrent use. A Conn and the Rows read on it
// belong to one thread at a time.
#ifndef EGRESS_SOURCE_POOL_H_
#define EGRESS_SOURCE_POOL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace database {

// What a connection text reads back as: user:password@tcp(host:port)/db?params
struct ConnConfig {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string database;
  std::vector<std::pair<std::string, std::string>> params;
};

// Reads a connection text back: the database is what follows the last "/" up
// to the first "?" after it, percent-decoded; before that "/", the last "@"
// splits credentials from "tcp(host:port)"; the credentials split at their
// first ":". Errors never contain the password.
base::Error ParseConnectionText(std::string_view text, ConnConfig* out);

// Column metadata of a result (MYSQL_FIELD's useful parts).
struct Field {
  std::string name;
  int type = 0;           // enum enum_field_types
  unsigned flags = 0;     // UNSIGNED_FLAG, ZEROFILL_FLAG, BINARY_FLAG, ...
  unsigned long length = 0;
  unsigned decimals = 0;
  unsigned charsetnr = 0;  // 63 = binary
};

class Conn;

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
  // Reads the connection text back; makes no connection yet.
  static base::Error Open(std::string_view connection_text, std::shared_ptr<Pool>* out);
  ~Pool();

  void SetMaxIdle(int n);
  // An idle connection, or a new one. The number open is not limited.
  base::Error Get(std::unique_ptr<Conn>* out);
  // One statement on a connection of its own.
  base::Error Exec(std::string_view sql, const std::vector<std::string>& params = {});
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

}  // namespace database

#endif  // EGRESS_SOURCE_POOL_H_
