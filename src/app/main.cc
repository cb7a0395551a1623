// egress: exports an on-premises printer-management database to the cloud.
//
// Wires the front end to the real operations: key and instance verification
// with the gateway, the source connection check, and the export run.
#include <string>
#include <string_view>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/version.h"
#include "base/progress.h"
#include "cloud/uri.h"
#include "source/connection.h"
#include "export/export_run.h"
#include "export/policy.h"
#include "export/preflight.h"
#include "frontend/dialog.h"
#include "source/table_sizes.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Fragment buffers of a few MiB come and go all the time. Left to its
  // defaults, malloc gives them back to the system and takes them again,
  // and each new page costs a fault; keep them in the heap instead. The
  // fragment budget bounds what is kept.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Kept memory is per arena: a few arenas keep it bounded.
  mallopt(M_ARENA_MAX, 4);
#endif
  dialog::Backend backend;
  backend.verify = [](client::URI& uri) { return uri.Verify(); };
  backend.test_connection = [](const database::Connection& details) {
    return database::TestConnection(details);
  };
  backend.set_keep_rfid = [](bool keep) { database::KeepRFID = keep; };
  backend.egress = [](base::Progress& progress) { return database::Egress(progress); };
  backend.table_sizes = [](database::TableSizes* sizes) {
    auto db = database::DB();
    return db ? database::EstimateTableSizes(*db, sizes)
              : base::Error::New("no source database connection");
  };
  backend.stop_export = [](const base::Error& reason) { database::StopExport(reason); };
  backend.fail = [](std::string_view reason) { client::Fail(reason); };
  backend.close_db = [] {
    if (auto db = database::DB()) db->Close();
  };
  backend.check_storage = database::CheckStorage;
  backend.check_source = database::CheckSource;
  backend.version = app::VersionReport;
  backend.report_refused_server = [](const database::Connection& details) {
    database::ReportRefusedServer(details);
  };
  return dialog::Main(argc, argv, std::move(backend));
}
