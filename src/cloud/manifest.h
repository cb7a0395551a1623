// The export manifest (manifest.json) and the schema migration stamp it
// carries.
#ifndef EGRESS_CLOUD_MANIFEST_H_
#define EGRESS_CLOUD_MANIFEST_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/earlier_parts.h"
#include "cloud/upload_policy.h"

namespace cloud {

// The latest row of the schema's Laravel `migrations` table.
struct LaravelMigrationStamp {
  std::string LatestName;
  int64_t Batch = 0;  // 0 when the row's batch is NULL
  bool Ok = false;    // a latest row was found
};

// The in-house (quorvel) migration table's highest version.
struct QuorvelMigrationStamp {
  std::string SourceTable;
  int64_t MaxVersion = 0;  // 0 when every version is NULL
  bool Ok = false;         // the table was found and holds a row
};

// How far a schema has been migrated.
struct ManifestMigrationStamp {
  LaravelMigrationStamp Laravel;
  // Absent when the schema has no in-house migration table and its profile
  // allows that.
  std::optional<QuorvelMigrationStamp> Quorvel;
};

// "dk" when the lower-cased name begins with "dk_" or ends with "_dk", else
// "tenant".
std::string SchemaProfileForMySQLSchema(std::string_view schema);

// The manifest document. Members are written in field order; the comments
// say when an optional one is left out.
struct ManifestMemberV1 {
  std::string Kind;  // "table_csv"
  std::string Key;
  std::string Table;
  int64_t PartIndex = 0;
  int64_t ByteSize = 0;  // omitted when 0 (unknown)
};

struct ManifestQuorvelStateV1 {
  std::string SourceTable;
  int64_t MaxVersion = 0;
};

struct ManifestSchemaV1 {
  std::string Schema;
  std::string SchemaKey;
  std::vector<ManifestMemberV1> Members;  // omitted when empty
  std::string SchemaProfile;              // omitted when empty
  std::string LaravelMigrationsLatest;    // omitted when empty
  int64_t LaravelMigrationsBatch = 0;     // omitted when 0
  std::optional<ManifestQuorvelStateV1> QuorvelState;
};

struct MigrationManifestV1 {
  std::string FormatVersion;  // "1.0"
  std::string CreatedAt;      // see formatCreatedAt
  std::string Site;
  std::vector<ManifestSchemaV1> Schemas;  // omitted when empty
};

// RFC 3339 in UTC with whole seconds and "Z": 2025-03-04T05:06:07Z.
std::string formatCreatedAt(std::chrono::system_clock::time_point t);

// The document's bytes: indented JSON (two spaces per level, ": " after each
// key, every member and element on its own line), strings escaped as JSON
// requires plus < > & U+2028 U+2029 as \u escapes and invalid UTF-8 bytes as
// \ufffd; no line break after the closing brace.
std::string encodeManifest(const MigrationManifestV1& manifest);

// Orders members by table name (byte-wise), then part index (numeric).
void sortManifestMembers(std::vector<ManifestMemberV1>* members);

// Uploads the schema script and the manifest of this run to ctx.target. The
// manifest lists every part in ctx.ledger and the parts of |earlier| (those
// an earlier run uploaded, as the bucket was found to hold them when the run
// started: FindEarlierParts), with the sizes found there; nothing is looked
// up again. A part this run uploaded again is listed once, as this run
// uploaded it. Preconditions: no CSV upload is running. Errors begin with
// "manifest: "; nothing is logged.
base::Error PublishManifestAndSchemaSQL(const UploadContext& ctx, std::string_view schema_sql,
                                        const ManifestMigrationStamp& stamp,
                                        const std::vector<EarlierTableParts>& earlier = {});

}  // namespace cloud

#endif  // EGRESS_CLOUD_MANIFEST_H_
