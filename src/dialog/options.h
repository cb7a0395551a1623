// The command-line options of egress and their parser.
//
// The parser follows the conventions operators know from many command-line
// tools: an option is one or two hyphens and its name, its value follows
// after "=" or as the next argument (whatever that argument looks like), the
// last occurrence of an option wins, and parsing stops at the first argument
// that is not an option ("-" alone, or anything not starting with a hyphen) or
// after a "--", which is consumed. "-h" and "-help" (with one or two hyphens)
// ask for the usage listing. "-version" is a switch: it takes no value
// argument, though "-version=false" (or 0, f, F, FALSE, False) turns it off
// again and "-version=true" (1, t, T, TRUE, True) on.
#ifndef EGRESS_DIALOG_OPTIONS_H_
#define EGRESS_DIALOG_OPTIONS_H_

#include <string>
#include <vector>

namespace dialog {

// The eight text options, holding their defaults until parsed, and the
// version switch.
struct Options {
  std::string key;
  std::string site;
  std::string server;
  std::string database = "deskfleet";
  std::string port = "3306";
  std::string username;
  std::string password;
  std::string rfid = "false";
  bool version = false;
};

struct ParseResult {
  enum Outcome {
    kParsed,  // |options| holds the values
    kHelp,    // -h or -help was given
    kVersion, // -version was given and every argument parsed
    kBad,     // |message| says what is wrong
  };
  Outcome outcome = kParsed;
  Options options;
  // For kBad: "flag provided but not defined: -NAME", "flag needs an
  // argument: -NAME", "bad flag syntax: ARG" or "invalid boolean value
  // \"VALUE\" for -version: parse error".
  std::string message;
};

// Parses |args| (the arguments after the program's name).
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage listing: two lines per option, in alphabetical order, e.g.
//   "  -database string\n    \tdatabase name. (default \"deskfleet\")\n"
// (a switch has no "string" after its name).
std::string UsageListing();

}  // namespace dialog

#endif  // EGRESS_DIALOG_OPTIONS_H_
