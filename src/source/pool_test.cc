#include "source/pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "source/connection.h"
#include "tcp_proxy.h"
#include "testing.h"

namespace source {
namespace {

using testing_support::MySQL8Connection;
using testing_support::StackSetting;

std::shared_ptr<Pool> OpenPool(const std::string& schema = "") {
  std::shared_ptr<Pool> pool;
  base::Error err = Pool::Open(MySQL8Connection(schema), &pool);
  EXPECT_TRUE(err.ok()) << err.message();
  return pool;
}

// The single value of a one-row query, "<NULL>" for SQL NULL.
std::string QueryValue(Conn* conn, const std::string& sql,
                       const std::vector<std::string>& params = {}) {
  Rows rows;
  base::Error err = conn->Query(sql, params, &rows);
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  if (!err.ok() || !rows.Next()) {
    ADD_FAILURE() << sql << ": no row " << rows.Err().message();
    return "";
  }
  std::optional<std::string_view> v = rows.Get(0);
  std::string out = v ? std::string(*v) : "<NULL>";
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Close().ok());
  return out;
}

std::string ConnectionID(Conn* conn) { return QueryValue(conn, "select connection_id()"); }

TEST(Pool, OpenTakesThePortAsANumber) {
  struct Case {
    std::string port;
    std::string want_error;  // "" when accepted
  } cases[] = {
      {"3306", ""},
      {"1", ""},
      {"65535", ""},
      {"", ""},  // the client library's default
      {"0", "invalid port \"0\""},
      {"65536", "invalid port \"65536\""},
      {"33o6", "invalid port \"33o6\""},
      {" 3306", "invalid port \" 3306\""},
      {"-1", "invalid port \"-1\""},
      {"99999999999", "invalid port \"99999999999\""},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Pool> pool;
    base::Error err = Pool::Open(Connection{"u", "topsecret", "h", c.port, "d"}, &pool);
    EXPECT_EQ(err.message(), c.want_error) << c.port;
    EXPECT_EQ(pool != nullptr, c.want_error.empty()) << c.port;
  }
}

TEST(Pool, TimeoutsComeFromTheEnvironment) {
  using std::chrono::seconds;
  struct Case {
    const char* value;  // nullptr: unset
    seconds connect, io;
    bool ok;
  } cases[] = {
      {nullptr, seconds(30), seconds(600), true},
      {"5", seconds(5), seconds(5), true},
      {"45", seconds(30), seconds(45), true},
      {"86400", seconds(30), seconds(86400), true},
      {"0", {}, {}, false},
      {"86401", {}, {}, false},
      {"-1", {}, {}, false},
      {"1.5", {}, {}, false},
      {"", {}, {}, false},
      {"ten", {}, {}, false},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv env("EGRESS_DB_TIMEOUT", c.value);
    const std::string name = c.value ? c.value : "unset";
    Timeouts t;
    base::Error err = TimeoutsFromEnvironment(&t);
    std::shared_ptr<Pool> pool;
    base::Error open_err = Pool::Open(Connection{"u", "p", "h", "1", "d"}, &pool);
    EXPECT_EQ(open_err.message(), err.message()) << name;
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << name << ": " << err.message();
      EXPECT_EQ(t.connect, c.connect) << name;
      EXPECT_EQ(t.io, c.io) << name;
    } else {
      EXPECT_EQ(err.message(),
                fmt::format("EGRESS_DB_TIMEOUT must be a number of seconds from 1 to 86400, "
                            "not \"{}\"",
                            c.value));
    }
  }
}

