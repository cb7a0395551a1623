// Which tables of the source schema are never exported.
#ifndef EGRESS_EXPORTER_POLICY_H_
#define EGRESS_EXPORTER_POLICY_H_

#include <string>
#include <string_view>
#include <vector>

namespace exporter {

struct Policy {
  // Glob patterns (see matchesAny) of table names that are never exported.
  std::vector<std::string> TableExclude;

  // Whether |name| is excluded in |schema|. The Laravel table "migrations"
  // (any letter case) is kept in dk schemas (lower-cased name beginning with
  // "dk_" or ending with "_dk"), where it is part of the product's data.
  bool TableExcluded(std::string_view schema, std::string_view name) const;
};

// The policy in force: built in, not configurable.
const Policy& Active();

// Whether the whole of |name| matches one of |patterns|, both lower-cased.
// Glob syntax: "*" matches any run of characters except "/", "?" any one
// character except "/", "[...]" one character of a class ("^" first negates
// it, "a-z" is a range), and "\" makes the next character literal; all else,
// "_" included, matches itself. A malformed pattern (an unclosed or empty
// class, a dangling "\") matches nothing.
bool matchesAny(std::string_view name, const std::vector<std::string>& patterns);

// The RFID users table, exported only when KeepRFID is true. Compared byte
// for byte: "KVT_RFID_USERS" is an ordinary table.
inline constexpr std::string_view kRFIDUsersTable = "kvt_rfid_users";

// Whether the RFID users table is exported: true only when the command line's
// rfid option is exactly "true". Set on the main thread before an export
// starts, read afterwards.
extern bool KeepRFID;

}  // namespace exporter

#endif  // EGRESS_EXPORTER_POLICY_H_
