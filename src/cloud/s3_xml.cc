#include "cloud/s3_xml.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/strings.h"

namespace cloud {

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string XmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() > 1 && entity[0] == '#') {
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      std::string digits(entity.substr(hex ? 2 : 1));
      base::AppendUTF8(static_cast<char32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)),
                       &out);
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    i = semi + 1;
  }
  return out;
}

bool XmlElement(std::string_view xml, std::string_view tag, size_t* pos, std::string_view* raw) {
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  size_t begin = xml.find(open, *pos);
  if (begin == std::string_view::npos) return false;
  begin += open.size();
  size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return false;
  *raw = xml.substr(begin, end - begin);
  *pos = end + close.size();
  return true;
}

std::string XmlText(std::string_view xml, std::string_view tag) {
  size_t pos = 0;
  std::string_view raw;
  return XmlElement(xml, tag, &pos, &raw) ? XmlUnescape(raw) : std::string();
}

bool ParseS3ErrorDocument(std::string_view body, S3ErrorDocument* out) {
  size_t start = body.find('<');
  if (start != std::string_view::npos && body.compare(start, 5, "<?xml") == 0) {
    start = body.find('<', start + 1);
  }
  if (start == std::string_view::npos || body.compare(start, 7, "<Error>") != 0) return false;
  out->code = XmlText(body, "Code");
  out->message = XmlText(body, "Message");
  out->request_id = XmlText(body, "RequestId");
  return true;
}

}  // namespace cloud
