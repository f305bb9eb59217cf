// A second process for the install-lock tests.
//   hold LOCK READY RELEASE        acquires, creates READY, holds until the file
//                                  RELEASE exists (a minute at most), releases
//   increment LOCK COUNTER N GO    waits for the file GO, then N times: acquire,
//                                  add one to COUNTER, release
//   try LOCK                       one attempt: exit 0 when acquired, 3 on the
//                                  timeout error with its exact message
//   sleep MILLISECONDS             closes its standard output and error, sleeps
// Any other failure exits 1 with the error on standard error.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/locking/install_lock.hpp"

using TolvarExpress::Locking::InstallLock;
using namespace std::chrono_literals;

namespace {

long ReadCounter(const std::string& path) {
  std::ifstream in(path);
  long value = 0;
  in >> value;
  return value;
}

int Run(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 5) {
    InstallLock lock = InstallLock::Acquire(argv[2], 30s);
    std::ofstream(argv[3]).put('1');
    // The minute only ends a helper whose test is gone.
    for (auto give_up = std::chrono::steady_clock::now() + 1min;
         !std::filesystem::exists(argv[4]) && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(2ms);
    return 0;
  }
  if (mode == "increment" && argc == 6) {
    while (!std::filesystem::exists(argv[5])) std::this_thread::sleep_for(1ms);
    for (long i = 0, n = std::atol(argv[4]); i < n; ++i) {
      InstallLock lock = InstallLock::Acquire(argv[2], 120s);
      long value = ReadCounter(argv[3]);
      std::ofstream(argv[3], std::ios::trunc) << value + 1;
    }
    return 0;
  }
  if (mode == "try" && argc == 3) {
    try {
      InstallLock lock = InstallLock::Acquire(argv[2], 0ms);
      return 0;
    } catch (const TolvarExpress::Abstractions::TolvarException& e) {
      return e.Message() == TolvarExpress::Locking::InstallLockTimeoutMessage && !e.InnerException() ? 3 : 1;
    }
  }
  if (mode == "sleep" && argc == 3) {
    // Let go of the inherited output so that nobody waits on it for us.
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
    return 0;
  }
  std::fputs("bad command line\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
