// Just enough XML for S3's request and reply documents, and the error
// document S3 sends with a failure.
#ifndef EGRESS_CLOUD_S3_XML_H_
#define EGRESS_CLOUD_S3_XML_H_

#include <string>
#include <string_view>

namespace cloud {

// |text| with & < > " written as entities, for element content.
std::string XmlEscape(std::string_view text);
// Decodes the five named entities and numeric character references; an
// unknown entity is kept as it is.
std::string XmlUnescape(std::string_view text);

// Finds the first <tag>...</tag> at or after |*pos|: |*raw| receives its
// content as it stands (entities not decoded) and |*pos| moves past it.
bool XmlElement(std::string_view xml, std::string_view tag, size_t* pos, std::string_view* raw);
// The decoded content of the first <tag>...</tag>, or "".
std::string XmlText(std::string_view xml, std::string_view tag);

// The fields of an S3 <Error> document that a failure reports.
struct S3ErrorDocument {
  std::string code;
  std::string message;
  std::string request_id;
};
// False when |body| is not an <Error> document (after an optional XML
// declaration).
bool ParseS3ErrorDocument(std::string_view body, S3ErrorDocument* out);

}  // namespace cloud

#endif  // EGRESS_CLOUD_S3_XML_H_
