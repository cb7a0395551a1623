// The preflight of -check: what an export would do, and whether it could
// start, found without changing anything. Nothing is written to the source
// database, the bucket or the working directory, and no notice goes to the
// gateway.
//
// Each check logs what it finds as INFO lines and appends to |problems| every
// reason an export could not start, as one sentence. A warning (INFO
// "Warning: ...") is something the operator should know that does not stop
// an export. Run on the main thread, before any export.
#ifndef EGRESS_EXPORTER_PREFLIGHT_H_
#define EGRESS_EXPORTER_PREFLIGHT_H_

#include <string>
#include <string_view>
#include <vector>

#include "source/connection.h"

namespace exporter {

// On DB(), once TestConnection has accepted it: the server version; the
// other client sessions on the schema (a warning); the catalogue with every
// table's fate (exported, resumed, excluded, skipped) and its estimated rows,
// size and parts; the fix-ups that would change the schema, each with its
// statement; the privileges the export needs (read every table, read
// information_schema, what each fix-up statement needs); the resume state
// file in the working directory, and whether that directory is writable.
void CheckSource(std::vector<std::string>* problems);

// After TestConnection refused |details|: logs the server's version
// when the server answers but is not MySQL 8, so that the report names it.
// Logs nothing otherwise; the refusal itself was logged by TestConnection.
void ReportRefusedServer(const source::Connection& details);

// With the credentials in force (cloud::Creds, installed by Verify): one
// read of an object that does not exist under the site's prefix. A "no such
// key" answer (or a refusal to read, which an export does not need) shows
// that S3 answers and accepts the credentials' signature; a transport error
// or a refused signature, key or token is a problem.
void CheckStorage(std::vector<std::string>* problems);

}  // namespace exporter

#endif  // EGRESS_EXPORTER_PREFLIGHT_H_
