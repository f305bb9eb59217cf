#pragma once
// The journal file of a transaction: indented UTF-8 JSON, every member written
// (a value of none as null), enumerations by member name. Reading is tolerant
// of what other writers of the same format produce: member names in any
// letter case, numbers given as strings, enumerations by name in any letter
// case or by number (a number without a name is kept).

#include <optional>
#include <string>
#include <string_view>

#include "engine/manifests/json_value.hpp"
#include "engine/transaction/transaction_journal.hpp"

namespace TolvarExpress::Transaction {

// Appended to the journal path to name the file a write goes through.
inline constexpr std::string_view JournalTempSuffix = ".tmp";
// Opens the error for a journal that reads as the JSON null literal; the path follows.
inline constexpr std::string_view JournalEmptyMessage = "The transaction journal holds nothing: ";

// The enumeration texts of the journal: the member names, none for a value without a name.
std::optional<std::string_view> TxnOpKindName(TxnOpKind kind);
std::optional<std::string_view> TxnStatusName(TxnStatus status);

class Journals {
 public:
  // Stores the journal at path durably: the text goes to path +
  // JournalTempSuffix, is flushed to the disk, replaces path in one step, and
  // the folder is flushed too, so a journal that exists after a power loss is
  // whole. No retry: every error propagates, the previous journal intact.
  static void Write(const std::string& path, const TransactionJournal& journal);

  // Core::FileNotFoundException / IOException when the file cannot be read
  // or is no regular file (read without waiting, not through a final link),
  // Core::JsonException for text that is not a journal,
  // Core::InvalidOperationException (JournalEmptyMessage + path) for the null literal.
  static TransactionJournal Read(const std::string& path);

  // The text Write stores, and the reader of such text (the null literal
  // gives the invalid-operation error naming `source`).
  static std::string ToText(const TransactionJournal& journal);
  static TransactionJournal FromText(std::string_view text, std::string_view source);
};

}  // namespace TolvarExpress::Transaction
