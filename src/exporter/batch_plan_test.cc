/*
 * Compares the SQL text of the select list and of a table's batch plan with whole expected
 * strings. The tables are built by hand and the plans by their constructors, so no server is
 * needed; the key lookup, the key literals and the session settings, which need a connection, are
 * not run here.
 */
#include "exporter/batch_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.h"

namespace exporter {
namespace {

using testing_support::MakeColumns;

TEST(SelectTest, EveryColumnByItsQuotedName) {
  EXPECT_EQ(MakeColumns({}, {}, {}).Select(), "");
  // A backtick inside a name is doubled; left single, it would end the quoted name early.
  EXPECT_EQ(MakeColumns({"id", "we`ird name", "u", "b"}, {"int", "text", "binary", "longblob"},
                        {"int", "text", "binary(16)", "longblob"})
                .Select(),
            "`id`, `we``ird name`, `u`, `b`");
}

TEST(BatchPlanTest, QueryText) {
  source::Tables t;
  // The table's name holds a space and a backtick and one column is a reserved word, so the
  // statement is valid only if each name is quoted.
  t.Name = "select-` x";
  t.Limit = 1000;
  t.Columns = MakeColumns({"a-b", "order"}, {"int", "varchar"}, {"int", "varchar(10)"});
  EXPECT_EQ(BatchPlan(t, {}).queryText(0),
            "select `a-b`, `order` from `select-`` x` limit 1000 offset 0");
  // The order follows the key as given, not the select list, and the offset is 3 × 1000.
  EXPECT_EQ(BatchPlan(t, {"order", "a-b"}).queryText(3),
            "select `a-b`, `order` from `select-`` x` order by `order`, `a-b` limit 1000 offset "
            "3000");
  // A FLOAT column is read widened to DOUBLE.
  source::Tables floats = t;
  floats.Columns = MakeColumns({"f", "d"}, {"float", "double"}, {"float", "double"});
  EXPECT_EQ(BatchPlan(floats, {}).queryText(0),
            "select `f` * 1e0, `d` from `select-`` x` limit 1000 offset 0");
  t.Limit = 1000000;
  // 4611 × 1000000 is 4611000000, more than 32 bits hold, so this would catch an offset computed
  // in a narrower type.
  EXPECT_EQ(BatchPlan(t, {"id"}).queryText(4611),
            "select `a-b`, `order` from `select-`` x` order by `id` limit 1000000 offset "
            "4611000000");
}

TEST(BatchPlanTest, KeysetQueryText) {
  source::Tables t;
  t.Name = "t";
  t.Limit = 500;
  t.Columns =
      MakeColumns({"id", "u", "n"}, {"int", "binary", "varchar"}, {"int", "binary(16)", "text"});
  // A key column is read where the select list has it; one not exported is
  // selected after the list.
  BatchPlan composite(t, {"u", "id", "gen"}, {"binary", "int", "varchar"});
  ASSERT_TRUE(composite.byKey());
  EXPECT_EQ(composite.resultColumns(), 4u);
  // In key order: `u` is second in the list and `id` first, while `gen` is not exported and lands
  // after the three columns, at 3.
  EXPECT_EQ(composite.keyPositions(), (std::vector<size_t>{1, 0, 3}));
  EXPECT_EQ(composite.keysetQueryText({}),
            "select `id`, `u`, `n`, `gen` from `t` order by `u`, `id`, `gen` "
            "limit 500");
  EXPECT_EQ(composite.keysetQueryText({"X'01'", "7", "'a'"}),
            "select `id`, `u`, `n`, `gen` from `t` where (`u` > X'01' or "
            "(`u` = X'01' and `id` > 7) or (`u` = X'01' and `id` = 7 and `gen` > 'a')) "
            "order by `u`, `id`, `gen` limit 500");
  // The last row before batch 3 is at 3 × 500 − 1.
  EXPECT_EQ(composite.boundQueryText(3),
            "select `u`, `id`, `gen` from `t` order by `u`, `id`, `gen` limit 1 offset 1499");
  // Three batches of 500 keys, so the 500th, 1000th and 1500th each end a batch.
  EXPECT_EQ(composite.boundsQueryText({"X'01'", "7", "'a'"}, 3),
            "select `u`, `id`, `gen` from `t` where (`u` > X'01' or "
            "(`u` = X'01' and `id` > 7) or (`u` = X'01' and `id` = 7 and `gen` > 'a')) "
            "order by `u`, `id`, `gen` limit 1500");
  // The offset query keeps the result's shape.
  EXPECT_EQ(composite.queryText(2),
            "select `id`, `u`, `n`, `gen` from `t` order by `u`, `id`, `gen` "
            "limit 500 offset 1000");

  // The upper-case type checks that types match in any letter case; a key of one column also gets
  // its condition without parentheses.
  BatchPlan single(t, {"id"}, {"INT"});
  ASSERT_TRUE(single.byKey());
  EXPECT_EQ(single.resultColumns(), 3u);
  EXPECT_EQ(single.keysetQueryText({"-5"}),
            "select `id`, `u`, `n` from `t` where `id` > -5 order by `id` limit 500");

  // Any key column without a literal form, or no types at all: by offset.
  for (const char* type : {"float", "double", "enum", "set", "bit", "timestamp", "year", "json"}) {
    // One column without a form is enough to rule out key reading, even though `id` has one.
    BatchPlan plan(t, {"id", "n"}, {"int", type});
    EXPECT_FALSE(plan.byKey()) << type;
    EXPECT_EQ(plan.resultColumns(), 3u);
  }
  EXPECT_FALSE(BatchPlan(t, {"id"}).byKey());
  // No key and no types agree in length, yet must not count as readable by key.
  EXPECT_FALSE(BatchPlan(t, {}, {}).byKey());
}

}  // namespace
}  // namespace exporter
