#include "state/state_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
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
struct Ticket {
  State state;
  bool done = false;
  base::Error err;
};

std::mutex mu;
std::condition_variable written;  // a group write finished
std::vector<Ticket*> queued;      // GUARDED_BY(mu) in call order
bool writing = false;             // GUARDED_BY(mu)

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

std::string encodeStates(const std::vector<State>& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const State& s : states) {
    doc.push_back({{"table", s.Table}, {"iteration", s.Iteration}, {"completed", s.Completed}});
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads and parses the file; a missing file is an empty list.
base::Error readStates(std::vector<State>* states) {
  states->clear();
  std::string content;
  bool exists = true;
  base::Error err = base::GetEnv()->ReadFile(stateFile, &content, &exists);
  if (!exists) return base::Error();
  if (err) return err;
  return decodeStates(content, states);
}

// Applies |group| in order to the records in the file and writes them back.
base::Error writeGroup(const std::vector<Ticket*>& group) {
  std::vector<State> states;
  if (base::Error err = readStates(&states)) return err;
  for (const Ticket* t : group) {
    auto found = std::find_if(states.begin(), states.end(),
                              [t](const State& s) { return s.Table == t->state.Table; });
    if (found == states.end()) {
      states.push_back(t->state);
    } else {
      found->Iteration = t->state.Iteration;
      found->Completed = t->state.Completed;
    }
  }
  return base::GetEnv()->WriteFileAtomic(stateFile, encodeStates(states), kStateFileMode);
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
  std::vector<State> states;
  if (base::Error err = readStates(&states)) return err;
  for (const State& s : states) {
    if (s.Table == table) {
      *iteration = s.Iteration;
      *completed = s.Completed;
      break;
    }
  }
  return base::Error();
}

base::Error Clear() {
  std::unique_lock lock(mu);
  written.wait(lock, [] { return !writing; });
  return base::GetEnv()->RemoveFile(stateFile);
}

}  // namespace state
