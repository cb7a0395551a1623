#include "source/write_time.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing.h"

namespace source {
namespace {

// The single value of |sql| on |conn|.
std::string Value(Conn& conn, const std::string& sql) {
  Rows rows;
  EXPECT_TRUE(conn.Query(sql, {}, &rows).ok()) << sql;
  std::string value = rows.Next() && rows.Get(0) ? std::string(*rows.Get(0)) : "(none)";
  EXPECT_TRUE(rows.Close().ok()) << sql;
  return value;
}

// Write times come in UTC, whatever the session's time zone, and the session
// keeps its zone: a batch session reads TIMESTAMP values in it. A table not
// written since the server started has none.
TEST(WriteTimeTest, ReadInUTCAndTheSessionKeepsItsZone) {
  std::shared_ptr<Pool> pool;
  ASSERT_TRUE(
      Pool::Open(testing_support::MySQL8Connection(testing_support::CreateSchema("written")), &pool)
          .ok());
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(pool->Get(&conn).ok());
  ASSERT_TRUE(conn->Exec("set session time_zone = '+05:00';"
                         "create table written (id int primary key);"
                         "create table unwritten (id int primary key);"
                         "insert into written values (1);")
                  .ok());
  WriteTimes times;
  ASSERT_TRUE(ReadWriteTimes(*conn, &times).ok());
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times["unwritten"].has_value(), false);
  ASSERT_TRUE(times["written"].has_value());
  const WriteTime& t = *times["written"];
  const int64_t now = std::stoll(Value(*conn, "select unix_timestamp()"));
  EXPECT_LE(t.seconds, now);
  EXPECT_GT(t.seconds, now - 60);
  EXPECT_EQ(t.text, Value(*conn, "select date_format(convert_tz(from_unixtime(" +
                                     std::to_string(t.seconds) +
                                     "), '+05:00', '+00:00'), '%Y-%m-%d %H:%i:%s')"));

  std::optional<WriteTime> one;
  ASSERT_TRUE(ReadWriteTime(*conn, "written", &one).ok());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->seconds, t.seconds);
  EXPECT_EQ(one->text, t.text);
  EXPECT_EQ(Value(*conn, "select @@session.time_zone"), "+05:00");
}

}  // namespace
}  // namespace source
