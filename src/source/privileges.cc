#include "source/privileges.h"

#include <optional>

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

}  // namespace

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
  *out = std::move(grants);
  return {};
}

bool Grants::Has(std::string_view privilege, std::string_view table) const {
  if (global_.count(privilege) || schema_.count(privilege)) return true;
  auto it = tables_.find(table);
  return it != tables_.end() && it->second.count(privilege);
}

bool Grants::HasGlobal(std::string_view privilege) const { return global_.count(privilege) > 0; }

}  // namespace source
