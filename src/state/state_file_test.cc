/*
 * Checks Save, Load and Clear against a real file in a temporary working directory. The tests
 * plant content or build it up through Save, then compare the exact bytes on disk as well as the
 * values Load hands back, so a change of member order, spacing or escaping fails here too. Write
 * errors come from an Env installed with base::SetEnv, which threads started by the test see as
 * well, so it must stay in place until they are joined and be taken out before it goes out of
 * scope.
 */
#include "state/state_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/env.h"
#include "working_dir.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory, where the state file lives.
class StorageTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on to
  // write a state file into the directory the runner was started from.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  static std::string FileContent() { return testing_support::TempWorkingDir::Read(stateFile); }
  // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
  // statement, so the content is in the file before the next call reads it.
  static void WriteContent(const std::string& content) {
    std::ofstream(stateFile, std::ios::binary) << content;
  }

  testing_support::TempWorkingDir dir_{"egress-state"};
};

TEST_F(StorageTest, NoFileLoadsAsNoProgress) {
  // The start values differ from the expected (0, false), so a Load that left its outputs
  // untouched would fail.
  int64_t it = 7;
  bool done = true;
  EXPECT_TRUE(Load("a", &it, &done).ok());
  EXPECT_EQ(it, 0);
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(stateFile));
}

TEST_F(StorageTest, SavesUpdateInPlaceInFirstSaveOrder) {
  ASSERT_TRUE(Save("a", 0, false).ok());
  EXPECT_EQ(FileContent(), R"([{"table":"a","iteration":0,"completed":false}])");

  ASSERT_TRUE(Save("b", -1, true).ok());
  // "a" already has the first entry, so this Save must change that entry where it stands.
  // Appending would leave two entries for "a", which a later read refuses as a repeat.
  ASSERT_TRUE(Save("a", 1, false).ok());
  EXPECT_EQ(FileContent(), R"([{"table":"a","iteration":1,"completed":false},)"
                           R"({"table":"b","iteration":-1,"completed":true}])");

  int64_t it;
  bool done;
  ASSERT_TRUE(Load("a", &it, &done).ok());
  EXPECT_EQ(it, 1);
  EXPECT_FALSE(done);
  ASSERT_TRUE(Load("b", &it, &done).ok());
  EXPECT_EQ(it, -1);
  EXPECT_TRUE(done);
}

TEST_F(StorageTest, NamesAreComparedByteForByte) {
  ASSERT_TRUE(Save("Users", 3, false).ok());
  int64_t it;
  bool done;
  // Only "Users" is on record here, so "users" must give 0; a comparison that ignored case would
  // give 3.
  ASSERT_TRUE(Load("users", &it, &done).ok());
  EXPECT_EQ(it, 0);
  ASSERT_TRUE(Save("users", 5, true).ok());
  ASSERT_TRUE(Save("na\"me\\ü", 2, false).ok());
  EXPECT_EQ(FileContent(), R"([{"table":"Users","iteration":3,"completed":false},)"
                           R"({"table":"users","iteration":5,"completed":true},)"
                           R"({"table":"na\"me\\ü","iteration":2,"completed":false}])");
  ASSERT_TRUE(Load("Users", &it, &done).ok());
  EXPECT_EQ(it, 3);
  ASSERT_TRUE(Load("na\"me\\ü", &it, &done).ok());
  EXPECT_EQ(it, 2);
}

TEST_F(StorageTest, ContentsThatReadAsNoEntries) {
  for (const char* content : {"null", " null\n", "[]"}) {
    WriteContent(content);
    int64_t it = 9;
    bool done = true;
    EXPECT_TRUE(Load("a", &it, &done).ok()) << content;
    EXPECT_EQ(it, 0);
    EXPECT_FALSE(done);
    ASSERT_TRUE(Save("a", 4, false).ok()) << content;
    EXPECT_EQ(FileContent(), R"([{"table":"a","iteration":4,"completed":false}])");
  }
  // Members in any order; unknown ones are ignored and dropped by the next
  // rewrite.
  WriteContent(R"([{"table":"a","iteration":0,"completed":false,"extra":1},)"
               R"({"iteration":2,"completed":true,"table":"b"}])");
  // Saving a third table rewrites the two planted entries as well, which shows that "extra" is
  // gone and that the members of "b" are back in the fixed order.
  ASSERT_TRUE(Save("c", 1, false).ok());
  EXPECT_EQ(FileContent(), R"([{"table":"a","iteration":0,"completed":false},)"
                           R"({"table":"b","iteration":2,"completed":true},)"
                           R"({"table":"c","iteration":1,"completed":false}])");
}

