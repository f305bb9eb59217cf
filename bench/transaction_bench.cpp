// Cost of the transaction machinery: writing and reading a large journal, and
// a whole commit (durable journal writes, one move per file, the state write,
// folder removal) of many small files.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/journals.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "test-support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace TolvarExpress::Transaction;

// Times turning a journal into text, reading it back, and committing real file replacements. The
// two text benchmarks share this synthetic journal, whose paths are only strings to convert. The
// commit benchmark builds its own journal over a temporary install root and stages fresh files in
// each round, because a commit moves the staged ones away.
TransactionJournal JournalOf(int operations) {
  TransactionJournal journal;
  journal.Id = "bench";
  journal.TargetReleaseSeq = 2;
  journal.TargetReleaseId = "r2";
  for (int i = 0; i < operations; ++i) {
    std::string n = std::to_string(i);
    journal.Operations.push_back({TxnOpKind::ReplaceFile, "/opt/app/files/dir" + n + "/file" + n + ".bin",
                                  "/opt/app/.tolvar/journal/bench/staged/" + n,
                                  "/opt/app/.tolvar/journal/bench/backup/" + n, std::string(64, 'a'),
                                  std::string(64, 'b')});
  }
  return journal;
}

void BM_JournalToText(benchmark::State& state) {
  auto journal = JournalOf(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  // The journal never changes, so the last length stands for each iteration when the byte total is
  // worked out.
  for (auto _ : state) bytes = Journals::ToText(journal).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_JournalToText)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_JournalFromText(benchmark::State& state) {
  // Converted once outside the loop, so that only the parsing is timed.
  std::string text = Journals::ToText(JournalOf(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(Journals::FromText(text, "bench"));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_JournalFromText)->Arg(10000)->Unit(benchmark::kMillisecond);

// Replaces N installed files in one commit; staging is outside the timing.
void BM_CommitReplaceFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  TolvarTest::TempDir dir;
  TolvarExpress::State::InstallPaths paths(dir.Path().string(), "Boot");
  TolvarExpress::State::StateStore store(paths);
  store.Write({});
  const std::string payload(4096, 'x');
  // The files to be replaced must be in place before the first commit; later rounds replace the
  // same paths again.
  for (int i = 0; i < files; ++i) TolvarTest::WriteFileText(dir / ("app/f" + std::to_string(i)), payload);
  for (auto _ : state) {
    // Staging and building the journal are repeated per round but kept off the clock.
    state.PauseTiming();
    StagingArea staging(paths, "bench");
    TransactionJournal journal;
    // The same id as the staging area above, so the journal and its staged files belong to one
    // transaction.
    journal.Id = "bench";
    for (int i = 0; i < files; ++i) {
      std::string n = std::to_string(i);
      // The staged bytes equal the installed ones, so each round starts from the same file
      // contents.
      staging.WriteStaged(n, std::as_bytes(std::span(payload)));
      journal.Operations.push_back({TxnOpKind::ReplaceFile, (dir / ("app/f" + n)).string(), staging.StagePathFor(n),
                                    staging.BackupPathFor(n), std::nullopt, std::nullopt});
    }
    TransactionRunner runner(paths, store);
    state.ResumeTiming();
    runner.Commit(journal);
  }
  // Items are files, not commits: with 1000 files, 5 iterations count as 5000.
  state.SetItemsProcessed(static_cast<std::int64_t>(files) * state.iterations());
}
// Real time is used because waiting on the disk would not show up in CPU time.
BENCHMARK(BM_CommitReplaceFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
