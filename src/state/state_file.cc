#include "state/state_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/env.h"

namespace bookkeeper {

const char* const stateFile = "migration_state.json";

namespace {

constexpr mode_t kStateFileMode = 0644;

// Saves are written in groups: a Save queues its record and, when no write is
// under way, writes every queued record at once (one read, one atomic
// replace, one fsync); otherwise it waits for the write that takes it. Load
// and Clear wait until no write is under way and hold |mu| throughout.
struct ticket {
  State state;
  bool done = false;
  base::Error err;
};

std::mutex mu;
std::condition_variable written;  // a group write finished
std::vector<ticket*> queued;      // GUARDED_BY(mu) in call order
bool writing = false;             // GUARDED_BY(mu)

base::Error typeError(std::string_view member, std::string_view want, const nlohmann::json& got) {
  return base::Error::New(
      fmt::format("cannot unmarshal {} into State.{} of type {}", got.type_name(), member, want));
}

// A JSON null is no entries; so is a null element's zero State, and a null
// member leaves its field at zero. Unknown members are ignored.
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
        fmt::format("cannot unmarshal {} into a list of State", doc.type_name()));
  }
  for (const nlohmann::json& entry : doc) {
    State s;
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return base::Error::New(fmt::format("cannot unmarshal {} into State", entry.type_name()));
      }
      if (auto it = entry.find("table"); it != entry.end() && !it->is_null()) {
        if (!it->is_string()) return typeError("table", "string", *it);
        s.Table = it->get<std::string>();
      }
      if (auto it = entry.find("iteration"); it != entry.end() && !it->is_null()) {
        if (it->is_number_integer() &&
            !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
          s.Iteration = it->get<int64_t>();
        } else {
          return typeError("iteration", "int64", *it);
        }
      }
      if (auto it = entry.find("completed"); it != entry.end() && !it->is_null()) {
        if (!it->is_boolean()) return typeError("completed", "bool", *it);
        s.Completed = it->get<bool>();
      }
    }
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
base::Error writeGroup(const std::vector<ticket*>& group) {
  std::vector<State> states;
  if (base::Error err = readStates(&states)) return err;
  for (const ticket* t : group) {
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
  ticket mine;
  mine.state = {std::string(table), iteration, completed};
  std::unique_lock lock(mu);
  queued.push_back(&mine);
  while (!mine.done) {
    if (writing) {
      written.wait(lock);
      continue;
    }
    writing = true;
    std::vector<ticket*> group;
    group.swap(queued);
    lock.unlock();
    base::Error err = writeGroup(group);
    lock.lock();
    for (ticket* t : group) {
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

}  // namespace bookkeeper
