// A fresh temporary folder as the process's working directory, where the
// state file and the files beside it live, for the life of the object.
#ifndef EGRESS_TESTS_WORKING_DIR_H_
#define EGRESS_TESTS_WORKING_DIR_H_

#include <filesystem>
#include <string>

namespace testing_support {

class TempWorkingDir {
 public:
  // Makes the folder (MakeTempDir(|prefix|)) the working directory; ok()
  // tells whether it could.
  explicit TempWorkingDir(const std::string& prefix);
  // Goes back to the working directory before, and removes the folder.
  ~TempWorkingDir();
  TempWorkingDir(const TempWorkingDir&) = delete;
  TempWorkingDir& operator=(const TempWorkingDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  // The bytes of the file |name| (relative to the working directory); ""
  // when there is none.
  static std::string Read(const std::string& name);

 private:
  std::filesystem::path old_, dir_;
};

}  // namespace testing_support

#endif  // EGRESS_TESTS_WORKING_DIR_H_
