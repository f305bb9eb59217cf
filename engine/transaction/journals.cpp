/*
 * Turns a transaction journal into indented JSON and back, and stores it so that a crash during a
 * write leaves the previous or the new journal in place. Writing builds a JSON tree, nests the
 * install state in it, and puts the text on disk through a flushed temporary file and a rename.
 * Reading accepts any letter case in member names and integers given as strings, but throws on
 * values of the wrong kind, except in the list of created folders. The nested state passes through
 * its own serializer both ways, with tables of its shape guiding the adjustments the journal
 * needs.
 */
#include "engine/transaction/journals.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/manifests/json_names.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/transaction/transaction_folder.hpp"

namespace TolvarExpress::Transaction {

using Manifests::JsonMember;
using Manifests::JsonValue;

namespace {

// Member names of the journal format: the property names with a lower-case first letter.
namespace Names {
constexpr std::string_view Id = Manifests::JsonNames::Id;
constexpr std::string_view Status = "status";
constexpr std::string_view TargetReleaseSeq = "targetReleaseSeq";
constexpr std::string_view TargetReleaseId = "targetReleaseId";
constexpr std::string_view Operations = "operations";
constexpr std::string_view NewState = "newState";
constexpr std::string_view CreatedFolders = "createdFolders";
constexpr std::string_view Kind = Manifests::JsonNames::Kind;
constexpr std::string_view TargetPath = "targetPath";
constexpr std::string_view StagedPath = "stagedPath";
constexpr std::string_view BackupPath = "backupPath";
constexpr std::string_view OldHash = "oldHash";
constexpr std::string_view NewHash = "newHash";
}  // namespace Names

// The position is the numeric value of the enumerator: value 2 is written as "DeleteFile", and
// that text reads back as 2. Reordering the names, or the enumerators without them, would change
// the meaning of stored journals.
constexpr std::array<std::string_view, 4> KindNames = {"ReplaceFile", "AddFile", "DeleteFile",
                                                       "ReplaceDirectory"};
// Indexed by the numeric value in the same way, so "Applying" stands for 1.
constexpr std::array<std::string_view, 3> StatusNames = {"Pending", "Applying", "Committed"};

template <std::size_t N>
std::optional<std::string_view> NameOf(const std::array<std::string_view, N>& names, std::int32_t value) {
  // Negative values are ruled out before the cast, which would otherwise turn them into huge
  // indexes. With four names, 0 to 3 have a name and 4 gives none.
  if (value < 0 || static_cast<std::size_t>(value) >= N) return std::nullopt;
  return names[static_cast<std::size_t>(value)];
}

// Folds only the ASCII letters A to Z, whatever the locale; other bytes must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Being noreturn, it can close a function that returns a value without a return statement after
// it.
[[noreturn]] void ThrowJson(std::string message) { throw Core::JsonException(std::move(message)); }

// ---- Writing ----------------------------------------------------------------

JsonValue Text(std::string_view value) { return JsonValue::MakeString(std::string(value)); }
// An absent value becomes an explicit null rather than a missing member; ReadOptionalText turns
// both back into no value.
JsonValue OptionalText(const std::optional<std::string>& value) {
  return value ? JsonValue::MakeString(*value) : JsonValue();
}

// A value without a name is written as its number instead of failing. ReadEnum accepts numbers, so
// it survives a round trip.
template <std::size_t N, class E>
JsonValue EnumValue(const std::array<std::string_view, N>& names, E value) {
  auto number = static_cast<std::int32_t>(value);
  if (auto name = NameOf(names, number)) return Text(*name);
  return JsonValue::MakeNumber(std::to_string(number));
}

// ---- The install state inside the journal ------------------------------------
//
// The install state keeps the member names of its own document. Two things set
// the journal apart: members without a value are written as null, and reading
// accepts the same letter-case and number-as-string liberties as the rest of
// the journal. Both need to know the document's shape, described here.

enum class Shape { Plain, Integer, Object, Array, Map };

// Describes one member of an object. The order inside a table matters: AddNulls uses it to decide
// where a missing member goes.
struct MemberShape {
  std::string_view Name;
  Shape Type;
  std::span<const MemberShape> Element;  // members of the object, array item or map value
  // Only members marked here are filled in as null; another member that is absent stays absent.
  bool Nullable;
};

namespace J = Manifests::JsonNames;
// The tables run from the innermost object outwards, because each one refers to tables defined
// above it.
constexpr MemberShape RegionShape[] = {
    {J::Chunk, Shape::Plain, {}, false},
    {J::Offset, Shape::Integer, {}, false},
    {J::Length, Shape::Integer, {}, false},
};
constexpr MemberShape ChunkShape[] = {
    {J::Hash, Shape::Plain, {}, false},
    {J::Size, Shape::Integer, {}, false},
};
constexpr MemberShape FileShape[] = {
    {J::Path, Shape::Plain, {}, false},          {J::Hash, Shape::Plain, {}, false},
    {J::Size, Shape::Integer, {}, false},        {J::Regions, Shape::Array, RegionShape, false},
    {J::Exec, Shape::Plain, {}, false},
};
constexpr MemberShape HookShape[] = {
    {J::Id, Shape::Plain, {}, false},    {J::Kind, Shape::Plain, {}, false},
    {J::Query, Shape::Plain, {}, true},  {J::Origin, Shape::Plain, {}, true},
    {J::Target, Shape::Plain, {}, true}, {J::Override, Shape::Plain, {}, false},
};
constexpr MemberShape PackageManifestShape[] = {
    {J::SchemaVersion, Shape::Integer, {}, false},
    {J::Name, Shape::Plain, {}, false},
    {J::Version, Shape::Plain, {}, false},
    {J::TargetRoot, Shape::Plain, {}, false},
    {J::Chunks, Shape::Array, ChunkShape, false},
    {J::Files, Shape::Array, FileShape, false},
    {J::Hooks, Shape::Array, HookShape, false},
};
// The manifest is the one nullable object, so an installed package stored without it gets a null
// in the journal.
constexpr MemberShape InstalledPackageShape[] = {
    {J::Name, Shape::Plain, {}, false},
    {J::Version, Shape::Plain, {}, false},
    {J::ManifestHash, Shape::Plain, {}, false},
    {J::Manifest, Shape::Object, PackageManifestShape, true},
};
// The root of the description, where both AddNulls and Canonicalize start.
constexpr MemberShape InstallStateShape[] = {
    {J::SchemaVersion, Shape::Integer, {}, false},
    {J::Channel, Shape::Plain, {}, false},
    {J::ReleaseSeq, Shape::Integer, {}, false},
    {J::ReleaseId, Shape::Plain, {}, false},
    {J::BootstrapperVersion, Shape::Plain, {}, false},
    {J::Packages, Shape::Map, InstalledPackageShape, false},
};

// Applies visit to the objects directly below value. AddNulls and Canonicalize pass themselves in
// and call this again for each nested member, so together they walk as deep as the tables go. A
// value whose kind doesn't fit the table, including null, is passed over unchanged.
void ForEachNested(JsonValue& value, const MemberShape& shape, void (*visit)(JsonValue&, std::span<const MemberShape>)) {
  switch (shape.Type) {
    case Shape::Object:
      if (value.IsObject()) visit(value, shape.Element);
      break;
    case Shape::Array:
      if (value.IsArray())
        for (auto& item : value.Items())
          if (item.IsObject()) visit(item, shape.Element);
      break;
    case Shape::Map:
      // The keys of a map are data, such as package names, so only the values are matched against
      // the shape.
      if (value.IsObject())
        for (auto& entry : value.Members())
          if (entry.Value.IsObject()) visit(entry.Value, shape.Element);
      break;
    default:
      break;
  }
}

// Adds null for every nullable member the state's own writer left out, next to
// the member that precedes it in the document.
void AddNulls(JsonValue& object, std::span<const MemberShape> shape) {
  // An insert can invalidate iterators into the members, so every pass of the loop searches for
  // its positions anew.
  auto& members = object.Members();
  for (std::size_t s = 0; s < shape.size(); ++s) {
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const JsonMember& m) { return m.Name == shape[s].Name; });
    if (found != members.end()) {
      ForEachNested(found->Value, shape[s], AddNulls);
      continue;
    }
    if (!shape[s].Nullable) continue;
    // Walks back to the nearest earlier member of the table that is present, or uses the front if
    // there is none. For a hook that has only id, kind and override, query goes in after kind,
    // origin after query and target after origin, which leaves override last.
    auto at = members.begin();
    for (std::size_t p = s; p-- > 0;) {
      auto previous = std::find_if(members.begin(), members.end(),
                                   [&](const JsonMember& m) { return m.Name == shape[p].Name; });
      if (previous != members.end()) {
        at = previous + 1;
        break;
      }
    }
    members.insert(at, JsonMember{std::string(shape[s].Name), JsonValue()});
  }
}

