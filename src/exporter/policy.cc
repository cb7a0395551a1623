/*
 * Decides by name whether a table is left out of an export. matchesAny lower-cases both sides,
 * Parse turns each pattern into tokens, and Match runs the tokens over the name; a pattern that
 * does not parse is passed over. TableExcluded adds the one exception that depends on the schema.
 * The patterns are built once, on the first call of Active, and are constant afterwards.
 */
#include "exporter/policy.h"

#include <optional>

#include "base/strings.h"

namespace exporter {

bool KeepRFID = false;

namespace {

// One element of a parsed glob pattern.
struct Token {
  enum Kind { kLiteral, kStar, kAny, kClass };
  explicit Token(Kind k, char b = 0) : kind(k), byte(b) {}

  Kind kind;
  // A single byte, not a character: a multi-byte UTF-8 literal becomes several tokens that match
  // one after the other.
  char byte;                                          // kLiteral
  bool negated = false;                               // kClass
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
};

// Reads one class character at pattern[*i] (escaped with "\" or not) into
// |*rune|. False when the class is malformed there.
bool ClassChar(std::string_view pattern, size_t* i, char32_t* rune) {
  if (*i >= pattern.size()) return false;
  char c = pattern[*i];
  // A bare "-" or "]" is refused here, which is what makes "[]", "[-]" and "[a-]" malformed.
  if (c == '-' || c == ']') return false;
  if (c == '\\') {
    ++*i;
    if (*i >= pattern.size()) return false;
  }
  size_t n = base::DecodeUTF8(pattern, *i, rune);
  if (n == 0) return false;
  *i += n;
  // A class character is always followed by more of the class.
  return *i < pattern.size();
}

std::optional<std::vector<Token>> Parse(std::string_view pattern) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '*') {
      tokens.emplace_back(Token::kStar);
      i++;
    } else if (c == '?') {
      tokens.emplace_back(Token::kAny);
      i++;
    } else if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      tokens.emplace_back(Token::kLiteral, pattern[i + 1]);
      i += 2;
    } else if (c == '[') {
      Token t(Token::kClass);
      i++;
      if (i < pattern.size() && pattern[i] == '^') {
        t.negated = true;
        i++;
      }
      for (;;) {
        // The "]" closes the class only after at least one range; before that it falls through to
        // ClassChar and fails the pattern.
        if (i < pattern.size() && pattern[i] == ']' && !t.ranges.empty()) {
          i++;
          break;
        }
        char32_t lo, hi;
        if (!ClassChar(pattern, &i, &lo)) return std::nullopt;
        hi = lo;
        // Reading pattern[i] stays in bounds because ClassChar succeeds only when something
        // follows the character. A single character is stored as a range of one, "a" as a..a.
        if (pattern[i] == '-') {
          i++;
          if (!ClassChar(pattern, &i, &hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      tokens.push_back(std::move(t));
    } else {
      tokens.emplace_back(Token::kLiteral, c);
      i++;
    }
  }
  return tokens;
}

// The character at name[i] and its length; a byte that is not valid UTF-8
// counts as one character of its own.
size_t NextChar(std::string_view name, size_t i, char32_t* rune) {
  size_t n = base::DecodeUTF8(name, i, rune);
  if (n == 0) {
    *rune = 0xFFFD;
    return 1;
  }
  return n;
}

// Keeps the set of all positions reachable so far instead of backtracking, so several stars cannot
// make the time explode. For "a*c" on "abc" the set goes {0}, {1}, {1,2,3}, {3}; 3 is the length,
// so it matches.
bool Match(const std::vector<Token>& tokens, std::string_view name) {
  // reach[j]: the tokens matched so far can end at name position j.
  std::vector<char> reach(name.size() + 1, 0);
  reach[0] = 1;
  for (const Token& t : tokens) {
    std::vector<char> next(name.size() + 1, 0);
    for (size_t j = 0; j <= name.size(); j++) {
      if (!reach[j]) continue;
      switch (t.kind) {
        case Token::kStar:
          // The star may match nothing, so j itself stays reachable.
          next[j] = 1;
          for (size_t k = j; k < name.size() && name[k] != '/'; k++) next[k + 1] = 1;
          break;
        case Token::kLiteral:
          if (j < name.size() && name[j] == t.byte) next[j + 1] = 1;
          break;
        case Token::kAny:
          if (j < name.size() && name[j] != '/') {
            char32_t r;
            next[j + NextChar(name, j, &r)] = 1;
          }
          break;
        case Token::kClass:
          if (j < name.size()) {
            char32_t r;
            size_t n = NextChar(name, j, &r);
            bool in = false;
            for (const auto& [lo, hi] : t.ranges) in = in || (lo <= r && r <= hi);
            // Unlike "*" and "?", a class has no rule against "/": "[/]" matches it, and so does a
            // negated class that does not list it.
            if (in != t.negated) next[j + n] = 1;
          }
          break;
      }
    }
    reach.swap(next);
  }
  return reach[name.size()];
}

}  // namespace

bool matchesAny(std::string_view name, const std::vector<std::string>& patterns) {
  std::string lower = base::ToLower(name);
  for (const std::string& p : patterns) {
    // Lower-casing comes before parsing, so the bounds of a range are folded too: "[A-Z]" acts as
    // "[a-z]".
    std::optional<std::vector<Token>> tokens = Parse(base::ToLower(p));
    if (tokens && Match(*tokens, lower)) return true;
  }
  return false;
}

bool Policy::TableExcluded(std::string_view schema, std::string_view name) const {
  if (!matchesAny(name, TableExclude)) return false;
  // Compared with the whole name, so "quorvel_migrations" stays excluded in a dk schema.
  if (base::ToLower(name) == "migrations") {
    std::string s = base::ToLower(schema);
    if (s.starts_with("dk_") || s.ends_with("_dk")) return false;
  }
  return true;
}

const Policy& Active() {
  static const Policy policy{{
      "quorvel_*",
      "shards",
      "tenants",
      "tenant_queue",
      "provisioned",
      "provisioned_tenant_list",
      "migrations",
      "event_cache",
      "kv_ms_users*",
      "license",
      "kvt_print_stats_pre_16_1",
      "kvt_notification_checks",
      "sessions",
      "queue_snmp_status_data",
      "failed_jobs",
      "oauth_*",
  }};
  return policy;
}

}  // namespace exporter
