// The simple Unicode lower case of one character, from the system's own
// tables (case_map_posix.cc: the C library's C.UTF-8 locale;
// case_map_windows.cc: the invariant locale of Windows), independent of the
// process's locale.
#ifndef EGRESS_BASE_CASE_MAP_H_
#define EGRESS_BASE_CASE_MAP_H_

namespace base {

// |rune| in lower case, or |rune| itself when it has none or it maps to more
// than one character.
char32_t LowerRune(char32_t rune);

}  // namespace base

#endif  // EGRESS_BASE_CASE_MAP_H_