// True only if the whole text is an integer that fits 64 bits. "42" and "-3" pass; "+5", "1.0", "
// 7" and an empty text don't.
bool IsIntegerText(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Gives every known member its exact name and turns integers given as strings
// into numbers, so that the state's strict reader can take the result. Unknown
// members and the keys of maps stay as they are.
void Canonicalize(JsonValue& object, std::span<const MemberShape> shape) {
  for (auto& member : object.Members()) {
    auto known = std::find_if(shape.begin(), shape.end(),
                              [&](const MemberShape& s) { return EqualsIgnoringCase(s.Name, member.Name); });
    // A member that no table knows is left alone together with everything below it.
    if (known == shape.end()) continue;
    member.Name = std::string(known->Name);
    // Text such as "12" becomes the number 12, while "seven" stays a string, so that the state's
    // own reader judges it.
    if (known->Type == Shape::Integer && member.Value.IsString() && IsIntegerText(member.Value.GetString()))
      member.Value = JsonValue::MakeNumber(member.Value.GetString());
    ForEachNested(member.Value, *known, Canonicalize);
  }
}

// Goes through the state's own serializer and parses the result, so the journal follows the state
// document's format without a second writer to keep in step. Only the nulls are added afterwards.
JsonValue StateToJson(const Manifests::LocalInstallState& state) {
  JsonValue value = Manifests::ParseJson(Manifests::TolvarJson::Serialize(state));
  AddNulls(value, InstallStateShape);
  return value;
}

// Takes its own copy of the value because Canonicalize edits it in place. Null gives a default
// state; any other kind except an object throws.
Manifests::LocalInstallState StateFromJson(JsonValue value) {
  if (value.IsNull()) return Manifests::LocalInstallState();
  if (!value.IsObject()) ThrowJson("The journal's install state is not a JSON object.");
  Canonicalize(value, InstallStateShape);
  // The strict reader takes text, so the adjusted tree is written out and parsed again.
  auto state = Manifests::TolvarJson::Deserialize<Manifests::LocalInstallState>(Manifests::WriteJson(value));
  if (!state) return Manifests::LocalInstallState();
  return std::move(*state);
}

// ---- Reading ----------------------------------------------------------------

// The last member whose name matches in any letter case (a later duplicate wins).
const JsonValue* FindMember(const JsonValue& object, std::string_view name) {
  // Stays null when nothing matches. Otherwise it points into object, so it is valid only as long
  // as object lives and its members aren't changed. For {"id": "a", "ID": "b"} it ends at "b".
  const JsonValue* found = nullptr;
  for (const auto& member : object.Members())
    if (EqualsIgnoringCase(member.Name, name)) found = &member.Value;
  return found;
}

// A member the format defines as text; null reads as empty (nothing in this
// system writes it, and empty keeps a malformed journal from being mistaken
// for an unreadable one, whose backups would be deleted).
std::string ReadText(const JsonValue& object, std::string_view name) {
  const JsonValue* value = FindMember(object, name);
  if (value == nullptr || value->IsNull()) return {};
  if (!value->IsString()) ThrowJson(fmt::format("The journal member '{}' is not a string.", name));
  return value->GetString();
}

// Unlike ReadText, keeps an absent value apart from an empty string: missing and null give no
// value, "" gives an empty text.
std::optional<std::string> ReadOptionalText(const JsonValue& object, std::string_view name) {
  const JsonValue* value = FindMember(object, name);
  if (value == nullptr || value->IsNull()) return std::nullopt;
  if (!value->IsString()) ThrowJson(fmt::format("The journal member '{}' is not a string.", name));
  return value->GetString();
}

// The range is that of T: 3000000000 is accepted as a 64-bit integer but throws as a 32-bit one.
template <class T>
T ParseInteger(std::string_view text, std::string_view name) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the end must be checked as well;
  // otherwise "12.5" would pass as 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    ThrowJson(fmt::format("The journal member '{}' is not a whole number in range: {}", name, text));
  return value;
}

