// The source connection: the operator's details, the probes that prove the
// server answers and is MySQL 8, and the process-wide pool that every later
// step of the export uses.
#ifndef EGRESS_SOURCE_CONNECTION_H_
#define EGRESS_SOURCE_CONNECTION_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/pool.h"

namespace source {

// The operator's connection details, verbatim from the command line or the
// console. Each part reaches the client library as it is (see Pool::Open);
// there is no connection text to build or to read back. Holds the password:
// never log it.
struct Connection {
  std::string User;
  std::string Password;
  std::string Server;
  std::string Port;
  std::string Database;
};

// The marker of a server whose major version is not 8: "mysql major version < 8".
extern const base::Error ErrMySQLVersion;

// The shared pool; empty until a TestConnection succeeds. Written on the main
// thread before any worker starts, read afterwards.
std::shared_ptr<Pool> DB();
// Replaces the shared pool (TestConnection, and tests). The previous pool is
// not closed.
void SetDB(std::shared_ptr<Pool> pool);

// Opens a pool to |details|, probes it and on success publishes it as DB().
// Logs its own failures at ERROR level; DB() is left as it was.
bool TestConnection(const Connection& details);

// Opens a pool to |details| (no connection is made yet) with up to 750 idle
// connections kept.
base::Error dbinit(const Connection& details, std::shared_ptr<Pool>* out);

// The two probes: "select 1" must answer 1, and the server's version must
// begin with 8. A version refusal wraps ErrMySQLVersion.
base::Error verify(Pool& pool);

// The catalogue steps' stop test: true when |err| is set, in which case the
// step returns |err| unchanged:  if (check(err)) return err;
inline bool check(const base::Error& err) { return !err.ok(); }

// What queryString returns for a query without rows: "sql: no rows in result set".
extern const base::Error ErrNoRows;

// Runs a query on a connection of its own and reads the first column of its
// first row as text into |value|. No row gives ErrNoRows; NULL is an error.
base::Error queryString(Pool& pool, std::string_view sql, const std::vector<std::string>& params,
                        std::string* value);

}  // namespace source

#endif  // EGRESS_SOURCE_CONNECTION_H_
