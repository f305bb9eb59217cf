// The shape of the install tree on the package path: what must make way for
// a release (files that become folders, folders that become files, links
// planted where folders were), and what is refused because it is not the
// update's to remove.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/hooks/hook_runner.hpp"
#include "engine/update/update_engine.hpp"

namespace TolvarExpress::Engine {

using Transaction::TxnOp;
using Transaction::TxnOpKind;

namespace {

// The paths, shallow ones first (among paths of one depth, in name order).
std::vector<std::string> ShallowFirst(const PathSet& paths) {
  std::vector<std::pair<std::size_t, const std::string*>> keyed;
  keyed.reserve(paths.size());
  for (const std::string& path : paths)
    keyed.emplace_back(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')), &path);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (const auto& [depth, path] : keyed) sorted.push_back(*path);
  return sorted;
}

// Which real folders in the release's way can go: those that hold nothing
// but what the release deletes and folders that can go too.
class EmptiedFolders {
 public:
  EmptiedFolders(InstalledTree& tree, const PathSet& deleted) : tree_(tree), deleted_(deleted) {}

  // The first entry under folder that keeps it; none when it can go.
  std::optional<std::string> Blocker(const std::string& folder) {
    if (auto known = blockers_.find(folder); known != blockers_.end()) return known->second;
    std::optional<std::string> blocker;
    for (const auto& [path, type] : tree_.List(folder)) {
      blocker = type == Fs::EntryType::Folder ? Blocker(path)
                : deleted_.contains(path)     ? std::nullopt
                                              : std::optional<std::string>(path);
      if (blocker) break;
    }
    blockers_.emplace(folder, blocker);
    return blocker;
  }

  // The folder and every folder under it, deepest first.
  void Collect(const std::string& folder, std::vector<std::string>& out) {
    for (const auto& [path, type] : tree_.List(folder))
      if (type == Fs::EntryType::Folder) Collect(path, out);
    out.push_back(folder);
  }

 private:
  InstalledTree& tree_;
  const PathSet& deleted_;
  std::map<std::string, std::optional<std::string>> blockers_;
};

}  // namespace

void UpdateEngine::ClearTheWay(const Manifests::LocalInstallState& installed,
                               const std::vector<FetchedPackage>& fetched, CallTransaction& txn) const {
  InstalledTree& tree = Tree();
  const std::string& root = tree.Root();

  PathSet written, deleted;
  for (const TxnOp& op : txn.Ops) {
    if (op.Kind == TxnOpKind::AddFile || op.Kind == TxnOpKind::ReplaceFile) written.insert(op.TargetPath);
    if (op.Kind == TxnOpKind::DeleteFile) deleted.insert(op.TargetPath);
  }
  // Hooks by the path of their output, to name them when their target is refused.
  std::map<std::string, const Manifests::HookDef*> hooks;
  for (const auto& package : fetched)
    for (const auto& hook : package.Manifest.Hooks)
      if (hook.Target && Fs::SafePath::IsSafeRelative(*hook.Target))
        hooks.emplace(paths_.ResolveInstalledFile(package.Manifest.TargetRoot, *hook.Target), &hook);
  // The installed files of every package, gathered only when something other
  // than a folder stands in the release's way (rarely).
  std::optional<PathSet> listed;
  auto is_listed = [&](const std::string& path) {
    if (!listed) {
      listed.emplace();
      for (const auto& [name, package] : installed.Packages)
        if (package.Manifest)
          for (const auto& file : package.Manifest->Files)
            listed->insert(paths_.ResolveInstalledFile(package.Manifest->TargetRoot, file.Path));
    }
    return listed->contains(path);
  };

  auto moved_aside = [&](const std::string& path) {
    TxnOp op;
    op.Kind = TxnOpKind::DeleteFile;
    op.TargetPath = path;
    op.BackupPath = txn.Staging.BackupPathFor(txn.NextToken());
    return op;
  };

  // Folders the writes need, shallow first. A link standing for a folder
  // makes way as the link (what it points to is never changed), and so does a
  // file a package lists; anything else there is the application's or the
  // user's, and moving it to the backup would delete it with the transaction.
  PathSet needed;
  for (const std::string& target : written)
    for (std::string_view folder = ParentOf(target); IsInside(folder, root); folder = ParentOf(folder))
      if (!needed.emplace(folder).second) break;  // and so are the folders above it
  std::vector<TxnOp> making_way;
  for (const std::string& folder : ShallowFirst(needed)) {
    const Fs::EntryType type = tree.TypeOf(folder);
    if (type == Fs::EntryType::Folder || type == Fs::EntryType::Missing) continue;
    // (The release's own files were checked against each other already.)
    if (deleted.contains(folder)) continue;
    // (The folders above are real ones: only the link itself is followed.)
    const bool stands_for_folder =
        type == Fs::EntryType::Link && Fs::IsFolderOrLinkToFolder(Fs::EntryAt::Path(folder));
    if (!stands_for_folder && !is_listed(folder))
      throw Abstractions::TolvarException(fmt::format(fmt::runtime(EntryInTheWayMessage), folder));
    log_->Information(MovedAsideTemplate, {{"Path", folder}});
    making_way.push_back(moved_aside(folder));
    deleted.insert(folder);
  }

  // Folders where the release writes a file go once its deletions leave
  // nothing in them but empty folders; one holding anything else is refused.
  EmptiedFolders emptied(tree, deleted);
  std::set<std::string> going;
  std::vector<std::string> in_the_way;
  for (const std::string& target : written) {
    if (tree.TypeOf(target) != Fs::EntryType::Folder) continue;
    if (auto blocker = emptied.Blocker(target)) {
      if (auto hook = hooks.find(target); hook != hooks.end())
        throw Hooks::HookRunner::TargetNotAFile(*hook->second, Hooks::HookTargetHoldsOthersReason, *blocker);
      throw Abstractions::TolvarException(fmt::format(fmt::runtime(FolderInTheWayMessage), target, *blocker));
    }
    std::vector<std::string> order;
    emptied.Collect(target, order);
    for (std::string& folder : order)
      if (going.insert(folder).second) in_the_way.push_back(std::move(folder));
  }

  std::vector<TxnOp> ordered;
  ordered.reserve(txn.Ops.size() + making_way.size() + in_the_way.size());
  for (const TxnOp& op : txn.Ops)
    if (op.Kind == TxnOpKind::DeleteFile) ordered.push_back(op);
  for (TxnOp& op : making_way) ordered.push_back(std::move(op));
  for (const std::string& folder : in_the_way) {
    log_->Information(FolderGoesTemplate, {{"Path", folder}});
    ordered.push_back(moved_aside(folder));
  }
  for (const TxnOp& op : txn.Ops)
    if (op.Kind != TxnOpKind::DeleteFile) ordered.push_back(op);
  txn.Ops = std::move(ordered);
}

}  // namespace TolvarExpress::Engine
