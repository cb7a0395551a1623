/*
 * Exercises the Windows Env against real files, with other handles open on the target and with
 * names outside ASCII. Each test works in its own TempDir, which is removed when the test's scope
 * ends. Read and Leftovers then check the two promises of an atomic replace: the target holds
 * whole old or new contents, and no temporary file stays behind.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/paths.h"
#include "base/wide.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// A folder of its own under the temporary folder, named with |suffix|
// (UTF-8), removed afterwards.
class TempDir {
 public:
  explicit TempDir(std::string_view suffix) {
    path_ = UTF8FromPath(std::filesystem::temp_directory_path()) + "\\egress-" +
            std::to_string(GetCurrentProcessId()) + "-" + std::string(suffix);
    std::filesystem::create_directories(PathFromUTF8(path_));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through |ec| instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(PathFromUTF8(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  std::string contents;
  Error err = Env::Default()->ReadFile(path, &contents);
  // A failed expectation doesn't end the function, so the caller still gets whatever was read and
  // makes its own comparison.
  EXPECT_TRUE(err.ok()) << err.message();
  return contents;
}

int Leftovers(const std::string& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUTF8(dir))) {
    // Matches the ".tmp" ending that WriteFileAtomic gives its temporary files.
    if (entry.path().extension() == ".tmp") ++n;
  }
  return n;
}

// Another process (a virus scanner) holding the state file for a moment,
// with and without FILE_SHARE_DELETE: the replace waits it out.
TEST(EnvWindowsTest, ReplaceWhileAnotherHandleHoldsTheFile) {
  TempDir dir("replace");
  const std::string path = dir.path() + "\\state.json";
  Env* env = Env::Default();
  for (DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE},
                      DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    // Put back on each pass; otherwise the "new" left by the first share mode would satisfy the
    // check of the second.
    ASSERT_TRUE(env->WriteFileAtomic(path, "old", 0644).ok());
    HANDLE held = CreateFileW(Widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Lets go after 500 ms, well inside the five seconds of retries, which come every 50 ms: the
    // replace should succeed after roughly ten attempts.
    std::thread holder([held] {
      std::this_thread::sleep_for(milliseconds(500));
      CloseHandle(held);
    });
    Error err = env->WriteFileAtomic(path, "new", 0644);
    // Joined before the checks, so the handle is closed by the time the file is read, and because
    // destroying a joinable std::thread ends the process.
    holder.join();
    EXPECT_TRUE(err.ok()) << share << ": " << err.message();
    EXPECT_EQ(Read(path), "new") << share;
    EXPECT_EQ(Leftovers(dir.path()), 0) << share;
  }
}

// Held past the retries: an error naming the file, the old contents kept.
TEST(EnvWindowsTest, ReplaceGivesUpAfterAFewSeconds) {
  TempDir dir("held");
  const std::string path = dir.path() + "\\state.json";
  Env* env = Env::Default();
  ASSERT_TRUE(env->WriteFileAtomic(path, "old", 0644).ok());
  // Sharing for reading only: the replace is refused for as long as this handle is open, and it is
  // closed only after the call returns.
  HANDLE held = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto start = std::chrono::steady_clock::now();
  Error err = env->WriteFileAtomic(path, "new", 0644);
  auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(held);
  EXPECT_EQ(err.message(), "rename " + path + ": Permission denied");
  // The retries last five seconds; the bound of four leaves room for timing differences while
  // still proving that the call didn't give up at once.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Leftovers(dir.path()), 0);
}

// A working directory outside the ANSI code page, as C:\Users\Zoë\export.
TEST(EnvWindowsTest, NonASCIIWorkingDirectory) {
  TempDir dir("Zo\xc3\xab-\xe6\x97\xa5\xe6\x9c\xac");
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(dir.path()).c_str()));
  const std::string cwd = WorkingDirectory();
  EXPECT_TRUE(cwd.ends_with("Zo\xc3\xab-\xe6\x97\xa5\xe6\x9c\xac")) << cwd;
  Env* env = Env::Default();
  EXPECT_TRUE(env->DirectoryWritable(cwd));
  // Relative and whole paths both reach the same file.
  ASSERT_TRUE(env->WriteFileAtomic("state.json", "{}", 0644).ok());
  const std::string whole = JoinPath(cwd, "state.json");
  EXPECT_TRUE(env->FileExists(whole));
  EXPECT_EQ(Read(whole), "{}");
  // Starts as true so that the false expected below can only come from ReadFile.
  bool exists = true;
  std::string contents;
  Error err = env->ReadFile(JoinPath(cwd, "missing.json"), &contents, &exists);
  EXPECT_FALSE(exists);
  EXPECT_EQ(err.message(), "open " + JoinPath(cwd, "missing.json") + ": No such file or directory");
  EXPECT_TRUE(env->RemoveFile(whole).ok());
  EXPECT_FALSE(env->FileExists("state.json"));
  // Windows doesn't remove a folder that is some process's working directory, so the test leaves
  // it before |dir| is destroyed.
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace base
