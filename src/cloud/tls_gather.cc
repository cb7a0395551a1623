#include "cloud/tls_gather.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

namespace cloud {

// Passed on at once above this, armed or not: two of libcurl's passes. Every
// connection sending a body holds up to this much.
constexpr size_t kMaxHeld = 512 << 10;

class TlsGather {
 public:
  void Arm(bool armed) { armed_ = armed; }

  // OpenSSL's BIO_write: the bytes of one record (or of several). Taking
  // them promises they reach the layer below in order; refusing them with a
  // retry makes OpenSSL offer the same bytes again later, as for a full
  // socket, after libcurl has waited for room.
  int Write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (!held_.empty() && (!armed_ || held_.size() >= kMaxHeld)) {
      int rc = PassOn(bio);
      if (rc <= 0) return rc;
      if (!armed_) std::string().swap(held_);  // the body is done: an idle connection holds nothing
    }
    if (armed_) {
      held_.append(data, static_cast<size_t>(size));
      return size;
    }
    int n = BIO_write(BIO_next(bio), data, size);
    BIO_copy_next_retry(bio);
    return n;
  }

  size_t held() const { return held_.size() - passed_; }

 private:
  // 1 when everything held has been passed on; otherwise what the layer
  // below said, its retry flags copied.
  int PassOn(BIO* bio) {
    while (passed_ < held_.size()) {
      int n = BIO_write(BIO_next(bio), held_.data() + passed_,
                        static_cast<int>(held_.size() - passed_));
      if (n <= 0) {
        BIO_copy_next_retry(bio);
        return n < 0 ? n : -1;
      }
      passed_ += static_cast<size_t>(n);
    }
    held_.clear();
    passed_ = 0;
    return 1;
  }

  bool armed_ = false;
  std::string held_;  // encrypted, in order; held_[0, passed_) is below already
  size_t passed_ = 0;
};

namespace {

int GatherWrite(BIO* bio, const char* data, int size) {
  return static_cast<TlsGather*>(BIO_get_data(bio))->Write(bio, data, size);
}

int GatherRead(BIO* bio, char* data, int size) {
  // Never the read side of a connection; pass any read on unchanged.
  int n = BIO_read(BIO_next(bio), data, size);
  BIO_copy_next_retry(bio);
  return n;
}

long GatherCtrl(BIO* bio, int cmd, long num, void* ptr) {
  auto* gather = static_cast<TlsGather*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_WPENDING:
      return static_cast<long>(gather->held());
    case BIO_CTRL_DUP:
      return 1;
    default:
      // Flushes included: held records are passed on by the next write, and
      // OpenSSL only flushes what it wrote during a handshake or an alert,
      // which go out disarmed.
      return BIO_next(bio) ? BIO_ctrl(BIO_next(bio), cmd, num, ptr) : 0;
  }
}

int GatherCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int GatherDestroy(BIO* bio) {
  delete static_cast<TlsGather*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

int gather_type = 0;

BIO_METHOD* GatherMethod() {
  static BIO_METHOD* method = [] {
    gather_type = BIO_get_new_index() | BIO_TYPE_FILTER;
    BIO_METHOD* m = BIO_meth_new(gather_type, "egress record gatherer");
    BIO_meth_set_write(m, &GatherWrite);
    BIO_meth_set_read(m, &GatherRead);
    BIO_meth_set_ctrl(m, &GatherCtrl);
    BIO_meth_set_create(m, &GatherCreate);
    BIO_meth_set_destroy(m, &GatherDestroy);
    return m;
  }();
  return method;
}

}  // namespace

TlsGather* GatherUnder(CURL* h) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return nullptr;
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
  BIO_METHOD* method = GatherMethod();
  BIO* below = SSL_get_wbio(ssl);
  if (!below) return nullptr;
  if (BIO_method_type(below) == gather_type) {
    return static_cast<TlsGather*>(BIO_get_data(below));
  }
  // libcurl's layer stays the read side, and below the gatherer the target
  // of its writes and control calls.
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  auto* gather = new TlsGather;
  BIO_set_data(bio, gather);
  BIO_up_ref(below);  // the gatherer's reference; SSL_set0_wbio drops the SSL's
  BIO_push(bio, below);
  SSL_set0_wbio(ssl, bio);
  return gather;
}

void ArmGather(TlsGather* gather, bool armed) { gather->Arm(armed); }

}  // namespace cloud
