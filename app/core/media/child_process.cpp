/*
 * Starts external programs with posix_spawn, moves data through their pipes without blocking, and
 * collects how they ended. Construction enters a child's pid in a process-wide set under a lock,
 * and reaping takes it out under the same lock, so end_all_children can signal from any thread.
 * The waiting methods go through one reap step that keeps the status, so asking again after the
 * end is harmless. run_child combines these parts: it feeds input, drains error output, and
 * between short slices checks for the child's end, the time limit and the thread's cancel scope.
 */
#include "media/child_process.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vandrell {
namespace {

using Clock = std::chrono::steady_clock;

// How often a scope asks whether its job was cancelled, and after how long a run.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(100);
constexpr auto CANCEL_GRACE = std::chrono::milliseconds(500);

// Innermost scope of this thread. Each scope remembers the one before it, so together they form a
// stack that needs no lock.
thread_local ChildCancelScope* current_scope = nullptr;

// The children not reaped yet. A pid leaves it under the lock as it is
// reaped, so end_all_children never signals a number the system gave away.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveChildren& live_children() {
  static LiveChildren live;
  return live;
}

std::system_error sys_error(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

// Signal handling is process-wide. Doing this once means a SIGPIPE handler installed later by
// other code is not overwritten at the next child start.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Resetting to -1 makes a second close do nothing; otherwise it could hit an unrelated descriptor
// that has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Poll one descriptor, retrying on EINTR, for at most `wait`.
int poll_one(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  // The deadline is fixed before the loop, so repeated interruptions cannot stretch the wait. The
  // result is 0 on timeout, otherwise the events, which may be POLLERR or POLLHUP without the one
  // asked for.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc >= 0) return rc == 0 ? 0 : p.revents;
    if (errno != EINTR) throw sys_error(errno, "poll");
  }
}

// Owns the spawn attributes and file actions until the spawn is done.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int rc, const char* what) {
  if (rc != 0) throw sys_error(rc, what);
}

}  // namespace

const char* ChildRunStopped::what() const noexcept {
  return cause_ == Cause::cancelled ? "the child was ended: the job was cancelled"
                                    : "the child was ended: its time ran out";
}

// Scopes must end on the thread that made them and in reverse order, because the destructor simply
// puts the outer one back.
ChildCancelScope::ChildCancelScope(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(current_scope) {
  current_scope = this;
}

ChildCancelScope::~ChildCancelScope() { current_scope = outer_; }

bool ChildCancelScope::cancelled(Clock::time_point since) {
  ChildCancelScope* scope = current_scope;
  if (!scope || !scope->cancelled_) return false;
  // A kept true comes before the grace period, so once the job is cancelled even a run that has
  // just started stops at its first check.
  if (scope->answer_) return true;
  const auto now = Clock::now();
  if (now - since < CANCEL_GRACE) return false;
  // The time of the last question belongs to the scope, not to the run. A run started at 0 ms is
  // first asked about at 500 ms, then not before 600 ms; the default time point means never asked.
  if (scope->asked_ != Clock::time_point{} && now - scope->asked_ < CANCEL_POLL) return false;
  scope->asked_ = now;
  scope->answer_ = scope->cancelled_();
  return scope->answer_;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildInput input, ChildOutput output,
                           ChildOutput error) {
  if (argv.empty()) throw sys_error(EINVAL, "no program");
  if (output.kind == ChildOutput::Kind::Pipe) throw sys_error(EINVAL, "standard output cannot be a pipe");
  ignore_sigpipe();

  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (input == ChildInput::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  if (error.kind == ChildOutput::Kind::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because closing the other pipe may change errno.
    const int e = errno;
    close_pipes();
    throw sys_error(e, "pipe");
  }

  try {
    SpawnSetup s;
    if (input == ChildInput::Pipe) {
      // The duplicate made in the child lacks close-on-exec, so it survives the exec while the
      // original pipe descriptors close by themselves.
      check(posix_spawn_file_actions_adddup2(&s.actions, in_pipe[0], STDIN_FILENO), "spawn actions");
    } else {
      check(posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "spawn actions");
    }
    auto route = [&](const ChildOutput& o, int target, int pipe_write) {
      switch (o.kind) {
        case ChildOutput::Kind::Null:
          check(posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0), "spawn actions");
          break;
        case ChildOutput::Kind::Fd:
          check(posix_spawn_file_actions_adddup2(&s.actions, o.fd, target), "spawn actions");
          break;
        case ChildOutput::Kind::Pipe:
          check(posix_spawn_file_actions_adddup2(&s.actions, pipe_write, target), "spawn actions");
          break;
      }
    };
    route(output, STDOUT_FILENO, -1);
    route(error, STDERR_FILENO, err_pipe[1]);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other code opened without close-on-exec stay ours.
    check(posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1), "spawn actions");
#endif
    // The child starts with default signal handling and nothing blocked,
    // whatever this process or the calling thread has set (SIGPIPE above).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    // An ignored signal stays ignored across exec, unlike a handler, so without this the child
    // would inherit the ignored SIGPIPE.
    check(posix_spawnattr_setsigdefault(&s.attr, &defaults), "spawn attributes");
    check(posix_spawnattr_setsigmask(&s.attr, &none), "spawn attributes");
    // A group of its own (led by the child): signals to this program's group
    // and the terminal's Ctrl+C do not reach it.
    check(posix_spawnattr_setpgroup(&s.attr, 0), "spawn attributes");
    // The attributes set above take effect only when their flags are named here.
    check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
          "spawn attributes");

    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the spawn; the list must end with a
    // null pointer.
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    LiveChildren& live = live_children();
    // Held from the spawn until the pid is registered, so end_all_children cannot run in between
    // and miss a child that already exists.
    std::lock_guard lock(live.mutex);
    const int rc = posix_spawn(&pid, argv.front().c_str(), &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) throw sys_error(rc, argv.front());
    pid_ = pid;
    live.pids.insert(pid);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the pipes have to be closed
    // here.
    close_pipes();
    throw;
  }

  // The child's ends must go. While we held the write end of the error pipe, reading would never
  // reach its end; while we held the read end of the input pipe, writing to a dead child would
  // never fail.
  close_fd(in_pipe[0]);
  close_fd(err_pipe[1]);
