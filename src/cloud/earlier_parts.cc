/*
 * Checks how many of the parts recorded for each table are really in the bucket, by asking for
 * their objects in rounds. Each round collects lookups across the tables, runs them on the lane or
 * inline, waits for them all and then reads the answers in part order. A missing part fixes its
 * table's count, whereas a failed request ends the search and leaves the undecided tables at their
 * claimed counts. That failure is reported through found->refused, and an error is returned only
 * for a stop.
 */
#include "cloud/earlier_parts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/thread_pool.h"
#include "cloud/credentials.h"
#include "cloud/s3_client.h"
#include "cloud/s3_retry.h"

namespace cloud {
namespace {

// One request and its answer. The task writes found, err and size, which are read only after the
// round's Wait.
struct Lookup {
  size_t table = 0;
  int64_t part = 0;
  std::string key;
  bool found = false;
  base::Error err;  // other than "not found"
  int64_t size = 0;
};

}  // namespace

base::Error FindEarlierParts(const UploadContext& ctx,
                             const std::vector<EarlierTableParts>& claimed,
                             EarlierPartsFound* found) {
  found->tables.clear();
  found->refused = base::Error();
  const size_t n = claimed.size();
  for (const EarlierTableParts& c : claimed) found->tables.push_back({c.Table, 0, {}});
  // Per table: the next part to look up, and whether its answer is known.
  std::vector<bool> settled(n, false);
  auto trustRest = [&] {
    for (size_t t = 0; t < n; ++t) {
      if (!settled[t]) found->tables[t].Parts = claimed[t].Parts;
    }
  };
  const Loader s3 = S3();
  // Without an uploader nothing can be asked, so the claims stand and refused stays unset.
  if (!s3.Uploader) {
    trustRest();
    return base::Error();
  }
  const size_t round = ctx.lane != nullptr ? static_cast<size_t>(ctx.lane->threads()) : 1;
  std::vector<int64_t> next(n, 0);
  for (;;) {
    if (ctx.stop != nullptr && ctx.stop->stopped()) return ctx.stop->reason();
    // The next parts of every unsettled table, a part of each in turn, so
    // that many small tables are looked up side by side.
    std::vector<Lookup> lookups;
    // Takes one part per table and pass until the round is full or a pass adds nothing. With room
    // for 4 and claims of 3 and 1, the order is A0, B0, A1, A2.
    for (bool added = true; added && lookups.size() < round;) {
      added = false;
      for (size_t t = 0; t < n && lookups.size() < round; ++t) {
        if (settled[t] || next[t] >= claimed[t].Parts) continue;
        Lookup l;
        l.table = t;
        l.part = next[t];
        l.key = ctx.target.PartKey(claimed[t].Table, next[t]);
        lookups.push_back(std::move(l));
        ++next[t];
        added = true;
      }
    }
    if (lookups.empty()) break;
    base::TaskCounter running;
    for (Lookup& l : lookups) {
      // The references stay valid because lookups no longer grows and Wait keeps this frame alive
      // until the tasks are done.
      auto run = [&l, &s3, &running, stop = ctx.stop] {
        S3WaitsStopScope scope(stop);
        base::Error err = s3.Uploader->HeadObject(s3.Bucket, l.key, &l.size);
        l.found = err.ok();
        if (err && !err.Is(ErrS3NotFound)) l.err = err;
        running.Done();
      };
      // Counted before posting, so that Wait cannot miss a task.
      running.Add();
      if (ctx.lane != nullptr) {
        ctx.lane->Post(run);
      } else {
        run();
      }
    }
    running.Wait();
    // Tested before the answers are read, so that a stop is not reported as a refusal by the
    // store.
    if (ctx.stop != nullptr && ctx.stop->stopped()) return ctx.stop->reason();
    // A table's parts come in ascending order: the first one missing settles
    // it.
    for (const Lookup& l : lookups) {
      // Parts after a gap do not count: if part 1 of 3 is missing, Parts stays 1 even when part 2
      // was found.
      if (settled[l.table]) continue;
      EarlierTableParts& table = found->tables[l.table];
      if (l.err) {
        if (!found->refused) found->refused = l.err;
        continue;
      }
      if (!l.found) {
        settled[l.table] = true;
        continue;
      }
      table.Parts = l.part + 1;
      table.Sizes.push_back(l.size);
    }
    if (found->refused) break;
  }
  // Without a refusal the counts found are final. After one, a table still undecided gets its
  // claim back from trustRest, while a table with a known gap keeps its shorter count.
  for (size_t t = 0; t < n; ++t) {
    if (found->refused && !settled[t]) continue;
    settled[t] = true;
  }
  trustRest();
  return base::Error();
}

std::string MissingPartMessage(const std::string& table, int64_t missing, bool completed) {
  return fmt::format(
      "Table {}: part {} is not in the bucket, although the state file records it{}; the table "
      "is exported again from part {}",
      table, missing, completed ? " (and the table as completed)" : "", missing);
}

std::string RefusedLookUpsMessage(const base::Error& refused) {
  return fmt::format(
      "The parts that the state file records could not be looked up in the bucket ({}); they are "
      "trusted as recorded and listed in the manifest without their sizes",
      refused.message());
}

}  // namespace cloud
