// Reads of a bucket that only tests make, sent through S3Client::Send, so
// they are signed and retried as the export's own requests are.
#ifndef EGRESS_TESTS_S3_TEST_CLIENT_H_
#define EGRESS_TESTS_S3_TEST_CLIENT_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/s3_client.h"

namespace testing_support {

// The bytes of an object (GetObject; a name of its own, as windows.h makes
// GetObject a macro). A missing object gives an error wrapping
// cloud::ErrS3NotFound.
base::Error ReadObject(cloud::S3Client& s3, const std::string& bucket, const std::string& key,
                       std::string* body);

// Every object under |prefix|, following continuation tokens, in S3's order.
base::Error ListObjectsV2(cloud::S3Client& s3, const std::string& bucket, const std::string& prefix,
                          std::vector<cloud::S3Client::ObjectInfo>* objects);

}  // namespace testing_support

#endif  // EGRESS_TESTS_S3_TEST_CLIENT_H_
