// Where a batch's CSV text goes. Up to kPieceSize bytes it is held in memory
// and uploaded whole as part |part| of the table (cloud::Upload). Past that
// it becomes a multipart upload (cloud::PartStream) whose pieces of
// kPieceSize (larger after the first 1000) leave while the batch is still
// being read, and the rest goes as the last piece at commit. Either way the
// object exists, and the ledger records it, only once commit succeeds; a
// fragment dropped before that aborts its upload.
//
// Every byte it buffers counts against the run's FragmentBudget before it is
// allocated: the text's whole capacity, and each piece until it is sent. The
// CSV writer asks for room (Reserve) before it appends, and a long field is
// appended in slices, so that even a single record larger than the budget is
// sent on in pieces while it is written.
//
// Threading: one thread at a time (the reader, then whoever commits).
#ifndef EGRESS_EXPORTER_FRAGMENT_H_
#define EGRESS_EXPORTER_FRAGMENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/earlier_objects.h"
#include "cloud/part_stream.h"
#include "cloud/upload_policy.h"
#include "exporter/csv.h"
#include "exporter/fragment_budget.h"

namespace exporter {

class Fragment : public CSVOutput {
 public:
  static constexpr int64_t kPieceSize = 5 << 20;

  // |uploads| (whose stop ends waits for budget and the upload) and |budget|
  // must outlive the fragment.
  Fragment(std::string_view table, int64_t part, const cloud::UploadContext& uploads,
           FragmentBudget* budget);
  ~Fragment() override;
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;

  // The string a CSVWriter appends to, with this fragment as its CSVOutput.
  std::string* buffer() { return &text_; }
  void Reserve(std::string* out, size_t n) override;

  // To be called after each record: sends the full pieces ahead. "unable to
  // upload table %s: %s" once the upload has failed or was stopped.
  base::Error written() {
    if (text_.size() <= static_cast<size_t>(piece_size_) && !failure_) return base::Error();
    return advance();
  }
  // Uploads the text, or ends the multipart upload; "unable to upload table
  // %s: %s" on failure. |*kept| tells whether the bucket held the part's bytes
  // already, so that nothing was sent. A part that was only compared and
  // differs fails with an error that Is cloud::ErrPartChanged.
  base::Error commit(bool* kept);
  // The bytes of CSV written so far.
  int64_t bytes() const { return sent_ + static_cast<int64_t>(text_.size()); }

 private:
  // Budget for the text is taken in steps of this size at least, once the
  // fragment streams.
  static constexpr int64_t kStep = 256 << 10;
  static constexpr int64_t kFirstStep = 64 << 10;

  base::Error advance();
  // Sends the first piece_size_ bytes of the text as the next piece, or only
  // takes its digest while the part is compared.
  void sendPiece();
  // Whether the part is to be compared with an earlier object of its key
  // rather than streamed: the first time it outgrows a piece.
  bool startComparing();
  // Counts the piece just handed on and sizes the next.
  void nextPiece();
  // The part differs from the object it was compared with: it is forgotten,
  // and the error Is cloud::ErrPartChanged.
  base::Error changed();
  // Gives the text room for |need| bytes, its capacity accounted first.
  void ensureCapacity(size_t need);
  base::Error uploadError(const base::Error& cause) const;

  const std::string table_;
  const int64_t part_;
  const cloud::UploadContext& uploads_;
  FragmentBudget* const budget_;
  FragmentBudget::Holder holder_;
  std::string text_;
  int64_t text_held_ = 0;  // budget held for text_: its capacity
  int64_t piece_size_ = kPieceSize;
  int64_t pieces_ = 0;   // sent ahead
  int64_t sent_ = 0;     // their bytes
  base::Error failure_;  // the upload failed or was stopped: nothing more is kept
  std::unique_ptr<cloud::PartStream> stream_;  // destroyed before holder_
  // A part larger than a piece whose key holds an object of the bucket's is
  // read through without being sent, its digest taken piece by piece; when
  // it differs, it is read again and streamed (cloud::ErrPartChanged).
  struct Hashing;
  std::optional<cloud::EarlierObjects::Object> compared_;
  std::shared_ptr<Hashing> hashing_;  // while the part is compared
  bool compare_decided_ = false;
};

}  // namespace exporter

#endif  // EGRESS_EXPORTER_FRAGMENT_H_
