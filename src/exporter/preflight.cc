/*
 * Tells what an export would do with the source and the storage before one is run. Facts and
 * warnings go to the log; what would hinder the export is added to |problems|, so that one pass
 * can collect several. In CheckSource, PlanTables first gives each table a fate, and the report
 * functions after it work from that list. The planned fix-ups then yield the privileges that are
 * compared with the account's grants. CheckStorage judges the credentials by the kind of answer S3
 * gives to one read.
 */
#include "exporter/preflight.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread_pool.h"
#include "base/units.h"
#include "cloud/credentials.h"
#include "cloud/earlier_parts.h"
#include "cloud/s3_client.h"
#include "cloud/uri.h"
#include "exporter/batch_plan.h"
#include "exporter/limits.h"
#include "exporter/policy.h"
#include "source/catalogue.h"
#include "source/connection.h"
#include "source/fixups.h"
#include "source/privileges.h"
#include "source/table_sizes.h"
#include "state/began_times.h"
#include "state/state_file.h"

namespace exporter {
namespace {

// |statement| on one line: every run of white space becomes one space.
std::string OneLine(std::string_view statement) {
  // Leading blanks are dropped because nothing is in |out| yet, and a trailing one is removed at
  // the end. Blanks inside quoted text shrink as well, so the result is for display and not for
  // execution.
  std::string out;
  for (char c : statement) {
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The separator depends on |out| being non-empty, not on the position, so empty items at the front
// leave no stray separator: {"", "b"} gives "b".
std::string Join(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The other client sessions on the schema: the application still running.
// Run before any other query of the check, while the pool holds the one
// connection that the connection check opened, so that no session of this
// process is counted.
void CheckSessions(source::Pool& db, const source::Grants& grants,
                   std::vector<std::string>* problems) {
  source::Rows rows;
  base::Error err = db.Query(
      "select user, host from information_schema.processlist "
      "where db = database() and id <> connection_id()",
      {}, &rows);
  // A set, because an application often holds many connections: five from one account and host
  // count as five sessions but are named once.
  std::set<std::string> who;
  int sessions = 0;
  while (!err && rows.Next()) {
    ++sessions;
    std::string host(rows.Get(1).value_or(""));
    // The host column may carry a client port, which differs for each connection and would defeat
    // the set. "apphost:51234" becomes "apphost"; without a colon rfind gives npos and the whole
    // text is kept.
    who.insert(fmt::format("{}@{}", rows.Get(0).value_or(""), host.substr(0, host.rfind(':'))));
  }
  // The rows are closed whatever happened before, and an error from closing counts only if there
  // was none yet, so the first cause is the one reported.
  if (base::Error close = rows.Close(); !err) err = close;
  if (err) {
    // Only a warning: not being able to list sessions does not prevent an export, so nothing is
    // added to |problems|.
    base::LogInfof("Warning: the client sessions could not be listed: {}", err.message());
    return;
  }
  if (sessions > 0) {
    base::LogInfof(
        "Warning: {} other client session{} use{} the schema ({}). Stop the application's "
        "services before the export: egress reads each table on its own, not as one snapshot, "
        "so rows changed meanwhile may be exported in an older or newer state, or missed. It "
        "warns of each table written while it is exported, which then needs another run",
        sessions, sessions == 1 ? "" : "s", sessions == 1 ? "s" : "",
        Join(std::vector<std::string>(who.begin(), who.end())));
  } else if (grants.HasGlobal("PROCESS")) {
    base::LogInfo("No other client session uses the schema");
  } else {
    base::LogInfof(
        "No other client session of {} uses the schema; without the PROCESS privilege the "
        "sessions of other accounts are not visible, so make sure the application's services "
        "are stopped",
        grants.account());
  }
}

// What an export would do with one table. PlanTables sets the fate from the policy and the state
// file, and CheckClaimedParts may still turn a completed or resumed table into one to export.
// first_part is above zero only for a resumed table.
struct TableFate {
  std::string name;
  enum { kExported, kResumed, kExcluded, kRFID, kCompleted } fate;
  int64_t first_part = 0;
  int64_t limit = 0;
  source::TableSize size;
  int64_t claimed = 0;  // parts 0..claimed-1 recorded by earlier runs and not redone
};

std::string Estimate(const TableFate& t) {
  // Rounds up, since a last batch that is not full is still a part: 2,500 rows with a limit of
  // 1,000 give (2500 + 999) / 1000 = 3. No rows give 0 parts, and a limit of 0 skips the division.
  int64_t parts = t.limit > 0 ? (t.size.rows + t.limit - 1) / t.limit : 0;
  return fmt::format("about {} row{}, {}, about {} part{} of up to {} rows",
                     base::FormatCount(t.size.rows), t.size.rows == 1 ? "" : "s",
                     base::FormatBytes(t.size.bytes), base::FormatCount(parts),
                     parts == 1 ? "" : "s", base::FormatCount(t.limit));
}

// The parts that the state file records for the completed and resumed
// tables, looked up in the bucket as an export looks them up before its
// tables start, with the same findings: a table whose parts are not all
// there would be exported again from the first one missing. Nothing is
// looked up when the key was not accepted (no credentials).
void CheckClaimedParts(const std::string& schema, std::vector<TableFate>* fates) {
  std::vector<cloud::EarlierTableParts> claimed;
  // Runs parallel to |claimed|: claimant[c] is the table asked about in claimed[c]. The pointers
  // stay valid because |fates| does not grow in this function.
  std::vector<TableFate*> claimant;
  for (TableFate& t : *fates) {
    // A table without recorded parts has nothing to look up, even when it is marked completed.
    if ((t.fate == TableFate::kCompleted || t.fate == TableFate::kResumed) && t.claimed > 0) {
      claimed.push_back({t.name, t.claimed, {}});
      claimant.push_back(&t);
    }
  }
  if (claimed.empty() || !cloud::S3().Uploader) return;
  // As many threads as an export gives to uploads, since each look-up mostly waits for its answer.
  // The pool is declared before |ctx|, which points to its lane, and so outlives it.
  base::ThreadPool threads({kUploadsInFlight});
  cloud::UploadContext ctx;
  ctx.target = {cloud::Customer().Site, schema};
  ctx.lane = &threads.lane(0);
  cloud::EarlierPartsFound found;
  if (cloud::FindEarlierParts(ctx, claimed, &found)) return;  // not stopped: no stop given
  if (found.refused) base::LogInfo(cloud::RefusedLookUpsMessage(found.refused));
  for (size_t c = 0; c < claimed.size(); ++c) {
    // The count of parts found is also the number of the first one missing, since parts count from
    // 0. With 5 recorded and 3 found, parts 0 to 2 are there and the table resumes at part 3; with
    // none found it is exported from the start.
    const int64_t there = found.tables[c].Parts;
    if (there >= claimed[c].Parts) continue;
    TableFate& t = *claimant[c];
    base::LogInfo(cloud::MissingPartMessage(t.name, there, t.fate == TableFate::kCompleted));
    t.fate = there > 0 ? TableFate::kResumed : TableFate::kExported;
    t.first_part = there;
  }
}

// Which tables the dispatch of an export would export, resume or leave out,
// as the export run decides it, but without recording the left-out ones.
// False when the state file cannot be read (a problem is added).
bool PlanTables(const source::TableList& list, const std::string& schema,
                const source::TableSizes& sizes, std::vector<TableFate>* fates,
                std::vector<std::string>* problems) {
  for (const std::shared_ptr<source::Tables>& table : list) {
    TableFate t{table->Name, TableFate::kExported, 0, table->Limit, {}};
    // A table without an estimate keeps a size of zero and is still planned, so a failed size
    // query spoils only the figures.
    if (auto it = sizes.find(t.name); it != sizes.end()) t.size = it->second;
    int64_t iteration = 0;
    bool completed = false;
    // The order of these tests matters. An excluded table is settled before the state file is
    // asked about it, and a completed one before the RFID rule, so an RFID table finished earlier
    // is shown as completed even when the option is off.
    if (Active().TableExcluded(schema, t.name)) {
      t.fate = TableFate::kExcluded;
    } else if (base::Error err = state::Load(t.name, &iteration, &completed); err) {
      problems->push_back(fmt::format(
          "the state file {} cannot be read ({}); the export would stop at once. Delete it to "
          "start from the beginning",
          state::stateFile, err.message()));
      // Leaves |fates| half filled, which is why the caller skips every report built on it when
      // this returns false.
      return false;
    } else if (completed) {
      t.fate = TableFate::kCompleted;
      t.claimed = iteration;
    } else if (t.name == kRFIDUsersTable && !KeepRFID) {
      t.fate = TableFate::kRFID;
    } else if (iteration > 0) {
      t.fate = TableFate::kResumed;
      t.first_part = iteration;
      t.claimed = iteration;
    }
    fates->push_back(t);
  }
  // Runs before any report, because it can change the fate and first part of tables that the state
  // file alone would call completed or resumed.
  CheckClaimedParts(schema, fates);
  return true;
}

void ReportTables(const std::vector<TableFate>& fates) {
  int exported = 0, excluded = 0, skipped = 0;
  source::TableSize total;
  int64_t parts = 0;
  for (const TableFate& t : fates) {
    switch (t.fate) {
      case TableFate::kExported:
      case TableFate::kResumed:
        ++exported;
        total.rows += t.size.rows;
        total.bytes += t.size.bytes;
        // Rounded up for each table and then added, not computed from the total: two tables of one
        // row each make two parts. A resumed table counts in full, so one with 10 parts that
        // resumes at part 7 still adds 10.
        if (t.limit > 0) parts += (t.size.rows + t.limit - 1) / t.limit;
        if (t.fate == TableFate::kExported) {
          base::LogInfof("Table {}: exported, {}", t.name, Estimate(t));
        } else {
          base::LogInfof("Table {}: resumed at part {}, {}", t.name, t.first_part, Estimate(t));
        }
        break;
      case TableFate::kExcluded:
        ++excluded;
        base::LogInfof("Table {}: excluded, never exported", t.name);
        break;
      case TableFate::kRFID:
        ++skipped;
        base::LogInfof("Table {}: skipped, exported only with -rfid true", t.name);
        break;
      case TableFate::kCompleted:
        ++skipped;
        base::LogInfof("Table {}: skipped, completed by an earlier run", t.name);
        break;
    }
  }
  // Only tables to export or resume enter the row, byte and part totals; the excluded and skipped
  // ones are merely counted.
  base::LogInfof(
      "Tables: {} to export (about {} rows, {}, about {} parts), {} excluded, {} skipped. Row "
      "counts and sizes are the server's estimates",
      exported, base::FormatCount(total.rows), base::FormatBytes(total.bytes),
      base::FormatCount(parts), excluded, skipped);
}

// Which of the tables to export egress can watch for writes during the
// export, and how. InnoDB and MyISAM tables keep a write time; of the others
// (MEMORY tables, views, ...) those read by key are watched for rows added
// beyond the last key exported alone, and those read without a key (by
// offset) not at all. Tables whose definitions the server drops from its
// cache lose their write times with them. A resumed table whose earlier
// start is not on record is watched from the run's start on.
void ReportWriteWatch(source::Pool& db, const source::TableList& list,
                      const std::vector<TableFate>& fates) {
  std::map<std::string, std::string> kinds;  // table name -> engine, or "VIEW"
  source::Rows rows;
  base::Error err = db.Query(
      "select table_name, coalesce(engine, table_type) from information_schema.tables "
      "where table_schema = database()",
      {}, &rows);
  while (!err && rows.Next()) {
    // Views have no engine, so the query falls back to the table type for them, and the kind is
    // never null for a listed view.
    if (rows.Get(0)) kinds[std::string(*rows.Get(0))] = rows.Get(1).value_or("");
  }
  if (base::Error close = rows.Close(); !err) err = close;
  if (err) {
    base::LogInfof("Warning: the tables' engines could not be read: {}", err.message());
    return;
  }
  std::map<std::string, const source::Tables*> tables;
  // Borrowed pointers: |list| owns the tables and outlives this map. The fates were made from the
  // same list, so the at() further down finds each name.
  for (const std::shared_ptr<source::Tables>& table : list) tables[table->Name] = table.get();
  state::BeganTimes began;
  bool began_exists = false;
  base::Error began_unreadable = began.Load(&began_exists);
  int exported = 0;
  std::vector<std::string> by_key, unseen, resumed_unknown;
  for (const TableFate& t : fates) {
    if (t.fate != TableFate::kExported && t.fate != TableFate::kResumed) continue;
    ++exported;
    // A resumed table may have been written between the two runs. Only a recorded start can reveal
    // that, so tables without one are gathered for a message of their own at the end.
    if (t.fate == TableFate::kResumed && !began.Find(t.name)) resumed_unknown.push_back(t.name);
    const std::string& kind = kinds[t.name];
    if (kind == "InnoDB" || kind == "MyISAM") continue;
    BatchPlan plan;
    // make returns an error, hence the negation: a table whose plan cannot be made counts as read
    // without a key, the more cautious of the two reports.
    const bool keyed = !BatchPlan::make(db, *tables.at(t.name), &plan) && plan.byKey();
    (keyed ? by_key : unseen)
        .push_back(fmt::format("{} ({})", t.name, kind.empty() ? "unknown" : kind));
  }
  std::string cache;
  // The comparison is made only if the variable could be read; otherwise the warning is left out.
  // The value arrives as text, so it is converted for the comparison and printed as it came.
  if (!source::queryString(db, "select @@table_definition_cache", {}, &cache) &&
      static_cast<int64_t>(kinds.size()) > std::atoll(cache.c_str())) {
    base::LogInfof(
        "Warning: the server keeps the definitions of at most {} tables at once "
        "(table_definition_cache), and the schema has {}: the write times of those it drops "
        "are forgotten, so only rows added beyond the last key exported are seen there",
        cache, kinds.size());
  }
  // Each exported table either keeps a write time or was put in exactly one of the two lists, so
  // the rest are the timed ones: 10 exported, 1 by key and 2 unseen leave 7.
  const int timed = exported - static_cast<int>(by_key.size() + unseen.size());
  std::string line =
      timed == exported
          ? fmt::format("Writes during the export: all {} tables to export keep a write time",
                        exported)
          : fmt::format("Writes during the export: {} of {} tables to export keep a write time",
                        timed, exported);
  line += ", so egress warns of any of them written while it is exported";
  // Picks the verb or noun that agrees with the number of names, giving "1 keeps" or "3 keep".
  auto count = [](const std::vector<std::string>& names, std::string_view one,
                  std::string_view many) {
    return fmt::format("{} {}", names.size(), names.size() == 1 ? one : many);
  };
  if (!by_key.empty()) {
    line +=
        fmt::format("; {} none, so only rows added beyond the last key exported are seen there: {}",
                    count(by_key, "keeps", "keep"), Join(by_key));
  }
  if (!unseen.empty()) {
    line += fmt::format("; {} none and {} read without a key, so no write to {} is seen: {}",
                        count(unseen, "keeps", "keep"), unseen.size() == 1 ? "is" : "are",
                        unseen.size() == 1 ? "it" : "them", Join(unseen));
  }
  base::LogInfo(line);
  if (resumed_unknown.empty()) return;
  base::LogInfof(
      "Writes during the export: {} began in an earlier run, and {} {}, so egress cannot tell "
      "whether {} written before this run: {}",
      count(resumed_unknown, "resumed table", "resumed tables"), state::beganFile,
      !began_exists      ? "is missing"
      : began_unreadable ? fmt::format("cannot be read ({})", began_unreadable.message())
                         : fmt::format("does not say when {}",
                                       resumed_unknown.size() == 1 ? "it began" : "they began"),
      resumed_unknown.size() == 1 ? "it was" : "they were", Join(resumed_unknown));
}

void ReportStateFile(const std::vector<TableFate>& fates, std::vector<std::string>* problems) {
  const std::string dir = base::WorkingDirectory();
  const std::string path = base::JoinPath(dir, state::stateFile);
  // Adds a problem but does not return: an existing state file can still be described when the
  // directory is not writable.
  if (!base::GetEnv()->DirectoryWritable(dir)) {
    problems->push_back(fmt::format(
        "the working directory {} is not writable: the export could not record its progress in "
        "{}",
        dir, state::stateFile));
  }
  if (!base::GetEnv()->FileExists(state::stateFile)) {
    base::LogInfof(
        "State file: none; the export starts from the beginning and records its "
        "progress in {}",
        path);
    // Without a state file there is nothing to resume, so the counts below would say nothing.
    return;
  }
  std::vector<std::string> resumed;
  int completed = 0;
  for (const TableFate& t : fates) {
    if (t.fate == TableFate::kCompleted) ++completed;
    // Uses the fates as CheckClaimedParts left them, so the part named here is the one where the
    // bucket's contents really let the export go on, not just what the file records.
    if (t.fate == TableFate::kResumed)
      resumed.push_back(fmt::format("{} at part {}", t.name, t.first_part));
  }
  base::LogInfof(
      "State file: {} resumes an earlier export: {} table{} completed (not exported again), {} "
      "resumed{}{}. Delete it only to export everything again",
      path, completed, completed == 1 ? "" : "s", resumed.size(), resumed.empty() ? "" : ": ",
      Join(resumed));
}

// The fix-ups that would change the schema; the privileges their statements
// need go to |needed| (table -> privileges).
void ReportFixups(const std::vector<source::PlannedFixup>& plan,
                  std::map<std::string, std::set<std::string>>* needed,
                  std::vector<std::string>* problems) {
  int changes = 0;
  for (const source::PlannedFixup& step : plan) {
    // Gathered before the test for failure, so the privileges of a step that would fail are
    // checked as well. The set merges a privilege that several steps need on the same table.
    for (const std::string& privilege : step.privileges) (*needed)[step.table].insert(privilege);
    if (!step.failure.empty()) {
      problems->push_back(
          fmt::format("the fix-up \"{}\" would fail: {}", OneLine(step.statement), step.failure));
      continue;
    }
    // A step with neither a failure nor a change has nothing to alter, so it is neither logged nor
    // counted.
    if (step.change.empty()) continue;
    ++changes;
    base::LogInfof("Fix-up on {} ({}): {}", step.table, step.change, OneLine(step.statement));
  }
  if (changes == 0) {
    base::LogInfo("Fix-ups: none needed, the schema is left as it is");
  } else {
    base::LogInfof(
        "Fix-ups: {} statement{} would change the source schema, permanently, before the first "
        "table is read",
        changes, changes == 1 ? "" : "s");
  }
}

// Every table of the catalogue is read: by the export, or by the schema
// script and the migration stamp. A select of no row proves the right.
void CheckReadable(source::Pool& db, const source::TableList& list,
                   std::vector<std::string>* problems) {
  std::vector<std::string> unreadable;
  for (const std::shared_ptr<source::Tables>& table : list) {
    // Exec returns an error, so a true condition means that the read was refused. The loop goes on
    // after a failure so that a single message can name every unreadable table.
    if (db.Exec("select 1 from " + source::quoteIdentifier(table->Name) + " limit 0")) {
      unreadable.push_back(table->Name);
    }
  }
  if (unreadable.empty()) {
    base::LogInfof("Privileges: SELECT on all {} tables, and information_schema readable: yes",
                   list.size());
    return;
  }
  problems->push_back(fmt::format("the account cannot read {} table{}: {}", unreadable.size(),
                                  unreadable.size() == 1 ? "" : "s", Join(unreadable)));
}

void CheckFixupPrivileges(const source::Grants& grants,
                          const std::map<std::string, std::set<std::string>>& needed,
                          std::vector<std::string>* problems) {
  std::vector<std::string> missing;
  // Grants are tested table by table, since a privilege may be held on one table and not on
  // another. An entry reads like "ALTER, INDEX on t1", and entries are joined by semicolons
  // because commas already separate the privileges.
  for (const auto& [table, privileges] : needed) {
    std::vector<std::string> lacking;
    for (const std::string& privilege : privileges) {
      if (!grants.Has(privilege, table)) lacking.push_back(privilege);
    }
    if (!lacking.empty()) missing.push_back(Join(lacking) + " on " + table);
  }
  std::vector<std::string> wanted;
  for (const auto& [table, privileges] : needed) {
    wanted.push_back(Join(std::vector<std::string>(privileges.begin(), privileges.end())) + " on " +
                     table);
  }
  if (missing.empty()) {
    // With no fix-up to run nothing is needed, and the line is left out rather than printed with
    // an empty list.
    if (!needed.empty()) base::LogInfof("Privileges for the fix-ups: {}: yes", Join(wanted, "; "));
    return;
  }
  // The grants of the roles enabled in the session count as the account's.
  std::string roles;
  if (!grants.roles().empty()) {
    roles = fmt::format(" (its role{} {} included)", grants.roles().size() == 1 ? "" : "s",
                        Join(grants.roles()));
  }
  problems->push_back(fmt::format("the account {}{} lacks {}, which the fix-ups need",
                                  grants.account(), roles, Join(missing, "; ")));
}

std::string RandomHex() {
  // Two 32-bit values padded to eight digits each, so the result is always 16 hex digits long.
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

void CheckSource(std::vector<std::string>* problems) {
  std::shared_ptr<source::Pool> db = source::DB();
  if (!db) {
    problems->push_back("no database connection");
    return;
  }
  source::Grants grants;
  // Read this early because the session check needs the grants to know how much its answer proves,
  // and the fix-up check at the end uses them again.
  if (base::Error err = source::Grants::Read(*db, &grants); err) {
    problems->push_back("the account's privileges cannot be read: " + err.message());
    return;
  }
  CheckSessions(*db, grants, problems);

  std::string version, schema;
  // The unqualified name finds source::queryString through the type of its first argument, which
  // lives in that namespace.
  if (base::Error err = queryString(*db, "select version()", {}, &version); err) {
    problems->push_back("the server version cannot be read: " + err.message());
    return;
  }
  base::LogInfof("Server version {}: accepted (MySQL 8)", version);
  if (base::Error err = queryString(*db, "select database()", {}, &schema); err) {
    problems->push_back("the current schema cannot be read: " + err.message());
    return;
  }
  base::LogInfof("Schema {}, account {}", schema, grants.account());

  // A catalogue that cannot be read stops the export after the fix-ups, so
  // they are listed all the same.
  source::TableList list;
  if (base::Error err = tables(*db, &list); err) {
    problems->push_back("the table catalogue cannot be read from information_schema: " +
                        err.message());
  } else {
    source::TableSizes sizes;
    // A failure here is only a warning: the sizes feed the estimates and decide nothing about
    // which tables are exported.
    if (base::Error err = source::EstimateTableSizes(*db, &sizes); err) {
      base::LogInfof("Warning: the tables' sizes cannot be read: {}", err.message());
    }
    std::vector<TableFate> fates;
    if (PlanTables(list, schema, sizes, &fates, problems)) {
      ReportTables(fates);
      ReportWriteWatch(*db, list, fates);
      ReportStateFile(fates, problems);
    }
    // Outside the condition, so the tables are tried for reading even when the state file kept the
    // plan from being finished.
    CheckReadable(*db, list, problems);
  }

  std::vector<source::PlannedFixup> plan;
  if (base::Error err = planAlter(&plan); err) {
    problems->push_back("the fix-ups cannot be planned: " + err.message());
    return;
  }
  std::map<std::string, std::set<std::string>> needed;
  ReportFixups(plan, &needed, problems);
  // Must follow ReportFixups, which fills |needed|; before that the map is empty and the check
  // would pass without looking at a grant.
  CheckFixupPrivileges(grants, needed, problems);
}

void ReportRefusedServer(const source::Connection& details) {
  std::shared_ptr<source::Pool> pool;
  // No pool means no server to ask, so the function ends quietly and adds no message of its own.
  if (dbinit(details, &pool)) return;
  std::string version;
  // Speaks only when the version was read and does not begin with "8"; any other cause of a
  // refusal is left to the caller.
  if (!queryString(*pool, "select version()", {}, &version) && !version.starts_with("8")) {
    base::LogInfof("Server version {}: not accepted, egress needs MySQL 8", version);
  }
  pool->Close();
}

void CheckStorage(std::vector<std::string>* problems) {
  const cloud::Credentials creds = cloud::Creds();
  std::shared_ptr<cloud::S3Client> s3;
  if (base::Error err = cloud::S3Client::New(
          {creds.AccessID, creds.Secret, creds.SessionToken, creds.Region, ""}, &s3);
      err) {
    problems->push_back("the S3 client cannot be set up: " + err.message());
    return;
  }
  std::string expiry = "with no expiry";
  if (creds.Expiration) {
    expiry = fmt::format("valid until {:%Y-%m-%d %H:%M:%S} UTC",
                         fmt::gmtime(std::chrono::system_clock::to_time_t(*creds.Expiration)));
    // Not a problem but a warning, because the comparison relies on this machine's clock, which
    // may itself be wrong. The request below goes out all the same, and S3's answer decides.
    if (*creds.Expiration <= base::GetEnv()->Now()) {
      base::LogInfo(
          "Warning: the temporary credentials have expired by this machine's clock; if the "
          "clock is wrong, set it right, or S3 will refuse the uploads");
    }
  }
  base::LogInfof("Temporary storage credentials: bucket {}, region {}, {}", creds.Bucket,
                 creds.Region, expiry);
  // The random end makes it all but certain that no such object exists, so the usual good answer
  // is "not found" and no real data is fetched.
  const std::string key = cloud::Customer().Site + "/egress-check-" + RandomHex();
  // A GET, not a HEAD: the reply's error document tells a refused read
  // (the credentials work) from a refused signature.
  cloud::S3Client::Request request("GET", creds.Bucket, key);
  cloud::S3Client::Response response;
  base::Error err = s3->Send("GetObject", request, &response);
  const std::string where = s3->URL(creds.Bucket, "");
  // A missing object counts as success, since S3 says so only after it has accepted the signature
  // and the right to look.
  if (!err || err.Is(cloud::ErrS3NotFound)) {
    base::LogInfof("S3 at {} answered and accepted the credentials", where);
  } else if (err.message().find("api error AccessDenied:") != std::string::npos) {
    base::LogInfof(
        "S3 at {} answered and accepted the credentials' signature (reading is not allowed, "
        "which an export does not need)",
        where);
  } else if (err.message().find("request send failed") != std::string::npos) {
    problems->push_back(fmt::format("S3 at {} could not be reached: {}", where, err.message()));
  } else {
    problems->push_back(
        fmt::format("S3 at {} refused the temporary credentials: {}", where, err.message()));
  }
}

}  // namespace exporter
