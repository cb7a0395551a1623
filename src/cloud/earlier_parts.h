// The parts that earlier runs of an export recorded in the resume state file,
// checked against the bucket before a resumed run trusts them. The state
// file is only a claim: it may come from a run against another site or
// bucket, or the objects may have been removed since. A part the state file
// records but the bucket lacks would otherwise be in neither the bucket nor
// the manifest, and the importer would never learn of its rows.
#ifndef EGRESS_CLOUD_EARLIER_PARTS_H_
#define EGRESS_CLOUD_EARLIER_PARTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/upload_policy.h"

namespace cloud {

// Parts 0..Parts-1 of a table, uploaded by earlier runs and not uploaded
// again by this one.
struct EarlierTableParts {
  std::string Table;
  int64_t Parts = 0;
  // The sizes of parts 0, 1, ... as the bucket gave them; a part past the
  // end, or of size 0, is listed in the manifest without a size.
  std::vector<int64_t> Sizes;
};

// What the bucket holds of the parts |claimed| (each table once).
struct EarlierPartsFound {
  // Per table of |claimed|, in its order: the parts to trust (Parts is the
  // first part missing from the bucket, or the claim when all are there or
  // could not be looked up), with their sizes.
  std::vector<EarlierTableParts> tables;
  // Why the look-ups could not be made (the credentials may not allow HEAD,
  // say), or empty: the claims from there on are trusted as they are.
  base::Error refused;
};

// Looks up parts 0, 1, ... of every table of |claimed| in the bucket with the
// uploader in force, on ctx.lane (on the caller's thread without one), as
// many at once as the lane has threads, the tables side by side. A table's
// look-ups stop at its first part missing (a HEAD answered "not found"): the
// work is proportional to the parts that exist, whatever the claims. A
// look-up that fails otherwise ends the looking for every table that is not
// settled yet, and their claims are trusted. Without an uploader nothing is
// looked up and every claim is trusted. Fails only when ctx.stop stops (with
// its reason).
base::Error FindEarlierParts(const UploadContext& ctx,
                             const std::vector<EarlierTableParts>& claimed,
                             EarlierPartsFound* found);

// The INFO line for a table whose part |missing| is not in the bucket
// although the state file records it (|completed|: as completed).
std::string MissingPartMessage(const std::string& table, int64_t missing, bool completed);
// The INFO line for look-ups that could not be made.
std::string RefusedLookUpsMessage(const base::Error& refused);

}  // namespace cloud

#endif  // EGRESS_CLOUD_EARLIER_PARTS_H_
