// Reading SQL text as the server does, as far as egress needs to: where its
// quoted strings and quoted identifiers are.
#ifndef EGRESS_SOURCE_SQL_TEXT_H_
#define EGRESS_SOURCE_SQL_TEXT_H_

#include <cstddef>
#include <string_view>

namespace source {

// True when text[i] opens a quoted string ('...' or "...") or a quoted
// identifier (`...`).
inline bool opensQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// The position just after the quoted part that opens at text[begin]
// (opensQuote holds there), or text.size() when it is not closed. Strings
// take backslash escapes, identifiers none. A doubled quote inside reads as
// the end of one quoted part and the start of the next, which is the same
// span of text.
size_t quotedEnd(std::string_view text, size_t begin);

}  // namespace source

#endif  // EGRESS_SOURCE_SQL_TEXT_H_