TEST(Pool, OpenMakesNoConnectionAndGetReportsTheReason) {
  std::shared_ptr<Pool> pool;
  // Nothing listens on port 1.
  ASSERT_TRUE(Pool::Open(Connection{"u", "topsecret", "127.0.0.1", "1", "d"}, &pool).ok());
  std::unique_ptr<Conn> conn;
  base::Error err = pool->Get(&conn);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("127.0.0.1"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("topsecret"), std::string::npos);

  std::shared_ptr<Pool> bad;
  Connection details = MySQL8Connection("");
  details.Password = "topsecret";
  ASSERT_TRUE(Pool::Open(details, &bad).ok());
  err = bad->Exec("select 1");
  EXPECT_NE(err.message().find("Access denied"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("topsecret"), std::string::npos);
}

TEST(Pool, ConnectionSettings) {
  std::string schema = testing_support::CreateSchema("pool");
  auto pool = OpenPool(schema);
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  Rows rows;
  ASSERT_TRUE(conn->Query("select database(), @@character_set_client, @@character_set_results, "
                          "@@collation_connection, cast('2020-01-02 03:04:05' as datetime), "
                          "cast('2020-01-02' as date), 1.50, -7",
                          {}, &rows)
                  .ok());
  ASSERT_TRUE(rows.Next());
  std::vector<std::string> got;
  for (size_t i = 0; i < rows.fields().size(); i++) got.emplace_back(rows.Get(i).value_or("?"));
  EXPECT_EQ(got, (std::vector<std::string>{schema, "utf8mb4", "utf8mb4", "utf8mb4_unicode_ci",
                                           "2020-01-02 03:04:05", "2020-01-02", "1.50", "-7"}));
  EXPECT_TRUE(rows.Close().ok());
}

TEST(Pool, StreamsRowsTellingNullFromEmpty) {
  std::string schema = testing_support::CreateSchema("pool");
  auto pool = OpenPool(schema);
  ASSERT_TRUE(
      pool->Exec("create table t (id int primary key, s varchar(20) null, b varbinary(4) null);"
                 "insert into t values (1, '', ''), (2, null, null), (3, 'ü€😀', 0x00ff);")
          .ok());
  Rows rows;
  ASSERT_TRUE(pool->Query("select id, s, b from t order by id", {}, &rows).ok());
  ASSERT_EQ(rows.fields().size(), 3u);
  EXPECT_EQ(rows.fields()[1].name, "s");
  EXPECT_EQ(rows.fields()[2].charsetnr, 63u);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get(1), std::optional<std::string_view>(""));
  EXPECT_EQ(rows.Get(2), std::optional<std::string_view>(""));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get(1), std::nullopt);
  EXPECT_EQ(rows.Get(2), std::nullopt);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get(1), std::optional<std::string_view>("ü€😀"));
  EXPECT_EQ(rows.Get(2), std::optional<std::string_view>(std::string_view("\0\xff", 2)));
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Err().ok());

  // A few thousand rows, read one by one.
  ASSERT_TRUE(pool->Query("with recursive s(n) as (select 0 union all select n + 1 from s "
                          "where n < 99) select a.n * 100 + b.n + 1 as n, "
                          "repeat('x', (a.n * 100 + b.n + 1) mod 100) from s a, s b where a.n < 50",
                          {}, &rows)
                  .ok());
  long n = 0, sum = 0;
  size_t bytes = 0;
  while (rows.Next()) {
    n++;
    sum += std::stol(std::string(*rows.Get(0)));
    bytes += rows.Get(1)->size();
  }
  EXPECT_TRUE(rows.Close().ok());
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(sum, 5000L * 5001 / 2);
  EXPECT_EQ(bytes, 50u * 99 * 50);
}

TEST(Pool, UnreadRowsAreDrainedBeforeTheConnectionIsReused) {
  auto pool = OpenPool();
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  const char* big =
      "with recursive s(n) as (select 0 union all select n + 1 from s where n < 99) "
      "select a.n from s a, s b";
  {
    Rows rows;
    ASSERT_TRUE(conn->Query(big, {}, &rows).ok());
    ASSERT_TRUE(rows.Next());
    // A second statement while the result is open is refused, not garbled.
    EXPECT_FALSE(conn->Exec("select 2").ok());
  }  // the destructor reads the rest
  EXPECT_EQ(QueryValue(conn.get(), "select 42"), "42");

  // Rows that outlive their connection end quietly.
  Rows rows;
  ASSERT_TRUE(conn->Query(big, {}, &rows).ok());
  ASSERT_TRUE(rows.Next());
  conn.reset();
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Close().ok());

  // A multi-statement query: the first result is read, the rest dropped.
  ASSERT_TRUE(pool->Get(&conn).ok());
  ASSERT_TRUE(conn->Query("select 1; select 2; select 3", {}, &rows).ok());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get(0), std::optional<std::string_view>("1"));
  EXPECT_TRUE(rows.Close().ok());
  EXPECT_EQ(QueryValue(conn.get(), "select 4"), "4");
}

