// The export run: from the start notice to the finish notice.
#ifndef EGRESS_EXPORT_EXPORT_RUN_H_
#define EGRESS_EXPORT_EXPORT_RUN_H_

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "cloud/manifest.h"
#include "source/pool.h"
#include "source/schema_script.h"
#include "source/catalogue.h"

namespace database {

// Runs one whole export on DB() for client::Customer(): start notice, ledger
// reset, fix-ups, catalogue, then every table that the policy, the RFID rule
// and the resume state let through, up to 50 at a time; then the schema
// script, the migration stamp, schema.sql and manifest.json, the finish
// notice, and the removal of the resume state file. Returns the first error;
// a failing table stops only itself, and the run fails once every started
// table has ended. Every error, a failed read of the resume state during the
// dispatch included, is returned only when no table worker runs any more.
// Call on the main thread, once DB, Customer and KeepRFID are set. The run's
// progress goes to |progress|.
base::Error Egress(base::Progress& progress);

// The operations of other modules that an export run calls, so that a test
// can replace one with a fault the real services cannot produce.
struct ExportSteps {
  std::function<base::Error()> start;  // client::Start
  std::function<base::Error()> alter;  // the column fix-ups
  std::function<base::Error(Pool&, TableList*)> tables;
  // Runs in the table workers, up to kMaxTableWorkers at once.
  std::function<base::Error(Pool&, const Tables&, int64_t iteration)> extract;
  std::function<base::Error(Pool&, ProcedureList*)> procedures;
  std::function<base::Error(Pool&, std::string_view schema, client::ManifestMigrationStamp*)> stamp;
  std::function<base::Error(std::string_view schema_sql, const client::ManifestMigrationStamp&,
                            const std::vector<client::EarlierTableParts>&)>
      publish;
  std::function<base::Error(std::string_view schema_sql)> finish;  // client::Finish

  // The real operations.
  static ExportSteps Real();
};

// Table workers running at once, at most.
inline constexpr int kMaxTableWorkers = 50;

// Egress with the given steps, on |db|.
base::Error egressWith(const ExportSteps& steps, const std::shared_ptr<Pool>& db);

}  // namespace database

#endif  // EGRESS_EXPORT_EXPORT_RUN_H_
