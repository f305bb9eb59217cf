// sample-app [--stay-ms=N] [ARGUMENTS...]
//
// The demo's installed application. It records its pid in the control folder
// of the install root it lies under, reports the arguments it was started
// with, takes the URLs the installer handed over through the mailbox (at
// start and again while it runs), stays up for a while (3 s unless
// --stay-ms says otherwise, or until SIGTERM or SIGINT) and removes its pid
// file on the way out. Every report is one line on standard output.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "tools/sample-app/app_files.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }

constexpr std::string_view kStayFlag = "--stay-ms=";

void Report(const std::string& line) {
  std::printf("sample-app[%d]: %s\n", static_cast<int>(getpid()), line.c_str());
  std::fflush(stdout);
}

void TakeUrls(const std::filesystem::path& control_dir) {
  for (const auto& url : SampleApp::TakeMailboxUrls(control_dir, getpid())) Report("URL from the mailbox: " + url);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  long stay_ms = 3000;
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.starts_with(kStayFlag)) stay_ms = std::strtol(argv[i] + kStayFlag.size(), nullptr, 10);
    arguments += " [" + std::string(argument) + "]";
  }
  Report("running with " + std::to_string(argc - 1) + " argument(s):" + arguments);

  try {
    auto control_dir = SampleApp::FindControlDir(std::filesystem::read_symlink("/proc/self/exe"));
    if (!control_dir) {
      Report("not under an install root: no pid file, no mailbox");
    } else {
      SampleApp::WritePidFile(*control_dir, getpid());
      Report("pid file written in " + control_dir->string());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stay_ms);
    do {
      if (control_dir) TakeUrls(*control_dir);
      if (stop_requested || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (true);
    if (control_dir) SampleApp::RemovePidFileIfOwn(*control_dir, getpid());
  } catch (const std::exception& e) {
    Report(std::string("failed: ") + e.what());
    return 1;
  }
  Report(stop_requested ? "stopped by a signal" : "done");
  return 0;
}
