// The schema's migration stamp: the latest Laravel migration and, where the
// schema's profile has one or requires it, the highest version of the
// in-house (quorvel) migration table. It goes into the export manifest.
#ifndef EGRESS_SOURCE_MIGRATION_STAMP_H_
#define EGRESS_SOURCE_MIGRATION_STAMP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/manifest.h"
#include "source/pool.h"

namespace source {

// Reads the stamp of |schema|. Every error says what is missing or which step
// failed, beginning with "manifest: "; nothing is logged. Tenant schemas must
// have a non-empty in-house table; dk schemas may lack one, in which case the
// stamp has no Quorvel part.
base::Error BuildManifestMigrationStamp(Pool& pool, std::string_view schema,
                                        cloud::ManifestMigrationStamp* stamp);

// The catalogue checks. The schema name is always a bound parameter.
base::Error schemaHasLaravelMigrationsTable(Pool& pool, std::string_view schema, bool* has);
base::Error schemaMigrationsTableHasIDColumn(Pool& pool, std::string_view schema, bool* has);

// The latest row of `schema`.`migrations`: the highest id when the table has
// an id column, else the greatest migration name and then batch. No row gives
// found false and no error; a NULL batch reads as 0, a NULL migration fails.
base::Error LatestLaravelMigrationRow(Pool& pool, std::string_view schema, std::string* name,
                                      int64_t* batch, bool* found);

// "quorvel_migrations" when the schema has it; else "migrations" when that
// table has a version column and no migration column; else "".
base::Error findQuorvelMigrationsTableName(Pool& pool, std::string_view schema, std::string* table);

// The row count and the highest version (0 when every version is NULL) of
// `schema`.`table`. A version that is not an integer fails the read.
base::Error quorvelMaxVersion(Pool& pool, std::string_view schema, std::string_view table,
                              int64_t* max_version, int64_t* rows);

// |ident| with every backquote doubled, to stand between backquotes.
std::string mysqlEscapeIdent(std::string_view ident);

}  // namespace source

#endif  // EGRESS_SOURCE_MIGRATION_STAMP_H_
