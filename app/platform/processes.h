#pragma once
// Telling whether the process that left something behind still runs: its id
// and, where the system tells it, its start time, which a later process that
// is given the same id does not share.

#include <optional>
#include <string>

namespace vandrell::platform {

struct ProcessStamp {
  long long pid = 0;
  std::string started;  // the system's start time of the process; empty where unknown
};

// This process.
ProcessStamp current_process();

// The process of `pid` as it stands now, or none when no such process runs.
std::optional<ProcessStamp> running_process(long long pid);

// False only when the process is plainly gone: no process of that id, or
// one that started at another time (the id was given again).
bool still_running(const ProcessStamp& stamp);

// The machine this process runs on, and its current boot: process ids and
// start times mean something only on that machine since that boot (a
// folder two machines write to, a container with ids of its own).
struct MachineStamp {
  std::string host;  // the host's name; empty where unknown
  std::string boot;  // what tells this boot from others; empty where unknown
};
MachineStamp this_machine();

}  // namespace vandrell::platform
