/*
 * Checks the CSV writer and the numeric text forms against literal expected bytes, each test
 * walking a table of inputs and wanted outputs. The writer tests build records through Field and
 * EndRecord and compare the whole string, separators and line end included. The number tests pass
 * server-style text to appendInteger and appendFloat, checking both the accepted forms and that a
 * rejected text leaves the output as it was.
 */
#include "database/csv.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <vector>

namespace database {
namespace {

// A new writer starts at the first field, so no comma leads the record; an empty vector gives just
// "\n".
std::string Record(const std::vector<std::string>& fields) {
  std::string out;
  CSVWriter w(&out);
  for (const auto& f : fields) w.Field(f);
  w.EndRecord();
  return out;
}

// Covers the quoting triggers and their near misses: "\\." alone is quoted but "\\.x" is not, and
// white space counts only at the front. The NUL case passes its length, 8, because a string built
// from the bare literal would stop at "nul".
TEST(CSVWriterTest, Fields) {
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
  // The empty second field shows up only as two adjacent commas.
  for (const char* f : {"1", "", "x y", "NULL"}) w.Field(f);
  w.EndRecord();
  w.EndRecord();  // a record without fields is an empty line
  w.Field("a,b");
  w.Field("");
  w.EndRecord();
  EXPECT_EQ(out, "1,,x y,NULL\n\n\"a,b\",\n");
}

// "42" is copied straight through, while "00042" and the 19- and 20-digit limits miss that short
// cut and are parsed and printed again.
TEST(ValueFormsTest, Integers) {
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
    // The leading "x" shows that the call appends and does not overwrite.
    std::string out = "x";
    EXPECT_TRUE(appendInteger(c.text, c.is_unsigned, &out)) << c.text;
    EXPECT_EQ(out, "x" + c.want);
  }
  // Two of these lie one past a 64-bit limit; the others have a sign or characters the type does
  // not accept.
  for (auto [text, is_unsigned] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {"abc", false},
                                                 {"1.5", false},
                                                 {"+1", false},
                                                 {"18446744073709551616", true},
                                                 {"9223372036854775808", false},
                                                 {"-1", true}}) {
    std::string out = "x";
    EXPECT_FALSE(appendInteger(text, is_unsigned, &out)) << text;
    EXPECT_EQ(out, "x");
  }
}

// The layout turns on the decimal exponent: "123456.7" has exponent 5 and stays positional,
// "1234567.5" has 6 and becomes "1.2345675e+06". At the small end 0.0001 (-4) is positional and
// 0.00001 (-5) is not.
TEST(ValueFormsTest, Floats) {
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
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(appendFloat(c.text, c.single, &out)) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
  // "inf" and "nan" do parse and are turned down by the finiteness check; "1e39x" fails because
  // its last character is left unread.
  for (const char* text : {"", "abc", "inf", "nan", "1e39x"}) {
    std::string out;
    EXPECT_FALSE(appendFloat(text, false, &out)) << text;
    EXPECT_EQ(out, "");
  }
  std::string out;
  EXPECT_FALSE(appendFloat("1e39", true, &out));  // no 32-bit float
  // The smallest normal double needs all 17 significant digits to read back as the same value.
  EXPECT_EQ(formatFloat64(DBL_MIN), "2.2250738585072014e-308");
  EXPECT_EQ(formatFloat32(FLT_MAX), "3.4028235e+38");
}

}  // namespace
}  // namespace database
