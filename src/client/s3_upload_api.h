#ifndef EGRESS_CLIENT_S3_UPLOAD_API_H_
#define EGRESS_CLIENT_S3_UPLOAD_API_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// One object to put: exactly bucket, key and body; no content type, metadata,
// ACL, storage class or encryption setting.
struct PutObjectInput {
  std::string bucket;
  std::string key;
  std::string_view body;  // not owned; must outlive the call
};

// Puts whole objects. The real one signs with SigV4 and switches to multipart
// above 5 MiB; tests substitute fakes. Safe for concurrent use.
class S3UploadAPI {
 public:
  virtual ~S3UploadAPI() = default;
  virtual base::Error Upload(const PutObjectInput& input) = 0;
};

}  // namespace client

#endif  // EGRESS_CLIENT_S3_UPLOAD_API_H_
