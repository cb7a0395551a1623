// The resume state file: how far the export of each table got, so that an
// interrupted export resumes where it stopped. It lives in the working
// directory as one compact JSON array,
//   [{"table":"a","iteration":1,"completed":false},...]
// one entry per table (names compared byte for byte) in the order the tables
// were first saved.
//
// Threading: Save, Load and Clear may be called from any thread and no update
// is lost: Saves that arrive while the file is being written are written
// together, in the order they arrived, by the next write, and each returns
// once its own record is on disk (or with that write's error). Other
// processes are not locked out.
#ifndef EGRESS_STATE_STATE_FILE_H_
#define EGRESS_STATE_STATE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace state {

// The record of one table. Iteration, when not Completed: part k was the last
// uploaded, and a later run restarts the table at batch k. When Completed: the
// number of the empty batch that ended the table, or -1 for a skipped table.
struct State {
  std::string Table;
  int64_t Iteration = 0;
  bool Completed = false;
};

// "migration_state.json", relative to the working directory.
extern const char* const stateFile;

// The file is outside input, checked entry by entry when read; a file that
// breaks one of these rules is refused whole and left as it is.
//
// Iterations stay below a million: a part is a batch of at least 1,000 rows
// (the smallest batch size of the catalogue), so a million parts is a
// billion rows of one table, far beyond any installation of the product,
// while the number stays small enough that the work and memory that follow
// from it (a manifest entry per earlier part) fit any machine.
inline constexpr int64_t kMaxIteration = 1'000'000;
// MySQL's limit for a table name.
inline constexpr size_t kMaxTableNameCharacters = 64;

// Records the table's progress, creating the file (mode 0644) when needed.
// The file is replaced atomically: a crash leaves the old content or the new.
// Errors of the file system and the JSON reader are returned unchanged, and
// a file that breaks the rules above is an error that names its first bad
// entry.
base::Error Save(std::string_view table, int64_t iteration, bool completed);

// The table's progress; (0, false) for a table without a record or when there
// is no file. On error the outputs are (0, false) as well.
base::Error Load(std::string_view table, int64_t* iteration, bool* completed);

// Removes the file; a missing file is an error.
base::Error Clear();

}  // namespace state

#endif  // EGRESS_STATE_STATE_FILE_H_
