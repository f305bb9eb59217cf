/*
 * Plants special files and runs readers against them under a time limit. Plant clears the path and
 * creates the entry with the system call for its kind. EndsWithoutHanging runs the action on a
 * second thread and watches the done flag; when the first wait fails, it opens and closes the
 * pipes' write ends to release blocked readers. The action's exception is stored before done is
 * set and read only after the join.
 */
#include "test-support/planted_entry.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "test-support/wait_until.hpp"

namespace TolvarTest {

std::string PlantedKindName(PlantedKind kind) {
  switch (kind) {
    case PlantedKind::Fifo: return "FIFO";
    case PlantedKind::Socket: return "socket";
    case PlantedKind::ZeroDevice: return "device";
    case PlantedKind::LinkToFile: return "link to a file";
  }
  return "unknown";
}

bool Plant(PlantedKind kind, const std::filesystem::path& path, const std::filesystem::path& link_target) {
  std::filesystem::create_directories(path.parent_path());
  // The calls below fail on an existing path. A folder that is not empty makes this throw.
  std::filesystem::remove(path);
  switch (kind) {
    case PlantedKind::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path.string());
      return true;
    case PlantedKind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // >= leaves room for the terminating zero that strcpy writes.
      if (path.string().size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
      std::strcpy(address.sun_path, path.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("socket");
      const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      ::close(fd);  // the entry stays, with nobody listening
      if (rc != 0) throw std::runtime_error("bind " + path.string());
      return true;
    }
    case PlantedKind::ZeroDevice:
      // The zero device: a reader that takes it for a file reads for ever.
      return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    case PlantedKind::LinkToFile:
      std::filesystem::create_symlink(link_target, path);
      return true;
  }
  return false;
}

bool EndsWithoutHanging(const std::function<void()>& action, const std::vector<std::filesystem::path>& fifos) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  std::thread runner([&] {
    try {
      action();
    } catch (...) {
      // An exception leaving the thread's function would terminate the process, so it is carried
      // over to the caller.
      error = std::current_exception();
    }
    done = true;
  });
  const bool ended = WaitUntil([&] { return done.load(); });
  const bool let_go = ended || WaitUntil([&] {
    for (const auto& fifo : fifos) {
      // Without O_NONBLOCK this open would itself hang on a pipe with no reader; with it, the open
      // fails and the pipe is tried again at the next check.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return done.load();
  });
  if (!let_go) {
    // Stuck elsewhere than on a pipe: nothing here can end it.
    std::fprintf(stderr, "EndsWithoutHanging: the action hangs and cannot be let go\n");
    // The thread refers to locals of this function, so returning without it is not possible, and
    // joining it would hang.
    std::abort();
  }
  runner.join();
  if (error) std::rethrow_exception(error);
  return ended;
}

}  // namespace TolvarTest
