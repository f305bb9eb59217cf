#pragma once
// Every file-changing step of the engine goes through here. Whole-file writes
// are atomic toward readers (a reader sees the old or the new content, never a
// mixture) and durable (file and folder are flushed to disk before the call
// returns). Moves, replacements and deletions ride out transient I/O and
// access errors through one retry routine.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/core/exceptions.hpp"
#include "engine/fs/folder_beneath.hpp"

namespace TolvarExpress::Fs {

// A new random GUID as GuidTextLength lower-case hex digits without
// separators: the GUID form of temporary files and transaction ids.
inline constexpr std::size_t GuidTextLength = 32;
std::string NewGuidText();

// Whether a folder (or a link to one) is at path; errors count as no.
bool FolderExists(const std::filesystem::path& path) noexcept;

// Whether name is that of a temporary sibling of `of` (of + TempFileInfix +
// a GUID text): what an atomic write or a move between file systems leaves
// beside its target when it is killed before its last step.
bool IsTemporarySiblingOf(std::string_view name, std::string_view of);

class AtomicFile {
 public:
  // Sleep in milliseconds before retry 1 to 8 (entry n before retry n + 1).
  static constexpr std::array<int, 8> Delays = {10, 20, 50, 100, 200, 300, 500, 800};
  // Temporary sibling of a target: target + TempFileInfix + NewGuidText().
  static constexpr std::string_view TempFileInfix = ".tmp-";
  // Appended to a target to name the backup a replacement keeps.
  static constexpr std::string_view BackupSuffix = ".bak";

  // Writes bytes to a unique temporary sibling, flushes it to disk and then
  // puts it in place with Swap. Creates the missing parent folders. A stop
  // request ends the write with Core::OperationCanceledException; a failure
  // leaves the target (and its backup) untouched and deletes the temporary
  // sibling (a kill may leave it behind).
  static void WriteAllBytes(const std::filesystem::path& path, std::span<const std::byte> bytes,
                            bool keep_backup, std::stop_token token = {});

  // WriteAllBytes in two steps, for a writer that flushes on other threads:
  // WriteTemporary leaves the bytes in the temporary sibling, written but not
  // flushed, and FinishWrite flushes it and puts it in place. A failure of
  // either deletes the sibling.
  struct PendingWrite {
    Core::UniqueFd File;
    std::string Temporary;
    std::string Target;
  };
  static PendingWrite WriteTemporary(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                     std::stop_token token = {});
  static void FinishWrite(PendingWrite& pending, bool keep_backup);
  // The text's UTF-8 bytes (no byte-order mark) through WriteAllBytes.
  static void WriteAllText(const std::filesystem::path& path, std::string_view text, bool keep_backup,
                           std::stop_token token = {});

  // Puts source in place of target in one step. With keep_backup an existing
  // target becomes target + BackupSuffix (replacing an older backup); the
  // target name never goes missing meanwhile. Onto a missing target the source
  // is moved without overwriting. The folder is flushed to disk afterwards.
  static void Swap(const std::filesystem::path& source, const std::filesystem::path& target,
                   bool keep_backup);

  // Moves a file, creating the destination's missing parent folders. Without
  // overwrite an existing destination (file or folder) makes it fail. Between
  // two file systems (EXDEV) the file is copied into a temporary sibling of
  // the destination (mode kept, flushed), renamed into place, and then the
  // source is deleted; MoveDirectory does the same with a whole folder.
  static void Move(const std::filesystem::path& source, const std::filesystem::path& destination,
                   bool overwrite);
  // Deletes a file; a missing file is not an error.
  static void Delete(const std::filesystem::path& path);
  // Renames a folder; with overwrite an existing destination folder is deleted
  // first, without it an existing destination makes it fail.
  static void MoveDirectory(const std::filesystem::path& source, const std::filesystem::path& destination,
                            bool overwrite);
  // Deletes a folder with everything in it (symbolic links are removed, not
  // followed); a missing folder is not an error.
  static void DeleteDirectory(const std::filesystem::path& path);
  // Gives the owner write permission back when it is missing; failures are ignored.
  static void ClearReadOnly(const std::filesystem::path& path) noexcept;

  // The same operations on entries named inside open folders (FolderBeneath),
  // for places that must be reached without following links. No parent
  // folder is created: the destination's folder is open already.
  static void Move(const EntryAt& source, const EntryAt& destination, bool overwrite);
  static void Delete(const EntryAt& entry);
  static void MoveDirectory(const EntryAt& source, const EntryAt& destination, bool overwrite);
  static void DeleteDirectory(const EntryAt& entry);
  static void ClearReadOnly(const EntryAt& entry) noexcept;

  // Runs action; when it fails with Core::IOException (file-not-found
  // included) or Core::UnauthorizedAccessException it sleeps for the next
  // entry of Delays and runs it again, at most 9 runs in all. Any other error,
  // and the last one, propagates unchanged.
  template <class F>
  static void Retry(F&& action) {
    for (std::size_t attempt = 0;; ++attempt) {
      try {
        action();
        return;
      } catch (const Core::IOException&) {
        if (attempt >= Delays.size()) throw;
      } catch (const Core::UnauthorizedAccessException&) {
        if (attempt >= Delays.size()) throw;
      }
      SleepBeforeRetry(attempt);
    }
  }

 private:
  static void SleepBeforeRetry(std::size_t attempt);
};

// How Retry sleeps; std::this_thread::sleep_for unless replaced.
using RetrySleeper = std::function<void(std::chrono::milliseconds)>;

// The rename the moves use: renameat2(source_folder, source,
// destination_folder, destination, flags), each name relative to its folder
// descriptor (AT_FDCWD: a path); 0 or -1 with errno set.
using RenameCall = std::function<int(int source_folder, const char* source, int destination_folder,
                                     const char* destination, unsigned int flags)>;

// Replaces the rename process-wide while it lives (tests use it to stand in
// for a rename between two file systems).
class ScopedRenameCall {
 public:
  explicit ScopedRenameCall(RenameCall rename);
  ~ScopedRenameCall();
  ScopedRenameCall(const ScopedRenameCall&) = delete;
  ScopedRenameCall& operator=(const ScopedRenameCall&) = delete;

 private:
  RenameCall previous_;
};

// The hard link a kept backup is made with: link(existing, new_name), 0 or
// -1 with errno set.
using LinkCall = std::function<int(const char* existing, const char* new_name)>;

// Replaces the link call process-wide while it lives (tests use it to stand
// in for a file system without hard links).
class ScopedLinkCall {
 public:
  explicit ScopedLinkCall(LinkCall link);
  ~ScopedLinkCall();
  ScopedLinkCall(const ScopedLinkCall&) = delete;
  ScopedLinkCall& operator=(const ScopedLinkCall&) = delete;

 private:
  LinkCall previous_;
};

// Replaces Retry's sleep process-wide while it lives (tests use it to run
// without real waits and to observe the delays).
class ScopedRetrySleeper {
 public:
  explicit ScopedRetrySleeper(RetrySleeper sleeper);
  ~ScopedRetrySleeper();
  ScopedRetrySleeper(const ScopedRetrySleeper&) = delete;
  ScopedRetrySleeper& operator=(const ScopedRetrySleeper&) = delete;

 private:
  RetrySleeper previous_;
};

}  // namespace TolvarExpress::Fs
