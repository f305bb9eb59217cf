/*
 * Brings an install root from its recorded state to a given release as one journaled transaction.
 * Update first recovers and reads the state, then plans, fetches the package manifests and checks
 * their paths, and after that builds file operations, stages new content and commits. Operations,
 * rebuild jobs, staging area and local chunk index gather in one CallTransaction that the steps
 * hand on. Rebuild jobs point into the fetched manifests, so these must stay in place until
 * staging is over. The lazily made tree_ answers what stands on disk and is dropped at the start
 * of each Update.
 */
#include "engine/update/update_engine.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/hooks/hook_runner.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/transaction_folder.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "engine/update/chunk_assembler.hpp"
#include "engine/update/rollback_guard.hpp"
#include "engine/update/transaction_id.hpp"

namespace TolvarExpress::Engine {

using Abstractions::HashMismatchException;
using Crypto::Sha256Hasher;
using Manifests::FileEntry;
using Manifests::InstalledPackage;
using Manifests::LocalInstallState;
using Manifests::PackageManifest;
using Manifests::PackageRef;
using Transaction::StagingArea;
using Transaction::TxnOp;
using Transaction::TxnOpKind;

namespace {

// The error of a package manifest that names a chunk by anything but a
// SHA-256 hex text; values: the manifest's key, the name.
constexpr std::string_view BadChunkNameMessage =
    "The package manifest {} names a chunk '{}' that is not a SHA-256 hex text";
// The error of a package manifest that reads as the JSON null literal; the key follows.
constexpr std::string_view NullPackageManifestMessage = "The package manifest is the JSON null literal: ";

// Chunk hashes become file names and content keys: a manifest naming a chunk
// by anything but a SHA-256 hex text is refused before any path is built.
void CheckChunkNames(const PackageManifest& manifest, const std::string& key) {
  auto refuse = [&](const std::string& hash) {
    throw Core::InvalidDataException(fmt::format(fmt::runtime(BadChunkNameMessage), key, hash));
  };
  for (const auto& chunk : manifest.Chunks) {
    if (!IsChunkHashText(chunk.Hash)) refuse(chunk.Hash);
    // Sizes are added up later by ScanMissingChunks, where a negative one would lower the total to
    // download. A size of zero passes.
    if (chunk.Size < 0) refuse(chunk.Hash);
  }
  // Regions are checked apart from the chunk list because a region may name a chunk the list
  // lacks. That case is not refused here but in ScanMissingChunks, when the chunk would have to be
  // fetched.
  for (const auto& file : manifest.Files)
    for (const auto& region : file.Regions)
      if (!IsChunkHashText(region.Chunk)) refuse(region.Chunk);
}

// The entry of `listed` (keyed by installed path) at the nearest folder above
// path and below root, or none.
template <class Map>
const typename Map::mapped_type* ListedAbove(const Map& listed, std::string_view path, std::string_view root) {
  // The walk starts at the parent, so an entry for path itself is not reported. For a/b/c below
  // root it looks up a/b first and then a, and returns the first one listed. The result points
  // into the map and is valid as long as that entry stays there.
  for (std::string_view folder = ParentOf(path); IsInside(folder, root); folder = ParentOf(folder))
    if (auto found = listed.find(std::string(folder)); found != listed.end()) return &found->second;
  return nullptr;
}

// An entry of `listed` (keyed by installed path) below path, or none.
template <class Map>
const typename Map::mapped_type* ListedBelow(const Map& listed, const std::string& path) {
  // The slash keeps siblings out: for "/r/a" the search text is "/r/a/", which "/r/ab" does not
  // start with. Keys sharing a prefix stand together in the sorted map, so the first key not less
  // than the text decides: if it lacks the prefix, nothing below path is listed. "/r/a-b" sorts
  // before "/r/a/" and is passed over by lower_bound.
  const std::string inside = path + '/';
  auto found = listed.lower_bound(inside);
  return found != listed.end() && found->first.starts_with(inside) ? &found->second : nullptr;
}

}  // namespace

// The logger and the clock may be null and are then replaced by the null logger and the system
// clock, so the methods use both without a test. The content source has no such substitute.
UpdateEngine::UpdateEngine(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
                           State::StateStore store, Transaction::RecoveryService recovery,
                           std::shared_ptr<Core::ILogger> log, std::shared_ptr<Abstractions::IClock> clock,
                           UpdateSeams seams)
    : paths_(std::move(paths)),
      content_(std::move(content)),
      store_(std::move(store)),
      recovery_(std::move(recovery)),
      log_(log ? std::move(log) : Core::NullLogger::Instance()),
      clock_(clock ? std::move(clock) : Abstractions::SystemClock::Instance()),
      seams_(std::move(seams)) {
  // Tests the member, not the parameter, which has been moved from by now.
  if (!content_) throw Core::ArgumentException("A content source is required (content)");
}

// Staging is built from the member Id because the parameter id is already moved from; Id must
// therefore stay declared before Staging in the class.
UpdateEngine::CallTransaction::CallTransaction(const UpdateEngine& engine, std::string id,
                                               const LocalInstallState& installed)
    : Id(std::move(id)), Staging(engine.paths_, Id), Local(engine.BuildLocalChunkIndex(installed)) {
  // Each call gives the next number as a token, so staged and backup names within one transaction
  // do not collide. The lambda holds this, so a moved or copied CallTransaction would go on
  // counting in the old object.
  NextToken = [this] { return fmt::format(fmt::runtime(StagingTokenFormat), TokenCounter++); };
}

UpdateResult UpdateEngine::Update(const Manifests::ReleaseManifest& release,
                                  const std::optional<UpdateOptions>& options_in, const UpdateProgressSink& progress,
                                  std::stop_token token) {
  const UpdateOptions options = options_in ? *options_in : UpdateOptions();
  // An engine can run Update more than once. Dropping the tree of an earlier call makes Tree()
  // build a new one, which first happens after recovery has run.
  tree_.reset();
  const LocalInstallState installed = RecoverAndReadState(progress);
  Diff::UpdatePlan plan = PlanRelease(release, installed, options);
  // Leaves before control folders are made, a manifest is fetched or a journal is written.
  if (plan.Actionable().empty()) return NothingToDo(installed, std::move(plan));

  CallTransaction txn = BeginTransaction(installed);
  const std::vector<FetchedPackage> fetched = FetchManifests(plan, token);
  // Must come before ApplyPlan, which already writes hook outputs into the staging area; a release
  // with clashing paths is refused while nothing has been staged.
  CheckReleasePaths(plan, installed, fetched);
  Manifests::OrderedMap<InstalledPackage> packages = ApplyPlan(plan, installed, fetched, txn);
  // Needs the operations of all packages and the complete new package map, since a file deleted
  // for one package may be written or listed by another that comes later in the plan.
  DropDeletionsOfKeptFiles(txn.Ops, packages);
  ClearTheWay(installed, fetched, txn);
  StageRelease(ScanMissingChunks(release, installed, fetched, txn.Local), txn, options, progress, token);
  const std::int32_t operations = CommitRelease(release, installed, std::move(packages), txn, progress, token);
  return UpdateResult{UpdateOutcome::Updated, std::move(plan), operations};
}

LocalInstallState UpdateEngine::RecoverAndReadState(const UpdateProgressSink& progress) {
  // Recovery comes before the read, so that the plan is built on the state that an interrupted
  // transaction leaves once it has been dealt with.
  recovery_.RecoverPending();
  LocalInstallState installed = store_.Read();
  Report(progress, StartPhase);
  return installed;
}

Diff::UpdatePlan UpdateEngine::PlanRelease(const Manifests::ReleaseManifest& release, const LocalInstallState& installed,
                                           const UpdateOptions& options) const {
  CheckRollback(release, installed, options.AllowRollback);
  // The resolved path is not used: the call is there to have a bad launch path refused before
  // planning and fetching.
  if (release.Launch) paths_.ResolveContentPath(release.Launch->Bin);
  return Diff::UpdatePlanner::Plan(release, installed, installed.BootstrapperVersion, std::nullopt);
}

UpdateResult UpdateEngine::NothingToDo(const LocalInstallState& installed, Diff::UpdatePlan plan) const {
  log_->Information(NothingToDoTemplate, {{"ReleaseId", installed.ReleaseId}});
  return UpdateResult{UpdateOutcome::NoChange, std::move(plan), 0};
}

UpdateEngine::CallTransaction UpdateEngine::BeginTransaction(const LocalInstallState& installed) {
  paths_.EnsureControlDirs();
  // Returned as a temporary, so the object is built directly in the caller's variable and is never
  // moved. NextToken depends on this, as it holds the object's address.
  return CallTransaction(*this, NewTransactionId(*clock_), installed);
}

std::vector<UpdateEngine::FetchedPackage> UpdateEngine::FetchManifests(const Diff::UpdatePlan& plan,
                                                                       std::stop_token token) {
  std::vector<FetchedPackage> fetched;
  for (const auto& entry : plan.Packages) {
    // The result has entries for packages to install or update alone, in plan order. ApplyPlan
    // finds them again by name, so positions in the two lists need not match.
    if (entry.Action != Diff::PackageAction::Install || !entry.Target) continue;
    auto [manifest, hash] = FetchPackageManifest(*entry.Target, token);
    fetched.push_back({*entry.Target, std::move(manifest), std::move(hash)});
  }
  return fetched;
}

void UpdateEngine::CheckReleasePaths(const Diff::UpdatePlan& plan, const LocalInstallState& installed,
                                     const std::vector<FetchedPackage>& fetched) const {
  // How an installed path is listed: target root and path as the manifest
  // writes them, by which package, and whether this release installs or
  // updates that package. A kept package is not checked against itself or
  // other kept ones again: what it lists is installed already, and refusing it
  // now would block every later release.
  struct Listing {
    std::string Spelled;
    std::string Package;
    bool New = false;
  };
  std::map<std::string, Listing> files;
  auto add = [&](const PackageManifest& manifest, const std::string& package, bool is_new) {
    for (const FileEntry& file : manifest.Files) {
      Listing listing{manifest.TargetRoot + Fs::SafePath::Separator + file.Path, package, is_new};
      // emplace leaves the first listing in place and hands it back, and later ones are compared
      // with it. If two packages both write "bin/x", the spelling is equal and the packages
      // differ, so they share the file. Two spellings that resolve to one path are refused, and so
      // is a path that the package which listed it first lists again.
      auto [known, added] = files.emplace(paths_.ResolveInstalledFile(manifest.TargetRoot, file.Path), listing);
      // One spelling in two packages is a file they share.
      if (!added && is_new && (known->second.Spelled != listing.Spelled || known->second.Package == package))
        throw Abstractions::UnsafePathException(listing.Spelled, known->second.Spelled);
    }
  };
  for (const auto& entry : plan.Packages) {
    // Packages to be removed are left out because their files go away, and those to be installed
    // come in below with their new manifest. Kept ones are added first, so that new listings are
    // measured against them and not the other way round.
    if (entry.Action != Diff::PackageAction::Keep) continue;
    if (const InstalledPackage* kept = installed.Packages.Find(entry.Name); kept && kept->Manifest)
      add(*kept->Manifest, entry.Name, false);
  }
  for (const auto& package : fetched) add(package.Manifest, package.Ref.Name, true);

  const auto above = [&](const auto& listed, std::string_view path) {
    return ListedAbove(listed, path, paths_.Root());
  };
  const auto below = [](const auto& listed, const std::string& path) { return ListedBelow(listed, path); };
  // Refuses a path that would have to be a file and a folder at once, such as "bin" and "bin/x",
  // if at least one of the two is new. Looking at the nearest file above is enough: should a
  // further one lie above that, it is found when the nearer file has its own turn in this loop.
  for (const auto& [path, listing] : files)
    if (const Listing* file = above(files, path); file && (listing.New || file->New))
      throw Abstractions::UnsafePathException(listing.Spelled, file->Spelled);

  // Hook outputs are files of their package too, written by this release.
  // Hooks that are bad for other reasons are left to the hook runner, which
  // names those.
  std::map<std::string, std::string> outputs;
  for (const auto& package : fetched) {
    const PackageManifest& manifest = package.Manifest;
    for (const Manifests::HookDef& hook : manifest.Hooks) {
      if (hook.Kind != Manifests::TextHookKind && hook.Kind != Manifests::CopyHookKind) continue;
      if (!hook.Target || !Fs::SafePath::IsSafeRelative(*hook.Target)) continue;
      const std::string target = paths_.ResolveInstalledFile(manifest.TargetRoot, *hook.Target);
      // Four tests cover both directions against listed files and against outputs seen so far.
      // Testing above and below makes the order of hooks irrelevant: "a" followed by "a/b" is
      // caught by the look above, "a/b" followed by "a" by the look below. A target equal to a
      // listed path is not a clash here, as neither look includes the path itself.
      if (const Listing* file = above(files, target))
        throw Hooks::HookRunner::TargetNotAFile(hook, Hooks::HookTargetUnderFileReason, file->Spelled);
      if (const std::string* output = above(outputs, target))
        throw Hooks::HookRunner::TargetNotAFile(hook, Hooks::HookTargetUnderFileReason, *output);
      if (const Listing* file = below(files, target))
        throw Hooks::HookRunner::TargetNotAFile(hook, Hooks::HookTargetIsFolderReason, file->Spelled);
      if (const std::string* output = below(outputs, target))
        throw Hooks::HookRunner::TargetNotAFile(hook, Hooks::HookTargetIsFolderReason, *output);
      outputs.emplace(target, manifest.TargetRoot + Fs::SafePath::Separator + *hook.Target);
    }
  }
}

UpdateEngine::MissingChunkScan UpdateEngine::ScanMissingChunks(const Manifests::ReleaseManifest& release,
                                                               const LocalInstallState& installed,
                                                               const std::vector<FetchedPackage>& fetched,
                                                               const LocalChunkIndex& local) const {
  MissingChunkScan scan;
  // Shared by all packages, so a chunk that several files or packages need is queued and counted
  // in Total once.
  PathSet scheduled;
  std::int64_t changed = 0, unchanged = 0, reused = 0;
  for (const auto& package : fetched) {
    const PathHashes old_hashes = OldHashByPath(installed, package.Ref.Name);
    // Sizes are kept per package to look up a region's chunk in the list of its own manifest,
    // while AllSizes joins the lists of all fetched packages for the caller.
    ChunkSizes sizes;
    AddChunkSizes(sizes, package.Manifest);
    AddChunkSizes(scan.AllSizes, package.Manifest);
    for (const FileEntry& file : package.Manifest.Files) {
      if (IsUnchanged(package.Manifest.TargetRoot, file, old_hashes)) {
        ++unchanged;
        continue;
      }
      ++changed;
      std::int64_t to_fetch = 0, file_reused = 0;
      for (const auto& region : file.Regions) {
        // A region needs no download if its chunk is found in the installed files' index or as a
        // file in the chunk cache, where an earlier run that did not reach its commit may have
        // left it.
        if (local.contains(region.Chunk) || CacheFileExists(ChunkCachePath(region.Chunk))) {
          ++file_reused;
          continue;
        }
        // Counts regions, while Missing counts distinct chunks. A file with three regions, two of
        // them naming the same absent chunk, adds three here and two entries to Missing.
        ++to_fetch;
        if (!scheduled.insert(region.Chunk).second) continue;
        auto size = sizes.find(region.Chunk);
        if (size == sizes.end()) throw Core::InvalidDataException(std::string(UnlistedChunkMessage) + region.Chunk);
        scan.Missing.push_back({region.Chunk, size->second});
        scan.Total += size->second;
      }
      reused += file_reused;
      log_->Debug(FileScanTemplate, {{"Path", file.Path},
                                     {"Size", Human(file.Size)},
                                     {"ToFetch", to_fetch},
                                     {"Regions", Counted(static_cast<std::int64_t>(file.Regions.size()), "region")},
                                     {"Reused", file_reused}});
    }
  }
  log_->Information(ScanSummaryTemplate, {{"ReleaseId", release.ReleaseId},
                                          {"Changed", Counted(changed, "file")},
                                          {"Unchanged", Counted(unchanged, "file")},
                                          {"Reused", Counted(reused, "region")},
                                          {"Missing", Counted(static_cast<std::int64_t>(scan.Missing.size()), "chunk")},
                                          {"MissingSize", Human(scan.Total)}});
  return scan;
}

Manifests::OrderedMap<InstalledPackage> UpdateEngine::ApplyPlan(const Diff::UpdatePlan& plan,
                                                                const LocalInstallState& installed,
                                                                const std::vector<FetchedPackage>& fetched,
                                                                CallTransaction& txn) {
  // Starts from a copy of the installed packages, so kept ones carry over untouched through the
  // default case. The installed state itself stays as it was, because SyncPackage and the removals
  // still read the old manifests from it.
  Manifests::OrderedMap<InstalledPackage> packages = installed.Packages;

  for (const auto& entry : plan.Packages) {
    switch (entry.Action) {
      case Diff::PackageAction::Remove:
        if (const InstalledPackage* old = installed.Packages.Find(entry.Name))
          RemovePackage(*old, txn.Staging, txn.Ops, txn.NextToken);
        packages.Remove(entry.Name);
        break;
      case Diff::PackageAction::Install:
        for (const auto& package : fetched) {
          if (package.Ref.Name != entry.Name) continue;
          packages.Set(entry.Name, SyncPackage(package.Ref, package.Manifest, package.Hash, installed, txn.Staging,
                                               txn.Ops, txn.Rebuilds, txn.NextToken));
          break;
        }
        break;
      default:
        break;
    }
  }
  return packages;
}

// A file that moves from one package to another is deleted by the one and
// written by the other, and a file that a removed package shares with a kept
// one is deleted by the removal alone: a deletion happens only when no
// package of the new release lists that file (written or unchanged) and no
// operation writes it.
void UpdateEngine::DropDeletionsOfKeptFiles(std::vector<TxnOp>& ops,
                                            const Manifests::OrderedMap<InstalledPackage>& packages) const {
  PathSet kept;
  // Targets of write operations are collected besides the manifests' files because hook outputs
  // are written without being listed in Files. Without this, a deletion could remove what a hook
  // has just produced.
  for (const auto& op : ops)
    if (op.Kind == TxnOpKind::AddFile || op.Kind == TxnOpKind::ReplaceFile) kept.insert(op.TargetPath);
  for (const auto& [name, package] : packages) {
    if (!package.Manifest) continue;
    for (const FileEntry& file : package.Manifest->Files)
      kept.insert(paths_.ResolveInstalledFile(package.Manifest->TargetRoot, file.Path));
  }
  // The write that remains needs no change. Its kind was chosen while the old file was still on
  // disk, so it is a ReplaceFile that has a backup path of its own.
  std::erase_if(ops, [&](const TxnOp& op) {
    if (op.Kind != TxnOpKind::DeleteFile || !kept.contains(op.TargetPath)) return false;
    log_->Information(MovedFileTemplate, {{"Path", op.TargetPath}});
    return true;
  });
}

// Even without a file operation the new state is committed: the release and
// package versions must be recorded, or every later run would plan, fetch and
// scan the same work again.
std::int32_t UpdateEngine::CommitRelease(const Manifests::ReleaseManifest& release, const LocalInstallState& installed,
                                         Manifests::OrderedMap<InstalledPackage> packages, CallTransaction& txn,
                                         const UpdateProgressSink& progress, std::stop_token token) {
  LocalInstallState new_state;
  new_state.SchemaVersion = 1;
  new_state.Channel = release.Channel;
  new_state.ReleaseSeq = release.ReleaseSeq;
  new_state.ReleaseId = release.ReleaseId;
  // Taken over from the installed state, as installing packages does not change the bootstrapper.
  new_state.BootstrapperVersion = installed.BootstrapperVersion;
  new_state.Packages = std::move(packages);

  Transaction::TransactionJournal journal;
  journal.Id = txn.Id;
  journal.TargetReleaseSeq = release.ReleaseSeq;
  journal.TargetReleaseId = release.ReleaseId;
  journal.Operations = std::move(txn.Ops);
  journal.NewState = std::move(new_state);

  // Counted in the journal, since txn.Ops has been moved from. The number leaves out the deletions
  // dropped earlier.
  const auto operations = static_cast<std::int32_t>(journal.Operations.size());
  log_->Information(CommitTemplate,
                    {{"Operations", Counted(operations, "operation")}, {"ReleaseId", release.ReleaseId}});
  Report(progress, ApplyPhase);

  Transaction::TransactionRunner runner(paths_, store_, log_);
  runner.CrashHook = seams_.CommitCrashHook;
  runner.FinishHook = seams_.CommitFinishHook;
  runner.Commit(journal, token);
  // Runs after Commit has returned. If Commit throws, the cached chunks stay, and
  // ScanMissingChunks of the next run finds them instead of fetching them again.
  CleanChunkCache();
  Report(progress, DonePhase);
  return operations;
}

std::pair<PackageManifest, std::string> UpdateEngine::FetchPackageManifest(const PackageRef& package,
                                                                          std::stop_token token) {
  const Manifests::ArtifactRef& ref = package.Manifest;
  // The release records the manifest's size: nothing longer can be it. A
  // release that records none still never gets more than any manifest needs.
  const Abstractions::ByteLimit limit = ref.Size > 0 ? ref.Size : Manifests::MaxManifestBytes;
  // Checked per mirror: a mirror serving another body is passed over.
  std::string hash;
  std::vector<std::byte> bytes = GetBoundedBytes(
      *content_, ref.Key, ref.Hash, limit,
      [&](const std::vector<std::byte>& body) {
        std::string actual = Sha256Hasher::HashHex(body);
        if (!Sha256Hasher::HashesEqual(ref.Hash, actual)) throw HashMismatchException(ref.Key, ref.Hash, actual);
        // Set only once the body has matched, so after the call it belongs to the accepted body.
        // SyncPackage records it with the installed package, which saves hashing the bytes a
        // second time.
        hash = std::move(actual);
      },
      token);
  // A view into bytes, without a copy; bytes must live until the text has been parsed.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto manifest = Manifests::TolvarJson::Deserialize<PackageManifest>(text);
  if (!manifest) throw Core::JsonException(std::string(NullPackageManifestMessage) + ref.Key);
  CheckChunkNames(*manifest, ref.Key);
  // Every place the package would write is checked before any chunk is fetched.
  paths_.ResolveContentPath(manifest->TargetRoot);
  // The resolved paths are dropped here. Later steps resolve them again when they build the
  // operations.
  for (const FileEntry& file : manifest->Files) paths_.ResolveInstalledFile(manifest->TargetRoot, file.Path);
  return {std::move(*manifest), std::move(hash)};
}

// Turns one package into operations: writes for new and changed files, deletions for files the new
// manifest no longer lists, and writes for hook outputs. File contents are not made here; each
// write leaves a rebuild job with the same token, under which the content must be staged before
// the commit. Returns the entry to record in the new state.
InstalledPackage UpdateEngine::SyncPackage(const PackageRef& package, const PackageManifest& manifest,
                                           const std::string& manifest_hash, const LocalInstallState& installed,
                                           StagingArea& staging, std::vector<TxnOp>& ops,
                                           std::vector<RebuildJob>& rebuilds, const StagingTokenSource& next_token) {
  const PathHashes old_hashes = OldHashByPath(installed, package.Name);
  PathSet keep;
  for (const FileEntry& file : manifest.Files) {
    // Added before the test for unchanged files. Otherwise an unchanged file would be missing from
    // keep, and AddDeletions would delete it.
    keep.insert(file.Path);
    if (IsUnchanged(manifest.TargetRoot, file, old_hashes)) continue;
    std::string name = next_token();
    ops.push_back(MakeWriteOp(manifest.TargetRoot, file.Path, staging, name, file.Hash));
    // The job holds a pointer to the manifest's entry, so the caller's manifest must neither move
    // nor be destroyed while jobs are pending.
    rebuilds.push_back(RebuildJob{&file, std::move(name)});
  }
  if (const InstalledPackage* old = installed.Packages.Find(package.Name); old && old->Manifest)
    AddDeletions(*old->Manifest, keep, staging, ops, next_token);
  AddHookOps(manifest, staging, ops, next_token);
  return InstalledPackage{package.Name, package.Version, manifest_hash, manifest};
}

void UpdateEngine::RemovePackage(const InstalledPackage& package, StagingArea& staging, std::vector<TxnOp>& ops,
                                 const StagingTokenSource& next_token) {
  // The empty keep set makes all files of the package candidates for deletion. Without a recorded
  // manifest there is no list of files, and nothing is deleted.
  if (package.Manifest) AddDeletions(*package.Manifest, PathSet{}, staging, ops, next_token);
}

void UpdateEngine::AddDeletions(const PackageManifest& old_manifest, const PathSet& keep, StagingArea& staging,
                                std::vector<TxnOp>& ops, const StagingTokenSource& next_token) {
  for (const FileEntry& file : old_manifest.Files) {
    if (keep.contains(file.Path)) continue;
    std::string target = paths_.ResolveInstalledFile(old_manifest.TargetRoot, file.Path);
    // A file that is already gone needs no operation, and a folder standing in its place is not
    // this package's file.
    if (!Fs::IsFileLike(Tree().TypeOf(target))) continue;
    TxnOp op;
    op.Kind = TxnOpKind::DeleteFile;
    op.TargetPath = std::move(target);
    op.BackupPath = staging.BackupPathFor(next_token());
    // The hash the old manifest recorded, not one computed from the file on disk.
    op.OldHash = file.Hash;
    ops.push_back(std::move(op));
  }
}

void UpdateEngine::AddHookOps(const PackageManifest& manifest, StagingArea& staging, std::vector<TxnOp>& ops,
                              const StagingTokenSource& next_token) {
  const auto outputs = Hooks::HookRunner::Run(manifest, Hooks::HookRunner::InstalledFileReader(paths_, manifest.TargetRoot));
  for (const auto& output : outputs) {
    const std::string name = next_token();
    // Hook content exists already, so it is staged at once and gets no rebuild job. There is no
    // test for unchanged content: each output becomes a write whenever its package is installed or
    // updated.
    staging.WriteStaged(name, output.Content);
    ops.push_back(MakeWriteOp(manifest.TargetRoot, output.RelativePath, staging, name,
                              Sha256Hasher::HashHex(output.Content)));
  }
}

TxnOp UpdateEngine::MakeWriteOp(std::string_view target_root, std::string_view relative_path,
                                const StagingArea& staging, const std::string& staged_name,
                                const std::string& new_hash) const {
  TxnOp op;
  op.TargetPath = paths_.ResolveInstalledFile(target_root, relative_path);
  op.StagedPath = staging.StagePathFor(staged_name);
  op.NewHash = new_hash;
  // The disk decides, not the recorded state: a file that no package lists is still replaced with
  // a backup and not overwritten as if the place were empty. Staged file and backup share one
  // token. If nothing file-like is there, the operation is an AddFile and has no backup path.
  if (Fs::IsFileLike(Tree().TypeOf(op.TargetPath))) {
    op.Kind = TxnOpKind::ReplaceFile;
    op.BackupPath = staging.BackupPathFor(staged_name);
  } else {
    op.Kind = TxnOpKind::AddFile;
  }
  return op;
}

// True if the old manifest gave this path the same hash and a file is still there. A file that was
// deleted locally is therefore written again. The content on disk is not hashed. Upper and lower
// case are equal because the hashes are hex text.
bool UpdateEngine::IsUnchanged(std::string_view target_root, const FileEntry& file,
                               const PathHashes& old_hashes) const {
  auto old = old_hashes.find(file.Path);
  if (old == old_hashes.end() || !Core::EqualsIgnoreCase(old->second, file.Hash)) return false;
  return Fs::IsFileLike(Tree().TypeOf(paths_.ResolveInstalledFile(target_root, file.Path)));
}

InstalledTree& UpdateEngine::Tree() const {
  // Built on first use and then kept, so all questions within one Update go to the same object.
  if (!tree_) tree_.emplace(paths_.Root());
  return *tree_;
}

PathHashes UpdateEngine::OldHashByPath(const LocalInstallState& installed, std::string_view package_name) {
  PathHashes hashes;
  const InstalledPackage* package = installed.Packages.Find(package_name);
  // An unknown package or one without a manifest gives an empty map. IsUnchanged then finds no old
  // hash, and all files of the package count as changed.
  if (package == nullptr || !package->Manifest) return hashes;
  for (const FileEntry& file : package->Manifest->Files) hashes.emplace(file.Path, file.Hash);
  return hashes;
}

std::string UpdateEngine::Counted(std::int64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// Multiplying by ten keeps the lower limit in whole numbers: 102 bytes give 1020, below 1024, and
// are shown as bytes, while 103 give 1030 and are shown in KiB. From 1048576 bytes on the value is
// in MiB.
std::string UpdateEngine::Human(std::int64_t bytes) {
  constexpr std::int64_t Mebibyte = 1024 * 1024;
  // 0.1 KiB is 102.4 bytes: anything less would show as 0.0 or 0.1 KiB.
  if (bytes * 10 < 1024) return Counted(bytes, ByteUnitText);
  if (bytes < Mebibyte)
    return fmt::format(fmt::runtime(HumanNumberFormat), static_cast<double>(bytes) / 1024.0) +
           std::string(KibUnitText);
  return fmt::format(fmt::runtime(HumanNumberFormat), static_cast<double>(bytes) / 1024.0 / 1024.0) +
         std::string(MibUnitText);
}

}  // namespace TolvarExpress::Engine