#ifdef F_SETPIPE_SZ
  // Fewer wake-ups per frame; the system may grant less, which is fine.
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETPIPE_SZ, 1 << 20);
#endif
  input_fd_ = in_pipe[1];
  error_fd_ = err_pipe[0];
  // Our ends never block: every wait goes through poll with a limit.
  for (int fd : {input_fd_, error_fd_}) {
    // The two ends of a pipe carry separate status flags, so the child's own streams stay blocking
    // as programs expect.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

ChildProcess::~ChildProcess() {
  close_fd(input_fd_);
  close_fd(error_fd_);
  // A child already reaped is skipped, since its pid may belong to another process by now.
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
}

size_t ChildProcess::write_some(const char* data, size_t size, std::chrono::milliseconds wait) {
  if (input_fd_ < 0) throw sys_error(EBADF, "the child's input is closed");
  if (size == 0) return 0;
  for (;;) {
    // Tries before polling, so a pipe with room costs no wait. A partial write is returned as it
    // is, and the caller continues from there.
    const ssize_t n = ::write(input_fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw sys_error(errno, "write to the child");
    const int revents = poll_one(input_fd_, POLLOUT, wait);
    if (revents == 0) return 0;
    // An error without room means the reader is gone. If both are reported, the next write brings
    // up the error itself.
    if ((revents & POLLOUT) == 0 && (revents & (POLLERR | POLLHUP))) throw sys_error(EPIPE, "write to the child");
    // The allowed time is spent on the first poll; a further round may only look, not wait again.
    wait = std::chrono::milliseconds(0);
  }
}

void ChildProcess::close_input() { close_fd(input_fd_); }

void keep_last_bytes(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  // With limit 4 and the six bytes of "aäöb", the cut falls at index 2, inside "ä". It moves on to
  // 3, and "öb" remains: three bytes, never more than the limit.
  size_t from = text.size() - limit;
  // UTF-8 continuation bytes are 10xxxxxx; a character's first byte is not.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  text.erase(0, from);
}

void end_all_children() {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  // The negative number addresses the whole group, which includes helpers the child started and
  // left in it.
  for (pid_t pid : live.pids) ::kill(-pid, SIGKILL);
}

bool ChildProcess::read_error(std::string& out, std::chrono::milliseconds wait) {
  if (error_fd_ < 0) return false;
  char buffer[8192];
  bool waited = false;
  size_t taken = 0;
  for (;;) {
    // Eight full reads of 8192 bytes reach this bound. True means only that the pipe is still
    // open, not that anything arrived.
    if (taken >= KEPT_ERROR_BYTES) {
      keep_last_bytes(out, KEPT_ERROR_BYTES);
      return true;
    }
    const ssize_t n = ::read(error_fd_, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    keep_last_bytes(out, KEPT_ERROR_BYTES);
    if (n == 0) {
      close_fd(error_fd_);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close_fd(error_fd_);
      return false;
    }
    // One wait per call: after the poll reports data the loop reads until the pipe is empty, then
    // returns instead of waiting again.
    if (waited) return true;
    if (poll_one(error_fd_, POLLIN, wait) == 0) return true;
    waited = true;
  }
}

std::optional<int> ChildProcess::reap(bool block) {
  // The system hands out a status once, so later calls answer from the stored one.
  if (status_) return status_;
  if (pid_ <= 0) return status_;
  LiveChildren& live = live_children();
  int st = 0;
  for (;;) {
    if (block) {
      // Waits for the end without reaping, and without the lock; the reap
      // below is then immediate.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(live.mutex);
    // Does not block, so the lock is held only briefly and other threads can start or reap
    // children meanwhile.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      live.pids.erase(pid_);
      break;
    }
    if (r == 0) {
      if (!block) return std::nullopt;
      continue;
    }
    if (errno == EINTR) continue;
    // Reaped elsewhere (a SIGCHLD handler): nothing left to wait for.
    live.pids.erase(pid_);
    status_ = -1;
    return status_;
  }
  if (WIFEXITED(st)) {
    status_ = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    // Exit codes are never negative, so the sign tells the two apart: exit(9) gives 9, a SIGKILL
    // gives -9.
    status_ = -WTERMSIG(st);
  } else {
    status_ = -1;
  }
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Checked before the clock, so a wait of 0 still notices a child that has ended. The pauses
    // then grow 1, 2, 4, 8, 16 and stay at 20 ms.
    if (auto st = reap(false)) return st;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// A constructed object has a pid, and a blocking reap returns only with a status, so the optional
// is never empty here.
int ChildProcess::wait() { return *reap(true); }

void ChildProcess::kill() {
  // Not reaped yet, so the group is still the child's.
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
}

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input, bool collect_error,
                      std::chrono::milliseconds timeout) {
  ChildProcess child(argv, ChildInput::Pipe, ChildOutput::null(),
                     collect_error ? ChildOutput::pipe() : ChildOutput::null());
  const auto started = Clock::now();
  const auto deadline = started + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  ChildResult result;
  const auto slice = std::chrono::milliseconds(20);
  size_t sent = 0;
  bool feeding = true;
  // Feeding and draining alternate in slices of at most 20 ms. Writing everything first could
  // deadlock: the child blocks on a full error pipe and stops reading its input.
  while (feeding && left().count() > 0) {
    if (sent == input.size()) break;
    try {
      sent += child.write_some(input.data() + sent, input.size() - sent, std::min(slice, left()));
    } catch (const std::system_error&) {
      feeding = false;  // it stopped reading; its exit code decides
    }
    if (collect_error) child.read_error(result.error_output, std::chrono::milliseconds(0));
    // The status found here is kept, so the second loop picks it up at once.
    if (child.wait_for(std::chrono::milliseconds(0))) break;
    if (ChildCancelScope::cancelled(started)) throw ChildRunStopped(ChildRunStopped::Cause::cancelled);
  }
  // Many programs read until their input ends, so this must come before waiting for the exit.
  child.close_input();
  bool error_open = collect_error;
  while (left().count() > 0) {
    if (error_open) error_open = child.read_error(result.error_output, std::min(slice, left()));
    if (auto st = child.wait_for(error_open ? std::chrono::milliseconds(0) : std::min(slice, left()))) {
      // Fetches what was written between the last read and the exit. The short limit matters when
      // a process the child left behind still holds the pipe open.
      if (error_open) child.read_error(result.error_output, std::chrono::milliseconds(50));
      result.exit_code = st;
      return result;
    }
    if (ChildCancelScope::cancelled(started)) throw ChildRunStopped(ChildRunStopped::Cause::cancelled);
  }
  // Reached when the time ran out; exit_code stays empty to say so. The cancelled paths throw
  // instead, and the destructor of child kills and reaps.
  child.kill();
  child.wait();
  return result;
}

}  // namespace vandrell