// Entries at the edges of what the file may hold.
TEST_F(StorageTest, EntriesAtTheLimitsAreRead) {
  const std::string longest(64, 'x');
  // The limit counts characters, so this name must pass although its 65 bytes would break a limit
  // of 64 counted in bytes.
  const std::string wide = "ü" + std::string(63, 'y');  // 64 characters, 65 bytes
  // Doubled braces are fmt's escape for a single one. The entries hold the highest iteration, the
  // -1 that needs completed to be true, and a completed table at 0.
  WriteContent(fmt::format(R"([{{"table":"{}","iteration":999999,"completed":false}},)"
                           R"({{"table":"{}","iteration":-1,"completed":true}},)"
                           R"({{"table":"z","iteration":0,"completed":true}}])",
                           longest, wide));
  int64_t it;
  bool done;
  ASSERT_TRUE(Load(longest, &it, &done).ok());
  EXPECT_EQ(it, 999999);
  EXPECT_FALSE(done);
  ASSERT_TRUE(Load(wide, &it, &done).ok());
  EXPECT_EQ(it, -1);
  EXPECT_TRUE(done);
  // The literals 999999 and 1000000 in these tests depend on this constant, so changing it has to
  // be noticed here.
  EXPECT_EQ(kMaxIteration, 1000000);
}

// A damaged or hostile file is refused whole, by Load and Save alike, with
// the same error, and stays as it was.
TEST_F(StorageTest, DamagedFilesAreRefusedAndKept) {
  // Entries are numbered from 1 in the messages, so "entry 2" is the second element of the array.
  const std::string e = "migration_state.json entry ";
  struct Case {
    std::string content;
    std::string want;  // the error; "" to check only that there is one
  } cases[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[{\"table\":\"a\",\"iter", ""},
      {"[{\"table\":\"a\xff\",\"iteration\":1,\"completed\":false}]", ""},  // not UTF-8
      {"{}", "migration_state.json holds object, not a list of tables"},
      {"7", "migration_state.json holds number, not a list of tables"},
      {"[1]", e + "1 is number"},
      {"[null]", e + "1 is null"},
      {R"([{"iteration":1,"completed":false}])", e + "1 has no table name"},
      {R"([{"table":5,"iteration":1,"completed":false}])", e + "1 has no table name"},
      {R"([{"table":"","iteration":1,"completed":false}])", e + "1 has an empty table name"},
      {R"([{"table":")" + std::string(65, 'x') + R"(","iteration":1,"completed":false}])",
       e + "1 has a table name of 65 characters (at most 64)"},
      {R"([{"table":"a\u0000b","iteration":1,"completed":false}])",
       e + "1 has a NUL in the table name \"a\\x00b\""},
      {R"([{"table":"a","completed":false}])",
       e + "1 has no whole-number iteration of table \"a\""},
      {R"([{"table":"a","iteration":1.5,"completed":false}])",
       e + "1 has no whole-number iteration of table \"a\""},
      {R"([{"table":"a","iteration":"1","completed":false}])",
       e + "1 has no whole-number iteration of table \"a\""},
      {R"([{"table":"a","iteration":1}])",
       e + "1 has no true or false completed flag of table \"a\""},
      {R"([{"table":"a","iteration":1,"completed":1}])",
       e + "1 has no true or false completed flag of table \"a\""},
      {R"([{"table":"a","iteration":1,"completed":null}])",
       e + "1 has no true or false completed flag of table \"a\""},
      // Iterations: -1 only for a completed (skipped) table, and below a
      // million.
      {R"([{"table":"a","iteration":0,"completed":false},)"
       R"({"table":"T","iteration":-3,"completed":false}])",
       e + "2 has iteration -3 of table \"T\", outside 0 to 999999"},
      {R"([{"table":"T","iteration":-1,"completed":false}])",
       e + "1 has iteration -1 of table \"T\", outside 0 to 999999"},
      {R"([{"table":"T","iteration":-2,"completed":true}])",
       e + "1 has iteration -2 of table \"T\", outside -1 to 999999"},
      {R"([{"table":"T","iteration":1000000,"completed":false}])",
       e + "1 has iteration 1000000 of table \"T\", outside 0 to 999999"},
      {R"([{"table":"T","iteration":50000000,"completed":true}])",
       e + "1 has iteration 50000000 of table \"T\", outside -1 to 999999"},
      {R"([{"table":"T","iteration":9223372036854775808,"completed":true}])",
       e + "1 has iteration 9223372036854775808 of table \"T\", outside -1 to 999999"},
      {R"([{"table":"T","iteration":-9223372036854775808,"completed":true}])",
       e + "1 has iteration -9223372036854775808 of table \"T\", outside -1 to 999999"},
      // One entry per table.
      {R"([{"table":"T","iteration":1,"completed":false},)"
       R"({"table":"t","iteration":1,"completed":false},)"
       R"({"table":"T","iteration":2,"completed":true}])",
       e + "3 repeats the table \"T\""},
  };
  for (const Case& c : cases) {
    WriteContent(c.content);
    int64_t it = 9;
    bool done = true;
    // "T" is asked for even where the bad entry belongs to "a": one bad entry refuses the whole
    // file, whichever table the caller wants.
    base::Error err = Load("T", &it, &done);
    EXPECT_FALSE(err.ok()) << c.content;
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want) << c.content;
    }
    EXPECT_EQ(it, 0);
    EXPECT_FALSE(done);
    // Save has to read the old entries before it can write, so it meets the same error as Load.
    // Writing anyway would destroy the records of the other tables.
    EXPECT_EQ(Save("T", 1, false).message(), err.message()) << c.content;
    EXPECT_EQ(FileContent(), c.content);
  }
}

