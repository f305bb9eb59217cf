#pragma once
// The package path of an update: plan the release against the install state,
// fetch and check the manifests of the packages to install or update, find the
// chunks that are on disk nowhere (neither whole inside installed files nor in
// the chunk cache), download those in parallel into the cache while every
// changed file is rebuilt, on as many threads, into the transaction's staging
// area, add deletions and hook outputs, and commit all of it with the new install state as one journaled
// transaction. The install state changes only through that commit; every
// earlier end leaves it as it was, keeps the chunks downloaded so far and
// leaves the transaction folder for the next recovery.
//
// The caller holds the install lock for the whole call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/abstractions/clock.hpp"
#include "engine/abstractions/content_source.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/name_comparer.hpp"
#include "engine/diff/update_planner.hpp"
#include "engine/fs/installed_tree.hpp"
#include "engine/manifests/installed_package.hpp"
#include "engine/manifests/local_install_state.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/package_ref.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/transaction/transaction_journal.hpp"
#include "engine/update/chunk_download.hpp"
#include "engine/update/chunk_source.hpp"
#include "engine/update/update_options.hpp"
#include "engine/update/update_progress.hpp"
#include "engine/update/update_result.hpp"
#include "engine/update/update_seams.hpp"

namespace TolvarExpress::Engine {

using Fs::InstalledTree;
using Fs::IsInside;
using Fs::ParentOf;

class ChunkAssembler;

// Folder of the chunk cache inside the install root's cache folder.
inline constexpr std::string_view ChunkCacheFolderName = "chunks";
// Staging tokens: the call's counter, zero-padded so names sort in order.
inline constexpr std::string_view StagingTokenFormat = "{:06d}";
// Human(): the number, then one of the two units; below 0.1 KiB the bytes.
inline constexpr std::string_view HumanNumberFormat = "{:.1f} ";
inline constexpr std::string_view ByteUnitText = "byte";
inline constexpr std::string_view KibUnitText = "KiB";
inline constexpr std::string_view MibUnitText = "MiB";
static_assert(KibUnitText.size() == 3 && MibUnitText.size() == 3);

// Log templates.
inline constexpr std::string_view NothingToDoTemplate = "Release {ReleaseId} is installed; nothing to update";
inline constexpr std::string_view FileScanTemplate =
    "{Path} ({Size}): {ToFetch} of {Regions} to fetch, {Reused} reused";
// Counts come with their noun, singular or plural (Counted()).
inline constexpr std::string_view ScanSummaryTemplate =
    "Release {ReleaseId}: {Changed} changed, {Unchanged} unchanged, {Reused} reused, "
    "{Missing} ({MissingSize}) to download";
inline constexpr std::string_view CommitTemplate = "Committing {Operations} for release {ReleaseId}";
inline constexpr std::string_view CacheCleanFailedTemplate = "Could not delete the chunk cache {Folder}";
inline constexpr std::string_view MovedFileTemplate =
    "{Path} is listed or written by a package of this release; its deletion is dropped";
inline constexpr std::string_view MovedAsideTemplate =
    "{Path} stands where the release needs a folder; it is moved aside in the transaction";
inline constexpr std::string_view FolderGoesTemplate =
    "{Path} is a folder that the release puts a file in place of; it goes in the transaction";
// The refusal of a folder that stands where the release puts a file and holds
// what no package lists; values: the folder, one such entry.
inline constexpr std::string_view FolderInTheWayMessage =
    "The folder '{}' stands where the release puts a file and holds what no package lists, such as '{}'";
// The refusal of an entry other than a folder (a file, a link to one, a FIFO)
// that stands where the release needs a folder and that no package lists;
// value: the entry.
inline constexpr std::string_view EntryInTheWayMessage =
    "The entry '{}' stands where the release needs a folder and no package lists it; "
    "move it out of the way to install the release";

// A missing chunk to download: its hash and plaintext size.
struct MissingChunk {
  std::string Hash;
  std::int32_t Size = 0;

  friend bool operator==(const MissingChunk&, const MissingChunk&) = default;
};

// The next staging token of the call.
using StagingTokenSource = std::function<std::string()>;
// Relative path to file hash.
using PathHashes = std::map<std::string, std::string, NameComparer>;
using PathSet = std::set<std::string, NameComparer>;

class UpdateEngine {
 public:
  using ChunkSource = Engine::ChunkSource;

  UpdateEngine(State::InstallPaths paths, std::shared_ptr<Abstractions::IContentSource> content,
               State::StateStore store, Transaction::RecoveryService recovery,
               std::shared_ptr<Core::ILogger> log = nullptr, std::shared_ptr<Abstractions::IClock> clock = nullptr,
               UpdateSeams seams = {});

