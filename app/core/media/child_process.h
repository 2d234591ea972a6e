#pragma once
// The one wrapper around external child processes (FFmpeg). A child is
// started from an argument vector, never through a shell; every descriptor
// this side opens is close-on-exec, and the child inherits none but its three
// standard streams. Each child leads a process group of its own: a Ctrl+C in
// the terminal or a signal to this program's group reaches this program
// alone, which then ends its children itself. SIGPIPE is ignored in this
// process once a child has been started, so a child that dies while we write
// to it is an error to report, not the end of the application.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace vandrell {

// What the child's standard input is connected to.
enum class ChildInput {
  Null,  // /dev/null
  Pipe,  // a pipe this side writes (non-blocking, see write_some)
};

// Where the child's standard output or error goes.
struct ChildOutput {
  enum class Kind { Null, Fd, Pipe };
  Kind kind = Kind::Null;
  int fd = -1;  // for Fd: a descriptor of ours, duplicated into the child

  static ChildOutput null() { return {}; }
  static ChildOutput to_fd(int fd) { return {Kind::Fd, fd}; }
  // A pipe this side reads (see read_stderr); only for standard error.
  static ChildOutput pipe() { return {Kind::Pipe, -1}; }
};

// How much of a child's error output is kept: its last 64 KiB, where its
// last words are.
constexpr size_t KEPT_ERROR_BYTES = 64 * 1024;

// Keeps the last `limit` bytes of `text`, starting at a whole UTF-8 character.
void keep_last_bytes(std::string& text, size_t limit);

// Kills every child of this process that has not been reaped yet, each with
// its process group: the last resort of a program that must end while
// workers still wait for them. Their owners then see them ended.
void end_all_children();

class ChildProcess {
 public:
  // Starts argv[0] (a path, used as given; no search) with argv. Throws
  // std::system_error when the child cannot be started (missing, not
  // executable, out of resources).
  ChildProcess(const std::vector<std::string>& argv, ChildInput input, ChildOutput output = ChildOutput::null(),
               ChildOutput error = ChildOutput::null());
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child still running (killed) and reaps it, so no zombie is left.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes as much of the bytes as the pipe takes, waiting at most `wait`
  // for room. Returns the bytes taken (0 when the wait ran out). Throws
  // std::system_error for a broken pipe (the child has closed its input or
  // ended) or when the input is already closed.
  size_t write_some(const char* data, size_t size, std::chrono::milliseconds wait);

  // Closes our end of the child's input; the child sees its end. Idempotent.
  void close_input();

  // Reads what the child has written to a standard error pipe, waiting at
  // most `wait` for something and taking at most KEPT_ERROR_BYTES in one
  // call, so that a child that writes without pause leaves its caller time
  // for its own checks; appends to `out`, which keeps only its last
  // KEPT_ERROR_BYTES. Returns false at the pipe's end.
  bool read_error(std::string& out, std::chrono::milliseconds wait);

  // The exit status once the child has ended, waiting at most `wait`;
  // nullopt while it still runs. A child ended by a signal gives minus the
  // signal's number.
  std::optional<int> wait_for(std::chrono::milliseconds wait);
  int wait();

  // Sends SIGKILL to the child's process group; a child that has already
  // ended is no error.
  void kill();

  bool running() const { return !status_; }

 private:
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int error_fd_ = -1;
  std::optional<int> status_;
};

// A child run ended before the child's own end: its time ran out, or the job
// it ran for was cancelled; the child is killed and reaped by then. Not a
// std::runtime_error, so no handler of a failed run takes it for one.
class ChildRunStopped : public std::exception {
 public:
  enum class Cause { time_limit, cancelled };
  explicit ChildRunStopped(Cause cause) : cause_(cause) {}
  Cause cause() const { return cause_; }
  const char* what() const noexcept override;

 private:
  Cause cause_;
};

// While one lives, the runs of children that the creating thread waits for
// end soon after `cancelled` answers true (ChildRunStopped). `cancelled` is
// asked on that thread only, a few times a second, and its true is kept.
// Scopes nest; the innermost one counts.
class ChildCancelScope {
 public:
  explicit ChildCancelScope(std::function<bool()> cancelled);
  ~ChildCancelScope();
  ChildCancelScope(const ChildCancelScope&) = delete;
  ChildCancelScope& operator=(const ChildCancelScope&) = delete;

  // Whether the calling thread's innermost scope asks to stop, for a run
  // started at `since`; false outside any. A run younger than half a second
  // is not asked about: most runs are over by then, and the job's callback
  // is told nothing twice for them.
  static bool cancelled(std::chrono::steady_clock::time_point since);

 private:
  std::function<bool()> cancelled_;
  ChildCancelScope* outer_ = nullptr;
  std::chrono::steady_clock::time_point asked_{};
  bool answer_ = false;
};

// The result of run_child.
struct ChildResult {
  std::optional<int> exit_code;  // nullopt when the time ran out (the child was killed)
  std::string error_output;      // standard error, when it was collected
};

// Runs a child to its end: `input` fed to its standard input (then closed;
// a child that stops reading early is no error), standard output discarded,
// standard error collected when `collect_error`, else discarded. After
// `timeout` the child is killed and reaped. Throws std::system_error when it
// cannot be started, ChildRunStopped when the thread's scope cancels it.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input, bool collect_error,
                      std::chrono::milliseconds timeout);

}  // namespace vandrell
