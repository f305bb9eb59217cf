#include "Quarn.Installer/services/app_process.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "Quarn.Installer/services/deep_link.hpp"
#include "Quarn.Installer/services/install_scope.hpp"
#include "Quarn.Installer/services/process_stat.hpp"

namespace Quarn::Tolvar {

namespace Core = TolvarExpress::Core;
namespace fs = std::filesystem;

namespace {

std::optional<int> ParseNumber(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every process id the platform lists.
std::vector<int> ListProcesses() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc))
    if (auto pid = ParseNumber(entry->d_name)) pids.push_back(*pid);
  ::closedir(proc);
  return pids;
}

void SendKill(const Core::UniqueFd& pidfd) {
  ::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0);
}

// Every process seen in one pass: children by parent id, and each one's
// start time.
struct ProcessTable {
  std::multimap<int, int> Children;
  std::map<int, std::uint64_t> Starts;
};

ProcessTable ReadProcessTable() {
  ProcessTable table;
  for (int pid : ListProcesses())
    if (auto stat = ProcessStat::Read(pid)) {
      table.Children.emplace(stat->Parent, pid);
      table.Starts.emplace(pid, stat->Start);
    }
  return table;
}

// Every descendant of root, in the order found; the subtree of `spared` (the
// process itself included) is left out.
std::vector<int> DescendantsOf(int root, const std::multimap<int, int>& children, int spared) {
  std::vector<int> descendants;
  std::vector<int> pending{root};
  while (!pending.empty()) {
    int parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (it->second == spared) continue;
      if (std::find(descendants.begin(), descendants.end(), it->second) != descendants.end()) continue;
      descendants.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return descendants;
}

// A handle for pid when it is the application. The check is made again once
// the descriptor is open, so an id that was reused between the two looks is
// not taken.
std::optional<AppProcess::Handle> OpenIfApplication(int pid, const std::function<bool(int)>& is_application) {
  if (!is_application(pid)) return std::nullopt;
  AppProcess::Handle handle = ProcessHandle::Open(pid);
  if (!handle.PidFd.Valid()) return std::nullopt;
  if (!is_application(pid)) return std::nullopt;
  if (handle.HasExited()) return std::nullopt;
  return handle;
}

}  // namespace

void AppProcess::TryDo(const std::function<void()>& action) noexcept {
  try {
    action();
  } catch (...) {
  }
}

std::vector<AppProcess::Handle> AppProcess::Collect(const TolvarExpress::State::InstallPaths& paths,
                                                    const std::shared_ptr<Core::ILogger>& logger) {
  const int own = static_cast<int>(::getpid());
  const InstallScope scope(paths);
  std::vector<Handle> found;
  auto known = [&](int pid) {
    return pid == own || std::any_of(found.begin(), found.end(), [&](const Handle& h) { return h.Pid == pid; });
  };
  TryDo([&] {
    // The process the pid file names may run from anywhere (an interpreter,
    // a launcher's shell): it counts while it is still the one that wrote it.
    const auto pid_file = DeepLink::ReadPidFile(paths);
    if (!pid_file || pid_file->Pid <= 0 || known(pid_file->Pid)) return;
    auto named = [&](int pid) { return scope.IsNamedApplication(pid, pid_file->Written); };
    if (auto handle = OpenIfApplication(pid_file->Pid, named)) found.push_back(std::move(*handle));
  });
  auto under_root = [&](int pid) { return scope.IsApplicationProcess(pid); };
  for (int pid : ListProcesses()) {
    if (known(pid)) continue;
    if (auto handle = OpenIfApplication(pid, under_root)) found.push_back(std::move(*handle));
  }
  if (!found.empty()) {
    std::vector<int> ids;
    for (const auto& h : found) ids.push_back(h.Pid);
    logger->Information("Found the application running as {Ids}", {{"Ids", fmt::format("{}", fmt::join(ids, ", "))}});
  }
  return found;
}

void AppProcess::WaitForExit(const std::vector<Handle>& processes, std::chrono::milliseconds timeout,
                             std::stop_token token) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& process : processes) {
    while (!process.HasExited() && !token.stop_requested()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return;
      // Short slices, so a stop is seen soon.
      pollfd p{process.PidFd.Get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
    if (token.stop_requested()) return;
  }
}

void AppProcess::KillTree(const Handle& process) {
  // An application may have started this installer ("Update now"): its tree
  // then holds this process and whatever it started, which are spared.
  const int own = static_cast<int>(::getpid());
  if (process.Pid == own) return;
  const ProcessTable table = ReadProcessTable();
  // Hold every descendant before the first kill, so none of their ids can be
  // reused by the time it is signalled. One that ended between the listing
  // and its handle may have left its id to another process already: a handle
  // is kept only for the process that was listed (same start time).
  std::vector<ProcessHandle> held;
  for (int pid : DescendantsOf(process.Pid, table.Children, own)) {
    ProcessHandle handle = ProcessHandle::Open(pid);
    if (!handle.PidFd.Valid()) continue;
    const auto now = ProcessStat::Read(pid);
    if (now && now->Start == table.Starts.at(pid)) held.push_back(std::move(handle));
  }
  SendKill(process.PidFd);
  for (const auto& handle : held) SendKill(handle.PidFd);
}

void AppProcess::Stop(const TolvarExpress::State::InstallPaths& paths, const std::shared_ptr<Core::ILogger>& logger,
                      std::stop_token token, std::chrono::milliseconds first_wait,
                      std::chrono::milliseconds second_wait) {
  TryDo([&] {
    std::vector<Handle> processes = Collect(paths, logger);
    if (processes.empty()) return;
    logger->Information("Stopping {Count} application processes", {{"Count", processes.size()}});
    WaitForExit(processes, first_wait, token);
    for (const auto& process : processes)
      if (!process.HasExited()) TryDo([&] { KillTree(process); });
    WaitForExit(processes, second_wait, token);
    processes.clear();
    TryDo([&] { fs::remove(DeepLink::AppPidPath(paths)); });
  });
}

}  // namespace Quarn::Tolvar
