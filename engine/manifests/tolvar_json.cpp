/*
 * Converts the manifest, install-state and configuration records to JSON text and back. A table
 * per record type pairs JSON names with pointers to members; writing walks the table and feeds a
 * rapidjson writer, while reading first parses the text into a JsonValue tree and then fills a
 * record from it. Both directions recurse through overloads for strings, integers, booleans,
 * lists, maps and records. Read errors travel up as a private exception that gathers a path, and
 * Deserialize turns them into Core::JsonException.
 */
#include "engine/manifests/tolvar_json.hpp"

#include <charconv>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/json_names.hpp"
#include "engine/manifests/json_value.hpp"

namespace TolvarExpress::Manifests {

namespace {

// ---------------------------------------------------------------------------
// Member tables. One table per object type drives both its writer and its
// reader, so the two can never disagree on names or order. `Required` marks a
// record member without a declared default: a text without it does not read.
// Every other member keeps the value the default-constructed object holds.

template <class Owner, class T>
struct Member {
  std::string_view Name;
  // A pointer to member rather than an offset or accessor: the same entry reads the field of a
  // const record when writing and assigns it when reading, with its type known at compile time.
  T Owner::*Slot;
  bool Required;
};

// Owner and T are deduced from the pointer, so a table row needs just the name and the field.
template <class Owner, class T>
constexpr Member<Owner, T> Req(std::string_view name, T Owner::*slot) {
  return {name, slot, true};
}

// Optional here concerns reading alone. Whether a field can be left out when writing depends on
// its type being std::optional, not on this flag.
template <class Owner, class T>
constexpr Member<Owner, T> Opt(std::string_view name, T Owner::*slot) {
  return {name, slot, false};
}

namespace N = JsonNames;

// Declared without a definition on purpose: a type with no specialization has no Members, which
// makes ObjectType false for it and keeps it away from the record overloads.
template <class T>
struct Table;

template <>
struct Table<ArtifactRef> {
  using R = ArtifactRef;
  // The order of the rows is the order of the members in the written text, here and in the tables
  // below. Moving a row changes the bytes of a document, though not what can be read.
  static constexpr auto Members = std::make_tuple(Req(N::Key, &R::Key), Req(N::Hash, &R::Hash),
                                                  Req(N::Size, &R::Size));
};

template <>
struct Table<SignatureEnvelope> {
  using R = SignatureEnvelope;
  static constexpr auto Members = std::make_tuple(Req(N::KeyId, &R::KeyId), Req(N::Alg, &R::Alg),
                                                  Req(N::Sig, &R::Sig));
};

template <>
struct Table<MirrorEntry> {
  using R = MirrorEntry;
  // An absent priority reads as 0 and an absent scheme as DefaultScheme. Both are written even at
  // those values, whereas regions is left out when it holds no list.
  static constexpr auto Members = std::make_tuple(Req(N::Host, &R::Host), Opt(N::Regions, &R::Regions),
                                                  Opt(N::Priority, &R::Priority), Opt(N::Scheme, &R::Scheme));
};

template <>
struct Table<PublicKeyEntry> {
  using R = PublicKeyEntry;
  static constexpr auto Members = std::make_tuple(Req(N::Id, &R::Id), Req(N::Alg, &R::Alg),
                                                  Req(N::Key, &R::Key));
};

template <>
struct Table<ConfigManifest> {
  using R = ConfigManifest;
  static constexpr auto Members =
      std::make_tuple(Req(N::SchemaVersion, &R::SchemaVersion), Req(N::Mirrors, &R::Mirrors),
                      Req(N::Channels, &R::Channels), Req(N::PublicKeys, &R::PublicKeys),
                      Req(N::MinBootstrapper, &R::MinBootstrapper), Opt(N::Signature, &R::Signature));
};

template <>
struct Table<LaunchSpec> {
  using R = LaunchSpec;
  // A launch description must have its argument list even when there are no arguments; an empty
  // array satisfies that, a missing member does not.
  static constexpr auto Members = std::make_tuple(Req(N::Bin, &R::Bin), Req(N::Args, &R::Args),
                                                  Opt(N::WorkingDir, &R::WorkingDir));
};

template <>
struct Table<MonolithRef> {
  using R = MonolithRef;
  static constexpr auto Members = std::make_tuple(Req(N::Artifact, &R::Artifact),
                                                  Req(N::BundleName, &R::BundleName),
                                                  Req(N::Version, &R::Version));
};

template <>
struct Table<BootstrapperManifest> {
  using R = BootstrapperManifest;
  static constexpr auto Members =
      std::make_tuple(Req(N::SchemaVersion, &R::SchemaVersion), Req(N::Channel, &R::Channel),
                      Req(N::Seq, &R::Seq), Req(N::Version, &R::Version), Req(N::CreatedAt, &R::CreatedAt),
                      Req(N::Full, &R::Full), Opt(N::Signature, &R::Signature), Opt(N::MacFull, &R::MacFull));
};

template <>
struct Table<PackageRef> {
  using R = PackageRef;
  // The flag named Required is a field of the package record and has nothing to do with the
  // table's own Required marker. It must be present in the text, although the struct gives it a
  // default.
  static constexpr auto Members =
      std::make_tuple(Req(N::Name, &R::Name), Req(N::Version, &R::Version), Req(N::Required, &R::Required),
                      Req(N::Deps, &R::Deps), Req(N::Manifest, &R::Manifest));
};

template <>
struct Table<LegacyBootstrapperRef> {
  using R = LegacyBootstrapperRef;
  static constexpr auto Members = std::make_tuple(Req(N::Version, &R::Version), Req(N::Full, &R::Full));
};

template <>
struct Table<ReleaseManifest> {
  using R = ReleaseManifest;
  // The five optional rows are all std::optional fields, so a release without them is written with
  // no trace of them, and a text without them reads back as the same empty fields.
  static constexpr auto Members = std::make_tuple(
      Req(N::SchemaVersion, &R::SchemaVersion), Req(N::Channel, &R::Channel),
      Req(N::ReleaseSeq, &R::ReleaseSeq), Req(N::ReleaseId, &R::ReleaseId), Req(N::CreatedAt, &R::CreatedAt),
      Req(N::Packages, &R::Packages), Opt(N::Launch, &R::Launch), Opt(N::Bootstrapper, &R::Bootstrapper),
      Opt(N::Signature, &R::Signature), Opt(N::MacApp, &R::MacApp), Opt(N::MacLaunch, &R::MacLaunch));
};

template <>
struct Table<InstallerRuntimeConfig> {
  using R = InstallerRuntimeConfig;
  static constexpr auto Members =
      std::make_tuple(Req(N::SeedHosts, &R::SeedHosts), Req(N::PinnedKeys, &R::PinnedKeys),
                      Req(N::BootstrapperFileName, &R::BootstrapperFileName),
                      Req(N::DefaultChannel, &R::DefaultChannel), Req(N::Scheme, &R::Scheme));
};

template <>
struct Table<ChunkEntry> {
  using R = ChunkEntry;
  static constexpr auto Members = std::make_tuple(Req(N::Hash, &R::Hash), Req(N::Size, &R::Size));
};

template <>
struct Table<RegionEntry> {
  using R = RegionEntry;
  static constexpr auto Members = std::make_tuple(Req(N::Chunk, &R::Chunk), Req(N::Offset, &R::Offset),
                                                  Req(N::Length, &R::Length));
};

template <>
struct Table<FileEntry> {
  using R = FileEntry;
  static constexpr auto Members =
      std::make_tuple(Req(N::Path, &R::Path), Req(N::Hash, &R::Hash), Req(N::Size, &R::Size),
                      Req(N::Regions, &R::Regions), Opt(N::Exec, &R::Exec));
};

template <>
struct Table<HookDef> {
  using R = HookDef;
  static constexpr auto Members =
      std::make_tuple(Req(N::Id, &R::Id), Req(N::Kind, &R::Kind), Opt(N::Query, &R::Query),
                      Opt(N::Origin, &R::Origin), Opt(N::Target, &R::Target), Opt(N::Override, &R::Override));
};

template <>
struct Table<PackageManifest> {
  using R = PackageManifest;
  static constexpr auto Members =
      std::make_tuple(Req(N::SchemaVersion, &R::SchemaVersion), Req(N::Name, &R::Name),
                      Req(N::Version, &R::Version), Req(N::TargetRoot, &R::TargetRoot),
                      Req(N::Chunks, &R::Chunks), Req(N::Files, &R::Files), Req(N::Hooks, &R::Hooks));
};

template <>
struct Table<InstalledPackage> {
  using R = InstalledPackage;
  static constexpr auto Members =
      std::make_tuple(Req(N::Name, &R::Name), Req(N::Version, &R::Version),
                      Req(N::ManifestHash, &R::ManifestHash), Opt(N::Manifest, &R::Manifest));
};

template <>
struct Table<LocalInstallState> {
  using R = LocalInstallState;
  // No row is required, so the text {} reads as the default state, with SchemaVersion 1 and no
  // packages. When written, all six members appear, because none of the fields is a std::optional.
  static constexpr auto Members =
      std::make_tuple(Opt(N::SchemaVersion, &R::SchemaVersion), Opt(N::Channel, &R::Channel),
                      Opt(N::ReleaseSeq, &R::ReleaseSeq), Opt(N::ReleaseId, &R::ReleaseId),
                      Opt(N::BootstrapperVersion, &R::BootstrapperVersion), Opt(N::Packages, &R::Packages));
};

template <>
struct Table<TolvarProjectConfig> {
  using R = TolvarProjectConfig;
  static constexpr auto Members = std::make_tuple(
      Opt(N::AppName, &R::AppName), Opt(N::BootstrapperFileName, &R::BootstrapperFileName),
      Opt(N::DefaultChannel, &R::DefaultChannel), Opt(N::Channels, &R::Channels),
      Opt(N::SeedHosts, &R::SeedHosts), Opt(N::Scheme, &R::Scheme), Opt(N::MinBootstrapper, &R::MinBootstrapper),
      Opt(N::KeyId, &R::KeyId), Opt(N::PublicKey, &R::PublicKey), Opt(N::Mirrors, &R::Mirrors),
      Opt(N::Launch, &R::Launch), Opt(N::WorkerUrl, &R::WorkerUrl));
};

// True exactly for types with a table. It keeps the generic record overloads from competing with
// those for strings, numbers, lists and maps.
template <class T>
concept ObjectType = requires { Table<T>::Members; };

// Supplies the index sequence for ReadObject and the check that its 64-bit mask is wide enough.
template <class T>
constexpr std::size_t MemberCount = std::tuple_size_v<std::remove_cv_t<decltype(Table<T>::Members)>>;

// ---------------------------------------------------------------------------
// Writing.

[[noreturn]] void ThrowUnwritable() {
  throw Core::JsonException("A string to be written as JSON is not valid UTF-8 text.");
}

// These declarations must precede the templates that call them. Lists, maps and records call
// WriteValue for their contents, and for an element such as std::string or an integer,
// argument-dependent lookup does not reach this unnamed namespace, so only overloads already
// declared are found.
template <class W>
void WriteValue(W& w, const std::string& value);
template <class W>
void WriteValue(W& w, std::int32_t value);
template <class W>
void WriteValue(W& w, std::int64_t value);
template <class W>
void WriteValue(W& w, bool value);
template <class W, class T>
void WriteValue(W& w, const std::vector<T>& value);
template <class W, class T>
void WriteValue(W& w, const OrderedMap<T>& value);
template <class W, ObjectType T>
void WriteValue(W& w, const T& value);

// Member names of the tables are plain ASCII; map keys and string values are
// checked: a string that is not valid UTF-8 would make a document that no
// reader accepts (an install state that reads as unreadable), so writing it
// fails instead.
template <class W>
void WriteName(W& w, std::string_view name) {
  // The length is passed explicitly because a string_view need not end in a NUL.
  w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

template <class W>
void WriteKey(W& w, const std::string& key) {
  // Checked before anything of the key is emitted. A throw here abandons a half-written buffer,
  // which is harmless since the buffer is local to the serializing call and no text is returned.
  if (!IsValidUtf8(key)) ThrowUnwritable();
  WriteName(w, key);
}

template <class W>
void WriteValue(W& w, const std::string& value) {
  if (!IsValidUtf8(value)) ThrowUnwritable();
  // Passing the size keeps a string with an embedded NUL whole; the writer escapes that character.
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

template <class W>
void WriteValue(W& w, std::int32_t value) {
  w.Int(value);
}

template <class W>
void WriteValue(W& w, std::int64_t value) {
  w.Int64(value);
}

template <class W>
void WriteValue(W& w, bool value) {
  w.Bool(value);
}

// An empty list is written as an empty array rather than omitted, which the required list members
// rely on when they are read back.
template <class W, class T>
void WriteValue(W& w, const std::vector<T>& value) {
  w.StartArray();
  for (const T& item : value) WriteValue(w, item);
  w.EndArray();
}

// Entries come out in the map's insertion order, so equal maps give equal text.
template <class W, class T>
void WriteValue(W& w, const OrderedMap<T>& value) {
  w.StartObject();
  for (const auto& [key, item] : value) {
    WriteKey(w, key);
    WriteValue(w, item);
  }
  w.EndObject();
}

template <class W, class T>
void WriteMember(W& w, std::string_view name, const T& value) {
  WriteName(w, name);
  WriteValue(w, value);
}

// More specialized than the overload above, so it is chosen for each std::optional field. An empty
// one writes neither its name nor a null; the test must come before WriteName, because a name
// without a value would break the object.
template <class W, class T>
void WriteMember(W& w, std::string_view name, const std::optional<T>& value) {
  if (!value) return;
  WriteName(w, name);
  WriteValue(w, *value);
}

template <class W, ObjectType T>
void WriteValue(W& w, const T& value) {
  w.StartObject();
  // The fold over the comma operator runs left to right, which is what turns the order of the
  // table into the order of the text.
  std::apply([&](const auto&... member) { (WriteMember(w, member.Name, value.*(member.Slot)), ...); },
             Table<T>::Members);
  w.EndObject();
}

using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;
using IndentedWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// ---------------------------------------------------------------------------
// Reading. A failure deep inside a document carries the path to the value
// that failed; each level prepends its own step on the way out. The reader
// owns the tree it reads from and moves strings out of it.

struct ReadFailure {
  // Empty where the failure arises; callers insert their steps at the front. A bad member b in
  // item 2 of member a grows from .b to [2].b to .a[2].b.
  std::string Path;
  std::string Reason;
};

[[noreturn]] void Fail(std::string reason) { throw ReadFailure{std::string(), std::move(reason)}; }

[[noreturn]] void FailKind(const char* expected, const JsonValue& value) {
  Fail(fmt::format("expected {}, found {}", expected, DescribeKind(value.GetKind())));
}

// Functions cannot be overloaded on their return type, so this empty type carries the wanted
// result type as an argument. Wrapping also lets the optional, list and map overloads match on
// their element type.
template <class T>
struct Tag {};

std::string ReadAs(JsonValue& v, Tag<std::string>);
std::int32_t ReadAs(JsonValue& v, Tag<std::int32_t>);
std::int64_t ReadAs(JsonValue& v, Tag<std::int64_t>);
bool ReadAs(JsonValue& v, Tag<bool>);
template <class T>
std::optional<T> ReadAs(JsonValue& v, Tag<std::optional<T>>);
template <class T>
std::vector<T> ReadAs(JsonValue& v, Tag<std::vector<T>>);
template <class T>
OrderedMap<T> ReadAs(JsonValue& v, Tag<OrderedMap<T>>);
template <ObjectType T>
T ReadAs(JsonValue& v, Tag<T>);

std::string ReadAs(JsonValue& v, Tag<std::string>) {
  if (!v.IsString()) FailKind("a string", v);
  // The string is moved out, so a value in the tree can be read once. That holds because each
  // array item or member is handed to a single read.
  return std::move(v.GetString());
}

// Converts from the number's original text, so no value passes through floating point and 64-bit
// integers keep all their digits.
template <class Int>
Int ReadInteger(const JsonValue& v) {
  if (!v.IsNumber()) FailKind("an integer", v);
  const std::string& text = v.NumberText();
  Int result{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, result);
  // For a 32-bit field, 2147483647 is accepted and 2147483648 ends here. The range is tested first
  // because the parse also reports an error code in that case, and the general message below would
  // hide the cause.
  if (ec == std::errc::result_out_of_range) {
    Fail(fmt::format("the integer {} is out of range for {} bits", text, sizeof(Int) * 8));
  }
  // The whole text must be consumed. For 1.0 the parse stops at the point with the value 1, and
  // for 1e3 at the e, so both are refused although they equal integers; -0 reads as 0.
  if (ec != std::errc() || ptr != end) Fail(fmt::format("expected an integer, found the number {}", text));
  return result;
}

std::int32_t ReadAs(JsonValue& v, Tag<std::int32_t>) { return ReadInteger<std::int32_t>(v); }

std::int64_t ReadAs(JsonValue& v, Tag<std::int64_t>) { return ReadInteger<std::int64_t>(v); }

bool ReadAs(JsonValue& v, Tag<bool>) {
  if (!v.IsBoolean()) FailKind("true or false", v);
  return v.GetBoolean();
}

template <class T>
std::optional<T> ReadAs(JsonValue& v, Tag<std::optional<T>>) {
  // An explicit null and an absent member thus give the same empty field. Other types have no such
  // case, so null for a plain string or integer is a failure.
  if (v.IsNull()) return std::nullopt;
  return ReadAs(v, Tag<T>{});
}

template <class T>
std::vector<T> ReadAs(JsonValue& v, Tag<std::vector<T>>) {
  if (!v.IsArray()) FailKind("an array", v);
  auto& items = v.Items();
  std::vector<T> result;
  result.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      result.push_back(ReadAs(items[i], Tag<T>{}));
    } catch (ReadFailure& failure) {
      // The failure is caught by non-const reference and rethrown with a bare throw, so the step
      // is added to the same object that the outer levels will extend.
      failure.Path.insert(0, fmt::format("[{}]", i));
      throw;
    }
  }
  return result;
}

// Member names and map keys in a path: plain names as `.name`, anything else
// quoted.
std::string PathStep(std::string_view name) {
  // An empty name also counts as not plain, since a lone dot would not show which member is meant.
  // For example, app_1 gives .app_1 and my-app gives ["my-app"].
  bool plain = !name.empty();
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      plain = false;
    }
  }
  return plain ? fmt::format(".{}", name) : fmt::format("[\"{}\"]", name);
}

