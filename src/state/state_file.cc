#include "state/state_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/env.h"

namespace state {

const char* const stateFile = "migration_state.json";

namespace {

constexpr mode_t kStateFileMode = 0644;

// Saves are written in groups: a Save queues its record and, when no write is
// under way, writes every queued record at once (one read, one atomic
// replace, one fsync); otherwise it waits for the write that takes it. Load
// and Clear wait until no write is under way and hold |mu| throughout.
//
// The records as last read or written are kept with the file's text, so that
// a write costs one read of the file, a comparison and one write of it, plus
// the text of the records it changes: a file whose bytes are still the ones
// last seen is neither parsed nor encoded again, and a file changed by anyone
// else is read as it is.
struct Ticket {
  State state;
  bool done = false;
  base::Error err;
};

std::mutex mu;
std::condition_variable written;  // a group write finished
std::vector<Ticket*> queued;      // GUARDED_BY(mu) in call order
bool writing = false;             // GUARDED_BY(mu)

// The file's records as last read or written, with their text. Used only by
// the one thread that writes (|writing|) or by a holder of |mu| while no one
// writes.
struct Mirror {
  bool valid = false;
  bool exists = false;        // the file existed when last seen
  bool file_is_text = false;  // its bytes were |text|, else |file|
  std::string file;
  std::string text;            // the records as they are written
  std::vector<size_t> starts;  // where each record starts in |text|
  std::vector<State> states;
  std::unordered_map<std::string, size_t> index;

  const std::string& seen() const { return file_is_text ? text : file; }

