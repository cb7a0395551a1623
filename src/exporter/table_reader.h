// Row extraction: the rows of one table, read in batches, each batch written
// as one CSV fragment and uploaded as one numbered part of the table, the
// table's progress recorded in the resume state file after every part. A
// batch's connection has net_write_timeout raised, since a worker waiting for
// fragment budget reads its result slowly.
//
// A table worker runs extractWithResume on its own table, on the run's table
// lane. Within one call the parts are completed and recorded on the upload
// lane behind the reading (PartRecorder), and the batches of a blob table are
// read ahead on the read-ahead lane; the Tables record is only read.
//
// The table tells the run's write watch (RunContext::writes) the second its
// first batch is about to be asked for, read on its own connection, and when
// its last has been read, so that writes by others meanwhile are noticed.
//
// The table has a stop source of its own below the run's: the table's first
// failure stops it, as does a stop of the run. Either ends what the table's
// threads wait for: reads in progress (their connections are shut), waits for
// budget, uploads (an unfinished multipart upload is aborted); no further
// batch or part starts, and nothing more is recorded.
#ifndef EGRESS_EXPORTER_TABLE_READER_H_
#define EGRESS_EXPORTER_TABLE_READER_H_

#include <cstdint>

#include "base/error.h"
#include "exporter/run_context.h"
#include "source/catalogue.h"

namespace exporter {

// Exports |table| from batch |iteration| on (0 for a table without recorded
// progress): each non-empty batch is uploaded as part i and recorded as
// (i, not completed), in order (several parts completed together may share
// one write of the state file, which then holds the last of them); the first
// empty batch n records (n, completed), at once while the write watch does
// not watch, else once the watch has checked the table (WriteWatch::Recheck).
// No error when the table has been exported to its end; the stop's reason
// when it was stopped.
base::Error extractWithResume(RunContext& run, const source::Tables& table, int64_t iteration);

}  // namespace exporter

#endif  // EGRESS_EXPORTER_TABLE_READER_H_
