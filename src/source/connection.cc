/*
 * Turns connection details into a pool, probes it and shares it with the rest of the process.
 * TestConnection drives the order: dbinit opens the pool, verify sends two probes through
 * queryString, and SetDB publishes the pool once both pass. The mutex guards the shared pointer
 * alone, not queries run on the pool.
 */
#include "source/connection.h"

#include <mutex>

#include "base/log.h"

namespace source {

const base::Error ErrMySQLVersion = base::Error::New("mysql major version < 8");
const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");

namespace {

std::mutex db_mu;
std::shared_ptr<Pool> db;  // GUARDED_BY(db_mu)

}  // namespace

std::shared_ptr<Pool> DB() {
  std::lock_guard<std::mutex> lock(db_mu);
  // The caller gets its own reference, so a later SetDB cannot destroy the pool while it is in
  // use.
  return db;
}

void SetDB(std::shared_ptr<Pool> pool) {
  std::lock_guard<std::mutex> lock(db_mu);
  db = std::move(pool);
}

base::Error queryString(Pool& pool, std::string_view sql, const std::vector<std::string>& params,
                        std::string* value) {
  Rows rows;
  if (base::Error err = pool.Query(sql, params, &rows); err) return err;
  if (!rows.Next()) {
    // Next() is also false when reading failed; Close() tells the two apart, and its error wins
    // over ErrNoRows.
    base::Error err = rows.Close();
    return err ? err : ErrNoRows;
  }
  if (rows.fields().empty()) return base::Error::New("query returned no columns");
  std::optional<std::string_view> v = rows.Get(0);
  if (!v) {
    rows.Close();
    return base::Error::New("converting NULL to string is unsupported");
  }
  *value = std::string(*v);
  // |value| is already set here, so a failing Close() returns an error with it changed.
  return rows.Close();
}

base::Error dbinit(const Connection& details, std::shared_ptr<Pool>* out) {
  std::shared_ptr<Pool> pool;
  if (base::Error err = Pool::Open(details, &pool); err) return err;
  pool->SetMaxIdle(750);
  *out = std::move(pool);
  return {};
}

base::Error verify(Pool& pool) {
  std::string one;
  if (base::Error err = queryString(pool, "select 1", {}, &one); err) {
    return base::Error::Prefix("select 1: ", err);
  }
  if (one != "1") {
    return base::Error::New("unexpected result from select 1: " + base::Quote(one));
  }
  std::string major;
  // Only the first character counts: 8.x gives "8", while 10.x gives "1" and is refused.
  if (base::Error err = queryString(pool, "select left(version(),1)", {}, &major); err) {
    return base::Error::Prefix("version probe: ", err);
  }
  if (major == "8") return {};
  return base::Error::Wrap(ErrMySQLVersion.message() + ": reported major=" + base::Quote(major),
                           ErrMySQLVersion);
}

bool TestConnection(const Connection& details) {
  std::shared_ptr<Pool> pool;
  // Unusable details, such as port "33o6", fail here; a wrong password first shows at "select 1".
  if (base::Error err = dbinit(details, &pool); err) {
    base::LogError("Database connection not accepted, please try again..." + err.message());
    return false;
  }
  base::Error err = verify(*pool);
  if (err.ok()) {
    // Said once the server is accepted: a refused one needs no word on it.
    if (!pool->Encrypted()) {
      base::LogInfof(
          "The database server {} offers no TLS: the link to it is not encrypted (the password "
          "is still never sent in clear)",
          pool->Server());
    }
    // The move empties |pool|, so the encryption check has to come first.
    SetDB(std::move(pool));
    return true;
  }
  pool->Close();
  if (err.Is(ErrMySQLVersion)) {
    base::LogError("MySQL version does not meet requirements, migration requires mysql 8");
  } else {
    base::LogError("unable to connect to database: " + err.message());
  }
  return false;
}

}  // namespace source