  // Makes |entry| the text of record i, or of a new last record (i ==
  // size): the rest of the text stays where it is, or moves once.
  void put(size_t i, std::string_view entry) {
    if (i == starts.size()) {
      if (text.empty()) {
        text = "[";
      } else {
        text.back() = ',';
      }
      starts.push_back(text.size());
      text.append(entry);
      text += ']';
      return;
    }
    const size_t begin = starts[i];
    const size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size() - 1;
    text.replace(begin, end - begin, entry);
    if (entry.size() != end - begin) {
      for (size_t j = i + 1; j < starts.size(); ++j)
        starts[j] = starts[j] + entry.size() - (end - begin);
    }
  }
};
Mirror mirror;

// Characters, not bytes: the parser has checked that the text is UTF-8.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// One entry of the file, checked: an object with a table name MySQL could
// hold, an integer iteration from -1 (only for a completed table) to below
// kMaxIteration, and a boolean completed flag. Other members are ignored.
base::Error decodeState(const nlohmann::json& entry, State* out) {
  if (!entry.is_object()) return base::Error::New("is " + std::string(entry.type_name()));
  auto table = entry.find("table");
  auto iteration = entry.find("iteration");
  auto completed = entry.find("completed");
  if (table == entry.end() || !table->is_string()) {
    return base::Error::New("has no table name");
  }
  const std::string& name = table->get_ref<const std::string&>();
  if (name.empty()) return base::Error::New("has an empty table name");
  if (size_t n = characters(name); n > kMaxTableNameCharacters) {
    return base::Error::New(
        fmt::format("has a table name of {} characters (at most {})", n, kMaxTableNameCharacters));
  }
  if (name.find('\0') != std::string::npos) {
    return base::Error::New(fmt::format("has a NUL in the table name {}", base::Quote(name)));
  }
  const std::string what = "of table " + base::Quote(name);
  if (iteration == entry.end() || !iteration->is_number_integer()) {
    return base::Error::New("has no whole-number iteration " + what);
  }
  if (completed == entry.end() || !completed->is_boolean()) {
    return base::Error::New("has no true or false completed flag " + what);
  }
  out->Table = name;
  out->Completed = completed->get<bool>();
  const int64_t lowest = out->Completed ? -1 : 0;
  const bool in_range =
      iteration->is_number_unsigned()
          ? iteration->get<uint64_t>() < static_cast<uint64_t>(kMaxIteration)
          : iteration->get<int64_t>() >= lowest && iteration->get<int64_t>() < kMaxIteration;
  if (!in_range) {
    return base::Error::New(fmt::format("has iteration {} {}, outside {} to {}", iteration->dump(),
                                        what, lowest, kMaxIteration - 1));
  }
  out->Iteration = iteration->get<int64_t>();
  return base::Error();
}

// The file is outside input: every entry is checked, and one bad entry
// refuses the whole file (it is then left as it is). JSON null is no entries.
base::Error decodeStates(const std::string& content, std::vector<State>* out) {
  out->clear();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
  if (doc.is_null()) return base::Error();
  if (!doc.is_array()) {
    return base::Error::New(
        fmt::format("{} holds {}, not a list of tables", stateFile, doc.type_name()));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < doc.size(); ++i) {
    State s;
    base::Error err = decodeState(doc[i], &s);
    if (!err && !seen.insert(s.Table).second) {
      err = base::Error::New("repeats the table " + base::Quote(s.Table));
    }
    if (err)
      return base::Error::New(fmt::format("{} entry {} {}", stateFile, i + 1, err.message()));
    out->push_back(std::move(s));
  }
  return base::Error();
}

// One entry as it is written in the file.
std::string encodeState(const State& s) {
  nlohmann::ordered_json entry = {
      {"table", s.Table}, {"iteration", s.Iteration}, {"completed", s.Completed}};
  return entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Brings |mirror| up to the file: reads it and, unless it holds the bytes
// last seen, parses it. A missing file is an empty list.
base::Error readStates() {
  std::string content;
  bool exists = true;
  base::Error err = base::GetEnv()->ReadFile(stateFile, &content, &exists);
  if (!exists) content.clear();
  if (mirror.valid && mirror.exists == exists && mirror.seen() == content) return base::Error();
  mirror.valid = false;
  if (exists && err) return err;
  std::vector<State> states;
  if (exists) {
    if (base::Error bad = decodeStates(content, &states)) return bad;
  }
  mirror.text.clear();
  mirror.starts.clear();
  mirror.index.clear();
  for (size_t i = 0; i < states.size(); ++i) {
    mirror.put(i, encodeState(states[i]));
    mirror.index.emplace(states[i].Table, i);
  }
  mirror.states = std::move(states);
  mirror.exists = exists;
  mirror.file_is_text = content == mirror.text;
  mirror.file = mirror.file_is_text ? std::string() : std::move(content);
  mirror.valid = true;
  return base::Error();
}

// Applies |group| in order to the records in the file and writes them back.
base::Error writeGroup(const std::vector<Ticket*>& group) {
  if (base::Error err = readStates()) return err;
  // Until the write succeeds the file holds the old records, or the new.
  mirror.valid = false;
  for (const Ticket* t : group) {
    auto [found, added] = mirror.index.try_emplace(t->state.Table, mirror.states.size());
    if (added) {
      mirror.states.push_back(t->state);
    } else {
      State& s = mirror.states[found->second];
      s.Iteration = t->state.Iteration;
      s.Completed = t->state.Completed;
    }
    mirror.put(found->second, encodeState(mirror.states[found->second]));
  }
  if (base::Error err = base::GetEnv()->WriteFileAtomic(stateFile, mirror.text, kStateFileMode)) {
    return err;
  }
  mirror.exists = true;
  mirror.file_is_text = true;
  std::string().swap(mirror.file);
  mirror.valid = true;
  return base::Error();
}

}  // namespace

base::Error Save(std::string_view table, int64_t iteration, bool completed) {
  Ticket mine;
  mine.state = {std::string(table), iteration, completed};
  std::unique_lock lock(mu);
  queued.push_back(&mine);
  while (!mine.done) {
    if (writing) {
      written.wait(lock);
      continue;
    }
    writing = true;
    std::vector<Ticket*> group;
    group.swap(queued);
    lock.unlock();
    base::Error err = writeGroup(group);
    lock.lock();
    for (Ticket* t : group) {
      t->err = err;
      t->done = true;
    }
    writing = false;
    written.notify_all();
  }
  return mine.err;
}

base::Error Load(std::string_view table, int64_t* iteration, bool* completed) {
  *iteration = 0;
  *completed = false;
  std::unique_lock lock(mu);
  written.wait(lock, [] { return !writing; });
  if (base::Error err = readStates()) return err;
  if (auto found = mirror.index.find(std::string(table)); found != mirror.index.end()) {
    *iteration = mirror.states[found->second].Iteration;
    *completed = mirror.states[found->second].Completed;
  }
  return base::Error();
}

base::Error Clear() {
  std::unique_lock lock(mu);
  written.wait(lock, [] { return !writing; });
  mirror.valid = false;
  return base::GetEnv()->RemoveFile(stateFile);
}

}  // namespace state