  UpdateResult Update(const Manifests::ReleaseManifest& release, const std::optional<UpdateOptions>& options,
                      const UpdateProgressSink& progress, std::stop_token token);

  // The package's manifest, read at most up to its recorded size (or
  // Manifests::MaxManifestBytes when it records none) and checked
  // against its recorded hash; chunk hashes that could not name a cache file
  // refuse the manifest (Core::InvalidDataException). Returns the manifest and
  // the lower-case hash of its bytes.
  std::pair<Manifests::PackageManifest, std::string> FetchPackageManifest(const Manifests::PackageRef& package,
                                                                         std::stop_token token);

  // A changed file to rebuild into the staged file of the given name.
  struct RebuildJob {
    const Manifests::FileEntry* File = nullptr;
    std::string StagedName;
  };

  // The package's write operations (each changed file's staged file to be
  // rebuilt: added to rebuilds), deletions and hook outputs, in commit order.
  Manifests::InstalledPackage SyncPackage(const Manifests::PackageRef& package,
                                          const Manifests::PackageManifest& manifest,
                                          const std::string& manifest_hash,
                                          const Manifests::LocalInstallState& installed,
                                          Transaction::StagingArea& staging, std::vector<Transaction::TxnOp>& ops,
                                          std::vector<RebuildJob>& rebuilds, const StagingTokenSource& next_token);
  void RemovePackage(const Manifests::InstalledPackage& package, Transaction::StagingArea& staging,
                     std::vector<Transaction::TxnOp>& ops, const StagingTokenSource& next_token);
  void AddDeletions(const Manifests::PackageManifest& old_manifest, const PathSet& keep,
                    Transaction::StagingArea& staging, std::vector<Transaction::TxnOp>& ops,
                    const StagingTokenSource& next_token);
  void AddHookOps(const Manifests::PackageManifest& manifest, Transaction::StagingArea& staging,
                  std::vector<Transaction::TxnOp>& ops, const StagingTokenSource& next_token);
  Transaction::TxnOp MakeWriteOp(std::string_view target_root, std::string_view relative_path,
                                 const Transaction::StagingArea& staging, const std::string& staged_name,
                                 const std::string& new_hash) const;
  bool IsUnchanged(std::string_view target_root, const Manifests::FileEntry& file,
                   const PathHashes& old_hashes) const;
  static PathHashes OldHashByPath(const Manifests::LocalInstallState& installed, std::string_view package_name);
  static std::string Human(std::int64_t bytes);
  // "1 file", "0 files", "2 files": the count and the noun (an English noun
  // whose plural adds an s).
  static std::string Counted(std::int64_t count, std::string_view noun);

  // The chunk cache and the local chunk index.
  LocalChunkIndex BuildLocalChunkIndex(const Manifests::LocalInstallState& installed) const;
  std::string ChunkCacheDir() const;
  std::string ChunkCachePath(std::string_view hash) const;
  // Deletes the cache folder; a failure is logged and goes no further.
  void CleanChunkCache() const;
  // Downloads every chunk whose cache file does not exist into the cache, on
  // max(1, parallelism) threads taking chunks in list order. Every chunk runs
  // to its end; then the failure of the earliest failed chunk in list order
  // is raised. Progress (from the worker threads) after each download;
  // settled (when given) after each chunk's end, with whether it is cached.
  void PrefetchChunks(const std::vector<MissingChunk>& chunks, std::int64_t total_bytes, std::int32_t parallelism,
                      const UpdateProgressSink& progress, std::stop_token token,
                      const std::function<void(const std::string& hash, bool cached)>& settled = {});
  // Rebuilds the files on max(1, parallelism) threads taking them in order;
  // once one fails, no later one is started, and the failure of the earliest
  // failed file is raised.
  static void RebuildFiles(const std::vector<RebuildJob>& jobs, ChunkAssembler& assembler,
                           Transaction::StagingArea& staging, std::int32_t parallelism, std::stop_token token);

