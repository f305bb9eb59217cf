#pragma once
// Disk steps shared by the commit and recovery.

#include <chrono>
#include <string>

namespace TolvarExpress::Transaction {

// Attempts and pause of a transaction-folder deletion.
inline constexpr int TxnFolderDeleteAttempts = 6;
inline constexpr std::chrono::milliseconds TxnFolderDeletePause{100};

// Deletes a transaction folder with everything in it (symbolic links removed,
// not followed). A missing folder ends the step at once. An I/O error is
// retried after a pause, up to TxnFolderDeleteAttempts attempts in all; any
// other error, and the I/O error of the last attempt, propagates.
void DeleteTransactionFolder(const std::string& path);

// Flushes a folder's entries to the disk, so that files created, renamed or
// removed in it survive a power loss.
void FlushFolder(const std::string& path);

// Flushes everything written to the file system that holds the folder at
// path: for folders filled by others (an unpacked archive), whose files were
// not flushed one by one.
void FlushFileSystem(const std::string& path);

// What a path names, as the commit and rollback see it. A symbolic link is an
// entry of its own (moved as the link, never followed), so a link counts as a
// file even when it points at a folder.
bool IsFileEntry(const std::string& path);
bool IsFolderEntry(const std::string& path);
// A symbolic link, whatever it points to; one that points at a folder
// (followed for this test only) stands for that folder where a folder is
// replaced, and is moved as the link.
bool IsLinkEntry(const std::string& path);
bool IsLinkToFolder(const std::string& path);

}  // namespace TolvarExpress::Transaction
