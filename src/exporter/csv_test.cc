/*
 * Pins down, byte for byte, the text CSVWriter produces: quoting, the form of each value type, the
 * values it refuses, and how long fields reach the string. Most tests are tables of input and
 * expected text run through a fresh writer, by way of Record for raw fields and AppendValue for
 * typed values. The expected text includes commas and the closing "\n", so framing is checked
 * along with content. A few tests keep one writer over several records, because the writer carries
 * its buffer and its first-field flag from call to call. The last test attaches an owner that
 * empties the string, and compares the pieces with the output of a writer that has no owner.
 */
#include "exporter/csv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace exporter {
namespace {

// The field |form| writes for |text|, appended to |out|; false (|out|
// unchanged) when the writer refuses the value.
bool AppendValue(ValueForm form, std::string_view text, std::string* out) {
  // The value goes to a private string first, so |out| is touched only once the value has been
  // accepted.
  std::string record;
  CSVWriter w(&record);
  if (!w.Value(form, text)) return false;
  w.EndRecord();
  // Drops the "\n" that EndRecord added: for "00042" as kUnsigned, |record| is "42\n" and "42" is
  // appended. The record has to be ended first, since a short field stays in the writer's buffer
  // until then.
  out->append(record, 0, record.size() - 1);
  return true;
}

bool appendInteger(std::string_view text, bool is_unsigned, std::string* out) {
  return AppendValue(is_unsigned ? ValueForm::kUnsigned : ValueForm::kSigned, text, out);
}

bool appendFloat(std::string_view text, bool single, std::string* out) {
  return AppendValue(single ? ValueForm::kFloat32 : ValueForm::kFloat64, text, out);
}

// Writes |fields| as one record with a new writer, keeping the final "\n" in the result.
std::string Record(const std::vector<std::string>& fields) {
  std::string out;
  CSVWriter w(&out);
  for (const auto& f : fields) w.Field(f);
  w.EndRecord();
  return out;
}

TEST(CSVWriterTest, Fields) {
  // White space counts only as the first character, so " lead" is quoted and "trail " is not; "\."
  // counts only when it is the whole field. A lone quote becomes four: the enclosing pair around
  // the doubled one. The field with a NUL is built with an explicit length of 8, as the literal
  // would otherwise end at the NUL.
  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"NULL", "NULL"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\vlead", "\"\vlead\""},
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
      {"\xC2\x85nel", "\"\xC2\x85nel\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"\xE1\x9A\x80ogham", "\"\xE1\x9A\x80ogham\""},
      {"\xE2\x80\x80", "\"\xE2\x80\x80\""},
      {"\xE2\x80\x8A", "\"\xE2\x80\x8A\""},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"\xE2\x80\xAF", "\"\xE2\x80\xAF\""},
      {"\xE2\x81\x9F", "\"\xE2\x81\x9F\""},
      {"\xE3\x80\x80x", "\"\xE3\x80\x80x\""},
      {"x\xE3\x80\x80", "x\xE3\x80\x80"},
      {"\xC0\xA0", "\xC0\xA0"},  // overlong, not valid UTF-8
      {"\xC2", "\xC2"},
      {"\xFF\xFE", "\xFF\xFE"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Record({c.field}), c.want + "\n") << c.field;
  }
}

TEST(CSVWriterTest, Records) {
  std::string out;
  CSVWriter w(&out);
  for (const char* f : {"1", "", "x y", "NULL"}) w.Field(f);
  w.EndRecord();
  w.EndRecord();  // a record without fields is an empty line
  // An empty last field shows only as the comma before the line end, so this record comes out as
  // "a,b" in quotes, a comma and "\n".
  w.Field("a,b");
  w.Field("");
  w.EndRecord();
  EXPECT_EQ(out, "1,,x y,NULL\n\n\"a,b\",\n");
}

