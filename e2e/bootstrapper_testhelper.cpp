// The bootstrapper as the end-to-end suite runs it: a real process that
// resolves a channel with the release client, runs one bootstrap flow on an
// install root and reports how it ended. On a self-update it exits like the
// installer does, and its successor (a copy of this program swapped into
// place) carries on with the same arguments.
//
//   bootstrapper_testhelper --root DIR --config RUNTIME_CONFIG --channel CHANNEL --report FILE
//                           [--lock-timeout-ms N] [--allow-rollback] [--mac]
//                           [--stall-timeout-ms N] [--pause-before-run FILE]
//                           [--archive-tool PATH] [--launcher PATH]
//
// --mac runs the macOS branches (the monolith installer, bundle swaps, the
// relaunch through the opening tool at --launcher); --archive-tool names the
// archive tool those branches unpack with.
//
// One line is appended to the report file per run: "<pid> <outcome>" with the
// outcome Relaunched, Updated or UpToDate, or "<pid> error <message>". Exit
// code 0 after a run that ended normally, 1 after an error, 2 for a wrong
// command line. Log lines go to standard error, and at the end of a run the
// time at which each progress phase began (figures for the reports).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/abstractions/archive_extractor.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/logger.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/update/bootstrap_flow.hpp"
#include "engine/update/self_updater.hpp"
#include "engine/update/tolvar_client.hpp"

namespace {

using namespace TolvarExpress;

class StderrLogger final : public Core::ILogger {
 public:
  void Write(Core::LogLevel, std::string_view message_template, const Core::LogFields& fields,
             std::exception_ptr error) override {
    std::string line = "[" + std::to_string(::getpid()) + "] " + Core::RenderLogMessage(message_template, fields);
    if (error) line += ": " + Core::DescribeError(error);
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
};

void AppendLine(const std::string& file, const std::string& line) {
  const std::string text = line + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write with O_APPEND: lines of concurrent runs never interleave.
  (void)!::write(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
}

const char* OutcomeName(Engine::BootstrapOutcome outcome) {
  switch (outcome) {
    case Engine::BootstrapOutcome::Relaunched: return "Relaunched";
    case Engine::BootstrapOutcome::Updated: return "Updated";
    case Engine::BootstrapOutcome::UpToDate: return "UpToDate";
  }
  return "?";
}

struct CommandLine {
  std::string root, config, channel, report, pause_file, archive_tool, launcher;
  std::optional<long> lock_timeout_ms, stall_timeout_ms;
  bool allow_rollback = false;
  bool mac = false;
};

std::optional<CommandLine> Parse(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--allow-rollback") cl.allow_rollback = true;
    else if (a == "--mac") cl.mac = true;
    else if (!(v = value())) return std::nullopt;
    else if (a == "--root") cl.root = *v;
    else if (a == "--config") cl.config = *v;
    else if (a == "--channel") cl.channel = *v;
    else if (a == "--report") cl.report = *v;
    else if (a == "--pause-before-run") cl.pause_file = *v;
    else if (a == "--archive-tool") cl.archive_tool = *v;
    else if (a == "--launcher") cl.launcher = *v;
    else if (a == "--lock-timeout-ms") cl.lock_timeout_ms = std::stol(*v);
    else if (a == "--stall-timeout-ms") cl.stall_timeout_ms = std::stol(*v);
    else return std::nullopt;
  }
  if (cl.root.empty() || cl.config.empty() || cl.channel.empty() || cl.report.empty()) return std::nullopt;
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::optional<CommandLine> cl = Parse(arguments);
  if (!cl) {
    std::fputs("bootstrapper_testhelper: wrong command line\n", stderr);
    return 2;
  }
  const std::string pid = std::to_string(::getpid());
  try {
    auto log = std::make_shared<StderrLogger>();
    const Engine::ScopedPlatformSwitch platform(cl->mac);

    const auto config =
        Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(Fs::ReadAllText(cl->config));
    if (!config) throw Core::InvalidDataException("The runtime configuration is null");
    Engine::TolvarClientOptions options;
    options.SeedHosts = config->SeedHosts;
    for (const auto& [id, key] : config->PinnedKeys) options.PinnedKeys[id] = Crypto::Base64::Decode(key);
    options.Scheme = config->Scheme;
    if (cl->stall_timeout_ms) options.SeedStallTimeout = std::chrono::milliseconds(*cl->stall_timeout_ms);
    Engine::TolvarClient client(options, std::make_shared<Content::HttpClient>(), log);
    Engine::ResolvedRelease resolved = client.Resolve(cl->channel, {});

    // A test holds the run here (after resolving, before the lock) until it
    // removes the file, so that two runs can be lined up.
    // It says it is waiting with the file <pause file>.waiting.<pid>.
    if (!cl->pause_file.empty()) {
      std::ofstream(cl->pause_file + ".waiting." + pid) << pid;
      while (::access(cl->pause_file.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    State::InstallPaths paths(cl->root, "boot");
    State::StateStore store(paths);
    std::shared_ptr<Abstractions::IArchiveExtractor> extractor = Abstractions::DittoArchiveExtractor::Instance();
    if (!cl->archive_tool.empty()) {
      Abstractions::ArchiveToolSettings tool;
      tool.ToolPath = cl->archive_tool;
      extractor = std::make_shared<Abstractions::DittoArchiveExtractor>(tool);
    }
    auto self_updater = std::make_shared<Engine::SelfUpdater>(
        paths, resolved.Content, log, extractor,
        cl->launcher.empty() ? std::string(Engine::LauncherTool) : cl->launcher);
    Engine::BootstrapFlow flow(paths, resolved.Content, store, Transaction::RecoveryService(paths, store, log),
                               self_updater, Abstractions::SystemProcessRunner::Instance(), log, nullptr,
                               extractor);
    Engine::BootstrapOptions run_options;
    run_options.AllowRollback = cl->allow_rollback;
    if (cl->lock_timeout_ms) run_options.LockTimeout = std::chrono::milliseconds(*cl->lock_timeout_ms);
    // Time spent in each phase, written to standard error at the end.
    const auto started = std::chrono::steady_clock::now();
    std::mutex phase_mutex;
    std::vector<std::pair<std::string, double>> phase_starts;
    auto progress = [&](const Engine::UpdateProgress& p) {
      std::lock_guard lock(phase_mutex);
      if (!phase_starts.empty() && phase_starts.back().first == p.Phase) return;
      const std::chrono::duration<double> at = std::chrono::steady_clock::now() - started;
      phase_starts.emplace_back(p.Phase, at.count());
    };
    const Engine::BootstrapOutcome outcome =
        flow.Run(resolved.Release, resolved.Bootstrapper, arguments, run_options, progress, {});
    {
      const std::chrono::duration<double> total = std::chrono::steady_clock::now() - started;
      std::string line = "[" + pid + "] phases (s from the run's start):";
      for (const auto& [phase, at] : phase_starts) line += " " + phase + "@" + std::to_string(at);
      line += " end@" + std::to_string(total.count()) + "\n";
      std::fputs(line.c_str(), stderr);
    }
    AppendLine(cl->report, pid + " " + OutcomeName(outcome));
    return 0;
  } catch (const Core::Exception& e) {
    AppendLine(cl->report, pid + " error " + e.Message());
  } catch (const std::exception& e) {
    AppendLine(cl->report, pid + " error " + e.what());
  }
  return 1;
}
