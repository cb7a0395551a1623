// The objects an earlier run left in the export's folder, listed once before
// the tables start, so that a part whose bytes are there already is not sent
// again: a run after a first one (the cutover, with the application stopped)
// sends only the parts that changed.
//
// A part is the same when its size and its digest match the object's: the
// ETag, which the store computes from the bytes it holds (no claim of ours),
// is the MD5 of the body for a single put, and for a multipart upload either
// the MD5 of the whole body (some stores) or S3's MD5 of the pieces' MD5s
// followed by "-" and their count. An object whose ETag is neither (S3 under
// KMS keys, say) never matches, and its part is sent as before.
//
// Threading: safe for concurrent use once listed.
#ifndef EGRESS_CLOUD_EARLIER_OBJECTS_H_
#define EGRESS_CLOUD_EARLIER_OBJECTS_H_

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cloud {

struct UploadContext;

// A part read without being sent, because it might be the bucket's object,
// turned out to differ: it must be read again and sent.
extern const base::Error ErrPartChanged;

class EarlierObjects {
 public:
  struct Object {
    int64_t size = 0;
    std::string etag;  // lower case, without quotes
  };

  // Lists ctx.target's folder with the uploader in force into |out|. A
  // listing that fails leaves |out| empty and returns why; the run then sends
  // every part.
  static base::Error List(const UploadContext& ctx, EarlierObjects* out);

  std::optional<Object> Find(const std::string& key) const;
  // The object under |key| is about to be replaced, or was found to differ:
  // from now on it is not compared with.
  void Forget(const std::string& key);
  // Objects of the listing whose ETag no digest of ours can match.
  int64_t Opaque() const;
  // Counts a part compared with an object of its size: |same| when their
  // digests matched.
  void Compared(bool same) { (same ? matched_ : differed_) += 1; }
  // The INFO line for a run in which no part of an object's size matched
  // it, or "": the ETags then are likely no MD5s of the bytes (objects
  // stored with a KMS key, say), which no listing can tell.
  std::string NoMatchMessage() const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;  // GUARDED_BY(mu_)
  std::atomic<int64_t> matched_{0}, differed_{0};
};

// The digest of a part's bytes that an object's ETag can be compared with,
// given piece by piece as a multipart upload would send them (a single put
// is one piece): the whole body's MD5 for an ETag of one MD5, taken in
// order; each piece's MD5 for S3's multipart ETag ("-N"), which pieces may
// take in any order and on any thread at once.
class PartDigest {
 public:
  explicit PartDigest(EarlierObjects::Object target);
  bool piecewise() const { return piecewise_; }
  // Piece |index| (from 0) of the part.
  void Add(int64_t index, std::string_view piece);
  int64_t size() const;
  // Whether the target holds exactly the pieces added; once all are.
  bool Matches();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const EarlierObjects::Object target_;
  const bool piecewise_;
  mutable std::mutex mu_;
  std::unique_ptr<EVP_MD_CTX, Free> whole_;      // without piecewise_
  std::map<int64_t, std::string> piece_md5s_;    // GUARDED_BY(mu_), binary
  int64_t size_ = 0;                             // GUARDED_BY(mu_)
};

// The INFO line of a run that cannot compare its parts with the bucket's.
std::string NotListedMessage(const base::Error& why);
// The INFO line of a listing with objects whose ETag cannot be compared.
std::string OpaqueObjectsMessage(int64_t n);

}  // namespace cloud

#endif  // EGRESS_CLOUD_EARLIER_OBJECTS_H_