// The quoting scan reads a field eight or sixteen bytes at a time, packing
// short fields and ending long ones with a load that overlaps: a special byte
// must be found at every position of every length around those widths, and
// bytes next to the special ones in value must not count.
TEST(CSVWriterTest, SpecialByteAtEveryPosition) {
  // Neighbours in value of the special bytes: 0x21 and 0x23 lie around the double quote (0x22),
  // 0x2b and 0x2d around the comma (0x2c), 0x0b follows LF and 0x0c precedes CR. The filler must
  // start with a byte that is not white space: 0x0b in first place would by itself cause quoting
  // and break the check on |plain|.
  const std::string filler = "a+-!#\x0b\x0c./\x2b\x21\x23\x80\xff";
  for (size_t n = 1; n <= 40; ++n) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += filler[i % filler.size()];
    EXPECT_FALSE(fieldNeedsQuotes(plain)) << n;
    EXPECT_EQ(Record({plain}), plain + "\n");
    for (size_t pos = 0; pos < n; ++pos) {
      for (char c : {',', '"', '\r', '\n'}) {
        std::string field = plain;
        field[pos] = c;
        std::string inner = field;
        // Only a double quote changes the text inside the quotes: "a+-" with one at position 1 is
        // a"- as a field and a""- once written. The other three stay single.
        if (c == '"') inner.insert(pos, 1, '"');
        EXPECT_EQ(Record({field}), "\"" + inner + "\"\n") << n << " " << pos << " " << int(c);
      }
    }
  }
}

std::optional<std::string_view> Null() { return std::nullopt; }

TEST(CSVWriterTest, ValuesInTheirForms) {
  using F = ValueForm;
  // An absent value and the bytes "NULL" give the same text, so the output does not tell them
  // apart. Base64 is computed from the raw bytes: FB FF 00 gives "+/8A" and the remaining 2C 0A
  // gives "LAo=", so the comma and newline in the input cause no quoting. Values holding NUL bytes
  // need an explicit length.
  struct Case {
    F form;
    std::optional<std::string_view> value;
    std::string want;
  } cases[] = {
      {F::kBytes, Null(), "NULL"},
      {F::kSigned, Null(), "NULL"},
      {F::kBytes, "NULL", "NULL"},
      {F::kBytes, "", ""},
      {F::kBytes, "a,b", "\"a,b\""},
      {F::kBytes, "\xE3\x80\x80x", "\"\xE3\x80\x80x\""},
      {F::kBytes, "\\.", "\"\\.\""},
      {F::kSigned, "42", "42"},
      {F::kSigned, "-00042", "-42"},
      {F::kSigned, "-0", "0"},
      {F::kSigned, "999999999999999999", "999999999999999999"},
      {F::kSigned, "-999999999999999999", "-999999999999999999"},
      {F::kUnsigned, "00042", "42"},
      {F::kUnsigned, "000000000000000000042", "42"},
      {F::kUnsigned, "18446744073709551615", "18446744073709551615"},
      {F::kFloat64, "1000000", "1e+06"},
      {F::kFloat32, "0.1", "0.1"},
      {F::kTime, "1970-01-01 00:00:00.000000", "1970-01-01 00:00:01.000000"},
      {F::kTime, "1970-01-01 00:00:00", "1970-01-01 00:00:01"},
      {F::kTime, "1970-01-01 00:00:0", "1970-01-01 00:00:0"},
      {F::kTime, "2023-01-01 10:19:70", "2023-01-01 10:19:70"},
      {F::kTime, "838:59:59", "838:59:59"},
      // Not a value a server sends, but the rule is per occurrence and the
      // field is still quoted by its own bytes.
      {F::kTime, "1970-01-01 00:00:00,1970-01-01 00:00:00",
       "\"1970-01-01 00:00:01,1970-01-01 00:00:01\""},
      {F::kBase64, Null(), "NULL"},
      {F::kBase64, "", ""},
      {F::kBase64, "f", "Zg=="},
      {F::kBase64, "fo", "Zm8="},
      {F::kBase64, "foo", "Zm9v"},
      {F::kBase64, std::string_view("\xFB\xFF\x00,\n", 5), "+/8ALAo="},
      {F::kUUID, Null(), "NULL"},
      {F::kUUID, "\x01\x23\x45\x67\x89\xAB\xCD\xEF\x01\x23\x45\x67\x89\xAB\xCD\xEF",
       "01234567-89ab-cdef-0123-456789abcdef"},
      {F::kUUID, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff", 16),
       "00000000-0000-0000-0000-0000000000ff"},
  };
  for (const Case& c : cases) {
    // Each case runs as the only column and again after a column holding 7, because the separating
    // comma depends on whether the field is the first of its record.
    for (bool first : {true, false}) {
      // Text already in the string must survive, since the writer appends.
      std::string out = "head\n";
      CSVWriter w(&out);
      // A marker no column index here can equal; Record sets it only on refusal, so it must still
      // be 99 after a success.
      size_t bad = 99;
      std::vector<ValueForm> forms{F::kSigned, c.form};
      if (first) forms.erase(forms.begin());
      ASSERT_TRUE(w.Record(
          forms, [&](size_t j) { return j + 1 < forms.size() ? "7" : c.value; }, &bad))
          << c.want;
      EXPECT_EQ(out, std::string("head\n") + (first ? "" : "7,") + c.want + "\n");
      EXPECT_EQ(bad, 99u);
    }
  }
}

