/*
 * Copies UTF-8 bytes unchanged into and out of char8_t strings; JoinPath and WorkingDirectory go
 * through the same conversions.
 */
#include "base/paths.h"

#include <system_error>

namespace base {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string UTF8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string WorkingDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? "." : UTF8FromPath(cwd);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An absolute |name| replaces |dir|: on Linux "/a" and "/b" give "/b".
  return UTF8FromPath(PathFromUTF8(dir) / PathFromUTF8(name));
}

}  // namespace base
