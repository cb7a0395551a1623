// The stored procedures of the exported schema, and the schema script: one
// text of SQL that recreates the schema's tables and procedures. The script
// is stored as schema.sql and sent as the finish notice's body, so its layout
// is an external format:
//
//   header, drop-table section, table-create section,
//   drop-procedure section, procedure-create section
//
// with no separators and no line feeds besides those inside the create
// statements. Everything here runs on the export run's own thread after all
// table workers have finished.
#ifndef EGRESS_SOURCE_SCHEMA_SCRIPT_H_
#define EGRESS_SOURCE_SCHEMA_SCRIPT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/catalogue.h"
#include "source/pool.h"

namespace source {

// One stored procedure.
struct Procedures {
  std::string Name;    // routine_name
  std::string Create;  // drop-and-create text, set by getCreateProcedure()
};

using ProcedureList = std::vector<std::shared_ptr<Procedures>>;

// Lists the stored procedures (not functions) of the connection's schema.
extern const std::string_view kProcedureQuery;

// The script's first statements.
inline constexpr std::string_view kSchemaHeader = "set foreign_key_checks=0; set unique_checks=0;";

// Reads the procedures of the schema in the server's order, then the create
// statement of each, one statement after the other. On error |out| is left
// untouched.
base::Error procedures(Pool& db, ProcedureList* out);

// Sets |proc|.Create from the server's create statement. Fails when the
// server withholds the statement (NULL, for an account that may not see it).
base::Error getCreateProcedure(Pool& db, Procedures& proc);

// The drop-and-create text of a procedure from its create statement: the
// procedure is dropped by its quoted name, and a statement that begins with
// "CREATE PROCEDURE" (no definer between the words) begins with "CREATE
// PROCEDURE IF NOT EXISTS". The body is never touched.
std::string procedureCreateText(std::string_view name, std::string_view statement);

// The four sections. An empty list gives an empty section.
std::string formatTableDelete(const TableList& tables);
// Each table's Create and ";", with every engine, character set, collation
// and row format clause stripped (with the whitespace before it) from the
// text outside quoted strings and identifiers and outside expressions (two or
// more levels of parentheses deep); comments, defaults and names that mention
// them are kept, and so are the collations an expression names.
std::string formatTableCreate(const TableList& tables);
std::string formatProcedureDelete(const ProcedureList& procs);
// Each procedure's Create and ";" (none when the create statement ends with
// ";" already), with the head of its create statement, from CREATE to
// PROCEDURE, reduced to those two words (the definer clause removed). The
// body is never touched.
std::string formatProcedureCreate(const ProcedureList& procs);

// The whole script.
std::string schema(const TableList& tables, const ProcedureList& procs);

}  // namespace source

#endif  // EGRESS_SOURCE_SCHEMA_SCRIPT_H_
