#include "s3_test_client.h"

#include <cstdlib>

#include "cloud/s3_xml.h"

namespace testing_support {

base::Error ReadObject(cloud::S3Client& s3, const std::string& bucket, const std::string& key,
                       std::string* body) {
  cloud::S3Client::Request request("GET", bucket, key);
  cloud::S3Client::Response response;
  if (base::Error err = s3.Send("GetObject", request, &response)) return err;
  *body = std::move(response.body);
  return base::Error();
}

base::Error ListObjectsV2(cloud::S3Client& s3, const std::string& bucket, const std::string& prefix,
                          std::vector<cloud::S3Client::ObjectInfo>* objects) {
  objects->clear();
  std::string token;
  for (;;) {
    cloud::S3Client::Request request("GET", bucket);
    request.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    cloud::S3Client::Response response;
    if (base::Error err = s3.Send("ListObjectsV2", request, &response)) return err;
    size_t pos = 0;
    std::string_view contents;
    while (cloud::XmlElement(response.body, "Contents", &pos, &contents)) {
      cloud::S3Client::ObjectInfo info;
      info.key = cloud::XmlText(contents, "Key");
      info.size = std::strtoll(cloud::XmlText(contents, "Size").c_str(), nullptr, 10);
      info.etag = cloud::XmlText(contents, "ETag");
      objects->push_back(std::move(info));
    }
    if (cloud::XmlText(response.body, "IsTruncated") != "true") return base::Error();
    token = cloud::XmlText(response.body, "NextContinuationToken");
    if (token.empty()) {
      return base::Error::New(
          "operation error S3: ListObjectsV2, a truncated listing without a continuation token");
    }
  }
}

}  // namespace testing_support
