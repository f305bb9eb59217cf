// The shape of the install tree on the package path: what must make way for
// a release (files that become folders, folders that become files, links
// planted where folders were) and the folders a release leaves empty.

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

std::size_t Depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// Shallow paths first; among paths of one depth, in name order.
struct ShallowFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t da = Depth(a), db = Depth(b);
    return da != db ? da < db : a < b;
  }
};

// Which real folders can go with a release: those that hold nothing but
// what the release deletes and folders that can go too.
class EmptiedFolders {
 public:
  EmptiedFolders(InstalledTree& tree, const PathSet& deleted) : tree_(tree), deleted_(deleted) {}

  // The first entry under folder that keeps it; none when it can go.
  std::optional<std::string> Blocker(const std::string& folder) {
    if (auto known = blockers_.find(folder); known != blockers_.end()) return known->second;
    std::optional<std::string> blocker;
    for (const auto& [path, type] : tree_.List(folder)) {
      blocker = type == Fs::EntryType::Folder ? Blocker(path)
                : deleted_.contains(path)      ? std::nullopt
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
                               const Manifests::OrderedMap<Manifests::InstalledPackage>& packages,
                               const std::vector<FetchedPackage>& fetched, CallTransaction& txn) const {
  InstalledTree& tree = Tree();
  const std::string& root = tree.Root();

  PathSet written, deleted, listed;
  for (const TxnOp& op : txn.Ops) {
    if (op.Kind == TxnOpKind::AddFile || op.Kind == TxnOpKind::ReplaceFile) written.insert(op.TargetPath);
    if (op.Kind == TxnOpKind::DeleteFile) deleted.insert(op.TargetPath);
  }
  // The release's own places: its files and its packages' target roots (and
  // the folders above those), which are never removed as emptied.
  PathSet kept_folders;
  for (const auto& [name, package] : packages) {
    if (!package.Manifest) continue;
    const std::string package_root = paths_.ResolveContentPath(package.Manifest->TargetRoot);
    for (std::string folder = package_root; IsInside(folder, root); folder = std::string(ParentOf(folder)))
      kept_folders.insert(folder);
    for (const auto& file : package.Manifest->Files)
      listed.insert(paths_.ResolveInstalledFile(package.Manifest->TargetRoot, file.Path));
  }
  listed.insert(written.begin(), written.end());
  // Hooks by the path of their output, to name them when their target is refused.
  std::map<std::string, const Manifests::HookDef*> hooks;
  for (const auto& package : fetched)
    for (const auto& hook : package.Manifest.Hooks)
      if (hook.Target && Fs::SafePath::IsSafeRelative(*hook.Target))
        hooks.emplace(paths_.ResolveInstalledFile(package.Manifest.TargetRoot, *hook.Target), &hook);

  auto moved_aside = [&](const std::string& path) {
    TxnOp op;
    op.Kind = TxnOpKind::DeleteFile;
    op.TargetPath = path;
    op.BackupPath = txn.Staging.BackupPathFor(txn.NextToken());
    return op;
  };

  // Folders the writes need, shallow first: a link, a file or anything but a
  // real folder there makes way (what a link points to is never looked at).
  std::set<std::string, ShallowFirst> needed;
  for (const std::string& target : written)
    for (std::string folder(ParentOf(target)); IsInside(folder, root); folder = std::string(ParentOf(folder)))
      needed.insert(folder);
  std::vector<TxnOp> making_way;
  for (const std::string& folder : needed) {
    const Fs::EntryType type = tree.TypeOf(folder);
    if (type == Fs::EntryType::Folder || type == Fs::EntryType::Missing) continue;
    // (The release's own files were checked against each other already.)
    if (deleted.contains(folder)) continue;
    log_->Information(MovedAsideTemplate, {{"Path", folder}});
    making_way.push_back(moved_aside(folder));
    deleted.insert(folder);
  }

  // Folders where the release writes a file go once its deletions empty
  // them; one holding anything else is refused.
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

  // Folders inside an old package's target root that its deletions leave
  // empty, deepest first; never one the release needs or keeps.
  std::set<std::string, ShallowFirst> candidates;
  for (const auto& [name, package] : installed.Packages) {
    if (!package.Manifest) continue;
    const std::string package_root = paths_.ResolveContentPath(package.Manifest->TargetRoot);
    for (const auto& file : package.Manifest->Files) {
      const std::string path = paths_.ResolveInstalledFile(package.Manifest->TargetRoot, file.Path);
      if (!deleted.contains(path)) continue;
      for (std::string folder(ParentOf(path)); IsInside(folder, package_root); folder = std::string(ParentOf(folder)))
        candidates.insert(folder);
    }
  }
  std::vector<std::string> left_empty;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const std::string& folder = *it;
    if (going.contains(folder) || needed.contains(folder) || kept_folders.contains(folder)) continue;
    if (tree.TypeOf(folder) != Fs::EntryType::Folder || emptied.Blocker(folder)) continue;
    std::vector<std::string> order;
    emptied.Collect(folder, order);
    for (std::string& inner : order)
      if (going.insert(inner).second) left_empty.push_back(std::move(inner));
  }

  std::vector<TxnOp> ordered;
  ordered.reserve(txn.Ops.size() + making_way.size() + in_the_way.size() + left_empty.size());
  for (const TxnOp& op : txn.Ops)
    if (op.Kind == TxnOpKind::DeleteFile) ordered.push_back(op);
  for (TxnOp& op : making_way) ordered.push_back(std::move(op));
  for (const std::string& folder : in_the_way) {
    log_->Information(FolderGoesTemplate, {{"Path", folder}});
    ordered.push_back(moved_aside(folder));
  }
  for (const TxnOp& op : txn.Ops)
    if (op.Kind != TxnOpKind::DeleteFile) ordered.push_back(op);
  for (const std::string& folder : left_empty) {
    log_->Debug(FolderGoesTemplate, {{"Path", folder}});
    ordered.push_back(moved_aside(folder));
  }
  txn.Ops = std::move(ordered);
}

}  // namespace TolvarExpress::Engine
