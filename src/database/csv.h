// The CSV dialect of the fragments the cloud importer reads, and the text
// forms of numeric values in it.
//
// Dialect: no header, fields separated by ",", every record (the last one
// included) ended by a single "\n", no byte-order mark. A field is quoted only
// when it holds a comma, a double quote, CR or LF, when its first character is
// Unicode white space, or when it is exactly "\." (which some loaders read as
// an end-of-data mark); inside quotes a double quote is doubled and CR/LF stay
// as they are. An empty field is written as nothing, never as "". Bytes are
// written as they are: no character-set conversion.
#ifndef EGRESS_DATABASE_CSV_H_
#define EGRESS_DATABASE_CSV_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace database {

// Appends records to a string it does not own. Writing cannot fail.
class CSVWriter {
 public:
  explicit CSVWriter(std::string* out) : out_(out) {}

  // Appends the next field of the current record.
  void Field(std::string_view text);
  // Ends the current record with "\n".
  void EndRecord();

 private:
  std::string* out_;
  bool first_in_record_ = true;
};

bool fieldNeedsQuotes(std::string_view field);

// The integer text a server sent (decimal, possibly zero-filled such as
// "00042") re-printed as a 64-bit integer in plain decimal: a leading minus
// for negative values, no plus, no leading zeros. Appends to |out|; false
// (|out| unchanged) when |text| is no such integer or does not fit.
bool appendInteger(std::string_view text, bool is_unsigned, std::string* out);

// The value of the floating-point text a server sent, taken as a 32-bit
// (|single|) or 64-bit binary float and written with the shortest digits that
// read back as the same value: positionally when the decimal exponent of the
// first significant digit lies in -4..5 ("0.0001", "123456.7"), otherwise as
// d[.ddd]e±XX ("1e+06", "1e-05", "1.2345675e+06"). Appends to |out|; false
// (|out| unchanged) when |text| is not a finite number of that precision.
bool appendFloat(std::string_view text, bool single, std::string* out);

// The same layout for a value in hand.
std::string formatFloat64(double v);
std::string formatFloat32(float v);

}  // namespace database

#endif  // EGRESS_DATABASE_CSV_H_
