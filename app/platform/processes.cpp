#include "platform/processes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <unistd.h>
#endif

namespace vandrell::platform {

#ifdef _WIN32

std::optional<ProcessStamp> running_process(long long pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    // A process of another user may exist without our being let in.
    if (::GetLastError() == ERROR_ACCESS_DENIED) return ProcessStamp{pid, {}};
    return std::nullopt;
  }
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool alive = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ProcessStamp stamp{pid, {}};
  if (::GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    const unsigned long long t = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    stamp.started = std::to_string(t);
  }
  ::CloseHandle(h);
  if (!alive) return std::nullopt;
  return stamp;
}

ProcessStamp current_process() {
  const long long pid = static_cast<long long>(::GetCurrentProcessId());
  auto stamp = running_process(pid);
  return stamp ? *stamp : ProcessStamp{pid, {}};
}

#else

namespace {

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot;
// read after the command name, which may hold blanks and brackets.
std::string start_time(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return {};
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  size_t at = close + 1;
  // After ")" come field 3 (the state) onwards: field 22 is the 20th of them.
  for (int field = 3; field <= 22; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return {};
    const size_t end = stat.find(' ', at);
    if (field == 22) return stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) return {};
    at = end;
  }
  return {};
}

}  // namespace

std::optional<ProcessStamp> running_process(long long pid) {
  if (pid <= 0 || static_cast<long long>(static_cast<pid_t>(pid)) != pid) return std::nullopt;
  // EPERM: it runs, under another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return ProcessStamp{pid, start_time(pid)};
}

ProcessStamp current_process() {
  const long long pid = static_cast<long long>(::getpid());
  return ProcessStamp{pid, start_time(pid)};
}

#endif

#ifdef _WIN32

MachineStamp this_machine() {
  MachineStamp machine;
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(name, &size)) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    machine.host.resize(static_cast<size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), machine.host.data(), bytes, nullptr, nullptr);
  }
  // No stable name of the boot is at hand (one computed from the clock and
  // the time since the boot can tell two readings of one boot apart): the
  // boot stays unknown, and the process check alone decides.
  return machine;
}

#else

MachineStamp this_machine() {
  MachineStamp machine;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) machine.host = name;
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::getline(boot, machine.boot);
  return machine;
}

#endif

bool still_running(const ProcessStamp& stamp) {
  const auto now = running_process(stamp.pid);
  if (!now) return false;
  return stamp.started.empty() || now->started.empty() || now->started == stamp.started;
}

}  // namespace vandrell::platform
