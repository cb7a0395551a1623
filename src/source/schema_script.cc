#include "source/schema_script.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "base/log.h"
#include "source/connection.h"

namespace database {

const std::string_view kProcedureQuery =
    "select routine_name\n"
    "\t\tfrom information_schema.routines r\n"
    "\t\twhere routine_schema = database()\n"
    "\t\tand routine_type = 'PROCEDURE';";

namespace {

// Server-specific table options and column character sets/collations, each
// with the whitespace before it, so that the tables can be created on the
// importer's server with its defaults. RE2 gives the required semantics:
// leftmost-first alternation, ASCII \s and \w, "." not matching a line feed.
const RE2& tableOptionPattern() {
  static const RE2 pattern(
      "(?i)(\\s+collate\\s+\\w+)|(\\s+COLLATE\\s+\\w+)|(\\s+engine\\s*=\\s*\\w+)"
      "|(\\s+default\\s+charset\\s*=\\s*\\w+)|(\\s+DEFAULT\\s+CHARSET\\s*=\\s*\\w+)"
      "|(\\s+COLLATE\\s*=\\s*\\w+)|(\\s+character\\s+set\\s+\\w+)|(\\s+row\\_format\\s*=\\s*\\w+)");
  return pattern;
}

// From a "create" to the nearest "procedure" on the same line: drops the
// definer clause, which names an account the importer's server lacks.
const RE2& definerPattern() {
  static const RE2 pattern("(?i)(create).*?(procedure)");
  return pattern;
}

std::string procedureHead(std::string_view name) {
  return "drop procedure if exists " + quoteIdentifier(name) + "; ";
}

}  // namespace

std::string procedureCreateText(std::string_view name, std::string_view statement) {
  constexpr std::string_view kCreate = "CREATE PROCEDURE";
  std::string extended(statement);
  if (size_t at = extended.find(kCreate); at != std::string::npos) {
    extended.insert(at + kCreate.size(), " IF NOT EXISTS");
  }
  return procedureHead(name) + extended;
}

base::Error procedures(Pool& db, ProcedureList* out) {
  ProcedureList list;
  {
    Rows rows;
    if (base::Error err = db.Query(kProcedureQuery, {}, &rows)) {
      base::LogError(err.message());
      return base::Error::New("unable to query table meta data: " + err.message());
    }
    std::vector<std::string> row;
    while (rows.Next()) {
      if (base::Error err = scanTexts(rows, 1, &row)) {
        rows.Close();
        return base::Error::New("unable to scan table meta data: " + err.message());
      }
      auto proc = std::make_shared<Procedures>();
      proc->Name = std::move(row[0]);
      list.push_back(std::move(proc));
    }
    if (base::Error err = rows.Close()) return err;
  }
  for (const std::shared_ptr<Procedures>& proc : list) {
    base::Error err = getCreateProcedure(db, *proc);
    if (check(err)) return err;
  }
  *out = std::move(list);
  return {};
}

base::Error getCreateProcedure(Pool& db, Procedures& proc) {
  auto fail = [](const base::Error& cause) {
    return base::Error::New("unable to query procedure creation meta data: " + cause.message());
  };
  Rows rows;
  if (base::Error err =
          db.Query("SHOW CREATE PROCEDURE " + quoteIdentifier(proc.Name), {}, &rows)) {
    return fail(err);
  }
  if (!rows.Next()) {
    base::Error err = rows.Close();
    return fail(err ? err : ErrNoRows);
  }
  // Procedure, sql_mode, Create Procedure, character_set_client,
  // collation_connection, Database Collation.
  std::vector<std::string> row;
  if (base::Error err = scanTexts(rows, 6, &row)) {
    rows.Close();
    return fail(err);
  }
  if (base::Error err = rows.Close()) return fail(err);
  proc.Create = procedureCreateText(proc.Name, row[2]);
  return {};
}

std::string formatTableDelete(const TableList& tables) {
  std::string section;
  for (const std::shared_ptr<Tables>& table : tables) {
    section += "drop table if exists " + quoteIdentifier(table->Name) + ";";
  }
  return section;
}

std::string formatTableCreate(const TableList& tables) {
  std::string section;
  for (const std::shared_ptr<Tables>& table : tables) {
    section += table->Create;
    section += ';';
  }
  RE2::GlobalReplace(&section, tableOptionPattern(), "");
  return section;
}

std::string formatProcedureDelete(const ProcedureList& procs) {
  std::string section;
  for (const std::shared_ptr<Procedures>& proc : procs) {
    section += "drop procedure if exists " + quoteIdentifier(proc->Name) + ";";
  }
  return section;
}

// The definer pattern is applied to each create statement on its own, never
// to the drop statement we put in front of it nor across two procedures: a
// name such as sp_create_user would otherwise let a match start inside the
// drop statement and run to the next "procedure", cutting the script apart.
std::string formatProcedureCreate(const ProcedureList& procs) {
  std::string section;
  for (const std::shared_ptr<Procedures>& proc : procs) {
    std::string head = procedureHead(proc->Name);
    std::string statement = proc->Create;
    if (statement.starts_with(head)) {
      statement.erase(0, head.size());
      section += head;
    }
    RE2::GlobalReplace(&statement, definerPattern(), "\\1 \\2");
    section += statement;
    section += ';';
  }
  return section;
}

std::string schema(const TableList& tables, const ProcedureList& procs) {
  std::string script(kSchemaHeader);
  script += formatTableDelete(tables);
  script += formatTableCreate(tables);
  script += formatProcedureDelete(procs);
  script += formatProcedureCreate(procs);
  return script;
}

}  // namespace database
