// Takes part in the single-instance race for the install root under a home
// folder: single_instance_guard_testhelper <home> hold <ms> | try | spawn
//   hold: take the lock (5 s wait), write <home>/ready, keep it for <ms>, exit 0
//   try <file>: exit 0 when the lock was taken within 5 s, 1 when not; the
//               milliseconds spent waiting go to <file>
//   spawn: take the lock, start `sleep 3` with a bare posix_spawn (inheriting
//          every descriptor that is not close-on-exec), write <home>/ready, exit
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Quarn.Installer/services/single_instance_guard.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::setenv("HOME", argv[1], 1);
  std::string mode = argv[2];
  auto started = std::chrono::steady_clock::now();
  bool held = Quarn::SingleInstanceGuard::EnsureSingleInstance();
  if (mode == "try") {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (argc > 3) std::ofstream(argv[3]) << waited.count();
    return held ? 0 : 1;
  }
  if (!held) return 3;
  if (mode == "spawn") {
    pid_t pid;
    char sleep_program[] = "sleep", three[] = "3";
    char* args[] = {sleep_program, three, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) != 0) return 4;
  }
  std::ofstream(std::string(argv[1]) + "/ready") << "ready";
  if (mode == "hold" && argc > 3) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
  return 0;
}
