// Takes part in the single-instance race for the install root under a home
// folder: single_instance_guard_testhelper <home> hold | try <file> | spawn
//   hold: take the lock (5 s wait), write <home>/ready, keep it until
//         <home>/release appears (or a minute passed), exit 0
//   try <file>: write <home>/trying, then exit 0 when the lock was taken
//               within 5 s, 1 when not; the milliseconds spent waiting go to
//               <file>
//   spawn: take the lock, start `sleep 3` with a bare posix_spawn (inheriting
//          every descriptor that is not close-on-exec), write <home>/ready, exit
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Quarn.Installer/services/single_instance_guard.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::setenv("HOME", argv[1], 1);
  const std::string home = argv[1];
  const std::string mode = argv[2];
  if (mode == "try") std::ofstream(home + "/trying") << "trying";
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
  std::ofstream(home + "/ready") << "ready";
  if (mode == "hold") {
    // The minute only ends a helper whose test is gone.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(home + "/release") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
