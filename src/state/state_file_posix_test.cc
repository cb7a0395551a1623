// The state file as POSIX systems see it: its permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/paths.h"
#include "environment.h"
#include "state/state_file.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// Readable by anyone, as a file written with the usual umask is; written by
// its owner alone.
TEST(StateFilePosixTest, WrittenWithMode0644) {
  const fs::path old = fs::current_path();
  const fs::path dir = base::PathFromUTF8(testing_support::MakeTempDir("egress-state"));
  ASSERT_FALSE(dir.empty());
  fs::current_path(dir);
  ASSERT_TRUE(Save("a", 0, false).ok());
  struct stat st;
  ASSERT_EQ(::stat(stateFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace state
