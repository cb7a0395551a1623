/*
 * Finds a quoted part's end in one forward scan.
 */
#include "source/sql_text.h"

namespace source {

size_t quotedEnd(std::string_view text, size_t begin) {
  const char quote = text[begin];
  size_t i = begin + 1;
  while (i < text.size() && text[i] != quote) {
    if (quote != '`' && text[i] == '\\') i++;
    i++;
  }
  // A trailing backslash can leave i beyond text.size().
  return i < text.size() ? i + 1 : text.size();
}

}  // namespace source
