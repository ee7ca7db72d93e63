#include "platform/fault_hook.h"

namespace platform {
namespace {

std::function<int(std::string_view)>& Hook() {
  static std::function<int(std::string_view)> hook;
  return hook;
}

}  // namespace

void SetFaultHook(std::function<int(std::string_view)> hook) { Hook() = std::move(hook); }

int InjectedFault(std::string_view step) {
  auto& hook = Hook();
  return hook ? hook(step) : 0;
}

}  // namespace platform