template <class T>
OrderedMap<T> ReadAs(JsonValue& v, Tag<OrderedMap<T>>) {
  if (!v.IsObject()) FailKind("an object", v);
  auto& members = v.Members();
  std::vector<typename OrderedMap<T>::value_type> entries;
  entries.reserve(members.size());
  for (JsonMember& member : members) {
    try {
      // The value is read before the name is moved out, because the handler below still needs the
      // name for the path. Values of repeated keys are each read, so a malformed earlier one fails
      // the document even if a later one would replace it. With valid values, {"a":1,"b":2,"a":3}
      // becomes a=3, b=2, in that order.
      T value = ReadAs(member.Value, Tag<T>{});
      entries.emplace_back(std::move(member.Name), std::move(value));
    } catch (ReadFailure& failure) {
      failure.Path.insert(0, PathStep(member.Name));
      throw;
    }
  }
  // A received map may hold any number of keys: no lookup per key.
  return OrderedMap<T>::FromEntries(std::move(entries));
}

// Returns whether this table entry has the name, which tells the caller's fold to stop or try the
// next entry. Names are compared exactly, including case. A repeated member assigns again, so the
// last occurrence stays.
template <class Owner, class T>
bool ReadMember(Owner& owner, const Member<Owner, T>& member, JsonMember& json) {
  if (json.Name != member.Name) return false;
  try {
    owner.*(member.Slot) = ReadAs(json.Value, Tag<T>{});
  } catch (ReadFailure& failure) {
    failure.Path.insert(0, PathStep(json.Name));
    throw;
  }
  return true;
}

