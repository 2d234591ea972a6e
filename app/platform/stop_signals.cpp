#include "platform/stop_signals.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <windows.h>

#include <QTimer>
#else
#include <cerrno>

#include <QSocketNotifier>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vandrell::platform {

namespace {

volatile std::sig_atomic_t received = 0;
std::atomic<bool> installed{false};

#ifdef _WIN32

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // A second one ends the process at once, as the system would.
      if (received != 0) return FALSE;
      received = SIGINT;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      received = SIGTERM;
      // The process ends when this returns: give the program time to cancel.
      ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

#else

// The self-pipe: the handler writes a byte, the event loop reads it.
int wake_pipe[2] = {-1, -1};

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void on_signal(int signal) {
  const int saved = errno;
  // The first asks for a stop; a second one ends the process the system's
  // way, so that a stop that does not come is never a trap.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int s : STOP_SIGNALS) ::sigaction(s, &fallback, nullptr);
  received = signal;
  const char byte = 1;
  if (wake_pipe[1] >= 0) {
    const ssize_t n = ::write(wake_pipe[1], &byte, 1);  // a full pipe already wakes the loop
    (void)n;
  }
  errno = saved;
}

#endif

}  // namespace

void install_stop_signals() {
  if (installed.exchange(true)) return;
#ifdef _WIN32
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  if (::pipe(wake_pipe) == 0) {
    for (int fd : wake_pipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Blocked while the handler runs, so that a second one waits for the defaults.
  for (int signal : STOP_SIGNALS) sigaddset(&action.sa_mask, signal);
  for (int signal : STOP_SIGNALS) ::sigaction(signal, &action, nullptr);
#endif
}

int stop_signal() { return static_cast<int>(received); }

void watch_stop_signals(QObject* parent, std::function<void(int)> on_stop) {
  install_stop_signals();
#ifdef _WIN32
  auto* timer = new QTimer(parent);
  QObject::connect(timer, &QTimer::timeout, parent, [timer, on_stop = std::move(on_stop)] {
    if (received == 0) return;
    timer->stop();
    on_stop(stop_signal());
  });
  timer->start(100);
#else
  if (wake_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(wake_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [on_stop = std::move(on_stop)] {
    char bytes[64];
    while (::read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
    on_stop(stop_signal());
  });
#endif
}

}  // namespace vandrell::platform