// The fallback covers only a missing member. Null is neither number nor string, so it throws here,
// where ReadText would accept it.
std::int64_t ReadInt64(const JsonValue& object, std::string_view name, std::int64_t fallback) {
  const JsonValue* value = FindMember(object, name);
  if (value == nullptr) return fallback;
  if (value->IsNumber()) return ParseInteger<std::int64_t>(value->NumberText(), name);
  if (value->IsString()) return ParseInteger<std::int64_t>(value->GetString(), name);
  ThrowJson(fmt::format("The journal member '{}' is not a number.", name));
}

// Accepts a number, a name in any letter case, or a number given as a string: 1, "applying" and
// "1" all give the same status. A number isn't checked against the names, so the caller may get a
// value for which NameOf finds nothing.
template <class E, std::size_t N>
E ReadEnum(const JsonValue& object, std::string_view name, const std::array<std::string_view, N>& names,
           E fallback) {
  const JsonValue* value = FindMember(object, name);
  if (value == nullptr) return fallback;
  if (value->IsNumber()) return static_cast<E>(ParseInteger<std::int32_t>(value->NumberText(), name));
  if (!value->IsString()) ThrowJson(fmt::format("The journal member '{}' is not an enumeration value.", name));
  const std::string& text = value->GetString();
  for (std::size_t i = 0; i < N; ++i)
    if (EqualsIgnoringCase(names[i], text)) return static_cast<E>(i);
  // This test allows 64 bits but the parse only 32, so "3000000000" gets through here and then
  // throws as out of range.
  if (IsIntegerText(text)) return static_cast<E>(ParseInteger<std::int32_t>(text, name));
  ThrowJson(fmt::format("The journal member '{}' has an unknown value: {}", name, text));
}

