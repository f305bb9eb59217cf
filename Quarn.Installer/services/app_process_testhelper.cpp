// Plays the installed application for the stopping tests; copied under a
// test's install root and started from there.
//   app_process_testhelper <ready-file> stubborn : starts `sleep 60` as its
//       child, ignores SIGTERM, writes the child's id to <ready-file>, waits
//   app_process_testhelper <ready-file> exit-after <ms> : writes <ready-file>,
//       exits with 0 after <ms>
//   app_process_testhelper <ready-file> parent-of <program> [arguments...] :
//       an application that starts the installer itself ("Update now"):
//       starts <program> as its child (same environment, output and
//       folder), writes the child's id to <ready-file>, waits until killed
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[2];
  std::string ready = std::string(argv[1]) + ".tmp";
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    pid_t child;
    char sleep_program[] = "sleep", sixty[] = "60";
    char* args[] = {sleep_program, sixty, nullptr};
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, args, environ) != 0) return 3;
    std::ofstream(ready) << child;
    std::rename(ready.c_str(), argv[1]);
    for (;;) ::pause();
  }
  if (mode == "parent-of" && argc > 3) {
    pid_t child;
    if (posix_spawn(&child, argv[3], nullptr, nullptr, argv + 3, environ) != 0) return 3;
    std::ofstream(ready) << child;
    std::rename(ready.c_str(), argv[1]);
    for (;;) ::pause();
  }
  if (mode == "exit-after" && argc > 3) {
    std::ofstream(ready) << "ready";
    std::rename(ready.c_str(), argv[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return 0;
  }
  return 2;
}
