/*
 * Checks the record file from three sides: what a later run reads back, how damaged content is
 * refused, and how concurrent writers and a failing write behave. A second BeganTimes object
 * stands in for another run or reader, since objects share nothing but the file. Expected file
 * contents are compared as exact text, so member order and compact form are part of what is
 * tested.
 */
#include "state/began_times.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "working_dir.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory, where the file lives.
class BeganTimesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes its file into a
  // directory it did not make.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  static std::string FileContent() { return testing_support::TempWorkingDir::Read(beganFile); }

  testing_support::TempWorkingDir dir_{"egress-began"};
};

TEST_F(BeganTimesTest, RecordsOutliveTheRunUntilCleared) {
  BeganTimes run;
  // Starts as the opposite of the expected answer, so the check below passes only if Load sets it.
  bool exists = true;
  ASSERT_TRUE(run.Load(&exists).ok());
  EXPECT_FALSE(exists);
  // "b" goes in before "a", yet the file lists "a" first: order follows the names, not the calls.
  ASSERT_TRUE(run.Record("b", {200, std::nullopt}).ok());
  ASSERT_TRUE(run.Record("a", {100, 90}).ok());
  EXPECT_EQ(FileContent(), R"({"a":{"began":100,"written":90},"b":{"began":200,"written":null}})");

  BeganTimes next;
  ASSERT_TRUE(next.Load(&exists).ok());
  EXPECT_TRUE(exists);
  EXPECT_EQ(next.Find("a"), (Began{100, 90}));
  EXPECT_EQ(next.Find("b"), (Began{200, std::nullopt}));
  EXPECT_EQ(next.Find("c"), std::nullopt);
  // A table that begins again replaces its record; the others stay.
  ASSERT_TRUE(next.Record("a", {300, 250}).ok());
  // "b" is still there because Load brought it into the map, and each write encodes the whole map.
  EXPECT_EQ(FileContent(), R"({"a":{"began":300,"written":250},"b":{"began":200,"written":null}})");

  ASSERT_TRUE(BeganTimes::Clear().ok());
  EXPECT_FALSE(fs::exists(beganFile));
  EXPECT_TRUE(BeganTimes::Clear().ok());  // none left: no error
}

// A file that is not as written is refused whole, and replaced by the next
// record.
TEST_F(BeganTimesTest, DamagedFileHoldsNoTables) {
  struct Case {
    std::string content, error;
  } cases[] = {
      {R"({"a":{"began":100,"written":90})", "migration_began.json is not JSON"},
      {R"([{"a":100}])", "migration_began.json holds array, not a record per table"},
      {R"({"a":100})", "migration_began.json lacks a whole-number began for table \"a\""},
      {R"({"x":{"began":1,"written":null},"a":{"began":"100","written":90}})",
       "migration_began.json lacks a whole-number began for table \"a\""},
      {R"({"a":{"began":100}})",
       "migration_began.json lacks a whole-number or null written for table \"a\""},
      {R"({"a":{"began":100,"written":9.5}})",
       "migration_began.json lacks a whole-number or null written for table \"a\""},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before Load reads it. Opening it also truncates what the previous case left.
    std::ofstream(beganFile, std::ios::binary) << c.content;
    BeganTimes run;
    bool exists = false;
    base::Error err = run.Load(&exists);
    EXPECT_TRUE(exists) << c.content;
    EXPECT_EQ(err.message(), c.error) << c.content;
    EXPECT_EQ(run.Find("a"), std::nullopt) << c.content;
    EXPECT_EQ(run.Find("x"), std::nullopt) << c.content;
    // Recording works after a failed Load, and the exact text shows that nothing of the damaged
    // content was carried over.
    ASSERT_TRUE(run.Record("b", {5, 4}).ok());
    EXPECT_EQ(FileContent(), R"({"b":{"began":5,"written":4}})");
  }
}

// Tables begin side by side: every record is on disk when its Record
// returns, and a failed write is returned to the records it took.
TEST_F(BeganTimesTest, RecordsFromManyThreads) {
  // Passes calls on to the default environment, except that atomic writes fail while the flag is
  // set.
  class FailingEnv : public base::EnvWrapper {
   public:
    FailingEnv() : EnvWrapper(base::Env::Default()) {}
    base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                                mode_t mode) override {
      if (fail) return base::Error::New("write " + path + ": injected failure");
      return target()->WriteFileAtomic(path, data, mode);
    }
    std::atomic<bool> fail{false};
  } env;
  // Installed before any thread starts, because BeganTimes asks for the current environment at
  // each file operation.
  base::SetEnv(&env);
  BeganTimes run;
  bool exists;
  ASSERT_TRUE(run.Load(&exists).ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&run, i] {
      // Each thread has its own name and times, such as t7 with {1007, 7}, so a lost or mixed-up
      // record shows.
      EXPECT_TRUE(run.Record("t" + std::to_string(i), {1000 + i, i}).ok());
      // A fresh object must get the record from disk, not from the map in run. Other threads may
      // be writing meanwhile; atomic replacement means it reads one complete file.
      BeganTimes reader;
      bool there;
      EXPECT_TRUE(reader.Load(&there).ok());
      EXPECT_EQ(reader.Find("t" + std::to_string(i)), (Began{1000 + i, i}));
    });
  }
  // All threads finish before the failure is switched on, so it can reach only the "late" record.
  for (std::thread& t : threads) t.join();
  env.fail = true;
  EXPECT_EQ(run.Record("late", {1, 1}).message(), "write migration_began.json: injected failure");
  // env is a local variable, so it must be uninstalled before it goes out of scope.
  base::SetEnv(nullptr);
}

}  // namespace
}  // namespace state