// Null and missing both return a null pointer, which callers take as nothing to read; a container
// of the wrong kind throws.
const JsonValue* ReadContainer(const JsonValue& object, std::string_view name, bool array) {
  const JsonValue* value = FindMember(object, name);
  if (value == nullptr || value->IsNull()) return nullptr;
  if (array ? !value->IsArray() : !value->IsObject())
    ThrowJson(fmt::format("The journal member '{}' is not {}.", name, array ? "an array" : "an object"));
  return value;
}

// The created folders, read leniently: the member came later than the rest of
// the format, and a record that cannot be read must only cost the removal of
// those folders, never the journal (an unreadable journal is discarded with
// the backups of what its commit replaced).
std::optional<std::vector<std::string>> ReadFolderList(const JsonValue& object, std::string_view name) {
  const JsonValue* value = FindMember(object, name);
  if (value == nullptr || !value->IsArray()) return std::nullopt;
  std::vector<std::string> folders;
  folders.reserve(value->Items().size());
  for (const auto& item : value->Items()) {
    // One bad item drops the whole record: ["a", 5] gives no value, not a list with "a" alone. An
    // empty array still gives an empty list, which is different from no record.
    if (!item.IsString()) return std::nullopt;
    folders.push_back(item.GetString());
  }
  return folders;
}

