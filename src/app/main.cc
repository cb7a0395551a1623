// egress: exports an on-premises printer-management database to the cloud.
//
// Wires the front end to the real operations: key and instance verification
// with the gateway, the source connection check, and the export run.
#include <string>
#include <string_view>
#include <utility>

#include "app/process.h"
#include "app/version.h"
#include "base/progress.h"
#include "cloud/uri.h"
#include "exporter/export_run.h"
#include "exporter/policy.h"
#include "exporter/preflight.h"
#include "frontend/dialog.h"
#include "source/connection.h"
#include "source/table_sizes.h"

int main(int argc, char** argv) {
  app::SetUpProcess();
  app::UTF8Arguments(&argc, &argv);
  frontend::Backend backend;
  backend.verify = [](cloud::URI& uri) { return uri.Verify(); };
  backend.test_connection = [](const source::Connection& details) {
    return source::TestConnection(details);
  };
  backend.set_keep_rfid = [](bool keep) { exporter::KeepRFID = keep; };
  backend.egress = [](base::Progress& progress) { return exporter::Egress(progress); };
  backend.table_sizes = [](source::TableSizes* sizes) {
    auto db = source::DB();
    return db ? source::EstimateTableSizes(*db, sizes)
              : base::Error::New("no source database connection");
  };
  backend.stop_export = [](const base::Error& reason) { exporter::StopExport(reason); };
  backend.fail = [](std::string_view reason) { cloud::Fail(reason); };
  backend.close_db = [] {
    if (auto db = source::DB()) db->Close();
  };
  backend.check_storage = exporter::CheckStorage;
  backend.check_source = exporter::CheckSource;
  backend.version = app::VersionReport;
  backend.report_refused_server = [](const source::Connection& details) {
    exporter::ReportRefusedServer(details);
  };
  return frontend::Main(argc, argv, std::move(backend));
}