TEST(Pool, ExecRunsEveryStatementAndTheFirstErrorWins) {
  std::string schema = testing_support::CreateSchema("pool");
  auto pool = OpenPool(schema);
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  ASSERT_TRUE(conn->Exec("create table t (n int); insert into t values (1); select * from t; "
                         "insert into t values (2);")
                  .ok());
  EXPECT_EQ(QueryValue(conn.get(), "select group_concat(n order by n) from t"), "1,2");

  // The server stops at the failing statement; what follows does not run.
  base::Error err =
      conn->Exec("insert into t values (3); select * from missing; insert into t values (4)");
  EXPECT_EQ(err.message(),
            fmt::format("Error 1146 (42S02): Table '{}.missing' doesn't exist", schema));
  err = conn->Exec("select * from missing2; insert into t values (5)");
  EXPECT_NE(err.message().find("missing2"), std::string::npos) << err.message();
  // The connection stays usable after server errors.
  EXPECT_EQ(QueryValue(conn.get(), "select group_concat(n order by n) from t"), "1,2,3");

  Rows rows;
  err = conn->Query("select nonsense from t", {}, &rows);
  EXPECT_NE(err.message().find("Unknown column 'nonsense'"), std::string::npos) << err.message();
  EXPECT_EQ(QueryValue(conn.get(), "select 1"), "1");
}

TEST(Pool, ParametersAreEscapedLiterals) {
  auto pool = OpenPool();
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  for (std::string v : {std::string("it's"), std::string("back\\slash"), std::string("\"dq\""),
                        std::string("nul\0byte", 8), std::string("'; drop table x; --"),
                        std::string("ü€😀"), std::string("?"), std::string("")}) {
    EXPECT_EQ(QueryValue(conn.get(), "select ?", {v}), v);
    EXPECT_EQ(conn->QuoteString(v).front(), '\'');
    EXPECT_EQ(QueryValue(conn.get(), "select " + conn->QuoteString(v)), v);
  }
  // Only placeholders outside quotes, identifiers and comments are replaced.
  Rows rows;
  ASSERT_TRUE(conn->Query("select ? as `a?b`, '?', \"?\", 'it''s ?', 'x\\'?', ? # ?\n"
                          ", ? -- ?\n /* ? */",
                          {"p1", "p2", "p3"}, &rows)
                  .ok());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.fields()[0].name, "a?b");
  std::vector<std::string> got;
  for (size_t i = 0; i < rows.fields().size(); i++) got.emplace_back(*rows.Get(i));
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "?", "?", "it's ?", "x'?", "p2", "p3"}));
  rows.Close();

  EXPECT_EQ(conn->Exec("select ?, ?", {"a"}).message(),
            "statement has more placeholders than the 1 parameters given");
  EXPECT_EQ(conn->Exec("select ?", {"a", "b"}).message(),
            "statement has 1 placeholders but 2 parameters given");
  // Without parameters the text is sent as it is.
  EXPECT_EQ(QueryValue(conn.get(), "select '?'"), "?");
}

TEST(Pool, IdleConnectionsAreReusedUpToTheLimit) {
  auto pool = OpenPool();
  std::unique_ptr<Conn> a, b;
  ASSERT_TRUE(pool->Get(&a).ok());
  ASSERT_TRUE(pool->Get(&b).ok());
  std::string ida = ConnectionID(a.get()), idb = ConnectionID(b.get());
  EXPECT_NE(ida, idb);
  b.reset();
  ASSERT_TRUE(pool->Get(&b).ok());
  EXPECT_EQ(ConnectionID(b.get()), idb);

  // Rows of Pool::Query give their connection back when closed.
  Rows rows;
  ASSERT_TRUE(pool->Query("select connection_id()", {}, &rows).ok());
  ASSERT_TRUE(rows.Next());
  std::string idq(*rows.Get(0));
  rows.Close();
  EXPECT_EQ(ConnectionID(a.get()), ida);
  a.reset();
  b.reset();
  std::unique_ptr<Conn> c;
  ASSERT_TRUE(pool->Get(&c).ok());
  std::string idc = ConnectionID(c.get());
  EXPECT_TRUE(idc == ida || idc == idb || idc == idq) << idc;

  pool->SetMaxIdle(0);
  c.reset();
  ASSERT_TRUE(pool->Get(&c).ok());
  EXPECT_NE(ConnectionID(c.get()), idc);

  pool->SetMaxIdle(5);
  pool->Close();
  EXPECT_EQ(pool->Get(&a).message(), "database is closed");
  EXPECT_EQ(QueryValue(c.get(), "select 1"), "1");  // in use: still works
}

