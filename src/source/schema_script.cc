#include "source/schema_script.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "base/log.h"
#include "source/connection.h"
#include "source/sql_text.h"

namespace source {

const std::string_view kProcedureQuery =
    "select routine_name\n"
    "\t\tfrom information_schema.routines r\n"
    "\t\twhere routine_schema = database()\n"
    "\t\tand routine_type = 'PROCEDURE';";

namespace {

// Server-specific table options and column character sets/collations, each
// with the whitespace before it, so that the tables can be created on the
// importer's server with its defaults. RE2 gives the required semantics:
// leftmost-first alternation, ASCII \s and \w. It is applied to the text
// outside quotes and outside expressions only: a comment or a default that
// mentions engine=memory keeps it, and so does a generated column's or a
// functional key's expression that holds a COLLATE, whose value depends on
// it. No match can reach across a quote or a parenthesis, so that text is
// stripped exactly as the whole section would be.
const RE2& tableOptionPattern() {
  static const RE2 pattern(
      "(?i)(\\s+collate\\s+\\w+)|(\\s+COLLATE\\s+\\w+)|(\\s+engine\\s*=\\s*\\w+)"
      "|(\\s+default\\s+charset\\s*=\\s*\\w+)|(\\s+DEFAULT\\s+CHARSET\\s*=\\s*\\w+)"
      "|(\\s+COLLATE\\s*=\\s*\\w+)|(\\s+character\\s+set\\s+\\w+)|(\\s+row\\_format\\s*=\\s*\\w+)");
  return pattern;
}

// The text outside quoted strings and identifiers and outside expressions,
// run by run: |edit| is applied to each run; the rest is kept byte for byte.
// Table options stand outside the parentheses of a create statement, column
// clauses inside one pair; what stands inside two or more (a generated
// column's expression, an expression default, a functional key part, a
// check) is an expression. The depth counts parentheses outside quotes from
// the start of |text|.
template <typename Edit>
std::string editOutsideQuotesAndExpressions(std::string_view text, Edit edit) {
  std::string out;
  out.reserve(text.size());
  std::string run;
  auto flush = [&] {
    edit(&run);
    out += run;
    run.clear();
  };
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (opensQuote(c)) {
      flush();
      size_t end = quotedEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') ++depth;
    if (depth >= 2) {
      flush();
      out += c;
    } else {
      run += c;
    }
    if (c == ')' && depth > 0) --depth;
    ++i;
  }
  flush();
  return out;
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether |text| holds the word |word| (any case) at |at|, with no word
// character on either side.
bool wordAt(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  if (at > 0 && isWordChar(text[at - 1])) return false;
  if (at + word.size() < text.size() && isWordChar(text[at + word.size()])) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The head of a procedure's create statement: from its leading CREATE to
// the first PROCEDURE after it outside quotes (a definer clause stands
// between them). False when the statement does not begin with CREATE.
bool procedureHeadSpan(std::string_view statement, size_t* create, size_t* procedure) {
  size_t i = 0;
  while (i < statement.size() && (statement[i] == ' ' || statement[i] == '\t' ||
                                  statement[i] == '\n' || statement[i] == '\r')) {
    ++i;
  }
  if (!wordAt(statement, i, "create")) return false;
  *create = i;
  for (i += 6; i < statement.size();) {
    if (opensQuote(statement[i])) {
      i = quotedEnd(statement, i);
    } else if (wordAt(statement, i, "procedure")) {
      *procedure = i;
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

// The definer clause names an account the importer's server lacks: the head
// "CREATE DEFINER=`a`@`h` PROCEDURE" becomes "CREATE PROCEDURE", each word
// in the case it was found. The body is never touched.
void removeDefiner(std::string* statement) {
  size_t create = 0, procedure = 0;
  if (!procedureHeadSpan(*statement, &create, &procedure)) return;
  statement->replace(create + 6, procedure - create - 6, " ");
}

std::string procedureHead(std::string_view name) {
  return "drop procedure if exists " + quoteIdentifier(name) + "; ";
}

}  // namespace

std::string procedureCreateText(std::string_view name, std::string_view statement) {
  constexpr std::string_view kCreate = "CREATE PROCEDURE";
  std::string extended(statement);
  size_t create = 0, procedure = 0;
  if (procedureHeadSpan(extended, &create, &procedure) &&
      extended.compare(create, kCreate.size(), kCreate) == 0) {
    extended.insert(create + kCreate.size(), " IF NOT EXISTS");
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
  return editOutsideQuotesAndExpressions(
      section, [](std::string* run) { RE2::GlobalReplace(run, tableOptionPattern(), ""); });
}

std::string formatProcedureDelete(const ProcedureList& procs) {
  std::string section;
  for (const std::shared_ptr<Procedures>& proc : procs) {
    section += "drop procedure if exists " + quoteIdentifier(proc->Name) + ";";
  }
  return section;
}

// The definer is removed from each create statement's head, never from the
// drop statement we put in front of it nor from a body. MySQL 8 keeps the
// ";" after a single-statement body when more statements follow in the same
// query, as they do in this script: a procedure created by a script (or by
// any client that sends statements together) reads back ending in ";", and
// another one after it would make an empty statement, a syntax error.
std::string formatProcedureCreate(const ProcedureList& procs) {
  std::string section;
  for (const std::shared_ptr<Procedures>& proc : procs) {
    std::string head = procedureHead(proc->Name);
    std::string statement = proc->Create;
    if (statement.starts_with(head)) {
      statement.erase(0, head.size());
      section += head;
    }
    removeDefiner(&statement);
    section += statement;
    if (!statement.ends_with(';')) section += ';';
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

}  // namespace source
