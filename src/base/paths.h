// Paths as egress holds them: UTF-8 strings on every system. std::filesystem
// would read and write a plain std::string in the ANSI code page on Windows,
// so these go through char8_t.
#ifndef EGRESS_BASE_PATHS_H_
#define EGRESS_BASE_PATHS_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string UTF8FromPath(const std::filesystem::path& path);

// The working directory, or "." when it cannot be read.
std::string WorkingDirectory();

// |dir| and |name| joined with the system's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace base

#endif  // EGRESS_BASE_PATHS_H_
