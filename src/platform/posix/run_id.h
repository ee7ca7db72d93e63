// Which run made a leftover, and whether that run is provably gone. A
// process number alone proves nothing: numbers are used again, after a
// reboot at once, in a container soon. The start time of the process and
// the boot tell one run from a later one of the same number.
#pragma once

#include <string>

#include "platform/posix/temp_names.h"

namespace platform::posix {

// This process; looked up again after a fork, whose child is another run.
// `start` 0 when /proc could not tell it.
RunId Self();

// "PID-START-BOOT-COUNTER": a part no other name of this or another run has.
std::string UniquePart();

enum class RunState {
  kOurs,     // this very process
  kGone,     // another boot, no such process, or one started at another time
  kGoing,    // still running
  kUnknown,  // an earlier version's name whose process number is in use
};

RunState StateOf(const TempInfo& info);

}  // namespace platform::posix