TEST(Pool, QuerySentAheadIsReceivedLater) {
  auto pool = OpenPool();
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  const std::string id = ConnectionID(conn.get());
  Rows rows;

  ASSERT_TRUE(conn->SendQuery("select 'a' union all select 'b'").ok());
  // Until its answer is read, the connection runs nothing else.
  EXPECT_NE(conn->Query("select 1", {}, &rows).message().find("commands out of sync"),
            std::string::npos);
  EXPECT_FALSE(conn->Exec("select 1").ok());
  EXPECT_FALSE(conn->SendQuery("select 1").ok());
  ASSERT_TRUE(conn->ReceiveQuery(&rows).ok());
  std::string got;
  while (rows.Next()) got += *rows.Get(0);
  ASSERT_TRUE(rows.Close().ok());
  EXPECT_EQ(got, "ab");
  EXPECT_FALSE(conn->ReceiveQuery(&rows).ok());  // nothing sent

  // A failing query fails when received and leaves the connection usable.
  ASSERT_TRUE(conn->SendQuery("select nonsense").ok());
  EXPECT_NE(conn->ReceiveQuery(&rows).message().find("Error 1054"), std::string::npos);
  EXPECT_EQ(ConnectionID(conn.get()), id);

  // Given back with an answer unread, the connection is closed, not reused.
  pool->SetMaxIdle(5);
  ASSERT_TRUE(conn->SendQuery("select sleep(0)").ok());
  conn.reset();
  ASSERT_TRUE(pool->Get(&conn).ok());
  EXPECT_NE(ConnectionID(conn.get()), id);
}

TEST(Pool, BrokenConnectionsAreNotReused) {
  auto pool = OpenPool();
  std::unique_ptr<Conn> victim, killer;
  ASSERT_TRUE(pool->Get(&victim).ok());
  ASSERT_TRUE(pool->Get(&killer).ok());
  std::string id = ConnectionID(victim.get());
  std::string killer_id = ConnectionID(killer.get());

  // Killed while in use: the failing call reports it, the handle is dropped.
  ASSERT_TRUE(killer->Exec("kill " + id).ok());
  EXPECT_FALSE(victim->Exec("select 1").ok());
  victim.reset();
  ASSERT_TRUE(pool->Get(&victim).ok());
  std::string id2 = ConnectionID(victim.get());
  EXPECT_NE(id2, id);
  EXPECT_NE(id2, killer_id);  // killer is still handed out

  // Killed while idle: noticed when it is taken from the pool.
  victim.reset();
  ASSERT_TRUE(killer->Exec("kill " + id2).ok());
  for (int i = 0; i < 100; i++) {  // until the server has closed the socket
    if (QueryValue(killer.get(),
                   "select count(*) from information_schema.processlist where id = " + id2) == "0")
      break;
  }
  ASSERT_TRUE(pool->Get(&victim).ok());
  EXPECT_NE(ConnectionID(victim.get()), id2);
}

// A cancelled connection is never given out again, even when no call on it
// failed afterwards and its server has not yet closed its end (the relay
// holds it open while stalled): its own socket is shut.
TEST(Pool, CancelledConnectionsAreNotReused) {
  testing_support::TcpProxy proxy(std::stoi(StackSetting("EGRESS_TEST_MYSQL_PORT")));
  Connection details = MySQL8Connection("");
  details.Port = std::to_string(proxy.port());
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(Pool::Open(details, &pool).ok());
  std::unique_ptr<Conn> cancelled, sound;
  ASSERT_TRUE(pool->Get(&cancelled).ok());
  ASSERT_TRUE(pool->Get(&sound).ok());
  const std::string sound_id = ConnectionID(sound.get());
  proxy.Stall();
  cancelled->Cancel();
  sound.reset();
  cancelled.reset();  // the last given back, the first taken
  std::unique_ptr<Conn> next;
  ASSERT_TRUE(pool->Get(&next).ok());
  proxy.Resume();
  EXPECT_EQ(ConnectionID(next.get()), sound_id);
}

