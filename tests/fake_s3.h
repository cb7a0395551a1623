// An in-memory S3 over plain HTTP or HTTPS, for the faults a real server
// can't be made to produce: scripted error replies, stalls and damaged bodies
// per operation, a clock of its own, and a record of every call (aborts
// included). Addressed path-style: http(s)://127.0.0.1:PORT/BUCKET/KEY.
// It checks what a signing client must get right and s3rver does not, as S3
// does: the x-amz-content-sha256 of every body (UNSIGNED-PAYLOAD only over
// HTTPS), Content-MD5 and x-amz-checksum-crc32c where sent, the CRC-32C of
// every part of an upload created with x-amz-checksum-algorithm: CRC32C (on
// each part and in the completion), and the request's time (within 15
// minutes of its clock; every reply carries its Date). Signatures themselves
// are not checked (s3rver does that).
#ifndef EGRESS_TESTS_FAKE_S3_H_
#define EGRESS_TESTS_FAKE_S3_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace testing_support {

class FakeS3 {
 public:
  struct Options {
    // PEM files of a certificate for 127.0.0.1 and its key: serve HTTPS.
    std::string cert_file;
    std::string key_file;
    // How far the fake's clock is from the real one.
    std::chrono::seconds clock_offset{0};
  };
  // Starts serving on a free port of 127.0.0.1; stops in the destructor.
  FakeS3() : FakeS3(Options()) {}
  explicit FakeS3(const Options& options);
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  std::string endpoint() const;

  // The next |times| calls of |operation| ("PutObject", "UploadPart",
  // "CreateMultipartUpload", "CompleteMultipartUpload", ...) that match
  // |part_number| (0: any) meet the fault:
  //   kError    |status| with an S3 error document of |code| instead of being
  //             served (a status of 200 sends the error document with a
  //             success status line, as S3 may do for CompleteMultipartUpload);
  //   kStall    (puts and parts) the body stops being read after its first
  //             bytes and no answer comes, until the fake is destroyed;
  //   kCorrupt  (puts and parts) one byte of the body arrives changed, as
  //             damage on the way would leave it;
  //   kSilent   the request is served as usual, but nothing of the answer is
  //             sent for |delay| first;
  //   kBlanks   the status line and headers go at once, then a blank byte
  //             every 100 ms for |delay|, then the body (as S3 keeps a long
  //             CompleteMultipartUpload alive).
  enum class FaultKind { kError, kStall, kCorrupt, kSilent, kBlanks };
  struct Fault {
    std::string operation;
    int part_number = 0;
    int status = 500;
    std::string code = "InternalError";
    int times = 1;
    FaultKind kind = FaultKind::kError;
    std::chrono::milliseconds delay{0};
  };
  void AddFault(const Fault& fault);

  // From now on every request signed with a session token seen so far is
  // answered 400 with the error |code| (ExpiredToken, say), as S3 answers
  // for a token revoked before its expiry; tokens first seen later are
  // served.
  void RefuseTokensSeen(const std::string& code);

  // From now on objects get ETags that are no MD5 of their bytes, as S3
  // gives objects stored with a KMS key.
  void OpaqueETags() { opaque_etags_ = true; }

  struct Call {
    std::string operation;
    std::string bucket;
    std::string key;
    int part_number = 0;
    int status = 0;                              // what the fake answered
    std::chrono::steady_clock::time_point at;    // when it answered
    std::map<std::string, std::string> headers;  // names in lower case
  };
  std::vector<Call> calls() const;
  // How many calls of |operation| were made.
  int Count(const std::string& operation) const;
  // The stored object, if any.
  bool Object(const std::string& bucket, const std::string& key, std::string* body) const;
  // Multipart uploads created and neither completed nor aborted.
  int OpenUploads() const;
  // The most requests that were ever being received at once.
  int MaxInFlight() const { return max_in_flight_.load(); }

 private:
  struct Upload {
    std::string bucket;
    std::string key;
    std::map<int, std::string> parts;  // part number -> body
    bool crc32c = false;               // created with x-amz-checksum-algorithm: CRC32C
  };

  // The first fault of |call| that is a stall or not as |stall| says, if
  // any; its times are counted down.
  bool TakeFault(const Call& call, bool stall, Fault* fault);
  void Handle(const httplib::Request& req, std::string body, httplib::Response& res);
  // Blocks a stalled request until the fake is destroyed.
  void Stall();

  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};

  mutable std::mutex mu_;
  std::vector<Fault> faults_;                   // GUARDED_BY(mu_)
  std::vector<Call> calls_;                     // GUARDED_BY(mu_)
  std::map<std::string, std::string> objects_;  // GUARDED_BY(mu_) "bucket/key" -> body
  // GUARDED_BY(mu_) "bucket/key" -> ETag as S3 makes it: the MD5 of a put's
  // body, the MD5 of the parts' MD5s and "-N" for a multipart upload.
  std::map<std::string, std::string> etags_;
  std::atomic<bool> opaque_etags_{false};
  std::map<std::string, Upload> uploads_;       // GUARDED_BY(mu_) by upload id
  std::map<std::string, std::string> tokens_;   // GUARDED_BY(mu_) seen -> refusal code ("": served)
  int next_upload_ = 1;                         // GUARDED_BY(mu_)
  bool stopping_ = false;                       // GUARDED_BY(mu_)
  std::condition_variable stopped_;
};

}  // namespace testing_support

#endif  // EGRESS_TESTS_FAKE_S3_H_
