// The resume state file as the process finds it in its working directory:
// whatever Load accepts holds only entries an export could have written; a
// Save over it writes a file that loads again; a refused file is refused by
// Save alike and left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/env.h"
#include "state/state_file.h"

namespace {

// The state file in memory.
class MemoryEnv : public base::EnvWrapper {
 public:
  MemoryEnv() : EnvWrapper(base::Env::Default()) {}
  base::Error ReadFile(const std::string& path, std::string* contents, bool* exists) override {
    if (exists) *exists = true;
    *contents = content;
    return {};
  }
  base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                              mode_t mode) override {
    content.assign(data);
    return {};
  }
  std::string content;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryEnv env;
  base::SetEnv(&env);
  env.content.assign(reinterpret_cast<const char*>(data), size);
  // The first name the input holds after a quote, to look up an entry that
  // may exist.
  std::string table = "kvt_printers";
  if (size_t q = env.content.find("\"table\":\""); q != std::string::npos) {
    size_t begin = q + 9, end = env.content.find('"', begin);
    if (end != std::string::npos) table = env.content.substr(begin, end - begin);
  }
  int64_t iteration = 0;
  bool completed = false;
  base::Error err = state::Load(table, &iteration, &completed);
  if (err) {
    Check(iteration == 0 && !completed);
    std::string before = env.content;
    Check(state::Save(table, 1, false).message() == err.message());
    Check(env.content == before);
  } else {
    Check(iteration >= (completed ? -1 : 0) && iteration < state::kMaxIteration);
    Check(state::Save("fuzz_t", 3, false).ok());
    int64_t again = 0;
    Check(state::Load("fuzz_t", &again, &completed).ok() && again == 3 && !completed);
  }
  base::SetEnv(nullptr);
  return 0;
}
