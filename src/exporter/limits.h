// Every limit of an export run, in one place: how many threads it has and what
// they may hold. To run on a small machine, shrink these (docs/ARCHITECTURE.md
// says which to take first).
#ifndef EGRESS_EXPORTER_LIMITS_H_
#define EGRESS_EXPORTER_LIMITS_H_

#include <cstdint>

namespace exporter {

// Tables exported at once: one thread each.
inline constexpr int kMaxTableWorkers = 50;

// Batches read ahead, each on a connection and a thread of its own, across
// all tables: a table of small batches (blobs) reads up to kAheadBatches of
// its next batches while the current one is read, as many as these allow.
inline constexpr int kReadAheadStreams = 4;
inline constexpr int kAheadBatches = 3;

// Uploads in flight at once across all tables: whole parts, the pieces of
// parts streamed as multipart uploads, and the manifest's look-ups share
// these threads. Sized for a distant link rather than for the cores: a part
// waits a round trip or more for its answer, so at 100 ms a 126 KB part
// moves about 1 MB/s and a 200 Mbit/s link needs two dozen of them busy.
inline constexpr int kUploadsInFlight = 32;

// Parts of one table read and not yet recorded, at least. A table may have
// more: the tables running share kUploadsInFlight evenly
// (RunContext::tableUploads), so that the last few tables of a run, or a run
// of one table, keep the link full. They are completed (uploaded) side by
// side, behind the reading, and recorded in order; the budget below bounds
// the bytes they hold.
inline constexpr int kPartsBehind = 4;

// Pieces of one streamed part queued or being sent, at most: 15 MiB in
// flight for one part is more than a long link holds, and the one fragment
// that may go past the budget (FragmentBudget) goes past it by this much.
inline constexpr int kPiecesAhead = 3;

// The bytes that every table's CSV text may hold at once: fragments being
// written, parts waiting to be uploaded and pieces waiting or being sent.
// This is the one back-pressure on the reading: a table that needs more waits.
// Far more than a long link holds in flight (25 MB/s over 100 ms is 2.5 MB);
// what is beyond the budget (the client library's rows, curl's buffers, the
// heap's free space) is about as much again, the whole export well within
// 256 MiB.
inline constexpr int64_t kFragmentBudget = int64_t{96} << 20;

}  // namespace exporter

#endif  // EGRESS_EXPORTER_LIMITS_H_
