/*
 * Builds bucket keys by joining the non-empty segments and cleaning the result lexically. The key
 * builders, the containment test and the table check all go through joinKey, so they agree on the
 * key a name turns into. CheckTableKeys makes that join with "N" for the part number, groups the
 * tables by the key they get, then puts each key to keyWithin. No state is kept and nothing is
 * sent: results depend on the arguments alone.
 */
#include "cloud/object_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/error.h"

namespace cloud {
namespace {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leading_dotdots = 0;  // ".." segments that nothing before them could absorb
  size_t pos = 0;
  // The "<=" gives a path ending in "/" one more round with an empty segment, which is skipped;
  // pos then passes size() and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real segment can be taken back. In "../a/../.." the second ".." removes "a"; the
      // third finds just the kept ".." before it and is kept as well, giving "../..".
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {  // "/.." is "/"
        kept.push_back(seg);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return std::string(".");
  return out;
}

}  // namespace

std::string joinKey(std::initializer_list<std::string_view> segments) {
  std::string joined;
  for (std::string_view s : segments) {
    if (s.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  // cleanPath turns "" into ".", which is kept for segments that cancel out, so the empty case has
  // to leave before it.
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::string csvObjectKey(std::string_view site, std::string_view schema, std::string_view table,
                         int64_t part_index) {
  return joinKey({site, schema, fmt::format("{}_{}.csv", table, part_index)});
}

std::string schemaSQLObjectKey(std::string_view site, std::string_view schema) {
  return joinKey({site, schema, "schema.sql"});
}

std::string manifestObjectKey(std::string_view site) { return joinKey({site, "manifest.json"}); }

bool keyWithin(std::string_view folder, std::string_view key) {
  std::string prefix = joinKey({folder});
  if (prefix.empty() || prefix == "." || prefix == ".." || prefix.starts_with("../") ||
      prefix.starts_with("/")) {
    return false;
  }
  // With the slash, "acme" does not match "acmeother/t_0.csv".
  prefix += '/';
  // An uncleaned key ("acme/../x") could still be resolved on its way out.
  return key.size() > prefix.size() && key.starts_with(prefix) && joinKey({key}) == key;
}

base::Error CheckTableKeys(std::string_view site, std::string_view schema,
                           const std::vector<std::string>& tables) {
  // Part N's key is the cleaned SITE/SCHEMA/TABLE_N.csv. Its last segment
  // always ends in ".csv", so cleaning never removes it: two names share one
  // part's key exactly when they share every part's, and "N" stands for all.
  std::string folder = joinKey({site, schema});
  // Ordered by key, and the names are sorted below, so the message does not depend on the order of
  // |tables|. A name listed twice counts as two tables sharing a key.
  std::map<std::string, std::vector<std::string>> by_key;
  for (const std::string& table : tables) {
    by_key[joinKey({site, schema, table + "_N.csv"})].push_back(table);
  }
  std::vector<std::string> problems;
  for (auto& [key, names] : by_key) {
    std::sort(names.begin(), names.end());
    if (names.size() > 1) {
      std::string list;
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += base::Quote(names[i]);
      }
      problems.push_back(
          fmt::format("tables {} would share the object keys {}", list, base::Quote(key)));
    }
    // Tested for shared keys too: two names that both clean to a key outside the folder are
    // reported once as sharing it and once each as leaving it.
    if (!keyWithin(folder, key)) {
      for (const std::string& name : names) {
        problems.push_back(fmt::format("table {} would be stored outside {} (at {})",
                                       base::Quote(name), base::Quote(folder + "/"),
                                       base::Quote(key)));
      }
    }
  }
  if (problems.empty()) return base::Error();
  std::string text =
      "cannot export tables whose object keys collide or leave the schema's folder: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return base::Error::New(std::move(text));
}

}  // namespace cloud
