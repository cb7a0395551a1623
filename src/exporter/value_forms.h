// How the values of a batch's result are written: the form of each column
// (the text written for its values), and the writing of one row as a record.
#ifndef EGRESS_EXPORTER_VALUE_FORMS_H_
#define EGRESS_EXPORTER_VALUE_FORMS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exporter/csv.h"
#include "source/catalogue.h"
#include "source/pool.h"

namespace exporter {

// Whether the catalogue's |dataType| is FLOAT. A batch selects such a
// column widened to DOUBLE (batch_plan.cc), so that the server sends every
// digit of the float; valueForms gives it the 32-bit float form, which
// writes the float's own shortest digits.
bool isFloatColumn(std::string_view dataType);

// The form of each column of a batch's result, from its field metadata (the
// server's integer and floating-point types) and the catalogue's types (time
// values, written with the zero epoch moved to the first second; binary
// values, which are selected raw and written as UUID or base64 text).
std::vector<ValueForm> valueForms(const std::vector<source::Field>& fields,
                                  const source::Columns& columns);

// Writes the current row of |rows| as one record: NULL as the field NULL,
// other values in the form of their column. Fails on a numeric value that is
// not a number of its type (the cause names the column).
base::Error writeRecord(const source::Rows& rows, const std::vector<ValueForm>& forms,
                        const std::vector<std::string>& names, CSVWriter* writer);

}  // namespace exporter

#endif  // EGRESS_EXPORTER_VALUE_FORMS_H_