template <ObjectType T, std::size_t... I>
T ReadObject(JsonValue& v, std::index_sequence<I...>) {
  if (!v.IsObject()) FailKind("an object", v);
  constexpr const auto& members = Table<T>::Members;
  // Value-initialized so that the struct's own defaults are in place; members missing from the
  // text simply never overwrite them.
  T result{};
  // One bit per table entry, set by its index once that member has been read. For a table of
  // three, reading the first two gives 0b011, and the clear third bit reveals the missing member.
  std::uint64_t seen = 0;
  for (JsonMember& json : v.Members()) {
    // The first table entry with this name takes the value; names are unique
    // within a table. A name no entry has is skipped.
    (void)((ReadMember(result, std::get<I>(members), json) && ((seen |= std::uint64_t{1} << I), true)) || ...);
  }
  // Runs after all members are read, as they may come in any order. The first missing entry in
  // table order is the one reported, and the path ends at the object that lacks it. Presence is
  // all that counts here; a null of the wrong kind has already failed in ReadAs.
  auto check = [&](const auto& member, std::size_t index) {
    if (member.Required && (seen & (std::uint64_t{1} << index)) == 0) {
      Fail(fmt::format("the member \"{}\" is missing", member.Name));
    }
  };
  (check(std::get<I>(members), I), ...);
  return result;
}

