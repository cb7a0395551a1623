/*
 * Builds one upload context pointing at the run's ledger, stop, progress and upload lane, and
 * hands it out whole or as a copy under a table's own stop. Copies are snapshots, so schema and
 * bucket comparison must be settled first.
 */
#include "exporter/run_context.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "state/state_file.h"

namespace exporter {

StateFileAccess StateFileAccess::Real() { return {state::Save, state::Load, state::Clear}; }

// The thread counts follow the order of Lane, whose values pick the lanes.
RunContext::RunContext(std::shared_ptr<source::Pool> db, std::string site, base::Progress& progress,
                       StateFileAccess state)
    : state(std::move(state)),
      progress(progress),
      db_(std::move(db)),
      threads_(std::make_unique<base::ThreadPool>(
          std::vector<int>{kMaxTableWorkers, kReadAheadStreams, kUploadsInFlight})) {
  uploads_.target.Site = std::move(site);
  uploads_.ledger = &ledger;
  uploads_.lane = &threads_->lane(kUploadLane);
  uploads_.pieces_ahead = kPiecesAhead;
  uploads_.stop = &stop;
  uploads_.progress = &progress;
}

// Joins the threads while the members their tasks use are still alive.
RunContext::~RunContext() { threads_.reset(); }

void RunContext::CompareWithBucket() {
  if (base::Error err = cloud::EarlierObjects::List(uploads_, &earlier_)) {
    base::LogInfo(cloud::NotListedMessage(err));
    return;
  }
  if (earlier_.empty()) return;  // a first run: nothing to compare with
  if (int64_t opaque = earlier_.Opaque(); opaque > 0) {
    base::LogInfo(cloud::OpaqueObjectsMessage(opaque));
  }
  // Stays null after a failed or empty listing, which also keeps ReportComparing silent.
  uploads_.earlier = &earlier_;
}

void RunContext::ReportComparing() const {
  if (uploads_.earlier == nullptr) return;
  if (std::string message = earlier_.NoMatchMessage(); !message.empty()) base::LogInfo(message);
}

int RunContext::tableUploads() const {
  // At least 1, so that no counted table does not mean dividing by zero.
  const int running = std::max(tables_running_.load(), 1);
  return std::max(kPartsBehind, kUploadsInFlight / running);
}

cloud::UploadContext RunContext::uploadsFor(const base::StopSource& table_stop) const {
  cloud::UploadContext c = uploads_;
  // Only the address is kept: |table_stop| must outlive the copy.
  c.stop = &table_stop;
  return c;
}

}  // namespace exporter
