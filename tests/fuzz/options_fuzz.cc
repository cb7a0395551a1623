// The command-line options: arguments separated by NUL bytes. Whatever they
// are, the parse ends in one of its outcomes, the secret places it reports
// lie inside the arguments, and hiding them touches those bytes only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool unset = [] {
    unsetenv(frontend::kKeyVariable);
    unsetenv(frontend::kPasswordVariable);
    return true;
  }();
  (void)unset;
  std::vector<std::string> args;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t begin = 0;;) {
    size_t end = text.find('\0', begin);
    args.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  frontend::ParseResult result = frontend::ParseOptions(args);
  if (result.outcome == frontend::ParseResult::kBad && result.message.empty()) std::abort();
  std::vector<std::string> memory = args;
  std::vector<char*> argv;
  for (std::string& m : memory) argv.push_back(m.data());
  for (const frontend::SecretPlace& p : result.secrets) {
    if (p.arg >= args.size() || p.offset > args[p.arg].size()) std::abort();
  }
  frontend::HideSecrets(args, argv.data());
  for (const frontend::SecretPlace& p : result.secrets) {
    if (memory[p.arg].find_first_not_of('x', p.offset) != std::string::npos) std::abort();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (memory[i].size() != args[i].size()) std::abort();
    for (size_t k = 0; k < args[i].size(); ++k) {
      if (memory[i][k] == args[i][k]) continue;
      bool secret = false;
      for (const frontend::SecretPlace& p : result.secrets) secret |= p.arg == i && k >= p.offset;
      if (!secret || memory[i][k] != 'x') std::abort();
    }
  }
  return 0;
}
