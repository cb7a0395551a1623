/*
 * Builds errors as chains of immutable, shared nodes and quotes text for use in messages. New
 * makes a node, Wrap links one to the node of its cause, and Is follows those links comparing
 * addresses, not texts. A null node means success throughout.
 */
#include "base/error.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  // Wrapping the empty error still gives a failure, just one without a cause.
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_)}));
}

Error Error::Prefix(std::string_view prefix, Error cause) {
  std::string text(prefix);
  // Copied before |cause| is moved from on the next line, which would leave its message empty.
  text += cause.message();
  return Wrap(std::move(text), std::move(cause));
}

const std::string& Error::message() const {
  // Static, so the reference returned for an empty error stays valid.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // The empty error matches only itself; it isn't found at the end of a chain.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

namespace {

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeUTF8(text, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Steps over one byte only, so in C3 28 the C3 is escaped and the "(" is kept.
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace base
