#pragma once
// A package's hooks turned into extra files of the package. Each hook of a
// manifest yields one HookOutput: a small text (a fixed text, or the package
// version when Query is VersionQuery) or a copy of a file installed under the
// package's TargetRoot. The outputs are written by the update through the
// transaction like every other file, so they are committed, backed up and
// rolled back with it.
//
// How the package update uses this (after the package's rebuilt files and its
// deletions, before the commit):
//
//   auto outputs = HookRunner::Run(manifest,
//                                  HookRunner::InstalledFileReader(paths, manifest.TargetRoot));
//   for (const HookOutput& out : outputs) {
//     std::string name = next_token();
//     staging.WriteStaged(name, out.Content, token);
//     ops.push_back(MakeWriteOp(manifest.TargetRoot, out.RelativePath, staging, name,
//                               Crypto::Sha256Hasher::HashHex(out.Content)));
//   }
//
// The reader reads what is installed now, so a copy hook whose origin the same
// update rebuilds copies the content from before the update (the new one is
// only staged). A hook's output is not listed in the package's Files: it is
// never deleted by a later update or removal.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/hooks/hook_output.hpp"
#include "engine/manifests/hook_def.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/state/install_paths.hpp"

namespace TolvarExpress::Hooks {

// Messages of a bad hook (TolvarException). Each is put together from its
// pieces with the hook's texts between them:
//   origin missing:    HookMessageStart + Id + HookOriginMissingEnd
//   origin unreadable: HookMessageStart + Id + HookOriginUnreadableMiddle + Origin + HookOriginUnreadableEnd
//   kind unknown:      HookKindUnknownStart + Kind + HookKindUnknownMiddle + Id + HookKindUnknownEnd
//   target missing:    HookMessageStart + Id + HookTargetMissingEnd
inline constexpr std::string_view HookMessageStart = "Hook '";
inline constexpr std::string_view HookOriginMissingEnd = "' has no origin";
inline constexpr std::string_view HookOriginUnreadableMiddle = "': origin '";
inline constexpr std::string_view HookOriginUnreadableEnd = "' could not be read";
inline constexpr std::string_view HookKindUnknownStart = "Unknown hook kind '";
inline constexpr std::string_view HookKindUnknownMiddle = "' (hook '";
inline constexpr std::string_view HookKindUnknownEnd = "')";
inline constexpr std::string_view HookTargetMissingEnd = "' has no target";
// A target that cannot be written as a file (the update checks it against the
// release's files and the installed tree):
//   HookMessageStart + Id + HookTargetNotAFileMiddle + Target + one reason + path + HookTargetNotAFileEnd
inline constexpr std::string_view HookTargetNotAFileMiddle = "': its target '";
inline constexpr std::string_view HookTargetIsFolderReason = "' cannot be written as a file: it is the folder of '";
inline constexpr std::string_view HookTargetUnderFileReason = "' cannot be written as a file: it lies under the file '";
inline constexpr std::string_view HookTargetHoldsOthersReason =
    "' cannot be written as a file: it is a folder holding what no package lists, such as '";
inline constexpr std::string_view HookTargetNotAFileEnd = "'";

static_assert(HookMessageStart.size() + HookOriginMissingEnd.size() == 21);
static_assert(HookMessageStart.size() + HookOriginUnreadableMiddle.size() + HookOriginUnreadableEnd.size() == 36);
static_assert(HookKindUnknownStart.size() + HookKindUnknownMiddle.size() + HookKindUnknownEnd.size() == 30);
static_assert(HookMessageStart.size() + HookTargetMissingEnd.size() == 21);

class HookRunner {
 public:
  // The bytes of the file at a relative path (as a hook's Origin gives it), or
  // nothing when there is no such file.
  using FileReader = std::function<std::optional<std::vector<std::byte>>(std::string_view relative_path)>;

  // One output per hook of manifest.Hooks, in order. Kinds are compared
  // exactly (Manifests::TextHookKind, Manifests::CopyHookKind); Override is
  // not read. The first bad hook raises TolvarException with its message (an
  // unknown kind, a copy hook without Origin or with an origin the reader does
  // not find, a hook without Target) and no outputs are returned; a Target
  // that is not a safe relative path raises UnsafePathException. Errors of the
  // reader pass through unchanged.
  static std::vector<HookOutput> Run(const Manifests::PackageManifest& manifest, const FileReader& reader);

  // The hook's Target; TolvarException when it has none, UnsafePathException
  // when it could name something outside the package's root.
  static const std::string& RequireTarget(const Manifests::HookDef& hook);

  // The reader an update gives Run: relative paths resolve under target_root
  // of paths' install root (UnsafePathException when one could escape); the
  // whole content of a regular file there, nothing when the path names no
  // file or something other than a regular file (a folder, a pipe). Other
  // read errors raise the mapped Core errors.
  static FileReader InstalledFileReader(const State::InstallPaths& paths, std::string target_root);

  // The error of a hook whose target cannot be written as a file; reason is
  // one of the three Hook*Reason texts, path what the reason names.
  static Abstractions::TolvarException TargetNotAFile(const Manifests::HookDef& hook, std::string_view reason,
                                                      std::string_view path);
};

}  // namespace TolvarExpress::Hooks
