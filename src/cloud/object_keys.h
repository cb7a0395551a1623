// Where the objects of an export lie in the bucket. Every key begins with the
// customer's site name:
//   SITE/SCHEMA/TABLE_N.csv   CSV part N of a table
//   SITE/SCHEMA/schema.sql    the schema script
//   SITE/manifest.json        the manifest
#ifndef EGRESS_CLOUD_OBJECT_KEYS_H_
#define EGRESS_CLOUD_OBJECT_KEYS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cloud {

std::string csvObjectKey(std::string_view site, std::string_view schema, std::string_view table,
                         int64_t part_index);
std::string schemaSQLObjectKey(std::string_view site, std::string_view schema);
std::string manifestObjectKey(std::string_view site);

// Joins the non-empty segments with "/" and cleans the result lexically: runs
// of slashes become one, "." segments go, ".." removes the segment before it
// (a leading ".." of a relative path stays), no trailing slash remains. ""
// when every segment is empty; "." when the segments cancel out.
std::string joinKey(std::initializer_list<std::string_view> segments);

// True when |key| is clean (as joinKey leaves it) and names an object below |folder| (itself a key
// prefix such as "acme" or "acme/deskfleet"). Names read from the source
// database end up in keys, and a ".." among them could otherwise place an
// object outside its folder, even under another customer's prefix.
bool keyWithin(std::string_view folder, std::string_view key);

// Checks the keys that the CSV parts of |tables| (the names of one export)
// will get under SITE/SCHEMA/ before anything is uploaded: names that clean
// to one key ("a//b" and "a/b", "x/../t" and "t") would overwrite each other,
// and a name whose key leaves the folder ("../up") would land beside another
// schema's objects. Either is an error naming every table concerned, e.g.
//   tables "a//b" and "a/b" would share the object keys "acme/db/a/b_N.csv"
// Names with a key of their own inside the folder pass, whatever they hold.
base::Error CheckTableKeys(std::string_view site, std::string_view schema,
                           const std::vector<std::string>& tables);

}  // namespace cloud

#endif  // EGRESS_CLOUD_OBJECT_KEYS_H_