TEST(Pool, ConcurrentUse) {
  std::string schema = testing_support::CreateSchema("pool");
  testing_support::RunSQL("create table t (k int, v varchar(10));", schema);
  auto pool = OpenPool(schema);
  constexpr int kThreads = 24, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        if (!pool->Exec("insert into t values (?, ?)",
                        {std::to_string(t), "v'" + std::to_string(r)})
                 .ok())
          failures++;
        Rows rows;
        if (!pool->Query("select count(*) from t where k = ?", {std::to_string(t)}, &rows).ok() ||
            !rows.Next() || *rows.Get(0) != std::to_string(r + 1))
          failures++;
        rows.Close();
        std::unique_ptr<Conn> conn;
        if (!pool->Get(&conn).ok() || !conn->Exec("select sleep(0)").ok()) failures++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  EXPECT_EQ(QueryValue(conn.get(), "select count(*) from t"), std::to_string(kThreads * kRounds));
}

// A server that goes silent is a failure within the time-out, whether it
// stops in the middle of a result, before answering a statement, or before
// its greeting; a statement that may work for long is given all the time it
// needs. The bounds below only tell a time-out from a wait without end.
TEST(Pool, SilentServerFailsWithinTheTimeOut) {
  testing_support::ScopedEnv timeout("EGRESS_DB_TIMEOUT", "2");
  testing_support::TcpProxy proxy(std::stoi(StackSetting("EGRESS_TEST_MYSQL_PORT")));
  Connection details = MySQL8Connection("");
  details.Port = std::to_string(proxy.port());
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(Pool::Open(details, &pool).ok());
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = std::chrono::seconds(30);

  // In the middle of a result far larger than the sockets' buffers.
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  const std::string id = ConnectionID(conn.get());
  Rows rows;
  ASSERT_TRUE(conn->Query("with recursive seq(n) as (select 1 union all select n + 1 from seq "
                          "where n < 200000) select /*+ SET_VAR(cte_max_recursion_depth = "
                          "200000) */ n, repeat('x', 1000) from seq",
                          {}, &rows)
                  .ok());
  ASSERT_TRUE(rows.Next());
  proxy.Stall();
  auto start = Clock::now();
  int64_t read = 1;
  while (rows.Next()) ++read;
  EXPECT_LT(Clock::now() - start, kBound);
  EXPECT_LT(read, 200000);
  base::Error err = rows.Close();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "Lost connection to server during query (the server sent nothing for 2 s)");
  proxy.Resume();
  // The connection that timed out is not given out again.
  conn.reset();
  ASSERT_TRUE(pool->Get(&conn).ok());
  EXPECT_NE(ConnectionID(conn.get()), id);

  // A statement the server answers only after longer than the time-out.
  start = Clock::now();
  err = conn->Exec("do sleep(4)");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(err.message(),
            "Lost connection to server during query (the server sent nothing for 2 s)");
  conn.reset();
  // ... unless it is sent as one that may work for long.
  EXPECT_TRUE(pool->ExecLong("do sleep(4)").ok());

  // A connection whose server greets, then leaves the TLS handshake
  // unanswered; and one whose server never greets.
  for (bool greets : {true, false}) {
    SCOPED_TRACE(greets ? "TLS handshake" : "greeting");
    if (greets) {
      proxy.StallAfterNextFromServer();
    } else {
      proxy.Stall();
    }
    start = Clock::now();
    err = pool->Get(&conn);
    EXPECT_LT(Clock::now() - start, kBound);
    EXPECT_EQ(err.message(),
              "Lost connection to server while connecting (the server sent nothing for 2 s)");
    EXPECT_EQ(err.message().find(details.Password), std::string::npos);
    proxy.Resume();
  }
}

}  // namespace
}  // namespace source
