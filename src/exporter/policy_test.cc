#include "exporter/policy.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

TEST(MatchesAnyTest, GlobSemantics) {
  struct Case {
    const char* name;
    const char* pattern;
    bool want;
  } cases[] = {
      // Whole-name match; "_" is an ordinary character.
      {"tenant_queue", "tenant_queue", true},
      {"tenant_queue2", "tenant_queue", false},
      {"xtenant_queue", "tenant_queue", false},
      {"tenantXqueue", "tenant_queue", false},
      // Letter case is ignored on both sides, Unicode included.
      {"SESSIONS", "sessions", true},
      {"sessions", "SESSIONS", true},
      {"ÄBC", "äbc", true},
      // "*" matches any run, the empty one included, but never "/".
      {"quorvel_", "quorvel_*", true},
      {"quorvel_migrations", "quorvel_*", true},
      {"quorvel", "quorvel_*", false},
      {"quorvel_a/b", "quorvel_*", false},
      {"a/b", "*", false},
      {"a/b", "*/*", true},
      {"abcbcd", "a*bcd", true},
      {"abc", "a**c", true},
      // "?" matches exactly one character (one UTF-8 character), never "/".
      {"ab", "a?", true},
      {"a", "a?", false},
      {"abc", "a?", false},
      {"a/", "a?", false},
      {"aé", "a?", true},
      // Classes: sets, ranges, negation, escapes inside.
      {"log1", "log[0-9]", true},
      {"logx", "log[0-9]", false},
      {"logx", "log[^0-9]", true},
      {"log5", "log[^0-9]", false},
      {"b", "[abc]", true},
      {"]", "[\\]]", true},
      {"-", "[\\-]", true},
      {"é", "[à-ê]", true},
      {"/", "[/]", true},
      // Backslash makes the next character literal.
      {"a*", "a\\*", true},
      {"ab", "a\\*", false},
      {"a?", "a\\?", true},
      {"a[", "a\\[", true},
      // Malformed patterns match nothing, not even the text they spell.
      {"[", "[", false},
      {"a", "[a", false},
      {"[]", "[]", false},
      {"a", "[^]", false},
      {"-", "[-]", false},
      {"a", "[a-]", false},
      {"a\\", "a\\", false},
      {"ab", "a*[", false},
      // A literal "]" or "-" outside a class is ordinary.
      {"a]", "a]", true},
      {"a-b", "a-b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesAny(c.name, {c.pattern}), c.want)
        << "name " << c.name << " pattern " << c.pattern;
  }
}

TEST(MatchesAnyTest, FirstMatchingPatternWins) {
  EXPECT_TRUE(matchesAny("b", {"[", "a", "b"}));  // a malformed one is skipped
  EXPECT_FALSE(matchesAny("c", {"a", "b"}));
  EXPECT_FALSE(matchesAny("c", {}));
}

TEST(PolicyTest, ActiveExclusions) {
  EXPECT_EQ(Active().TableExclude.size(), 16u);
  struct Case {
    const char* schema;
    const char* table;
    bool want;
  } cases[] = {
      {"deskfleet", "sessions", true},
      {"deskfleet", "Sessions", true},
      {"deskfleet", "OAUTH_TOKENS", true},
      {"deskfleet", "quorvel_migrations", true},
      {"deskfleet", "kv_ms_users_audit", true},
      {"deskfleet", "kv_ms_users", true},
      {"deskfleet", "kvt_print_stats_pre_16_1", true},
      {"deskfleet", "failed_jobs", true},
      {"deskfleet", "tenant_queue2", false},
      {"deskfleet", "kvt_printers", false},
      {"deskfleet", "kvt_rfid_users", false},  // the RFID rule is separate
      // "migrations" is kept only in dk schemas.
      {"deskfleet", "migrations", true},
      {"deskfleet", "MIGRATIONS", true},
      {"dk_acme", "migrations", false},
      {"DK_ACME", "migrations", false},
      {"acme_dk", "Migrations", false},
      {"dk", "migrations", true},
      {"acmedk", "migrations", true},
      {"dkacme", "migrations", true},
      // Only "migrations" gets the dk exception.
      {"dk_acme", "sessions", true},
      {"dk_acme", "quorvel_migrations", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Active().TableExcluded(c.schema, c.table), c.want) << c.schema << "." << c.table;
  }
}

}  // namespace
}  // namespace exporter