TEST(CSVWriterTest, RefusedValues) {
  using F = ValueForm;
  // Besides malformed numbers, this holds values that are well formed but do not fit: -1 as
  // unsigned, 1e39 as a 32-bit float, and UUIDs of 0, 15 and 17 bytes.
  struct Case {
    F form;
    std::string_view value;
  } cases[] = {
      {F::kSigned, "12:45"},  // ':' and '/' sit next to the digits
      {F::kSigned, "4/2"},
      {F::kSigned, "123456789012345:78"},
      {F::kSigned, "-"},
      {F::kSigned, ""},
      {F::kUnsigned, "-1"},
      {F::kUnsigned, "1*"},
      {F::kFloat64, "nan"},
      {F::kFloat32, "1e39"},
      {F::kUUID, ""},
      {F::kUUID, "0123456789abcde"},
      {F::kUUID, "0123456789abcdef0"},
  };
  for (const Case& c : cases) {
    std::string out;
    CSVWriter w(&out);
    // The refused value sits between two acceptable ones, so the reported column must be 1,
    // neither the first nor the last.
    const std::vector<ValueForm> forms{F::kBytes, c.form, F::kBytes};
    size_t bad = 99;
    EXPECT_FALSE(w.Record(
        forms, [&](size_t j) { return j == 1 ? c.value : std::string_view("x"); }, &bad))
        << c.value;
    EXPECT_EQ(bad, 1u) << c.value;
    // Calling Value directly on the same writer must refuse the value too, now with a field
    // already in the unfinished record.
    EXPECT_FALSE(w.Value(c.form, c.value));
  }
}

// Long fields bypass the record being put together; the record must still
// come out in order, quoted where needed.
TEST(CSVWriterTest, LongFields) {
  const std::string plain(5000, 'x');
  const std::string edge(4096, 'y');
  // 6002 bytes with a quote in the middle and a comma at the very end. Written out they are 6005:
  // one more for the doubled quote and two for the enclosing pair.
  const std::string quoted = std::string(3000, 'a') + "\"" + std::string(3000, 'b') + ",";
  const std::string want_quoted =
      "\"" + std::string(3000, 'a') + "\"\"" + std::string(3000, 'b') + ",\"";
  std::string out;
  CSVWriter w(&out);
  // The second round repeats the same records on the same writer, so anything a long field left
  // behind in its state would show. A long field is tried both after a comma and at the start of a
  // record, where no comma may appear.
  for (int i = 0; i < 2; ++i) {
    w.Field("1");
    w.Field(plain);
    w.Field(edge);
    w.Field(quoted);
    w.Field("");
    w.EndRecord();
    w.Field(quoted);
    w.Field("z");
    w.EndRecord();
  }
  const std::string record =
      "1," + plain + "," + edge + "," + want_quoted + ",\n" + want_quoted + ",z\n";
  EXPECT_EQ(out, record + record);

  // Base64 text past the same size, first and later in a record.
  const std::string bytes(3 * 1500 + 1, '\xFF');
  // The 4501 input bytes are 1500 groups of three, each giving "////", and one byte left over,
  // which gives "/w==".
  const std::string text = std::string(4 * 1500, '/') + "/w==";
  // The string may be emptied here because the last record has ended; the writer goes on with it.
  out.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.Value(ValueForm::kBase64, bytes));
    ASSERT_TRUE(w.Value(ValueForm::kSigned, "1"));
    ASSERT_TRUE(w.Value(ValueForm::kBase64, bytes));
    w.EndRecord();
  }
  EXPECT_EQ(out, text + ",1," + text + "\n" + text + ",1," + text + "\n");
}

