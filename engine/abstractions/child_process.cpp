/*
 * Starts a child program with posix_spawn, optionally captures its standard error through a pipe,
 * and collects its exit status. Start hands the process id and the pipe's read end to a
 * ChildProcess, whose two waiting methods block in WaitReadable, where a StopSignal lets a stop
 * token interrupt them. A caller that captures should read to the end before WaitForExit, because
 * a child blocked on a full pipe never exits. A positive id means the child is still to be reaped:
 * WaitForExit does that itself, and Detach leaves it to a background thread.
 */
#include "engine/abstractions/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "engine/core/exceptions.hpp"

extern char** environ;

namespace TolvarExpress::Abstractions {
namespace {

// A descriptor that becomes readable when a stop is requested, so one poll()
// can wait for "data or cancellation" without a timer.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& token) {
    fd_ = Core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.Valid()) Core::ThrowLastErrno("Creating a wake-up descriptor");
    // If the stop was already requested, the callback runs right here, so the descriptor must
    // exist first and the first poll() returns at once.
    callback_.emplace(token, Wake{fd_.Get()});
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int Fd() const noexcept { return fd_.Get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      // An eventfd takes writes of eight bytes, hence the 64-bit integer.
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    }
  };
  // Declared in this order so the callback goes first and never writes to a
  // closed descriptor.
  Core::UniqueFd fd_;
  std::optional<std::stop_callback<Wake>> callback_;
};

// Blocks until fd is readable (or hung up); raises the cancellation error when
// token is stopped first.
void WaitReadable(int fd, const std::stop_token& token, const StopSignal& stop) {
  while (true) {
    Core::ThrowIfStopRequested(token);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("Waiting for a child process");
    }
    // Checked before the data, so a stop wins when both are ready.
    if (fds[1].revents != 0) Core::ThrowIfStopRequested(token);
    if (fds[0].revents != 0) return;
  }
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ReapInBackground(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until this process ends;
    // nothing else can be done from here.
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    if (int rc = posix_spawn_file_actions_init(&actions)) Core::ThrowErrno(rc, "Preparing a child process");
    if (int rc = posix_spawnattr_init(&attributes)) {
      // The destructor does not run when the constructor throws, so the first object is released
      // by hand.
      posix_spawn_file_actions_destroy(&actions);
      Core::ThrowErrno(rc, "Preparing a child process");
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn setup functions return their error code instead of setting errno.
void Check(int rc) {
  if (rc != 0) Core::ThrowErrno(rc, "Preparing a child process");
}

}  // namespace

ChildProcess ChildProcess::Start(const ChildStartOptions& options) {
  std::string program = options.Program.string();
  // "tool" is searched on PATH, while "bin/tool" and "./tool" count as paths.
  const bool search_path = program.find('/') == std::string::npos;
  if (!search_path) {
    // The child changes folder before it runs the program, so a relative path
    // must be fixed against our own folder first.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(options.Program, ec);
    if (ec) Core::ThrowErrno(ec.value(), "Starting process", options.Program);
    program = absolute.string();
  }

  std::vector<char*> argv;
  // Two extra slots hold the program name and the closing null, so two arguments make four
  // entries. The pointers borrow from program and options, which must stay unchanged until the
  // spawn.
  argv.reserve(options.Arguments.size() + 2);
  argv.push_back(program.data());
  for (const std::string& argument : options.Arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  Core::UniqueFd read_end;
  Core::UniqueFd write_end;
  if (options.CaptureStandardError) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) < 0) Core::ThrowLastErrno("Creating a pipe");
    read_end = Core::UniqueFd(pipe_fds[0]);
    write_end = Core::UniqueFd(pipe_fds[1]);
  }
  if (options.WorkingDirectory) {
    Check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.WorkingDirectory->c_str()));
  }
  // File actions run in the order they were added, so this copy must precede the closing of
  // everything above 2, which includes the pipe's own descriptor.
  if (write_end.Valid()) Check(posix_spawn_file_actions_adddup2(&setup.actions, write_end.Get(), STDERR_FILENO));
  Check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));

  sigset_t signals;
  // A blocked mask and ignored signals would both survive into the new program, so the child gets
  // an empty mask and default handling for every signal. The attributes keep their own copy, which
  // lets one set serve twice.
  sigemptyset(&signals);
  Check(posix_spawnattr_setsigmask(&setup.attributes, &signals));
  sigfillset(&signals);
  Check(posix_spawnattr_setsigdefault(&setup.attributes, &signals));
  Check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  pid_t pid = -1;
  int rc = search_path
               ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) Core::ThrowErrno(rc, "Starting process", program);
  // Our write end closes on return. If it stayed open here, the reader would never see the end of
  // the pipe.
  return ChildProcess(pid, std::move(read_end));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far goes to the reaper before its id is overwritten, or it would stay a
    // zombie.
    Detach();
    pid_ = std::exchange(other.pid_, -1);
    stderr_fd_ = std::move(other.stderr_fd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Detach(); }

void ChildProcess::Detach() noexcept {
  if (pid_ > 0) ReapInBackground(pid_);
  pid_ = -1;
}

std::string ChildProcess::ReadStandardErrorToEnd(std::stop_token token) {
  if (!stderr_fd_.Valid()) throw Core::InvalidOperationException("Standard error was not captured");
  StopSignal stop(token);
  std::string text;
  char buffer[65536];
  while (true) {
    WaitReadable(stderr_fd_.Get(), token, stop);
    ssize_t n = ::read(stderr_fd_.Get(), buffer, sizeof buffer);
    // EINTR and EAGAIN go back to waiting; any other error, like a stop, throws and drops the text
    // gathered so far.
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Core::ThrowLastErrno("Reading a child process's error output");
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int ChildProcess::WaitForExit(std::stop_token token) {
  if (pid_ <= 0) throw Core::InvalidOperationException("No child process to wait for");
  StopSignal stop(token);
  // Process descriptors are always close-on-exec.
  Core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  const bool have_pidfd = pidfd.Valid();
  // A process descriptor becomes readable when the child ends, so the waitpid below returns
  // without a long block. A stop here leaves pid_ set, so the caller can wait again.
  if (have_pidfd) WaitReadable(pidfd.Get(), token, stop);
  int status = 0;
  while (true) {
    // Without process descriptors (old kernels) fall back to polling.
    pid_t reaped = ::waitpid(pid_, &status, have_pidfd ? 0 : WNOHANG);
    if (reaped == pid_) break;
    if (reaped < 0 && errno != EINTR) Core::ThrowLastErrno("Waiting for a child process");
    // Only the WNOHANG fallback gets zero, meaning the child still runs; a stop is then noticed
    // after about 10 ms at the latest.
    if (reaped == 0) {
      Core::ThrowIfStopRequested(token);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Once reaped, the id may be reused by the system, so it is forgotten before the destructor
  // could wait on a stranger.
  pid_ = -1;
  return DecodeStatus(status);
}

}  // namespace TolvarExpress::Abstractions