 private:
  // What one call fetched for a package it installs or updates.
  struct FetchedPackage {
    Manifests::PackageRef Ref;
    Manifests::PackageManifest Manifest;
    std::string Hash;
  };
  // The chunks that are on disk nowhere, each once across packages, and the
  // chunk sizes of every fetched manifest.
  struct MissingChunkScan {
    std::vector<MissingChunk> Missing;
    std::int64_t Total = 0;
    ChunkSizes AllSizes;
  };
  // The transaction one call builds: its id, staging area, operations in
  // commit order, staging-token counter and the chunks inside installed files.
  struct CallTransaction {
    // The staging area is created before the chunk index is built.
    CallTransaction(const UpdateEngine& engine, std::string id, const Manifests::LocalInstallState& installed);
    std::string Id;
    Transaction::StagingArea Staging;
    std::vector<Transaction::TxnOp> Ops;
    std::vector<RebuildJob> Rebuilds;
    std::int32_t TokenCounter = 0;
    StagingTokenSource NextToken;
    LocalChunkIndex Local;

    CallTransaction(const CallTransaction&) = delete;
    CallTransaction& operator=(const CallTransaction&) = delete;
  };

  // The steps of Update, in order.
  Manifests::LocalInstallState RecoverAndReadState(const UpdateProgressSink& progress);
  Diff::UpdatePlan PlanRelease(const Manifests::ReleaseManifest& release,
                               const Manifests::LocalInstallState& installed, const UpdateOptions& options) const;
  UpdateResult NothingToDo(const Manifests::LocalInstallState& installed, Diff::UpdatePlan plan) const;
  // Creates the control folders and the call's transaction folder.
  CallTransaction BeginTransaction(const Manifests::LocalInstallState& installed);
  std::vector<FetchedPackage> FetchManifests(const Diff::UpdatePlan& plan, std::stop_token token);
  // Refuses, before any chunk is fetched, a release whose files cannot all be
  // installed: two paths written differently that resolve to one installed
  // path (Abstractions::UnsafePathException naming both), or a file and a
  // path under it; and a hook whose target is the folder of some of those
  // files or lies under one (TolvarException, as a bad hook).
  void CheckReleasePaths(const Diff::UpdatePlan& plan, const Manifests::LocalInstallState& installed,
                         const std::vector<FetchedPackage>& fetched) const;
  MissingChunkScan ScanMissingChunks(const Manifests::ReleaseManifest& release,
                                     const Manifests::LocalInstallState& installed,
                                     const std::vector<FetchedPackage>& fetched, const LocalChunkIndex& local) const;
  // Rebuilds the call's files while the missing chunks download; a rebuild
  // waits for a chunk still on its way. A failed download is raised before
  // any later failure.
  void StageRelease(MissingChunkScan scan, CallTransaction& txn, const UpdateOptions& options,
                    const UpdateProgressSink& progress, std::stop_token token);
  // Plans the call's operations and the files to rebuild.
  Manifests::OrderedMap<Manifests::InstalledPackage> ApplyPlan(const Diff::UpdatePlan& plan,
                                                               const Manifests::LocalInstallState& installed,
                                                               const std::vector<FetchedPackage>& fetched,
                                                               CallTransaction& txn);
  void DropDeletionsOfKeptFiles(std::vector<Transaction::TxnOp>& ops,
                                const Manifests::OrderedMap<Manifests::InstalledPackage>& packages) const;
  // Makes way for the release in the call's operations, so that the commit
  // goes from the installed tree to the release's whatever its shape: a link
  // standing for a folder (the link itself), or a file an installed package
  // lists, where the release needs a folder is moved aside; a folder where it
  // puts a file goes once the release's deletions have left nothing in it
  // but empty folders. Every other folder stays. Deletions come first, then
  // the making of way, then the writes in their order. Anything else in the
  // way is refused (TolvarException naming it; for a hook's target, as a bad
  // hook), before anything is applied: the application's and the user's
  // entries are never the update's to delete.
  void ClearTheWay(const Manifests::LocalInstallState& installed, const std::vector<FetchedPackage>& fetched,
                   CallTransaction& txn) const;
  // The installed tree as this call's planning sees it.
  InstalledTree& Tree() const;
  std::int32_t CommitRelease(const Manifests::ReleaseManifest& release, const Manifests::LocalInstallState& installed,
                             Manifests::OrderedMap<Manifests::InstalledPackage> packages, CallTransaction& txn,
                             const UpdateProgressSink& progress, std::stop_token token);

  State::InstallPaths paths_;
  std::shared_ptr<Abstractions::IContentSource> content_;
  State::StateStore store_;
  Transaction::RecoveryService recovery_;
  std::shared_ptr<Core::ILogger> log_;
  std::shared_ptr<Abstractions::IClock> clock_;
  UpdateSeams seams_;
  // The planning's view of the installed tree, renewed by every call.
  mutable std::optional<InstalledTree> tree_;
};

}  // namespace TolvarExpress::Engine
