#include "source/privileges.h"

#include <optional>
#include <utility>

#include "source/connection.h"

namespace source {
namespace {

// The grantee column's form of an account: 'user'@'host'.
std::string Grantee(std::string_view account) {
  size_t at = account.rfind('@');
  if (at == std::string_view::npos) return "'" + std::string(account) + "'";
  return "'" + std::string(account.substr(0, at)) + "'@'" + std::string(account.substr(at + 1)) +
         "'";
}

// A schema grant applies when the schema name matches its pattern under LIKE,
// as the server matches it (a "_" or "%" in a granted name is a wildcard
// unless escaped).
constexpr std::string_view kGrantsQuery =
    "select 'global', privilege_type, '' from information_schema.user_privileges "
    "where grantee = ? "
    "union all "
    "select 'schema', privilege_type, '' from information_schema.schema_privileges "
    "where grantee = ? and database() like table_schema "
    "union all "
    "select 'table', privilege_type, table_name from information_schema.table_privileges "
    "where grantee = ? and table_schema = database()";

// A privilege granted on a whole level of one line of SHOW GRANTS, "GRANT
// <privileges> ON <level> TO ...": |schema| "*" for *.*, |table| "*" for a
// whole schema, names unquoted. Other lines (roles granted, PROXY, routines)
// give nothing.
struct GrantLine {
  std::vector<std::string> privileges;  // a privilege on some columns only is left out
  std::string schema;
  std::string table;
};

// The end of the backquoted identifier that opens at |at|.
size_t BackquotedEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '`') continue;
    if (i + 1 < text.size() && text[i + 1] == '`') {
      ++i;
    } else {
      return i + 1;
    }
  }
  return text.size();
}

// A name of a grant's level at |*at|: "*", a backquoted identifier or a bare
// one; |*at| moves past it.
bool ParseLevelName(std::string_view text, size_t* at, std::string* name) {
  name->clear();
  if (*at >= text.size()) return false;
  if (text[*at] == '*') {
    *name = "*";
    ++*at;
    return true;
  }
  if (text[*at] == '`') {
    size_t end = BackquotedEnd(text, *at);
    if (end == text.size() && text.back() != '`') return false;
    for (size_t i = *at + 1; i + 1 < end; ++i) {
      *name += text[i];
      if (text[i] == '`') ++i;
    }
    *at = end;
    return true;
  }
  while (*at < text.size() && text[*at] != '.' && text[*at] != ' ') *name += text[(*at)++];
  return !name->empty();
}

