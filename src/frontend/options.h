// The command-line options of egress and their parser.
//
// The parser follows the conventions operators know from many command-line
// tools: an option is one or two hyphens and its name, its value follows
// after "=" or as the next argument (whatever that argument looks like), the
// last occurrence of an option wins, and parsing stops at the first argument
// that is not an option ("-" alone, or anything not starting with a hyphen) or
// after a "--", which is consumed. "-h" and "-help" (with one or two hyphens)
// ask for the usage listing. A switch (-check, -version) takes no value; "-check=false"
// (or 0, f, F, FALSE, False) turns it off again, "=true" (1, t, T, TRUE, True)
// on.
//
// The secrets have a second source: when -key or -password is not given at
// all, EGRESS_KEY or EGRESS_PASSWORD from the environment stands in for it,
// so that they need not appear in the process list.
#ifndef EGRESS_FRONTEND_OPTIONS_H_
#define EGRESS_FRONTEND_OPTIONS_H_

#include <string>
#include <vector>

namespace frontend {

// The eight text options and the switches, holding their defaults until parsed.
struct Options {
  std::string key;
  std::string site;
  std::string server;
  std::string database = "deskfleet";
  std::string port = "3306";
  std::string username;
  std::string password;
  std::string rfid = "false";
  // Run the preflight instead of an export.
  bool check = false;
  // Print the version instead.
  bool version = false;
};

// Where the value of a secret option stands in the arguments: args[arg] from
// byte |offset| to its end.
struct SecretPlace {
  size_t arg = 0;
  size_t offset = 0;
  bool operator==(const SecretPlace&) const = default;
};

struct ParseResult {
  enum Outcome {
    kParsed,   // |options| holds the values
    kHelp,     // -h or -help was given
    kVersion,  // -version was given and every argument parsed
    kBad,      // |message| says what is wrong
  };
  Outcome outcome = kParsed;
  Options options;
  // For kBad: "flag provided but not defined: -NAME", "flag needs an
  // argument: -NAME", "invalid boolean value \"V\" for -NAME" or "bad flag
  // syntax: ARG".
  std::string message;
  // The values of -key and -password given in the arguments read, whatever
  // the outcome.
  std::vector<SecretPlace> secrets;
};

inline constexpr const char* kKeyVariable = "EGRESS_KEY";
inline constexpr const char* kPasswordVariable = "EGRESS_PASSWORD";

// Parses |args| (the arguments after the program's name).
ParseResult ParseOptions(const std::vector<std::string>& args);

// Overwrites, with 'x', the values of -key and -password in the process's own
// argument memory, as the MySQL command-line client does, so that other
// users do not read them in the process list (/proc/PID/cmdline, ps).
// |argv| holds the arguments after the program's name, |args| a copy of them
// taken before.
void HideSecrets(const std::vector<std::string>& args, char** argv);

// The usage listing: two lines per option, in alphabetical order, e.g.
//   "  -database string\n    \tdatabase name. (default \"deskfleet\")\n"
// and for a switch "  -check\n    \t...\n"
std::string UsageListing();

}  // namespace frontend

#endif  // EGRESS_FRONTEND_OPTIONS_H_