template <ObjectType T>
T ReadAs(JsonValue& v, Tag<T>) {
  // The mask in ReadObject has 64 bits, and a shift by 64 or more would be undefined, so a larger
  // table must not compile.
  static_assert(MemberCount<T> <= 64);
  return ReadObject<T>(v, std::make_index_sequence<MemberCount<T>>{});
}

}  // namespace

namespace TolvarJson {

template <TolvarJsonDocument T>
std::string Serialize(const T& value) {
  rapidjson::StringBuffer buffer;
  CompactWriter writer(buffer);
  WriteValue(writer, value);
  // Built from pointer and size rather than from a terminated string, copying the text before the
  // buffer goes away.
  return std::string(buffer.GetString(), buffer.GetSize());
}

template <TolvarJsonDocument T>
std::string SerializePretty(const T& value) {
  rapidjson::StringBuffer buffer;
  IndentedWriter writer(buffer);
  // Replaces rapidjson's default of four spaces. Apart from whitespace, the text has the same
  // members in the same order as Serialize gives.
  writer.SetIndent(' ', 2);
  WriteValue(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

template <TolvarJsonDocument T>
std::optional<T> Deserialize(std::string_view text) {
  // A default-constructed string_view has a null pointer and is treated as a caller's error,
  // distinct from an empty text, which goes on to the parser and fails there as bad JSON.
  if (text.data() == nullptr) throw Core::ArgumentException("No JSON text was given.");
  JsonValue root = ParseJson(text);
  // A document that is just null means no value, so callers must be ready for an empty result as
  // well as for an exception.
  if (root.IsNull()) return std::nullopt;
  try {
    return ReadAs(root, Tag<T>{});
  } catch (const ReadFailure& failure) {
    // The dollar sign stands for the root, so a failure at the top level is reported at $ and a
    // nested one at, say, $.a[2].b. ReadFailure is private to this source file, hence the
    // conversion before it can leave.
    throw Core::JsonException(fmt::format("The JSON value at ${} cannot be read: {}.", failure.Path, failure.Reason));
  }
}

// The template bodies are defined in this source file, so other translation units can link just
// the instantiations made here. A new document type needs a table above and a line in the list
// below.
#define TOLVAR_JSON_DOCUMENT(T)                                     \
  template std::string Serialize<T>(const T&);                      \
  template std::string SerializePretty<T>(const T&);                \
  template std::optional<T> Deserialize<T>(std::string_view);

// Records that normally sit inside others are listed too, so each can be serialized or read as a
// document of its own.
TOLVAR_JSON_DOCUMENT(ArtifactRef)
TOLVAR_JSON_DOCUMENT(SignatureEnvelope)
TOLVAR_JSON_DOCUMENT(ConfigManifest)
TOLVAR_JSON_DOCUMENT(MirrorEntry)
TOLVAR_JSON_DOCUMENT(PublicKeyEntry)
TOLVAR_JSON_DOCUMENT(LaunchSpec)
TOLVAR_JSON_DOCUMENT(MonolithRef)
TOLVAR_JSON_DOCUMENT(BootstrapperManifest)
TOLVAR_JSON_DOCUMENT(ReleaseManifest)
TOLVAR_JSON_DOCUMENT(PackageRef)
TOLVAR_JSON_DOCUMENT(LegacyBootstrapperRef)
TOLVAR_JSON_DOCUMENT(InstallerRuntimeConfig)
TOLVAR_JSON_DOCUMENT(PackageManifest)
TOLVAR_JSON_DOCUMENT(ChunkEntry)
TOLVAR_JSON_DOCUMENT(FileEntry)
TOLVAR_JSON_DOCUMENT(RegionEntry)
TOLVAR_JSON_DOCUMENT(HookDef)
TOLVAR_JSON_DOCUMENT(InstalledPackage)
TOLVAR_JSON_DOCUMENT(LocalInstallState)
TOLVAR_JSON_DOCUMENT(TolvarProjectConfig)

#undef TOLVAR_JSON_DOCUMENT

}  // namespace TolvarJson

}  // namespace TolvarExpress::Manifests
