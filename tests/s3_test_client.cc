/*
 * Lets tests read a bucket through the caller's S3Client, passing its errors back unchanged.
 */
#include "s3_test_client.h"

#include <cstdlib>

#include "cloud/s3_xml.h"

namespace testing_support {

base::Error ReadObject(cloud::S3Client& s3, const std::string& bucket, const std::string& key,
                       std::string* body) {
  cloud::S3Client::Request request("GET", bucket, key);
  cloud::S3Client::Response response;
  // The early return leaves |body| as the caller had it, because it is assigned only after Send
  // has succeeded.
  if (base::Error err = s3.Send("GetObject", request, &response)) return err;
  *body = std::move(response.body);
  return base::Error();
}

base::Error ListObjectsV2(cloud::S3Client& s3, const std::string& bucket, const std::string& prefix,
                          std::vector<cloud::S3Client::ObjectInfo>* objects) {
  return s3.ListObjectsV2(bucket, prefix, objects);
}

}  // namespace testing_support
