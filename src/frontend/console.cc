#include "frontend/console.h"

#include <cstdint>
#include <cstdio>

namespace frontend {

const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error ErrUnexpectedNewline = base::Error::New("unexpected newline");
const base::Error ErrExpectedNewline = base::Error::New("expected newline");

Console::~Console() = default;

namespace {

void WriteStream(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Decodes the UTF-8 sequence at line[i]; *size gets its length (1 for an
// invalid byte, which then yields -1).
int32_t DecodeRune(std::string_view line, size_t i, size_t* size) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(line[k]); };
  unsigned char c = b(i);
  *size = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > line.size()) return -1;
  int32_t r = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static const int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *size = n;
  return r;
}

// White space: ASCII \t \v \f \r and space, and the Unicode spaces.
bool IsBlank(int32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The index of the first character at or after |i| that is not a blank.
size_t SkipBlanks(std::string_view line, size_t i) {
  size_t size;
  while (i < line.size() && IsBlank(DecodeRune(line, i, &size))) i += size;
  return i;
}

// The index of the first blank at or after |i|.
size_t SkipWord(std::string_view line, size_t i) {
  size_t size;
  while (i < line.size() && !IsBlank(DecodeRune(line, i, &size))) i += size;
  return i;
}

}  // namespace

base::Error ReadAnswer(Console& console, std::string* answer) {
  std::string line;
  bool newline = false;
  for (int c; (c = console.ReadByte()) >= 0;) {
    if (c == '\n') {
      newline = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  size_t begin = SkipBlanks(line, 0);
  if (begin == line.size()) return newline ? ErrUnexpectedNewline : ErrUnexpectedEOF;
  size_t end = SkipWord(line, begin);
  answer->assign(line, begin, end - begin);
  if (SkipBlanks(line, end) != line.size()) return ErrExpectedNewline;
  return {};
}

void RealConsole::Write(std::string_view text) { WriteStream(stdout, text); }
void RealConsole::WriteError(std::string_view text) { WriteStream(stderr, text); }

}  // namespace frontend