TEST(ValueFormsTest, Integers) {
  // Includes both ends of the signed 64-bit range and the top of the unsigned one; the refusals
  // below include the values one past each upper end.
  struct Case {
    std::string text;
    bool is_unsigned;
    std::string want;
  } cases[] = {
      {"42", false, "42"},
      {"-42", false, "-42"},
      {"0", false, "0"},
      {"00042", true, "42"},  // zero-filled display width
      {"0000", true, "0"},    // year 0000
      {"2024", true, "2024"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"-9223372036854775808", false, "-9223372036854775808"},
      {"9223372036854775807", false, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    EXPECT_TRUE(appendInteger(c.text, c.is_unsigned, &out)) << c.text;
    EXPECT_EQ(out, "x" + c.want);
  }
  for (auto [text, is_unsigned] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {"abc", false},
                                                 {"1.5", false},
                                                 {"+1", false},
                                                 {"18446744073709551616", true},
                                                 {"9223372036854775808", false},
                                                 {"-1", true},
                                                 {"12:45", false},
                                                 {"4/2", true},
                                                 {"1000000000000000000x", false}}) {
    // The "x" already there shows that a refusal leaves the caller's text alone.
    std::string out = "x";
    EXPECT_FALSE(appendInteger(text, is_unsigned, &out)) << text;
    EXPECT_EQ(out, "x");
  }
}

