#include "export/export_run.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/error_group.h"
#include "base/log.h"
#include "base/semaphore.h"
#include "state/state_file.h"
#include "cloud/object_keys.h"
#include "cloud/upload.h"
#include "cloud/uri.h"
#include "source/connection.h"
#include "export/extract.h"
#include "source/fixups.h"
#include "source/migration_stamp.h"
#include "export/policy.h"

namespace database {

ExportSteps ExportSteps::Real() {
  ExportSteps s;
  s.start = client::Start;
  s.alter = database::alter;
  s.tables = database::tables;
  s.extract = extractWithResume;
  s.procedures = database::procedures;
  s.stamp = BuildManifestMigrationStamp;
  s.publish = client::PublishManifestAndSchemaSQL;
  s.finish = client::Finish;
  return s;
}

base::Error Egress() { return egressWith(ExportSteps::Real(), DB()); }

namespace {

// The single value of "select database()". NULL (no schema selected) cannot
// be read as a text and fails the read.
base::Error currentSchema(Pool& db, std::string* name) {
  Rows rows;
  if (base::Error err = db.Query("select database()", {}, &rows); err) return err;
  bool found = rows.Next();
  std::optional<std::string_view> value = found ? rows.Get(0) : std::nullopt;
  if (value) *name = std::string(*value);
  if (base::Error err = rows.Close(); err) return err;
  if (!found) return base::Error::New("sql: no rows in result set");
  if (!value) return base::Error::New("converting NULL to string is unsupported");
  return {};
}

}  // namespace

base::Error egressWith(const ExportSteps& steps, const std::shared_ptr<Pool>& db) {
  if (!db) return base::Error::New("no source database connection");
  // Declared before the group: the group's destructor waits for the workers,
  // which give their units back to it.
  base::Semaphore workers(kMaxTableWorkers);
  // Should the dispatch loop return early, the group's destructor still waits
  // for the workers already started: they use this frame's semaphore and the
  // process-wide state, which must outlive them.
  base::ErrorGroup group;

  if (base::Error err = steps.start(); err) return err;
  client::ResetManifestState();
  if (base::Error err = steps.alter(); err) return err;
  TableList list;
  if (base::Error err = steps.tables(*db, &list); err) return err;

  std::string schema_name;
  if (base::Error err = currentSchema(*db, &schema_name); err) {
    return base::Error::Prefix("manifest: read current database: ", err);
  }
  if (schema_name.empty()) return base::Error::New("manifest: no current database selected");
  client::SetExportMySQLSchema(schema_name);

  // Keys that collide or leave SITE/SCHEMA/ stop the run before any upload.
  std::vector<std::string> exported;
  for (const std::shared_ptr<Tables>& table : list) {
    if (Active().TableExcluded(schema_name, table->Name)) continue;
    if (table->Name == kRFIDUsersTable && !KeepRFID) continue;
    exported.push_back(table->Name);
  }
  if (base::Error err = client::CheckTableKeys(client::Customer().Site, schema_name, exported)) {
    return err;
  }

  // Parts that earlier runs uploaded and this run does not upload again.
  std::vector<client::EarlierTableParts> earlier;
  for (const std::shared_ptr<Tables>& table : list) {
    const std::string& name = table->Name;
    if (Active().TableExcluded(schema_name, name)) {
      (void)bookkeeper::Save(name, -1, true);  // the Load below decides
    }
    int64_t iteration = 0;
    bool completed = false;
    if (base::Error err = bookkeeper::Load(name, &iteration, &completed); err) {
      return base::Error::New(fmt::format("failed to load migration state: {}", err.message()));
    }
    if (iteration > 0) earlier.push_back({name, iteration});
    if (completed) continue;
    if (name == kRFIDUsersTable && !KeepRFID) {
      if (base::Error err = bookkeeper::Save(name, -1, true); err) {
        base::LogErrorf("unable to save state for table: {}, {}", name, err.message());
      }
      continue;
    }
    workers.Acquire();
    group.Go([&steps, &workers, db, table, iteration] {
      base::Error err = steps.extract(*db, *table, iteration);
      workers.Release();
      return err;
    });
  }
  if (base::Error err = group.Wait(); err) {
    return base::Error::Prefix("an error occurred while migrating: ", err);
  }

  ProcedureList procs;
  if (base::Error err = steps.procedures(*db, &procs); err) return err;
  std::string script = database::schema(list, procs);
  client::ManifestMigrationStamp stamp;
  if (base::Error err = steps.stamp(*db, schema_name, &stamp); err) return err;
  if (base::Error err = steps.publish(script, stamp, earlier); err) return err;
  if (base::Error err = steps.finish(script); err) return err;
  if (base::Error err = bookkeeper::Clear(); err) {
    return base::Error::New(fmt::format("failed to clear migration state: {}", err.message()));
  }
  return {};
}

}  // namespace database
