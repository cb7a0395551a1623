/*
 * Keeps a table-to-times map in memory and mirrors the whole map to one JSON file. Loading parses
 * and checks the file into the map; recording changes the map first, then either waits for a write
 * under way or performs one itself. The lock is held while the map is read or changed and released
 * during the file write, so lookups never wait for the disk. Clearing touches the file alone.
 */
#include "state/began_times.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace state {

const char* const beganFile = "migration_began.json";

namespace {

constexpr mode_t kBeganFileMode = 0644;

using Tables = std::map<std::string, Began, std::less<>>;

// The file is outside input: one bad member refuses it whole.
base::Error decode(const std::string& content, Tables* out) {
  out->clear();
  const nlohmann::json doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New(fmt::format("{} is not JSON", beganFile));
  if (!doc.is_object()) {
    return base::Error::New(
        fmt::format("{} holds {}, not a record per table", beganFile, doc.type_name()));
  }
  for (const auto& item : doc.items()) {
    // Named, not bound: clang 14 cannot capture a structured binding.
    const std::string& name = item.key();
    const auto& entry = item.value();
    auto bad = [&name](std::string_view member) {
      return base::Error::New(
          fmt::format("{} lacks {} for table {}", beganFile, member, base::Quote(name)));
    };
    // A value that is no object, as in {"a":100}, gets end() here and so fails like an object
    // without the member.
    auto began = entry.is_object() ? entry.find("began") : entry.end();
    if (began == entry.end() || !began->is_number_integer()) return bad("a whole-number began");
    auto written = entry.find("written");
    if (written == entry.end() || !(written->is_null() || written->is_number_integer())) {
      return bad("a whole-number or null written");
    }
    Began& b = (*out)[name];
    b.second = began->get<int64_t>();
    if (!written->is_null()) b.written = written->get<int64_t>();
  }
  return base::Error();
}

// The map yields tables in name order and ordered_json keeps "began" before "written", so equal
// maps give equal text. The replace handler substitutes invalid UTF-8 in a name where dump would
// otherwise throw.
std::string encode(const Tables& tables) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, b] : tables) {
    nlohmann::ordered_json entry = {{"began", b.second}, {"written", nullptr}};
    if (b.written) entry["written"] = *b.written;
    doc[name] = std::move(entry);
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

base::Error BeganTimes::Load(bool* exists) {
  std::string content;
  base::Error err = base::GetEnv()->ReadFile(beganFile, &content, exists);
  std::lock_guard lock(mu_);
  tables_.clear();
  if (!*exists) return base::Error();
  if (err) return err;
  return decode(content, &tables_);
}

std::optional<Began> BeganTimes::Find(std::string_view table) {
  std::lock_guard lock(mu_);
  auto it = tables_.find(table);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

base::Error BeganTimes::Record(std::string_view table, Began began) {
  std::unique_lock lock(mu_);
  tables_.insert_or_assign(std::string(table), began);
  // Numbers this change. If change 1 is being written when 2 and 3 arrive, both wait; the first to
  // wake writes with taken = 3, and the other then finds its number covered.
  const uint64_t mine = ++changes_;
  while (on_disk_ < mine) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    const uint64_t taken = changes_;
    const std::string text = encode(tables_);
    lock.unlock();
    base::Error err = base::GetEnv()->WriteFileAtomic(beganFile, text, kBeganFileMode);
    lock.lock();
    writing_ = false;
    // Advances after a failed write too, so its callers leave the loop with the error instead of
    // retrying. Their records stay in the map and go out with the next write.
    on_disk_ = taken;
    last_write_ = err;
    written_.notify_all();
  }
  return last_write_;
}

base::Error BeganTimes::Clear() {
  base::Error err = base::GetEnv()->RemoveFile(beganFile);
  // Checked only after a failed removal: if no file is there, the goal is reached.
  if (err && !base::GetEnv()->FileExists(beganFile)) return base::Error();
  return err;
}

}  // namespace state
