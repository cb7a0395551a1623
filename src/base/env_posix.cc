// The Env of Linux and other POSIX systems.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/stop.h"

namespace base {
namespace {

// Takes the error number as a value because a close or unlink made before the report may overwrite
// errno.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class PosixEnv : public SystemClockEnv {
 public:
  Error ReadFile(const std::string& path, std::string* contents, bool* exists) override {
    contents->clear();
    // Only ENOENT turns this to false: a file that is there but may not be opened (EACCES) still
    // counts as existing.
    if (exists) *exists = true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (exists && err == ENOENT) *exists = false;
      return ErrnoError("open", path, err);
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal arrived before any data did; nothing was consumed, so the read is simply
        // repeated.
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return ErrnoError("read", path, err);
      }
      if (n == 0) break;
      contents->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Error();
  }

  Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) override {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep concurrent writers of one path apart: "state.json" becomes, say,
    // "state.json.4242.0.tmp".
    std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return ErrnoError("open", tmp, errno);
    ::fchmod(fd, mode);  // the umask must not narrow the mode
    const char* p = data.data();
    size_t left = data.size();
    // write may accept less than asked: 60 of 100 bytes moves |p| on by 60 and leaves 40. Empty
    // data skips the loop and yields an empty file.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return ErrnoError("write", tmp, err);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave |path| naming a file whose data never
    // reached the disk.
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return ErrnoError("sync", tmp, err);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return ErrnoError("rename", path, err);
    }
    return Error();
  }

  Error RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
    return Error();
  }

  bool FileExists(const std::string& path) override {
    // stat follows symbolic links, so a dangling link counts as missing, while a folder counts as
    // existing.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool DirectoryWritable(const std::string& dir) override {
    return ::access(dir.c_str(), W_OK) == 0;
  }
};

}  // namespace

Env* Env::Default() {
  // Never deleted, so code that runs during static destruction can still use it.
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace base
