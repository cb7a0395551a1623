/*
 * Moves the process into a fresh temporary folder for the object's life, then back, and reads
 * files there as raw bytes.
 */
#include "working_dir.h"

#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "environment.h"

namespace testing_support {

TempWorkingDir::TempWorkingDir(const std::string& prefix) : old_(std::filesystem::current_path()) {
  dir_ = base::PathFromUTF8(MakeTempDir(prefix));
  if (!dir_.empty()) std::filesystem::current_path(dir_);
}

TempWorkingDir::~TempWorkingDir() {
  // Leaves the folder before removing it: Windows refuses to delete a process's current directory.
  std::filesystem::current_path(old_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string TempWorkingDir::Read(const std::string& name) {
  std::ifstream in(base::PathFromUTF8(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
