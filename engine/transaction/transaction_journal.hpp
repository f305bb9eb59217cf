#pragma once
// One transaction's plan: the operations that change the installation, the
// release they install and the install state stored once they are applied.
// The journal file on disk is the record recovery works from after a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/manifests/local_install_state.hpp"

namespace TolvarExpress::Transaction {

// Stored as a 32-bit integer; a value outside the named members is kept as it
// is (a newer writer may know more kinds) and skipped when applied.
enum class TxnOpKind : std::int32_t {
  ReplaceFile = 0,
  AddFile = 1,
  DeleteFile = 2,
  ReplaceDirectory = 3,
};

enum class TxnStatus : std::int32_t {
  Pending = 0,
  Applying = 1,
  Committed = 2,
};

struct TxnOp {
  TxnOpKind Kind = TxnOpKind::ReplaceFile;
  // Absolute installed path the operation changes.
  std::string TargetPath;
  // Staged file or folder that becomes the target.
  std::optional<std::string> StagedPath;
  // Where the previous target goes; rollback restores it from there.
  std::optional<std::string> BackupPath;
  // Recorded for diagnosis only; commit and recovery never read them.
  std::optional<std::string> OldHash;
  std::optional<std::string> NewHash;

  bool operator==(const TxnOp&) const = default;
};

struct TransactionJournal {
  // Also the name of the transaction's folder.
  std::string Id;
  TxnStatus Status = TxnStatus::Pending;
  std::int64_t TargetReleaseSeq = 0;
  std::string TargetReleaseId;
  // In the order in which they are applied (and undone in reverse).
  std::vector<TxnOp> Operations;
  Manifests::LocalInstallState NewState;
  // The folders inside the install root that the operations create, each
  // after the folder that holds it; recorded before the first operation, so
  // an undo removes exactly these (when empty) and no folder that was there
  // before. None in a journal of a version that did not record them: its
  // undo removes no folder, as nothing tells the commit's apart from the
  // application's.
  std::optional<std::vector<std::string>> CreatedFolders;
};

}  // namespace TolvarExpress::Transaction
