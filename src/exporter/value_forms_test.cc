#include "exporter/value_forms.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>
#include <vector>

#include "exporter/csv.h"
#include "testing.h"

namespace exporter {
namespace {

using testing_support::MakeColumns;

// Binary values arrive as they are stored; the catalogue's types decide the
// text they are written as.
TEST(ValueFormsTest, FromTheCatalogue) {
  using F = ValueForm;
  struct Case {
    std::string data_type, column_type;
    F want;
  } cases[] = {
      {"varchar", "varchar(255)", F::kBytes},
      {"binary", "binary(16)", F::kUUID},
      {"BINARY", " Binary(16) ", F::kUUID},
      {"binary", "binary(160)", F::kBase64},
      {"binary", "binary(20)", F::kBase64},
      {"binary", "binary(1)", F::kBase64},
      {"binary", "", F::kBase64},  // no column type
      {"longblob", "longblob", F::kBase64},
      {"mediumblob", "mediumblob", F::kBase64},
      {"blob", "blob", F::kBase64},
      {"VarBinary", "varbinary(10)", F::kBase64},
      {"tinyblob", "tinyblob", F::kBytes},
      {"bit", "bit(8)", F::kBytes},
      {"datetime", "datetime(6)", F::kTime},
      {"DATETIME", "datetime", F::kBytes},  // compared exactly
  };
  source::Field string_field;
  string_field.type = MYSQL_TYPE_STRING;
  for (const Case& c : cases) {
    EXPECT_EQ(valueForms({string_field}, MakeColumns({"c"}, {c.data_type}, {c.column_type})),
              std::vector<F>{c.want})
        << c.data_type << " " << c.column_type;
  }
  // A FLOAT column is selected as a DOUBLE and written as a float.
  source::Field double_field;
  double_field.type = MYSQL_TYPE_DOUBLE;
  EXPECT_EQ(valueForms({double_field, double_field, double_field},
                       MakeColumns({"f", "F", "d"}, {"float", "FLOAT", "double"}, {"", "", ""})),
            (std::vector<F>{F::kFloat32, F::kFloat32, F::kFloat64}));
  // The server's numeric types decide before the catalogue.
  source::Field unsigned_field;
  unsigned_field.type = MYSQL_TYPE_LONGLONG;
  unsigned_field.flags = UNSIGNED_FLAG;
  EXPECT_EQ(
      valueForms({unsigned_field, string_field},
                 MakeColumns({"a", "b"}, {"bigint", "binary"}, {"bigint unsigned", "binary(16)"})),
      (std::vector<F>{F::kUnsigned, F::kUUID}));
}

// The text written for one value of a column the catalogue describes by
// |data_type| (the server sends it as a string).
std::string Written(const std::string& data_type, const std::string& data) {
  source::Field string_field;
  string_field.type = MYSQL_TYPE_STRING;
  std::vector<ValueForm> forms = valueForms({string_field}, MakeColumns({"c"}, {data_type}, {""}));
  std::string out;
  CSVWriter writer(&out);
  EXPECT_TRUE(writer.Value(forms[0], data));
  writer.EndRecord();
  return out.substr(0, out.size() - 1);
}

TEST(ValueFormsTest, ZeroEpochOnlyInTimeTypes) {
  struct Case {
    std::string data_type, data, want;
  } cases[] = {
      {"datetime", "1970-01-01 00:00:00.000000", "1970-01-01 00:00:01.000000"},
      {"timestamp", "1970-01-01 00:00:00", "1970-01-01 00:00:01"},
      {"time", "1970-01-01 00:00:001970-01-01 00:00:00", "1970-01-01 00:00:011970-01-01 00:00:01"},
      {"datetime", "0000-00-00 00:00:00", "0000-00-00 00:00:00"},
      {"datetime", "1970-01-01 00:00:01", "1970-01-01 00:00:01"},
      {"DATETIME", "1970-01-01 00:00:00", "1970-01-01 00:00:00"},  // compared exactly
      {"date", "1970-01-01", "1970-01-01"},
      {"varchar", "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
      {"datetime", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(c.data_type, c.data), c.want) << c.data_type << " " << c.data;
  }
}

}  // namespace
}  // namespace exporter
