#ifndef EGRESS_CLOUD_S3_UPLOAD_API_H_
#define EGRESS_CLOUD_S3_UPLOAD_API_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cloud {

// One object to put: exactly bucket, key and body; no content type, metadata,
// ACL, storage class or encryption setting.
struct PutObjectInput {
  std::string bucket;
  std::string key;
  std::string_view body;  // not owned; must outlive the call
};

// One uploaded part of a multipart upload, as CompleteMultipartUpload names it.
struct UploadedPart {
  int part_number = 0;
  std::string etag;
};

// Puts whole objects. The real one signs with SigV4 and switches to multipart
// above 5 MiB; tests substitute fakes. Safe for concurrent use.
class S3UploadAPI {
 public:
  virtual ~S3UploadAPI() = default;
  virtual base::Error Upload(const PutObjectInput& input) = 0;

  // The single requests of a multipart upload, for a body that is sent while
  // it is still being produced (the caller retries and aborts). An uploader
  // that does not offer them fails each one.
  virtual base::Error CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                            std::string* upload_id) {
    return unsupported();
  }
  virtual base::Error UploadPart(const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int part_number,
                                 std::string_view body, std::string* etag) {
    return unsupported();
  }
  // |parts| in ascending part number.
  virtual base::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id,
                                              const std::vector<UploadedPart>& parts) {
    return unsupported();
  }
  virtual base::Error AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id) {
    return unsupported();
  }

  // The size of the object under |key|, for the manifest's look-ups of
  // earlier runs' parts; an error that Is ErrS3NotFound when there is none.
  virtual base::Error HeadObject(const std::string& bucket, const std::string& key, int64_t* size) {
    return base::Error::New("this uploader offers no look-ups");
  }

  // One object of a listing: its key, size and ETag (quotes included).
  struct Listed {
    std::string key;
    int64_t size = 0;
    std::string etag;
  };
  // Every object under |prefix|, for a run that compares its parts with an
  // earlier run's.
  virtual base::Error ListObjects(const std::string& bucket, const std::string& prefix,
                                  std::vector<Listed>* objects) {
    return base::Error::New("this uploader offers no listing");
  }

 private:
  static base::Error unsupported() {
    return base::Error::New("this uploader offers no multipart uploads");
  }
};

}  // namespace cloud

#endif  // EGRESS_CLOUD_S3_UPLOAD_API_H_