bool ParseGrantLine(std::string_view line, GrantLine* out) {
  constexpr std::string_view kGrant = "GRANT ";
  if (!line.starts_with(kGrant)) return false;
  // The privileges end at the first " ON " outside identifiers and column
  // lists.
  size_t on = std::string_view::npos;
  int depth = 0;
  std::vector<std::string> privileges;
  std::string privilege;
  for (size_t i = kGrant.size(); i < line.size() && on == std::string_view::npos;) {
    const char c = line[i];
    if (c == '`') {
      size_t end = BackquotedEnd(line, i);
      privilege.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    if (depth == 0 && line.substr(i).starts_with(" ON ")) {
      on = i;
    } else if (depth == 0 && c == ',') {
      privileges.push_back(std::move(privilege));
      privilege.clear();
    } else {
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      privilege += c;
    }
    ++i;
  }
  if (on == std::string_view::npos) return false;
  privileges.push_back(std::move(privilege));
  size_t at = on + 4;
  std::string_view level = line.substr(at);
  if (level.starts_with("PROCEDURE ") || level.starts_with("FUNCTION ")) return false;
  if (level.starts_with("TABLE ")) at += 6;
  GrantLine parsed;
  if (!ParseLevelName(line, &at, &parsed.schema)) return false;
  if (at >= line.size() || line[at] != '.') return false;
  ++at;
  if (!ParseLevelName(line, &at, &parsed.table)) return false;
  if (!line.substr(at).starts_with(" TO ")) return false;
  for (std::string& p : privileges) {
    size_t first = p.find_first_not_of(' ');
    if (first == std::string::npos || p.find('(') != std::string::npos) continue;
    parsed.privileges.push_back(p.substr(first, p.find_last_not_of(' ') + 1 - first));
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace

base::Error Grants::ReadThroughRoles(Pool& db) {
  std::vector<GrantLine> lines;
  {
    Rows rows;
    if (base::Error err = db.Query("SHOW GRANTS", {}, &rows); err) return err;
    while (rows.Next()) {
      GrantLine line;
      if (rows.Get(0) && ParseGrantLine(*rows.Get(0), &line)) lines.push_back(std::move(line));
    }
    if (base::Error err = rows.Close(); err) return err;
  }
  std::string schema;
  if (base::Error err = queryString(db, "select database()", {}, &schema); err) return err;
  for (GrantLine& line : lines) {
    std::set<std::string, std::less<>>* level = nullptr;
    if (line.schema == "*") {
      level = &global_;
    } else if (line.table == "*") {
      // A pattern, matched as the server matches it (see kGrantsQuery).
      std::string match;
      if (base::Error err = queryString(db, "select database() like ?", {line.schema}, &match);
          err) {
        return err;
      }
      if (match == "1") level = &schema_;
    } else if (line.schema == schema) {
      level = &tables_[line.table];
    }
    if (level) level->insert(line.privileges.begin(), line.privileges.end());
  }
  return {};
}

base::Error Grants::Read(Pool& db, Grants* out) {
  Grants grants;
  if (base::Error err = queryString(db, "select current_user()", {}, &grants.account_); err) {
    return base::Error::Prefix("read the account: ", err);
  }
  const std::string grantee = Grantee(grants.account_);
  Rows rows;
  if (base::Error err = db.Query(kGrantsQuery, {grantee, grantee, grantee}, &rows); err) {
    return base::Error::Prefix("read the grants: ", err);
  }
  while (rows.Next()) {
    std::optional<std::string_view> level = rows.Get(0), privilege = rows.Get(1),
                                    table = rows.Get(2);
    if (!level || !privilege || !table) continue;
    std::string p(*privilege);
    if (*level == "global") {
      grants.global_.insert(p);
    } else if (*level == "schema") {
      grants.schema_.insert(p);
    } else {
      grants.tables_[std::string(*table)].insert(p);
    }
  }
  if (base::Error err = rows.Close(); err) return base::Error::Prefix("read the grants: ", err);

  if (base::Error err =
          db.Query("select role_name from information_schema.enabled_roles", {}, &rows);
      err) {
    return base::Error::Prefix("read the roles: ", err);
  }
  while (rows.Next()) {
    if (rows.Get(0)) grants.roles_.emplace_back(*rows.Get(0));  // NULL: no role
  }
  if (base::Error err = rows.Close(); err) return base::Error::Prefix("read the roles: ", err);
  if (!grants.roles_.empty()) {
    if (base::Error err = grants.ReadThroughRoles(db); err) {
      return base::Error::Prefix("read the grants of the roles: ", err);
    }
  }
  *out = std::move(grants);
  return {};
}

namespace {

// SHOW GRANTS names every privilege of a level (but GRANT OPTION) so.
constexpr std::string_view kAll = "ALL PRIVILEGES";

bool LevelGrants(const std::set<std::string, std::less<>>& level, std::string_view privilege) {
  return level.count(privilege) || (privilege != "GRANT OPTION" && level.count(kAll));
}

}  // namespace

bool Grants::Has(std::string_view privilege, std::string_view table) const {
  if (LevelGrants(global_, privilege) || LevelGrants(schema_, privilege)) return true;
  auto it = tables_.find(table);
  return it != tables_.end() && LevelGrants(it->second, privilege);
}

bool Grants::HasGlobal(std::string_view privilege) const { return LevelGrants(global_, privilege); }

}  // namespace source
