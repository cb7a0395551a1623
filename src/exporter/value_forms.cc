/*
 * Chooses how the columns of a MySQL result are written as CSV, and writes rows by that choice.
 * valueForms yields one form per field; writeRecord passes that vector and the current row to the
 * CSVWriter. The server's numeric field types decide first, and the catalogue settles the rest and
 * tells FLOAT from DOUBLE. Fields, catalogue types, forms and names are matched by index alone, so
 * they must share the result's column order.
 */
#include "exporter/value_forms.h"

#include <fmt/format.h>
#include <mysql.h>

#include <cctype>

#include "base/strings.h"

namespace exporter {
namespace {

std::string_view trimSpace(std::string_view s) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const char* formName(ValueForm form) {
  switch (form) {
    case ValueForm::kSigned:
      return "a signed 64-bit integer";
    case ValueForm::kUnsigned:
      return "an unsigned 64-bit integer";
    case ValueForm::kFloat32:
      return "a 32-bit float";
    case ValueForm::kFloat64:
      return "a 64-bit float";
    case ValueForm::kUUID:
      return "a 16-byte UUID";
    default:
      return "text";
  }
}

// The form of the values of a column the catalogue describes by |dataType|
// and |columnType| when the server's field type does not decide it. The
// binary types are selected as they are and written here as the text the
// importer reads: a binary(16) as a UUID, the other binary strings and blobs
// (tinyblob aside) as base64.
ValueForm catalogueForm(std::string_view dataType, std::string_view columnType) {
  // Compared exactly, unlike the other types.
  if (dataType == "time" || dataType == "datetime" || dataType == "timestamp") {
    return ValueForm::kTime;
  }
  std::string dt = base::AsciiLower(dataType);
  // The closing parenthesis is part of the prefix: " Binary(16) " matches once trimmed and
  // lowered, while "binary(160)" has a 0 in that place and falls through to base64, as does an
  // empty column type.
  if (dt == "binary" && base::AsciiLower(trimSpace(columnType)).starts_with("binary(16)")) {
    return ValueForm::kUUID;
  }
  if (dt == "longblob" || dt == "mediumblob" || dt == "blob" || dt == "varbinary" ||
      dt == "binary") {
    return ValueForm::kBase64;
  }
  return ValueForm::kBytes;
}

}  // namespace

bool isFloatColumn(std::string_view dataType) { return base::AsciiLower(dataType) == "float"; }

std::vector<ValueForm> valueForms(const std::vector<source::Field>& fields,
                                  const source::Columns& columns) {
  std::vector<ValueForm> forms;
  forms.reserve(fields.size());
  for (size_t j = 0; j < fields.size(); ++j) {
    const bool is_unsigned = (fields[j].flags & UNSIGNED_FLAG) != 0;
    // In the cases below, continue moves on to the next field, while break leaves only the switch
    // and reaches the catalogue lookup. Each path pushes exactly one form, which keeps forms[j]
    // aligned with fields[j].
    switch (fields[j].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        forms.push_back(is_unsigned ? ValueForm::kUnsigned : ValueForm::kSigned);
        continue;
      case MYSQL_TYPE_FLOAT:
        forms.push_back(ValueForm::kFloat32);
        continue;
      case MYSQL_TYPE_DOUBLE:
        forms.push_back(j < columns.DataType.size() && isFloatColumn(columns.DataType[j])
                            ? ValueForm::kFloat32
                            : ValueForm::kFloat64);
        continue;
      default:
        break;
    }
    // Catalogue lists shorter than the result are tolerated: without a data type the column is
    // written as plain bytes, and without a column type a binary column becomes base64.
    forms.push_back(j < columns.DataType.size()
                        ? catalogueForm(columns.DataType[j], j < columns.ColumnType.size()
                                                                 ? columns.ColumnType[j]
                                                                 : std::string_view())
                        : ValueForm::kBytes);
  }
  return forms;
}

base::Error writeRecord(const source::Rows& rows, const std::vector<ValueForm>& forms,
                        const std::vector<std::string>& names, CSVWriter* writer) {
  size_t j = 0;
  const source::RowView row = rows.Current();
  // On failure j is taken as the index of the offending column. If it has no name, the message
  // shows the zero-based index, so "column 2" is the third.
  if (writer->Record(
          forms, [&row](size_t k) { return row[k]; }, &j))
    return base::Error();
  return base::Error::New(fmt::format("column {}: the server's value is not {}",
                                      j < names.size() ? names[j] : std::to_string(j),
                                      formName(forms[j])));
}

}  // namespace exporter
