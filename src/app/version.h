// What `egress -version` prints.
#ifndef EGRESS_APP_VERSION_H_
#define EGRESS_APP_VERSION_H_

#include <string>

namespace app {

// The first line is "egress VERSION" (git describe of the source tree the
// binary was built from), followed by " (static)" for the release build that
// has every library linked in; then one indented line per library that egress
// runs with, "  NAME VERSION", as the library reports itself where it can.
std::string VersionReport();

}  // namespace app

#endif  // EGRESS_APP_VERSION_H_
