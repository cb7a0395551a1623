#include "base/env.h"

#include <atomic>

namespace base {
namespace {

std::atomic<Env*> current{nullptr};

}  // namespace

Env::~Env() = default;

Env* GetEnv() {
  Env* e = current.load(std::memory_order_acquire);
  return e ? e : Env::Default();
}

void SetEnv(Env* env) { current.store(env, std::memory_order_release); }

}  // namespace base
