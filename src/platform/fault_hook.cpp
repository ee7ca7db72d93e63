#include "platform/fault_hook.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

struct Hook {
  std::mutex mutex;
  std::function<int(std::string_view)> function;
  // Read without the lock, so that a run with no hook pays no lock per step.
  std::atomic<bool> set{false};
};

Hook& TheHook() {
  static Hook hook;
  return hook;
}

}  // namespace

void SetFaultHook(std::function<int(std::string_view)> hook) {
  Hook& h = TheHook();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.set = static_cast<bool>(hook);
  h.function = std::move(hook);
}

int InjectedFault(std::string_view step) {
  Hook& h = TheHook();
  if (!h.set.load()) return 0;
  // One step at a time: a hook that counts steps needs no lock of its own.
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.function ? h.function(step) : 0;
}

}  // namespace platform
