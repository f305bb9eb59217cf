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
#include "engine/fs/file_reader.hpp"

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

// A process's parent and its start time (in clock ticks since boot): one
// process id with one start time names one process, however often the id is
// reused.
struct ProcessStat {
  int Parent = 0;
  std::uint64_t Start = 0;
};

// The process's stat line read, or none once it is gone.
std::optional<ProcessStat> StatOf(int pid) {
  std::string stat;
  try {
    stat = TolvarExpress::Fs::ReadAllText("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ... starttime ...": comm may hold spaces and
  // parentheses, so the fields are counted from its closing one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  ProcessStat result;
  bool has_parent = false;
  bool has_start = false;
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    if (field == 4) {
      const auto parent = ParseNumber(value);
      has_parent = parent.has_value();
      result.Parent = parent.value_or(0);
    } else if (field == 22) {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result.Start);
      has_start = !value.empty() && error == std::errc() && end == value.data() + value.size();
    }
  }
  if (!has_parent || !has_start) return std::nullopt;
  return result;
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
    if (auto stat = StatOf(pid)) {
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

// A handle for pid when it runs the application. The executable is checked
// again once the descriptor is open, so an id that was reused between the two
// looks is not taken.
std::optional<AppProcess::Handle> OpenIfApplication(int pid, const InstallScope& scope) {
  if (!scope.IsApplicationProcess(pid)) return std::nullopt;
  AppProcess::Handle handle = ProcessHandle::Open(pid);
  if (!handle.PidFd.Valid()) return std::nullopt;
  if (!scope.IsApplicationProcess(pid)) return std::nullopt;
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
    std::string text = TolvarExpress::Fs::ReadAllText(DeepLink::AppPidPath(paths));
    if (auto pid = DeepLink::ParsePid(text); pid && *pid > 0 && !known(*pid))
      if (auto handle = OpenIfApplication(*pid, scope)) found.push_back(std::move(*handle));
  });
  for (int pid : ListProcesses()) {
    if (known(pid)) continue;
    if (auto handle = OpenIfApplication(pid, scope)) found.push_back(std::move(*handle));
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
    const auto now = StatOf(pid);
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