// A missing kind keeps the default of a new TxnOp. Any member of the wrong kind throws, and with
// it the reading of the whole journal fails.
TxnOp ReadOp(const JsonValue& value) {
  if (!value.IsObject()) ThrowJson("A journal operation is not a JSON object.");
  TxnOp op;
  op.Kind = ReadEnum(value, Names::Kind, KindNames, op.Kind);
  op.TargetPath = ReadText(value, Names::TargetPath);
  op.StagedPath = ReadOptionalText(value, Names::StagedPath);
  op.BackupPath = ReadOptionalText(value, Names::BackupPath);
  op.OldHash = ReadOptionalText(value, Names::OldHash);
  op.NewHash = ReadOptionalText(value, Names::NewHash);
  return op;
}

// ---- Files ----------------------------------------------------------------------

void WriteDurably(const std::string& path, std::string_view bytes) {
  // Truncating lets a temporary file left behind by an interrupted write be reused without keeping
  // any of its old bytes.
  Core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.Get() < 0) Core::ThrowLastErrno("open", path);
  // One write call may take only part of the data. If 4 of 10 bytes are taken, the prefix is
  // dropped and the next round sends the other 6; an interrupted call took nothing and is simply
  // repeated.
  while (!bytes.empty()) {
    ssize_t written = ::write(file.Get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The contents must reach the disk before Write renames the file; otherwise a crash could leave
  // the journal's name on incomplete data.
  if (::fsync(file.Get()) != 0) Core::ThrowLastErrno("fsync", path);
  file.Close(path);
}

}  // namespace

// Gives no value for a kind outside the table, which ReadEnum can produce from a stored number.
std::optional<std::string_view> TxnOpKindName(TxnOpKind kind) {
  return NameOf(KindNames, static_cast<std::int32_t>(kind));
}

std::optional<std::string_view> TxnStatusName(TxnStatus status) {
  return NameOf(StatusNames, static_cast<std::int32_t>(status));
}

// The order of the calls below is the order of the members in the file. Reading doesn't depend on
// it, since FindMember searches by name.
std::string Journals::ToText(const TransactionJournal& journal) {
  // Members are moved into place (an initializer list would copy every value).
  auto member = [](std::vector<JsonMember>& members, std::string_view name, JsonValue value) {
    members.push_back(JsonMember{std::string(name), std::move(value)});
  };
  std::vector<JsonValue> operations;
  operations.reserve(journal.Operations.size());
  for (const auto& op : journal.Operations) {
    std::vector<JsonMember> members;
    members.reserve(6);
    member(members, Names::Kind, EnumValue(KindNames, op.Kind));
    member(members, Names::TargetPath, Text(op.TargetPath));
    member(members, Names::StagedPath, OptionalText(op.StagedPath));
    member(members, Names::BackupPath, OptionalText(op.BackupPath));
    member(members, Names::OldHash, OptionalText(op.OldHash));
    member(members, Names::NewHash, OptionalText(op.NewHash));
    operations.push_back(JsonValue::MakeObject(std::move(members)));
  }
  std::vector<JsonMember> members;
  // Room for the six fixed members and the optional list of created folders.
  members.reserve(7);
  member(members, Names::Id, Text(journal.Id));
  member(members, Names::Status, EnumValue(StatusNames, journal.Status));
  member(members, Names::TargetReleaseSeq, JsonValue::MakeNumber(std::to_string(journal.TargetReleaseSeq)));
  member(members, Names::TargetReleaseId, Text(journal.TargetReleaseId));
  member(members, Names::Operations, JsonValue::MakeArray(std::move(operations)));
  member(members, Names::NewState, StateToJson(journal.NewState));
  // Written only when recorded: a journal without the record reads as the
  // earlier versions wrote it, and they pass over a member they do not know.
  if (journal.CreatedFolders) {
    std::vector<JsonValue> folders;
    folders.reserve(journal.CreatedFolders->size());
    for (const std::string& folder : *journal.CreatedFolders) folders.push_back(Text(folder));
    member(members, Names::CreatedFolders, JsonValue::MakeArray(std::move(folders)));
  }
  return Manifests::WriteJson(JsonValue::MakeObject(std::move(members)), Manifests::JsonLayout::Indented);
}

