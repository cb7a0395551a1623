// The export run: from the start notice to the finish notice.
#ifndef EGRESS_EXPORTER_EXPORT_RUN_H_
#define EGRESS_EXPORTER_EXPORT_RUN_H_

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "cloud/manifest.h"
#include "cloud/upload_policy.h"
#include "exporter/limits.h"
#include "exporter/run_context.h"
#include "source/catalogue.h"
#include "source/pool.h"
#include "source/schema_script.h"

namespace exporter {

// Runs one whole export on DB() for cloud::Customer(): start notice, fix-ups,
// catalogue, then every table that the policy, the RFID rule and the resume
// state let through, up to kMaxTableWorkers at a time; then the schema
// script, the migration stamp, schema.sql and manifest.json, the finish
// notice, and the removal of the resume state file. Returns the first error;
// a failing table stops only itself, and the run fails once every started
// table has ended. Every error is returned only when no thread of the run is
// left. The run's progress goes to |progress|. Call on the main thread, once
// DB, Customer and KeepRFID are set.
base::Error Egress(base::Progress& progress);

// Stops the export run in progress with |reason| (nothing happens while none
// runs): no further table, batch, part or upload starts, the reads in
// progress end, unfinished multipart uploads are aborted, and nothing more is
// recorded in the state file (what is recorded stays). Egress then returns
// |reason| once every thread of the run has ended. Returns at once; may be
// called from any thread (not from a signal handler).
void StopExport(base::Error reason);

// The operations of other modules that an export run calls, so that a test
// can replace one with a fault the real services cannot produce.
struct ExportSteps {
  std::function<base::Error()> start;  // cloud::Start
  std::function<base::Error()> alter;  // the column fix-ups
  std::function<base::Error(source::Pool&, source::TableList*)> tables;
  // Runs on the table lane, up to kMaxTableWorkers at once.
  std::function<base::Error(RunContext&, const source::Tables&, int64_t iteration)> extract;
  std::function<base::Error(source::Pool&, source::ProcedureList*)> procedures;
  std::function<base::Error(source::Pool&, std::string_view schema, cloud::ManifestMigrationStamp*)>
      stamp;
  std::function<base::Error(const cloud::UploadContext&, std::string_view schema_sql,
                            const cloud::ManifestMigrationStamp&,
                            const std::vector<cloud::EarlierTableParts>&)>
      publish;
  std::function<base::Error(std::string_view schema_sql)> finish;  // cloud::Finish

  // The real operations.
  static ExportSteps Real();
};

// Egress with the given steps, on |db|, in a run context of its own.
base::Error egressWith(const ExportSteps& steps, const std::shared_ptr<source::Pool>& db,
                       base::Progress& progress = base::NoProgress(),
                       StateFileAccess state = StateFileAccess::Real());

}  // namespace exporter

#endif  // EGRESS_EXPORTER_EXPORT_RUN_H_
