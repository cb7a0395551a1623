#include "exporter/export_run.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/error_group.h"
#include "base/log.h"
#include "cloud/earlier_parts.h"
#include "cloud/object_keys.h"
#include "cloud/uri.h"
#include "exporter/policy.h"
#include "exporter/table_reader.h"
#include "source/connection.h"
#include "source/fixups.h"
#include "source/migration_stamp.h"
#include "state/began_times.h"

namespace exporter {

ExportSteps ExportSteps::Real() {
  ExportSteps s;
  s.start = cloud::Start;
  s.alter = source::alter;
  s.tables = source::tables;
  s.extract = extractWithResume;
  s.procedures = source::procedures;
  s.stamp = source::BuildManifestMigrationStamp;
  s.publish = cloud::PublishManifestAndSchemaSQL;
  s.finish = cloud::Finish;
  return s;
}

base::Error Egress(base::Progress& progress) {
  return egressWith(ExportSteps::Real(), source::DB(), progress);
}

namespace {

// The run in progress, for StopExport.
std::mutex runMu;
RunContext* currentRun = nullptr;  // GUARDED_BY(runMu)

// Registers |run| with StopExport for its lifetime.
class CurrentRun {
 public:
  explicit CurrentRun(RunContext* run) {
    std::lock_guard lock(runMu);
    currentRun = run;
  }
  ~CurrentRun() {
    std::lock_guard lock(runMu);
    currentRun = nullptr;
  }
};

// The single value of "select database()". NULL (no schema selected) cannot
// be read as a text and fails the read.
base::Error currentSchema(source::Pool& db, std::string* name) {
  source::Rows rows;
  if (base::Error err = db.Query("select database()", {}, &rows); err) return err;
  bool found = rows.Next();
  std::optional<std::string_view> value = found ? rows.Get(0) : std::nullopt;
  if (value) *name = std::string(*value);
  if (base::Error err = rows.Close(); err) return err;
  if (!found) return base::Error::New("sql: no rows in result set");
  if (!value) return base::Error::New("converting NULL to string is unsupported");
  return {};
}

// What the dispatch decided for the tables of the catalogue.
struct Plan {
  std::vector<std::pair<std::shared_ptr<source::Tables>, int64_t>> tables;  // to export, from part
  std::vector<cloud::EarlierTableParts> earlier;  // parts of earlier runs, as the bucket holds them
  int skipped = 0;
};

// Decides every table of |list| in the catalogue's order: the policy and the
// RFID rule record their tables as skipped, the state file tells where the
// others stand. What the state file claims is checked before it is trusted:
// the parts it records before each table's resume point are looked up in the
// bucket, and a table whose parts are not all there is exported again from
// the first one missing (a completed table is reopened there). The state
// file itself is not changed here: the table's next recorded part replaces
// its record.
base::Error planTables(RunContext& run, const source::TableList& list, const std::string& schema,
                       Plan* plan) {
  struct Recorded {
    int64_t iteration = 0;
    bool completed = false;
  };
  std::vector<Recorded> recorded(list.size());
  std::vector<cloud::EarlierTableParts> claimed;
  std::vector<size_t> claimant;  // the table of each claim, by position in |list|
  for (size_t k = 0; k < list.size(); ++k) {
    const std::string& name = list[k]->Name;
    if (Active().TableExcluded(schema, name)) {
      (void)run.state.save(name, -1, true);  // the load below decides
    }
    Recorded& r = recorded[k];
    if (base::Error err = run.state.load(name, &r.iteration, &r.completed); err) {
      return base::Error::New(fmt::format("failed to load migration state: {}", err.message()));
    }
    // A table resumes at its recorded part, which it uploads again: the parts
    // before it are the earlier runs' (a completed table's, all of them).
    if (r.iteration > 0) {
      claimed.push_back({name, r.iteration, {}});
      claimant.push_back(k);
    }
  }
  if (!claimed.empty()) {
    cloud::EarlierPartsFound found;
    if (base::Error err = cloud::FindEarlierParts(run.uploads(), claimed, &found)) return err;
    if (found.refused) base::LogInfo(cloud::RefusedLookUpsMessage(found.refused));
    for (size_t c = 0; c < claimed.size(); ++c) {
      const cloud::EarlierTableParts& there = found.tables[c];
      if (there.Parts < claimed[c].Parts) {
        Recorded& r = recorded[claimant[c]];
        base::LogInfo(cloud::MissingPartMessage(claimed[c].Table, there.Parts, r.completed));
        r = {there.Parts, false};
      }
      if (there.Parts > 0) plan->earlier.push_back(there);
    }
  }
  for (size_t k = 0; k < list.size(); ++k) {
    const std::shared_ptr<source::Tables>& table = list[k];
    const std::string& name = table->Name;
    if (recorded[k].completed) {
      ++plan->skipped;
      continue;
    }
    if (name == kRFIDUsersTable && !KeepRFID) {
      if (base::Error err = run.state.save(name, -1, true); err) {
        base::LogErrorf("unable to save state for table: {}, {}", name, err.message());
      }
      ++plan->skipped;
      continue;
    }
    plan->tables.emplace_back(table, recorded[k].iteration);
  }
  return {};
}

base::Error runSteps(const ExportSteps& steps, RunContext& run) {
  source::Pool& db = run.db();
  if (base::Error err = steps.start(); err) return err;
  if (base::Error err = steps.alter(); err) return err;
  source::TableList list;
  if (base::Error err = steps.tables(db, &list); err) return err;

  std::string schema_name;
  if (base::Error err = currentSchema(db, &schema_name); err) {
    return base::Error::Prefix("manifest: read current database: ", err);
  }
  if (schema_name.empty()) return base::Error::New("manifest: no current database selected");
  run.SetSchema(schema_name);

  // Keys that would collide or leave SITE/SCHEMA/ stop the run before any
  // upload.
  std::vector<std::string> exported;
  for (const std::shared_ptr<source::Tables>& table : list) {
    if (Active().TableExcluded(schema_name, table->Name)) continue;
    if (table->Name == kRFIDUsersTable && !KeepRFID) continue;
    exported.push_back(table->Name);
  }
  if (base::Error err = cloud::CheckTableKeys(cloud::Customer().Site, schema_name, exported)) {
    return err;
  }

  Plan plan;
  if (base::Error err = planTables(run, list, schema_name, &plan)) return err;
  std::vector<base::Progress::Table> planned;
  for (const auto& [table, iteration] : plan.tables) planned.push_back({table->Name, iteration});
  if (!plan.tables.empty()) run.CompareWithBucket();
  run.progress.RunPlanned(planned, plan.skipped);
  if (!plan.tables.empty()) run.writes.Start(db);

  // The table lane runs kMaxTableWorkers tables at once, in the order they
  // are queued; the next starts as soon as one ends. A table queued when the
  // run stops does not start.
  {
    base::ErrorGroup group(&run.lane(RunContext::kTableLane));
    for (const auto& [table, iteration] : plan.tables) {
      group.Go([&steps, &run, table = table, iteration = iteration] {
        if (run.stop.stopped()) return run.stop.reason();
        return steps.extract(run, *table, iteration);
      });
    }
    base::Error err = group.Wait();
    if (run.stop.stopped()) return run.stop.reason();
    // Also when a table failed: the last check records the tables it clears
    // as completed, which the next run skips, and reopens one written after
    // its end.
    base::Error recorded = run.writes.Recheck(db, run.lane(RunContext::kTableLane), run.stop);
    if (run.stop.stopped()) return run.stop.reason();
    run.ReportComparing();
    if (!err) err = recorded;
    if (err) return base::Error::Prefix("an error occurred while migrating: ", err);
  }

  source::ProcedureList procs;
  if (base::Error err = steps.procedures(db, &procs); err) return err;
  std::string script = source::schema(list, procs);
  cloud::ManifestMigrationStamp stamp;
  if (base::Error err = steps.stamp(db, schema_name, &stamp); err) return err;
  if (run.stop.stopped()) return run.stop.reason();
  if (base::Error err = steps.publish(run.uploads(), script, stamp, plan.earlier); err) return err;
  if (run.stop.stopped()) return run.stop.reason();
  if (base::Error err = steps.finish(script); err) return err;
  if (base::Error err = run.state.clear(); err) {
    return base::Error::New(fmt::format("failed to clear migration state: {}", err.message()));
  }
  // Left behind, it would do no harm: a table that begins at part 0 gets a
  // new record.
  if (base::Error err = state::BeganTimes::Clear()) {
    base::LogInfof("Could not remove {}: {}", state::beganFile, err.message());
  }
  return {};
}

}  // namespace

void StopExport(base::Error reason) {
  std::lock_guard lock(runMu);
  if (currentRun != nullptr) currentRun->stop.Stop(std::move(reason));
}

base::Error egressWith(const ExportSteps& steps, const std::shared_ptr<source::Pool>& db,
                       base::Progress& progress, StateFileAccess state) {
  if (!db) return base::Error::New("no source database connection");
  RunContext run(db, cloud::Customer().Site, progress, std::move(state));
  CurrentRun current(&run);
  return runSteps(steps, run);
}

}  // namespace exporter