TEST(ValueFormsTest, Floats) {
  // The text is the shortest that reads back as the same value in the column's width, with an
  // exponent from 1e+06 upwards and below 0.0001. Width matters: 16777217 is 2^24 + 1, which no
  // 32-bit float holds, so it becomes 16777216, and 2^53 + 1 loses its last unit as a double in
  // the same way.
  struct Case {
    std::string text;
    bool single;
    std::string want;
  } cases[] = {
      {"1000000", false, "1e+06"},
      {"1e6", true, "1e+06"},
      {"0.00001", false, "1e-05"},
      {"0.0001", false, "0.0001"},
      {"0.00012345", false, "0.00012345"},
      {"123456", false, "123456"},
      {"123456.7", false, "123456.7"},
      {"1234567.5", false, "1.2345675e+06"},
      {"100000", false, "100000"},
      {"0", false, "0"},
      {"-0", false, "-0"},
      {"-2.5", false, "-2.5"},
      {"0.1", false, "0.1"},
      {"0.1", true, "0.1"},
      {"3.14159", true, "3.14159"},
      {"1.1", true, "1.1"},
      {"16777217", true, "1.6777216e+07"},  // rounded to 32 bits
      {"0.30000000000000004", false, "0.30000000000000004"},
      {"1.7976931348623157e308", false, "1.7976931348623157e+308"},
      {"5e-324", false, "5e-324"},
      {"3.40282e38", true, "3.40282e+38"},
      {"-1.5e-7", false, "-1.5e-07"},
      {"1e100", false, "1e+100"},
      // Plain decimals of up to 6 (float) or 15 (double) significant digits
      // are taken as they are written; longer ones and those far from 1 go
      // through the binary value.
      {"00012.500", false, "12.5"},
      {"-0.000", false, "-0"},
      {"0.0", true, "0"},
      {"123456", true, "123456"},
      {"1234567", true, "1.234567e+06"},
      {"999999.5", true, "999999.5"},
      {"0.1234567", true, "0.1234567"},
      {"0.12345678", true, "0.12345678"},
      {"0.123456789", true, "0.12345679"},
      {"8589973000", true, "8.589974e+09"},  // 7 digits, no float reads back as them
      {"0.123456789012345", false, "0.123456789012345"},
      {"9007199254740993", false, "9.007199254740992e+15"},
      {"0.1234567890123456", false, "0.1234567890123456"},
      {"0.12345678901234567", false, "0.12345678901234566"},
      {"100000000000000000000000000000", false, "1e+29"},
      {"1000000000000000000000000000000000", false, "1e+33"},
      {"0.00000000000000000000000000000000001", true, "1e-35"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(appendFloat(c.text, c.single, &out)) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
  for (const char* text : {"", "abc", "inf", "nan", "1e39x"}) {
    std::string out;
    EXPECT_FALSE(appendFloat(text, false, &out)) << text;
    EXPECT_EQ(out, "");
  }
  std::string out;
  EXPECT_FALSE(appendFloat("1e39", true, &out));  // no 32-bit float
  // The same overflow written without an exponent: 1e39 is beyond the largest float, and 1e309 on
  // the next line beyond the largest double.
  EXPECT_FALSE(appendFloat("1" + std::string(39, '0'), true, &out));
  EXPECT_FALSE(appendFloat("1" + std::string(309, '0'), false, &out));
  // A plain decimal below the normal range reads as the nearest subnormal.
  EXPECT_TRUE(appendFloat("0." + std::string(323, '0') + "494065645841247", false, &out));
  // |out| is shared with the three refusals above, so this also fails if one of them appended
  // something.
  EXPECT_EQ(out, "5e-324");
  // Values in hand, printed with every digit they need and read back.
  auto text = [](auto v, bool single) {
    std::string out;
    // 9 significant digits identify any float and 17 any double. FLT_MAX goes in as 3.40282347e+38
    // and comes back with the 8 digits that suffice, 3.4028235e+38.
    EXPECT_TRUE(appendFloat(fmt::format("{:.{}g}", v, single ? 9 : 17), single, &out));
    return out;
  };
  EXPECT_EQ(text(DBL_MIN, false), "2.2250738585072014e-308");
  EXPECT_EQ(text(FLT_MAX, true), "3.4028235e+38");
}

// An owner that sends on what the string holds whenever it is asked for
// room, as a fragment streaming its pieces does.
class SendingOutput : public CSVOutput {
 public:
  void Reserve(std::string* out, size_t n) override {
    largest = std::max(largest, n);
    // The held text is taken before the string is cleared, and room is reserved after: reserve
    // counts from an empty string, so with text still in it |n| would not all be free.
    sent += *out;
    out->clear();
    out->reserve(n);
  }
  std::string sent;
  size_t largest = 0;
};

TEST(CSVWriterTest, LongValuesReachTheOwnerInSlices) {
  // 3 MiB, several times the 1 MiB slice. As base64 it is exactly 4 MiB, without padding.
  const std::string big(3 << 20, 'x');
  std::string quoted = big;
  // A quote at every thousandth byte, the first included, so doubling goes on throughout the field
  // and lengthens the text as it is cut into slices.
  for (size_t i = 0; i < quoted.size(); i += 1000) quoted[i] = '"';
  std::vector<std::string> many(2000, std::string(100, 'y'));  // one record of 200 KB
  // Both writers get identical calls, so their outputs can differ only through the owner.
  auto write = [&](CSVWriter& w) {
    w.Field("a");
    w.Field(big);
    w.Field(quoted);
    EXPECT_TRUE(w.Value(ValueForm::kBase64, big));
    w.EndRecord();
    for (const std::string& f : many) w.Field(f);
    w.EndRecord();
  };
  std::string whole;
  CSVWriter plain(&whole);
  write(plain);

  SendingOutput owner;
  std::string rest;
  CSVWriter sliced(&rest, &owner);
  write(sliced);
  // |rest| holds what was written after the owner was last asked, so it has to be added to what
  // was sent. Comparing inside EXPECT_TRUE keeps a failure from printing strings of many
  // megabytes.
  EXPECT_TRUE(owner.sent + rest == whole);
  EXPECT_LE(owner.largest, size_t{1} << 20) << "room asked for at once";
}

}  // namespace
}  // namespace exporter