TEST_F(StorageTest, ClearRemovesTheFile) {
  // There is no file yet in the fresh directory, so this first Clear covers the error for a
  // missing one.
  base::Error err = Clear();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "remove migration_state.json: No such file or directory");
  ASSERT_TRUE(Save("a", 1, false).ok());
  EXPECT_TRUE(Clear().ok());
  EXPECT_FALSE(fs::exists(stateFile));
}

// The file is replaced through the Env's atomic write: a failed write leaves
// the previous content whole.
class FailingWriteEnv : public base::EnvWrapper {
 public:
  // Wraps the default Env and overrides only the atomic write, so a Save still reads the existing
  // file and fails at the last step.
  FailingWriteEnv() : EnvWrapper(base::Env::Default()) {}
  base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                              mode_t mode) override {
    ++writes;
    return base::Error::New("disk full");
  }
  // Atomic because the concurrent test can reach the write from many threads.
  std::atomic<int> writes{0};
};

TEST_F(StorageTest, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(Save("a", 1, false).ok());
  std::string before = FileContent();
  FailingWriteEnv env;
  base::SetEnv(&env);
  base::Error err = Save("a", 2, false);
  // Taken out straight after the call and before the checks, since env is a local of this test.
  base::SetEnv(nullptr);
  EXPECT_EQ(err.message(), "disk full");
  // Exactly one attempt: a failed write is reported and not repeated.
  EXPECT_EQ(env.writes, 1);
  EXPECT_EQ(FileContent(), before);
  for (const auto& e : fs::directory_iterator(".")) {
    EXPECT_EQ(e.path().filename(), stateFile);  // no temporary left behind
  }
}

TEST_F(StorageTest, ConcurrentSavesWrittenTogetherAllGetTheirWritesError) {
  ASSERT_TRUE(Save("a", 1, false).ok());
  std::string before = FileContent();
  FailingWriteEnv env;
  base::SetEnv(&env);
  constexpr int kTables = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kTables; ++t) {
    workers.emplace_back([t, &failed] {
      if (Save(fmt::format("t{}", t), 1, false).message() == "disk full") ++failed;
    });
  }
  // The workers use env until their Saves return, so they are joined before it is taken out.
  for (auto& w : workers) w.join();
  base::SetEnv(nullptr);
  EXPECT_EQ(failed, kTables);
  // Saves that overlap share a write and its error, so there may be fewer writes than the 20
  // Saves, but never more. How many are shared depends on thread scheduling, so no exact number
  // can be expected.
  EXPECT_LE(env.writes, kTables);
  EXPECT_EQ(FileContent(), before);
}

TEST_F(StorageTest, ConcurrentSavesLoseNothing) {
  constexpr int kTables = 50, kParts = 5;
  std::vector<std::thread> workers;
  for (int t = 0; t < kTables; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < kParts; ++i) {
        // Each thread owns one table, and Save returns only once its record is written, so the
        // iterations of a table reach the file in the order 0 to 4, with completed true only for
        // the last.
        EXPECT_TRUE(Save(fmt::format("t{}", t), i, i == kParts - 1).ok());
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < kTables; ++t) {
    int64_t it;
    bool done;
    ASSERT_TRUE(Load(fmt::format("t{}", t), &it, &done).ok());
    // After 50 * 5 = 250 Saves, each table must stand at (4, true). A lost update would show as a
    // lower iteration, or as 0 for a table whose entry had vanished.
    EXPECT_EQ(it, kParts - 1);
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace state
