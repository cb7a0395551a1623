// Every limit of an export run, in one place: how many threads it has and what
// they may hold. To run on a small machine, shrink these (docs/ARCHITECTURE.md
// says which to take first).
#ifndef EGRESS_EXPORT_LIMITS_H_
#define EGRESS_EXPORT_LIMITS_H_

#include <cstdint>

namespace database {

// Tables exported at once: one thread each.
inline constexpr int kMaxTableWorkers = 50;

// Batches read ahead, each on a connection and a thread of its own, across
// all tables: a table of small batches (blobs) reads up to kAheadBatches of
// its next batches while the current one is read, as many as these allow.
inline constexpr int kReadAheadStreams = 4;
inline constexpr int kAheadBatches = 3;

// Uploads in flight at once across all tables: whole parts, the pieces of
// parts streamed as multipart uploads, and the manifest's look-ups share
// these threads.
inline constexpr int kUploadsInFlight = 8;

// Pieces of one streamed part queued or being sent, at most.
inline constexpr int kPiecesAhead = 3;

// Parts of one table read and not yet recorded, at most: they are completed
// (uploaded) side by side, behind the reading, and recorded in order.
inline constexpr int kPartsBehind = 4;

// The bytes that every table's CSV text may hold at once: fragments being
// written, parts waiting to be uploaded and pieces waiting or being sent.
// This is the one back-pressure on the reading: a table that needs more waits.
inline constexpr int64_t kFragmentBudget = int64_t{128} << 20;

}  // namespace database

#endif  // EGRESS_EXPORT_LIMITS_H_
