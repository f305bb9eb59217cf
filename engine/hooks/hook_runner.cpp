/*
 * Builds the extra files of a package in memory, one per hook in manifest order; nothing is
 * written here. The kind of a hook picks the source of its bytes: text from the manifest, or what
 * the given reader returns for its origin. From a reader, an absent result means no usable file,
 * while an exception means a real error. The first failure leaves by exception, which drops the
 * outputs gathered so far.
 */
#include "engine/hooks/hook_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/manifests/manifest_texts.hpp"

namespace TolvarExpress::Hooks {

using Abstractions::TolvarException;
using Manifests::HookDef;

namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

std::vector<std::byte> Utf8Bytes(std::string_view text) {
  const auto* first = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(first, first + text.size());
}

// Nothing for a missing path or one that is not a regular file. O_NONBLOCK
// keeps the open of a pipe from waiting for a writer; O_NOCTTY a terminal from
// becoming ours.
std::optional<std::vector<std::byte>> ReadRegularFile(const std::string& path) {
  Core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.Valid()) {
    // ENOTDIR comes when a file stands where the path needs a folder, as in "bin/tool/x" with
    // bin/tool a file.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    Core::ThrowLastErrno("open", path);
  }
  struct stat st;
  // Asking the descriptor and not the path ties type and size to the file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(file.Get(), &st) != 0) Core::ThrowLastErrno("fstat", path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    // The size from fstat is only a first guess. A full buffer must grow, as read() with a count
    // of 0 returns 0 and would pass for the end of the file. For a steady 4-byte file the buffer
    // grows to 65540, the next read gives 0 and the final resize cuts it back to 4.
    if (filled == bytes.size()) bytes.resize(bytes.size() + 65536);
    ssize_t n = ::read(file.Get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", path);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

const std::string& HookRunner::RequireTarget(const HookDef& hook) {
  if (!hook.Target) throw TolvarException(Join({HookMessageStart, hook.Id, HookTargetMissingEnd}));
  if (!Fs::SafePath::IsSafeRelative(*hook.Target)) throw Abstractions::UnsafePathException(*hook.Target);
  // The reference points into hook, and the text is as the manifest has it, not normalised.
  return *hook.Target;
}

std::vector<HookOutput> HookRunner::Run(const Manifests::PackageManifest& manifest, const FileReader& reader) {
  std::vector<HookOutput> outputs;
  outputs.reserve(manifest.Hooks.size());
  for (const HookDef& hook : manifest.Hooks) {
    if (hook.Kind == Manifests::TextHookKind) {
      std::string_view text = !hook.Query ? std::string_view{}
                              : *hook.Query == Manifests::VersionQuery ? std::string_view{manifest.Version}
                                                                       : std::string_view{*hook.Query};
      outputs.push_back(HookOutput{RequireTarget(hook), Utf8Bytes(text)});
    } else if (hook.Kind == Manifests::CopyHookKind) {
      // Origin, reading and target are checked in this order, so a hook with an unreadable origin
      // and no target reports the origin.
      if (!hook.Origin) throw TolvarException(Join({HookMessageStart, hook.Id, HookOriginMissingEnd}));
      std::optional<std::vector<std::byte>> bytes = reader(*hook.Origin);
      if (!bytes) {
        throw TolvarException(
            Join({HookMessageStart, hook.Id, HookOriginUnreadableMiddle, *hook.Origin, HookOriginUnreadableEnd}));
      }
      outputs.push_back(HookOutput{RequireTarget(hook), std::move(*bytes)});
    } else {
      throw TolvarException(
          Join({HookKindUnknownStart, hook.Kind, HookKindUnknownMiddle, hook.Id, HookKindUnknownEnd}));
    }
  }
  return outputs;
}

HookRunner::FileReader HookRunner::InstalledFileReader(const State::InstallPaths& paths, std::string target_root) {
  // Both values are held in the closure, so the reader can outlive the arguments it was made from.
  return [paths, target_root = std::move(target_root)](std::string_view relative_path) {
    return ReadRegularFile(paths.ResolveInstalledFile(target_root, relative_path));
  };
}

TolvarException HookRunner::TargetNotAFile(const HookDef& hook, std::string_view reason, std::string_view path) {
  return TolvarException(Join({HookMessageStart, hook.Id, HookTargetNotAFileMiddle, hook.Target.value_or(""), reason,
                               path, HookTargetNotAFileEnd}));
}

}  // namespace TolvarExpress::Hooks
