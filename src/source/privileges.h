// What the connection's account may do in its schema, as the grant tables in
// information_schema show it to the account itself: its global grants, its
// grants on the schema (a pattern such as `desk%` included) and on single
// tables. Those tables do not show the grants of the account's roles; when a
// role is enabled (a default role of the account, on MySQL 8), SHOW GRANTS,
// which lists them with the account's own, is read as well.
#ifndef EGRESS_SOURCE_PRIVILEGES_H_
#define EGRESS_SOURCE_PRIVILEGES_H_

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/pool.h"

namespace source {

class Grants {
 public:
  // Reads the grants of the current account on the connection's schema.
  // Changes nothing.
  static base::Error Read(Pool& db, Grants* out);

  // Whether |privilege| (upper case, e.g. "ALTER") is granted on |table| of
  // the schema, globally, on the schema or on the table itself (ALL
  // PRIVILEGES included). A privilege on some columns only does not count.
  bool Has(std::string_view privilege, std::string_view table) const;
  // Whether |privilege| is granted globally (PROCESS, say).
  bool HasGlobal(std::string_view privilege) const;

  // The account as the server knows it: user@host.
  const std::string& account() const { return account_; }
  // The roles enabled in the session.
  const std::vector<std::string>& roles() const { return roles_; }

 private:
  // Adds the grants SHOW GRANTS lists for the session, its roles' included.
  base::Error ReadThroughRoles(Pool& db);

  std::string account_;
  std::vector<std::string> roles_;
  std::set<std::string, std::less<>> global_;
  std::set<std::string, std::less<>> schema_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> tables_;
};

}  // namespace source

#endif  // EGRESS_SOURCE_PRIVILEGES_H_