// The source appears only in the message for an empty journal; it isn't opened or read here.
TransactionJournal Journals::FromText(std::string_view text, std::string_view source) {
  // A byte order mark isn't part of the JSON text, so it is skipped before parsing.
  JsonValue root = Manifests::ParseJson(Manifests::SkipByteOrderMark(text));
  // A document that is just null gets an exception type of its own, so a caller can tell an empty
  // journal from a malformed one, which throws JsonException.
  if (root.IsNull())
    throw Core::InvalidOperationException(fmt::format("{}{}", JournalEmptyMessage, source));
  if (!root.IsObject()) ThrowJson("The transaction journal is not a JSON object.");

  // The defaults of a new journal serve as fallbacks for a missing status or release sequence;
  // missing operations leave the list as it is.
  TransactionJournal journal;
  journal.Id = ReadText(root, Names::Id);
  journal.Status = ReadEnum(root, Names::Status, StatusNames, journal.Status);
  journal.TargetReleaseSeq = ReadInt64(root, Names::TargetReleaseSeq, journal.TargetReleaseSeq);
  journal.TargetReleaseId = ReadText(root, Names::TargetReleaseId);
  if (const JsonValue* operations = ReadContainer(root, Names::Operations, true)) {
    journal.Operations.reserve(operations->Items().size());
    for (const auto& item : operations->Items()) journal.Operations.push_back(ReadOp(item));
  }
  // A missing member keeps the journal's default, while one that is present but null goes through
  // StateFromJson and gives a default state.
  if (const JsonValue* state = FindMember(root, Names::NewState)) journal.NewState = StateFromJson(*state);
  journal.CreatedFolders = ReadFolderList(root, Names::CreatedFolders);
  return journal;
}

// The order of steps carries the crash safety: write and flush a temporary file, rename it over
// the journal, then flush the folder. Until the rename, the previous journal is untouched.
void Journals::Write(const std::string& path, const TransactionJournal& journal) {
  // Built before anything on disk is touched, so a failure to serialize leaves neither a folder
  // nor a temporary file behind.
  std::string text = ToText(journal);
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) Core::ThrowErrno(ec.value(), "create folder", folder);
  }
  // Placed beside the target, because a rename can't move a file to another file system.
  std::string temporary = path + std::string(JournalTempSuffix);
  WriteDurably(temporary, text);

  struct stat existing {};
  // lstat doesn't follow links, so a link at this path counts as existing, even a dangling one,
  // and the rename replaces the link itself rather than what it points to.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) Core::ThrowLastErrno("replace", path);
  } else {
    // Nothing was there a moment ago, so the move refuses to overwrite: an entry that appeared
    // since the check makes this throw instead of being lost.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
      Core::ThrowLastErrno("move", path);
  }
  // The rename changes the folder, not the file, so the folder needs a flush of its own for the
  // new name to survive a power cut. A bare file name has no parent path, hence the current
  // folder.
  FlushFolder(folder.empty() ? std::string(".") : folder.string());
}

// The path is passed a second time only to name the file in the message about an empty journal.
TransactionJournal Journals::Read(const std::string& path) { return FromText(Fs::ReadControlFile(path), path); }

}  // namespace TolvarExpress::Transaction
