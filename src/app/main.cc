// egress: exports an on-premises printer-management database to the cloud.
#include <cstdlib>
#include <string>
#include <utility>

#include "base/log.h"
#include "dialog/dialog.h"

int main(int argc, char** argv) {
  dialog::Backend backend;
  // Placeholder until the cloud and database operations are wired in: the
  // first check refuses, so nothing pretends to export.
  backend.verify = [](client::URI&) {
    base::LogError("export is not available in this build");
    std::exit(dialog::kExitFailure);
    return false;
  };
  backend.test_connection = [](const std::string&) { return false; };
  backend.egress = [] { return base::Error::New("export is not available in this build"); };
  return dialog::Main(argc, argv, std::move(backend));
}
