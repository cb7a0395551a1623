/*
 * Turns the arguments into an Options through one table, kDefinitions, which also drives the
 * environment fallback and the usage text. ParseOptions walks the arguments once, storing values
 * through the table's member pointers and noting where secrets stand; HideSecrets parses the same
 * list again to find those places. An error or a help request ends the walk early, before the
 * environment is consulted.
 */
#include "frontend/options.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace frontend {
namespace {

// A row sets either |field| or |flag|: ParseOptions tests |flag| and otherwise writes through
// |field| without a null check. A row with |variable| needs |field| too, for the environment
// fallback.
struct Definition {
  const char* name;
  std::string Options::*field;  // null for a switch
  // Only printed by UsageListing; the default in force is the member initializer in Options, so
  // change both together.
  const char* default_value;
  const char* usage;
  bool Options::*flag = nullptr;  // a switch's field
  // The environment variable that stands in for a secret option not given.
  const char* variable = nullptr;
};

// In the order the options are defined; UsageListing sorts them.
const Definition kDefinitions[] = {
    {"key", &Options::key, "", "cloud migration key. (Required)", nullptr, kKeyVariable},
    {"site", &Options::site, "", "cloud site url. (Required)"},
    {"server", &Options::server, "", "database server name or IP. (Required)"},
    {"database", &Options::database, "deskfleet", "database name."},
    {"port", &Options::port, "3306", "database server port."},
    {"username", &Options::username, "", "database username. (Required)"},
    {"password", &Options::password, "", "database password. (Required)", nullptr,
     kPasswordVariable},
    {"rfid", &Options::rfid, "false",
     "Keep kvt_rfid_users table \"true\" to keep (optional for TRV 1)"},
    {"check", nullptr, "",
     "check that an export could start and report what it would do; changes nothing",
     &Options::check},
    {"version", nullptr, "",
     "print the version of egress and of the libraries it runs with, then exit", &Options::version},
};

// A switch's value after "=".
bool ParseBool(std::string_view value, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

const Definition* Find(std::string_view name) {
  for (const auto& d : kDefinitions) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  auto bad = [&result](std::string message) {
    result.outcome = ParseResult::kBad;
    result.message = std::move(message);
    return result;
  };
  std::vector<const Definition*> given;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<SecretPlace> place;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
      // |i| has already moved past the option, hence i - 1. For "--password=pw", hyphens is 2 and
      // eq is 8, so the value starts at byte 11.
      place = SecretPlace{i - 1, hyphens + eq + 1};
    }
    const Definition* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = ParseResult::kHelp;
        return result;
      }
      return bad("flag provided but not defined: -" + name);
    }
    // A switch leaves the next argument alone: in "-check false" the word false is met by the next
    // round, where it ends the parse.
    if (def->flag) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return bad("invalid boolean value " + base::Quote(value) + " for -" + name +
                   ": parse error");
      }
      result.options.*(def->flag) = on;
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return bad("flag needs an argument: -" + name);
      place = SecretPlace{i, 0};
      value = args[i++];
    }
    // An occurrence that a later one overrides is recorded too, since its text still stands in the
    // process's arguments.
    if (def->variable != nullptr) result.secrets.push_back(*place);
    given.push_back(def);
    result.options.*(def->field) = std::move(value);
  }
  // Decided after the walk, so a bad argument or -help wins over -version, and "-version=false"
  // stays kParsed.
  if (result.options.version) result.outcome = ParseResult::kVersion;
  // Find returns addresses within kDefinitions, so comparing pointers identifies the option. One
  // given with an empty value counts as given and keeps it.
  for (const Definition& d : kDefinitions) {
    if (d.variable == nullptr || std::find(given.begin(), given.end(), &d) != given.end()) continue;
    if (auto value = base::GetEnvironment(d.variable)) result.options.*(d.field) = *value;
  }
  return result;
}

void HideSecrets(const std::vector<std::string>& args, char** argv) {
  for (const SecretPlace& p : ParseOptions(args).secrets) {
    // Stops at the terminating NUL, so the argument keeps its length and an empty value is left as
    // it is.
    for (char* c = argv[p.arg] + p.offset; *c != '\0'; ++c) *c = 'x';
  }
}

std::string UsageListing() {
  std::vector<const Definition*> sorted;
  for (const auto& d : kDefinitions) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const Definition* a, const Definition* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out;
  for (const Definition* d : sorted) {
    out += "  -";
    out += d->name;
    out += d->flag ? "\n    \t" : " string\n    \t";
    out += d->usage;
    if (*d->default_value != '\0') {
      out += " (default ";
      out += base::Quote(d->default_value);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace frontend
