/*
 * Keeps the last listing of the export's folder as a map from key to size and normalized ETag, and
 * digests local parts so that they can be compared with it. List fills the map, Find hands out one
 * entry, and a PartDigest built from that entry takes the part's pieces through Add before Matches
 * gives the verdict. The target's ETag alone decides which of two digests is computed. The map
 * sits behind one mutex, while the counts of compared parts that NoMatchMessage reads are atomics.
 */
#include "cloud/earlier_objects.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"
#include "cloud/credentials.h"
#include "cloud/upload_policy.h"

namespace cloud {
namespace {

// Returns the 16 raw bytes, not hex, because a multipart ETag is the MD5 of the pieces' binary
// MD5s.
std::string Md5(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// "hex" or "hex-N" (N from 1), the forms a digest of ours can match.
bool Comparable(std::string_view etag) {
  if (etag.size() < 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(etag[i]))) return false;
  }
  if (etag.size() == 32) return true;
  // The size test must stand before the read of etag[33], which a bare "hex-" does not have.
  if (etag[32] != '-' || etag.size() == 33 || etag[33] == '0') return false;
  for (size_t i = 33; i < etag.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(etag[i]))) return false;
  }
  return true;
}

}  // namespace

const base::Error ErrPartChanged = base::Error::New("the part differs from the bucket's object");

base::Error EarlierObjects::List(const UploadContext& ctx, EarlierObjects* out) {
  const Loader s3 = S3();
  if (!s3.Uploader) return NoUploader();
  std::vector<S3UploadAPI::Listed> listed;
  if (base::Error err = s3.Uploader->ListObjects(s3.Bucket, ctx.target.Folder() + "/", &listed)) {
    return err;
  }
  // Taken only after the request has returned, so Find and Forget do not wait on the network.
  std::lock_guard lock(out->mu_);
  out->objects_.clear();
  for (S3UploadAPI::Listed& o : listed) {
    std::string etag;
    // Matches compares strings exactly against lower-case hex, so quotes and upper case have to go
    // here.
    for (char c : o.etag) {
      if (c != '"') etag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out->objects_[std::move(o.key)] = {o.size, std::move(etag)};
  }
  return base::Error();
}

// Returns a copy, which stays valid after Forget erases the entry.
std::optional<EarlierObjects::Object> EarlierObjects::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void EarlierObjects::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  objects_.erase(key);
}

int64_t EarlierObjects::Opaque() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [key, o] : objects_) n += !Comparable(o.etag);
  return n;
}

bool EarlierObjects::empty() const {
  std::lock_guard lock(mu_);
  return objects_.empty();
}

// An ETag longer than 32 characters selects piecewise mode even when its tail is malformed, as in
// "hex-x"; Matches then rejects it through Comparable.
PartDigest::PartDigest(EarlierObjects::Object target)
    : target_(std::move(target)), piecewise_(target_.etag.size() > 32) {
  if (!piecewise_) {
    whole_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(whole_.get(), EVP_md5(), nullptr);
  }
}

void PartDigest::Add(int64_t index, std::string_view piece) {
  if (piecewise_) {
    std::string md5 = Md5(piece);  // outside the lock: pieces digest side by side
    std::lock_guard lock(mu_);
    piece_md5s_[index] = std::move(md5);
    size_ += static_cast<int64_t>(piece.size());
    return;
  }
  // The index plays no part here: the order of the calls is taken as the order of the bytes.
  std::lock_guard lock(mu_);
  EVP_DigestUpdate(whole_.get(), piece.data(), piece.size());
  size_ += static_cast<int64_t>(piece.size());
}

int64_t PartDigest::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

bool PartDigest::Matches() {
  std::lock_guard lock(mu_);
  if (target_.size != size_ || !Comparable(target_.etag)) return false;
  if (piecewise_) {
    std::string all;
    // The map iterates by index, so the order of arrival does not matter. Two pieces give 32 bytes
    // to hash and the suffix "-2".
    for (const auto& [index, md5] : piece_md5s_) all += md5;
    return target_.etag == fmt::format("{}-{}", base::LowerHex(Md5(all)), piece_md5s_.size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // This finishes the context, so Matches is to be called once, after the last Add.
  EVP_DigestFinal_ex(whole_.get(), out, &n);
  return target_.etag == base::LowerHex(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string EarlierObjects::NoMatchMessage() const {
  const int64_t differed = differed_.load();
  // A single differing part may simply have changed, so the message needs at least two and no
  // match at all.
  if (matched_.load() > 0 || differed < 2) return "";
  return fmt::format(
      "none of the {} parts as large as the bucket's object under their key matched its "
      "checksum, so all were sent: the bucket's ETags may not be MD5s of the bytes (objects "
      "stored with a KMS key, say), and a second run then saves nothing",
      differed);
}

std::string NotListedMessage(const base::Error& why) {
  return fmt::format(
      "every part is sent: the bucket's objects could not be listed to find the parts "
      "already there ({})",
      why.message());
}

std::string OpaqueObjectsMessage(int64_t n) {
  return fmt::format(
      "{} object{} in the bucket carr{} no checksum egress can compare (an encryption key of "
      "the bucket's, say); {} part{} {} sent again",
      n, n == 1 ? "" : "s", n == 1 ? "ies" : "y", n == 1 ? "its" : "their", n == 1 ? "" : "s",
      n == 1 ? "is" : "are");
}

}  // namespace cloud
