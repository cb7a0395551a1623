// Every clock reading, sleep and file access of egress goes through an Env, so
// tests can make the 5-second retry waits, the credentials' five-minute window
// and the state file fast and deterministic. Env::Default() is the one
// implementation per system: env_posix.cc and env_windows.cc. Paths are UTF-8.
#ifndef EGRESS_BASE_ENV_H_
#define EGRESS_BASE_ENV_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class StopSource;

class Env {
 public:
  virtual ~Env();

  // The real environment; lives for the whole process.
  static Env* Default();

  // Wall clock (UTC instants).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic clock, for elapsed times.
  virtual std::chrono::steady_clock::time_point MonotonicNow() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Sleeps for |d|, or until |stop| stops, whichever comes first.
  virtual void SleepUnlessStopped(std::chrono::nanoseconds d, const StopSource& stop) = 0;

  // Reads the whole file. A missing file is an error whose text names it;
  // |*exists| (when given) tells the two apart.
  virtual Error ReadFile(const std::string& path, std::string* contents,
                         bool* exists = nullptr) = 0;
  // Replaces |path| atomically: the data goes to a temporary file in the same
  // directory, is flushed to disk and renamed over |path|, so a reader sees the
  // old contents or the new, never a mix. The file gets |mode|.
  virtual Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) = 0;
  // Removes |path|; a missing file is an error.
  virtual Error RemoveFile(const std::string& path) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  // Whether this process may create files in the folder |dir|.
  virtual bool DirectoryWritable(const std::string& dir) = 0;
};

// Forwards every call to another Env; a test fake derives from it and
// overrides only what it needs.
// The real clock and sleeps, the same on every system; the file system is
// left to the system's own Env (env_posix.cc, env_windows.cc).
class SystemClockEnv : public Env {
 public:
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;
  void Sleep(std::chrono::nanoseconds d) override;
  void SleepUnlessStopped(std::chrono::nanoseconds d, const StopSource& stop) override;
};

class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::chrono::system_clock::time_point Now() override { return target_->Now(); }
  std::chrono::steady_clock::time_point MonotonicNow() override { return target_->MonotonicNow(); }
  void Sleep(std::chrono::nanoseconds d) override { target_->Sleep(d); }
  // A fake's own Sleep, when it has one; not cut short by the stop.
  void SleepUnlessStopped(std::chrono::nanoseconds d, const StopSource&) override { Sleep(d); }
  Error ReadFile(const std::string& path, std::string* contents, bool* exists) override {
    return target_->ReadFile(path, contents, exists);
  }
  Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) override {
    return target_->WriteFileAtomic(path, data, mode);
  }
  Error RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  bool FileExists(const std::string& path) override { return target_->FileExists(path); }
  bool DirectoryWritable(const std::string& dir) override {
    return target_->DirectoryWritable(dir);
  }

 private:
  Env* target_;
};

// The process-wide Env that the modules use. Defaults to Env::Default().
Env* GetEnv();
// Installs |env| (not owned; nullptr restores the default). For tests; call
// while no other thread uses the Env.
void SetEnv(Env* env);

}  // namespace base

#endif  // EGRESS_BASE_ENV_H_
