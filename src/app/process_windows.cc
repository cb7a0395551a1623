#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/process.h"
#include "base/wide.h"
#include "frontend/command_line.h"

namespace app {
namespace {

UINT saved_output_cp = 0;

void RestoreOutputCodePage() {
  if (saved_output_cp != 0) SetConsoleOutputCP(saved_output_cp);
}

}  // namespace

void SetUpProcess() {
  // Schema and table names print as UTF-8 whatever the console's code page;
  // the console gets its own back when egress ends, as a cmd window keeps
  // the page of the last program.
  saved_output_cp = GetConsoleOutputCP();
  if (saved_output_cp != 0 && saved_output_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(RestoreOutputCodePage);
  } else {
    saved_output_cp = 0;
  }
}

void UTF8Arguments(int* argc, char*** argv) {
  // Kept for the life of the process, as main's own arguments are.
  static std::vector<std::string>* texts =
      new std::vector<std::string>(frontend::SplitCommandLine(base::Narrow(GetCommandLineW())));
  static std::vector<char*>* pointers = new std::vector<char*>();
  for (std::string& text : *texts) pointers->push_back(text.data());
  pointers->push_back(nullptr);
  *argc = static_cast<int>(texts->size());
  *argv = pointers->data();
}

std::pair<std::string, std::string> CRuntimeVersion() {
  return {"mingw-w64", __MINGW64_VERSION_STR};
}

}  // namespace app
