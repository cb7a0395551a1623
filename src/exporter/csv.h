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
#ifndef EGRESS_EXPORTER_CSV_H_
#define EGRESS_EXPORTER_CSV_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace exporter {

// How the values of one result column are turned into field text.
//   kBytes     the value's bytes as they are
//   kSigned    the integer text a server sent (decimal, possibly zero-filled
//   kUnsigned  such as "00042") as a 64-bit integer, signed or unsigned, in
//              plain decimal: a leading minus for negative values, no plus,
//              no leading zeros; refused when it is no such integer
//   kFloat32   floatValueText (float_text.h), single
//   kFloat64   floatValueText, double
//   kTime      every "1970-01-01 00:00:00" made "1970-01-01 00:00:01" (the
//              importer takes the zero epoch for a missing value)
//   kBase64    standard base64 of the bytes (with padding) on one line
//   kUUID      16 bytes as lower-case hex in the 8-4-4-4-12 groups of a UUID;
//              a value of any other length is refused
enum class ValueForm : uint8_t {
  kBytes,
  kSigned,
  kUnsigned,
  kFloat32,
  kFloat64,
  kTime,
  kBase64,
  kUUID,
};

// The owner of the string a CSVWriter appends to, asked before the string
// must grow: the writer calls Reserve(out, n) before it appends |n| bytes
// that the string's capacity cannot hold, and on return the capacity must
// hold them. The owner may account for the memory first, and may take what
// the string holds (to send it on) and leave it empty: the text is then the
// concatenation of what was taken and what follows, records split anywhere.
class CSVOutput {
 public:
  virtual ~CSVOutput() = default;
  virtual void Reserve(std::string* out, size_t n) = 0;
};

// Appends records to a string it does not own. Writing cannot fail; only a
// numeric value that is no number of its column's type is refused.
//
// A record is put together in the writer and reaches the string in one append
// when it ends (EndRecord); a long field, or a record past 64 KiB, goes to
// the string as it is written, a long field in slices of at most 1 MiB. Read
// the string only between records: a record never ended never fully reaches
// it. Neither the writer nor a string kept for many batches (clear() between
// them) allocates once it has grown to the records it holds.
class CSVWriter {
 public:
  // |owner| (none: the string grows by itself) is asked before |out| grows.
  explicit CSVWriter(std::string* out, CSVOutput* owner = nullptr) : out_(out), owner_(owner) {}

  // Appends the next field of the current record.
  void Field(std::string_view text);
  // Appends the next field of the current record: "NULL" for an absent value
  // (SQL NULL), else |value| in |form|. False when |form| is numeric and
  // |value| is no number of it, or kUUID and |value| not 16 bytes long;
  // nothing is appended then.
  bool Value(ValueForm form, std::optional<std::string_view> value) {
    if (value) return nonNull(form, *value);
    char* p = room(5);
    if (!first_in_record_) *p++ = ',';
    first_in_record_ = false;
    std::memcpy(p, "NULL", 4);
    used_ = static_cast<size_t>(p + 4 - record_.data());
    return true;
  }
  // Ends the current record with "\n".
  void EndRecord();

  // Appends one whole record: value_at(j) (an std::optional<std::string_view>,
  // nullopt for NULL) in forms[j] for every j, then the end of the record.
  // False when value j is refused (see Value); *bad_column is then j and the
  // record is left unfinished (a long field of it may have reached the string
  // already), so the caller drops the writer and what it wrote.
  template <typename ValueAt>
  bool Record(std::span<const ValueForm> forms, const ValueAt& value_at, size_t* bad_column);

 private:
  // Where the next |n| bytes of the current record go.
  char* room(size_t n) {
    if (record_.size() - used_ < n) grow(n);
    return record_.data() + used_;
  }
  void grow(size_t n);
  // Room for |n| more bytes in *out_.
  void outRoom(size_t n);
  // Appends record_[0, n) to *out_ and empties the record buffer.
  void flushRecord(size_t n);
  bool nonNull(ValueForm form, std::string_view value);
  void largeField(std::string_view text, bool quote);
  void base64Field(std::string_view bytes);
  bool uuidField(std::string_view bytes);

  std::string* out_;
  CSVOutput* owner_;
  std::string record_;  // the current record is record_[0, used_)
  size_t used_ = 0;
  bool first_in_record_ = true;
  std::string scratch_;  // a time value being shifted
};

template <typename ValueAt>
bool CSVWriter::Record(std::span<const ValueForm> forms, const ValueAt& value_at,
                       size_t* bad_column) {
  for (size_t j = 0; j < forms.size(); ++j) {
    if (!Value(forms[j], value_at(j))) {
      *bad_column = j;
      return false;
    }
  }
  EndRecord();
  return true;
}

// Whether |field| is written in double quotes (see the dialect above).
bool fieldNeedsQuotes(std::string_view field);

}  // namespace exporter

#endif  // EGRESS_EXPORTER_CSV_H_
