/*
 * Converts the update records to and from JSON text and describes their types and members at run
 * time. Reading parses the text into a tree and walks it by the C++ type wanted; writing follows
 * the same types and streams into a text writer. Immutable records need only a table entry per
 * member, while the mutable install state has separate code for reading, writing and description
 * that must be kept in step by hand. The context owns the descriptors, fills them in its
 * constructor and finds them by a linear search on the type.
 */
#include "legacy-manifests/my_json_context.hpp"

#include <charconv>
#include <tuple>
#include <type_traits>
#include <utility>

#include "legacy-manifests/json_document.hpp"
#include "legacy-manifests/json_text_writer.hpp"

namespace Quarn::UpdateSystem {
namespace {

using Detail::JsonNode;
using Detail::JsonTextWriter;

// ---------------------------------------------------------------------------
// Record shapes: each record's members in declaration order, which is also
// its constructor's parameter order. Reading, writing and the descriptors are
// all derived from these tables.

template <class R, class V, auto Getter>
struct Field {
  using Record = R;
  using Value = V;
  // The getter's name as text, used by the descriptors; the JSON name comes from the member
  // constant.
  std::string_view property;
  const MemberName* member;
  // Goes into the descriptors only. The reader takes null for any string, list or record, whatever
  // this says.
  bool nullable;
  // Needed because default_value exists in every field, so its content alone cannot show whether a
  // default was declared.
  bool has_default = false;
  V default_value{};
  // decltype(auto) passes on exactly what the getter returns, so a getter returning a reference
  // causes no copy here.
  static decltype(auto) Get(const R& record) { return (record.*Getter)(); }
};

// Strips const and reference from the getter's return type, because the reader and writer pick
// their branch by exact type.
#define QUARN_FIELD_TYPE(R, Prop) \
  Field<R, std::remove_cvref_t<decltype(std::declval<const R&>().Prop())>, &R::Prop>
// The text and the getter pointer both come from Prop, so they cannot drift apart. The
// initializers left out keep has_default false.
#define QUARN_FIELD(R, Prop, Member, Nullable) \
  QUARN_FIELD_TYPE(R, Prop) { #Prop, &Member, Nullable }
#define QUARN_FIELD_DEFAULT(R, Prop, Member, Nullable, Default) \
  QUARN_FIELD_TYPE(R, Prop) { #Prop, &Member, Nullable, true, Default }

// Only declared here: reading, writing or describing a record that has no table fails to compile.
template <class R>
struct Shape;

template <>
struct Shape<ExecTarget> {
  // The table is built on the first call and shared afterwards. Its order matters twice: values go
  // to the constructor by position, and members are written in this sequence. Two members of the
  // same type listed the wrong way round would still compile and swap their values.
  static const auto& Fields() {
    static const auto fields = std::make_tuple(QUARN_FIELD(ExecTarget, Bin, BinMember, false),
                                               QUARN_FIELD(ExecTarget, Args, ArgsMember, false),
                                               QUARN_FIELD(ExecTarget, BaseFolder, BaseFolderMember, true));
    return fields;
  }
};

template <>
struct Shape<ExecOs> {
  static const auto& Fields() {
    static const auto fields = std::make_tuple(QUARN_FIELD(ExecOs, Windows, WindowsMember, false));
    return fields;
  }
};

template <>
struct Shape<UpdatePackage> {
  static const auto& Fields() {
    static const auto fields = std::make_tuple(
        QUARN_FIELD(UpdatePackage, PackageName, NameMember, false),
        QUARN_FIELD(UpdatePackage, Url, UrlMember, true), QUARN_FIELD(UpdatePackage, Hash, HashMember, false),
        QUARN_FIELD(UpdatePackage, Tool, ToolMember, false),
        QUARN_FIELD(UpdatePackage, RelativePath, RelativePathMember, false));
    return fields;
  }
};

template <>
struct Shape<PostInstallHook> {
  static const auto& Fields() {
    static const auto fields = std::make_tuple(QUARN_FIELD(PostInstallHook, HookName, HookNameMember, false),
                                               QUARN_FIELD(PostInstallHook, Tool, ToolMember, false),
                                               QUARN_FIELD(PostInstallHook, Query, QueryMember, true),
                                               QUARN_FIELD(PostInstallHook, Origin, OriginMember, true),
                                               QUARN_FIELD(PostInstallHook, Target, TargetMember, true),
                                               QUARN_FIELD(PostInstallHook, Override, OverrideMember, false));
    return fields;
  }
};

template <>
struct Shape<UpdateManifest> {
  static const auto& Fields() {
    static const auto fields =
        std::make_tuple(QUARN_FIELD(UpdateManifest, Component, ComponentMember, false),
                        QUARN_FIELD(UpdateManifest, Version, VersionMember, false),
                        QUARN_FIELD(UpdateManifest, Packages, PackagesMember, false),
                        QUARN_FIELD(UpdateManifest, PostInstallHooks, PostInstallHooksMember, false),
                        QUARN_FIELD(UpdateManifest, ExecOs, ExecOsMember, false));
    return fields;
  }
};

template <>
struct Shape<UpdaterManifestInfo> {
  static const auto& Fields() {
    static const auto fields =
        std::make_tuple(QUARN_FIELD(UpdaterManifestInfo, LatestHash, LatestHashMember, false),
                        QUARN_FIELD(UpdaterManifestInfo, Url, UrlMember, false));
    return fields;
  }
};

template <>
struct Shape<ComponentDefinition> {
  static const auto& Fields() {
    // An absent "req" reads as true, so {"id":"x"} and {"id":"x","req":true} give equal members.
    static const auto fields =
        std::make_tuple(QUARN_FIELD(ComponentDefinition, Name, NameMember, false),
                        QUARN_FIELD_DEFAULT(ComponentDefinition, Required, RequiredMember, false, true));
    return fields;
  }
};

template <>
struct Shape<GlobalConfig> {
  static const auto& Fields() {
    // The three declared defaults are null, which an absent member would give anyway. They make a
    // difference in the descriptors, where these parameters show up as having a default.
    static const auto fields = std::make_tuple(
        QUARN_FIELD(GlobalConfig, Endpoints, EndpointsMember, false),
        QUARN_FIELD(GlobalConfig, LimitedRegions, LimitedRegionsMember, false),
        QUARN_FIELD(GlobalConfig, BaseUrl, BaseUrlMember, false),
        QUARN_FIELD(GlobalConfig, Manifest, ManifestMember, false),
        QUARN_FIELD(GlobalConfig, Self, SelfMember, false),
        QUARN_FIELD(GlobalConfig, ComponentManifest, ComponentManifestMember, false),
        QUARN_FIELD_DEFAULT(GlobalConfig, Components, ComponentsMember, true, nullptr),
        QUARN_FIELD_DEFAULT(GlobalConfig, AltManifestAddr, AltManifestAddrMember, true, std::nullopt),
        QUARN_FIELD_DEFAULT(GlobalConfig, AltSelfUpdateAddr, AltSelfUpdateAddrMember, true, std::nullopt));
    return fields;
  }
};

template <>
struct Shape<DeltaManifest> {
  static const auto& Fields() {
    static const auto fields =
        std::make_tuple(QUARN_FIELD(DeltaManifest, Component, ComponentMember, false),
                        QUARN_FIELD(DeltaManifest, TargetVersion, TargetVersionMember, false),
                        QUARN_FIELD(DeltaManifest, FullPackageSize, FullPackageSizeMember, false),
                        QUARN_FIELD(DeltaManifest, Chain, ChainMember, false));
    return fields;
  }
};

template <>
struct Shape<DeltaEntry> {
  static const auto& Fields() {
    static const auto fields = std::make_tuple(QUARN_FIELD(DeltaEntry, FromVersion, FromVersionMember, false),
                                               QUARN_FIELD(DeltaEntry, ToVersion, ToVersionMember, false),
                                               QUARN_FIELD(DeltaEntry, Url, UrlMember, false),
                                               QUARN_FIELD(DeltaEntry, Hash, HashMember, false),
                                               QUARN_FIELD(DeltaEntry, Size, SizeMember, false));
    return fields;
  }
};

template <>
struct Shape<DeltaPatchMetadata> {
  static const auto& Fields() {
    static const auto fields =
        std::make_tuple(QUARN_FIELD(DeltaPatchMetadata, FromVersion, FromVersionMember, false),
                        QUARN_FIELD(DeltaPatchMetadata, ToVersion, ToVersionMember, false),
                        QUARN_FIELD(DeltaPatchMetadata, Operations, OperationsMember, false));
    return fields;
  }
};

template <>
struct Shape<DeltaFileOperation> {
  static const auto& Fields() {
    static const auto fields =
        std::make_tuple(QUARN_FIELD(DeltaFileOperation, Path, PathMember, false),
                        QUARN_FIELD(DeltaFileOperation, Op, OpMember, false),
                        QUARN_FIELD(DeltaFileOperation, PatchFile, PatchFileMember, true),
                        QUARN_FIELD(DeltaFileOperation, ExpectedHash, ExpectedHashMember, true));
    return fields;
  }
};

#undef QUARN_FIELD_DEFAULT
#undef QUARN_FIELD
#undef QUARN_FIELD_TYPE

// The fold over the comma operator calls f in table order. The index travels as an
// integral_constant, so the callback can recover it from the type and use it as a template
// argument for std::get.
template <class Tuple, class F, std::size_t... I>
void ForEachIndexed(const Tuple& tuple, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(tuple), std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, class F>
void ForEachIndexed(const Tuple& tuple, F&& f) {
  ForEachIndexed(tuple, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Never defined, because it is used only inside decltype: it maps a tuple of fields to the tuple
// of their value types.
template <class... F>
std::tuple<typename F::Value...> ArgumentsFor(const std::tuple<F...>&);

// ---------------------------------------------------------------------------
// Where a read failed, for the error message: "$.pkgs[2].id".

struct PathFrame {
  // Points at the caller's frame on the stack, so a frame must not outlive the call that made it.
  // Null marks the root. Linking frames keeps successful reads free of path strings.
  const PathFrame* parent = nullptr;
  // A view of the key held in the parsed tree, which outlives the frame.
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// Recurses to the root first, so the text grows from left to right. Keys are inserted as they are:
// a member "a.b" under the root renders as "$.a.b".
std::string Render(const PathFrame& frame) {
  std::string parent = frame.parent ? Render(*frame.parent) : std::string();
  if (!frame.parent) return "$";
  if (frame.is_index) return parent + "[" + std::to_string(frame.index) + "]";
  return parent + "." + std::string(frame.key);
}

[[noreturn]] void Fail(const PathFrame& path, std::string_view expected, const JsonNode& found) {
  // Indexed by the numeric value of the node's kind, so the entries must stay in the order of that
  // enumeration.
  static constexpr std::string_view kKinds[] = {"null",     "false",    "true",     "a number",
                                                "a string", "an array", "an object"};
  throw JsonException(Render(path) + ": expected " + std::string(expected) + ", found " +
                      std::string(kKinds[static_cast<int>(found.kind)]) + ".");
}

// ---------------------------------------------------------------------------
// Reading.

template <class T>
struct IsRef : std::false_type {};
// Matches pointers to const records only. Lists point to non-const vectors, so no type satisfies
// both traits.
template <class R>
struct IsRef<std::shared_ptr<const R>> : std::true_type {
  using Record = R;
};

template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::shared_ptr<std::vector<E>>> : std::true_type {
  using Element = E;
};

template <class Int>
Int ReadInteger(const JsonNode& node, const PathFrame& path, std::string_view expected) {
  if (node.kind != JsonNode::Kind::Number) Fail(path, expected, node);
  const std::string& text = node.text;
  // Checked first to give a message of its own. The spelling decides, not the value: 1.0 and 1e3
  // are both refused.
  if (text.find_first_of(".eE") != std::string::npos) {
    throw JsonException(Render(path) + ": " + text + " is not an integer.");
  }
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets the error code, as with 2147483648 for a 32-bit member, and the end check
  // demands that the whole text was used.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw JsonException(Render(path) + ": " + text + " is out of range for " + std::string(expected) + ".");
  }
  return value;
}

template <class T>
T ReadAs(const JsonNode& node, const PathFrame& path);

// Collects the values in a tuple laid out like the constructor's parameters, so the document may
// list members in any order. The record is created only after every member was read, and a failure
// on the way leaves nothing half built.
template <class R>
Ref<R> ReadRecord(const JsonNode& node, const PathFrame& path) {
  if (node.kind == JsonNode::Kind::Null) return nullptr;
  if (node.kind != JsonNode::Kind::Object) Fail(path, "an object or null", node);
  const auto& fields = Shape<R>::Fields();
  // The tuple value-initializes its elements: an absent number ends up as 0 and an absent string,
  // list or record as null, without an error.
  decltype(ArgumentsFor(fields)) arguments;
  ForEachIndexed(fields, [&](const auto& field, auto index) {
    // Defaults go in before the document's members, so a member that is present wins, even with an
    // explicit null.
    if (field.has_default) std::get<decltype(index)::value>(arguments) = field.default_value;
  });
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& name = node.keys[i];
    const JsonNode& value = node.items[i];
    const PathFrame child{&path, name};
    // Compares the name with every field. An unknown name matches none and its value is ignored; a
    // repeated name overwrites, so {"ver":"1","ver":"2"} ends with "2".
    ForEachIndexed(fields, [&](const auto& field, auto index) {
      using Value = typename std::remove_cvref_t<decltype(field)>::Value;
      if (name == field.member->Text)
        std::get<decltype(index)::value>(arguments) = ReadAs<Value>(value, child);
    });
  }
  // Hands the values over by position, moving them out of the tuple, which is not used again.
  return std::apply([](auto&&... values) { return std::make_shared<const R>(std::move(values)...); },
                    std::move(arguments));
}

// Null and an empty array stay distinct: the first gives a null list, the second a list without
// elements. Null elements are kept where the element type can hold them, so ["a",null] reads as
// two strings.
template <class E>
SharedList<E> ReadList(const JsonNode& node, const PathFrame& path) {
  if (node.kind == JsonNode::Kind::Null) return nullptr;
  if (node.kind != JsonNode::Kind::Array) Fail(path, "an array or null", node);
  auto list = std::make_shared<std::vector<E>>();
  list->reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    list->push_back(ReadAs<E>(node.items[i], PathFrame{&path, {}, i, true}));
  }
  return list;
}

ComponentDictionaryRef ReadDictionary(const JsonNode& node, const PathFrame& path) {
  if (node.kind == JsonNode::Kind::Null) return nullptr;
  if (node.kind != JsonNode::Kind::Object) Fail(path, "an object or null", node);
  auto dictionary = std::make_shared<ComponentDictionary>();
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& name = node.keys[i];
    // A null value still creates the key, and a repeated key replaces the manifest but keeps its
    // first position.
    dictionary->Set(name, ReadRecord<UpdateManifest>(node.items[i], PathFrame{&path, name}));
  }
  return dictionary;
}

// Built empty, then each member is handed to its setter in document order:
// the computed members store into whichever dictionary is current then.
LocalInstallStateRef ReadLocalInstallState(const JsonNode& node, const PathFrame& path) {
  if (node.kind == JsonNode::Kind::Null) return nullptr;
  if (node.kind != JsonNode::Kind::Object) Fail(path, "an object or null", node);
  // The constructor supplies an empty dictionary, which stays in use until a "comps" member
  // replaces it.
  auto state = std::make_shared<LocalInstallState>();
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& name = node.keys[i];
    const JsonNode& value = node.items[i];
    const PathFrame child{&path, name};
    using Setter = void (LocalInstallState::*)(Ref<UpdateManifest>);
    // Stays null for the version, the dictionary and unknown names, none of which need the shared
    // step below.
    Setter computed = nullptr;
    if (name == VersionMember.Text) {
      state->SetVersion(ReadInteger<std::int32_t>(value, child, "a 32-bit integer"));
    } else if (name == ComponentsMember.Text) {
      state->SetComponents(ReadDictionary(value, child));
    } else if (name == CoreComponentKey.Text) {
      computed = &LocalInstallState::SetCoreVersion;
    } else if (name == UiComponentKey.Text) {
      computed = &LocalInstallState::SetUiVersion;
    } else if (name == ToolsComponentKey.Text) {
      computed = &LocalInstallState::SetToolsVersion;
    }
    if (computed) {
      // Read outside the try block, so a failure inside the manifest keeps its own, deeper path
      // and is not wrapped again.
      Ref<UpdateManifest> manifest = ReadRecord<UpdateManifest>(value, child);
      try {
        (state.get()->*computed)(std::move(manifest));
      } catch (const Exception& e) {
        // Reached when a manifest arrives while there is no dictionary. The message gains the
        // path, as in "$.tools: Cannot store component 'tools': ...", and the setter's exception
        // is kept as the inner one.
        throw JsonException(Render(child) + ": " + e.Message(), std::current_exception());
      }
    }
  }
  return state;
}

// Picks the branch at compile time from the exact type, and lists and records recurse through here
// for their parts. The branches that end in Fail need no return after it, since it does not
// return.
template <class T>
T ReadAs(const JsonNode& node, const PathFrame& path) {
  if constexpr (std::is_same_v<T, bool>) {
    if (node.kind == JsonNode::Kind::True) return true;
    if (node.kind == JsonNode::Kind::False) return false;
    Fail(path, "true or false", node);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return ReadInteger<std::int32_t>(node, path, "a 32-bit integer");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return ReadInteger<std::int64_t>(node, path, "a 64-bit integer");
  } else if constexpr (std::is_same_v<T, QuarnComponentKind>) {
    // The number is cast without comparing it to the enumerators, so one that names none is
    // carried along and written back unchanged.
    return static_cast<QuarnComponentKind>(ReadInteger<std::int32_t>(node, path, "a 32-bit integer"));
  } else if constexpr (std::is_same_v<T, NullableString>) {
    if (node.kind == JsonNode::Kind::Null) return std::nullopt;
    if (node.kind != JsonNode::Kind::String) Fail(path, "a string or null", node);
    return node.text;
  } else if constexpr (std::is_same_v<T, ComponentDictionaryRef>) {
    return ReadDictionary(node, path);
  } else if constexpr (std::is_same_v<T, LocalInstallStateRef>) {
    return ReadLocalInstallState(node, path);
  } else if constexpr (IsRef<T>::value) {
    return ReadRecord<typename IsRef<T>::Record>(node, path);
  } else if constexpr (IsList<T>::value) {
    return ReadList<typename IsList<T>::Element>(node, path);
  } else {
    // The condition depends on T, so it fires only when an unsupported type is actually requested.
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

template <class T>
T Deserialize(std::string_view json) {
  // The tree lives only for this call. Strings and dictionary keys are copied out of it, so the
  // result does not refer to it or to the input text.
  const JsonNode root = Detail::ParseJson(json);
  // A frame without a parent is the root and renders as "$".
  return ReadAs<T>(root, PathFrame{});
}

// ---------------------------------------------------------------------------
// Writing.

template <class T>
void WriteAs(JsonTextWriter& writer, const T& value);

// Writes each member of the table, nulls and default values included, so the set of names in the
// output does not depend on the record's contents.
template <class R>
void WriteRecord(JsonTextWriter& writer, const Ref<R>& record) {
  if (!record) return writer.Null();
  writer.BeginObject();
  ForEachIndexed(Shape<R>::Fields(), [&](const auto& field, auto) {
    writer.Name(*field.member);
    WriteAs(writer, field.Get(*record));
  });
  writer.EndObject();
}

// Well-known components appear twice, in the dictionary and as computed members. The dictionary
// has to come first: members are applied in document order on reading, and a later dictionary
// would replace the one that had received the computed members.
void WriteLocalInstallState(JsonTextWriter& writer, const LocalInstallStateRef& state) {
  if (!state) return writer.Null();
  writer.BeginObject();
  writer.Name(VersionMember);
  writer.Int(state->Version());
  writer.Name(ComponentsMember);
  WriteAs(writer, state->Components());
  writer.Name(CoreComponentKey);
  // Without a dictionary this getter throws ArgumentNullException, after part of the text has
  // already been appended.
  WriteRecord(writer, state->CoreVersion());
  writer.Name(UiComponentKey);
  WriteRecord(writer, state->UiVersion());
  writer.Name(ToolsComponentKey);
  WriteRecord(writer, state->ToolsVersion());
  writer.EndObject();
}

template <class T>
void WriteAs(JsonTextWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.Bool(value);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    writer.Int(value);
  } else if constexpr (std::is_same_v<T, QuarnComponentKind>) {
    // Written as its number, the form the reader expects.
    writer.Int(static_cast<std::int32_t>(value));
  } else if constexpr (std::is_same_v<T, NullableString>) {
    writer.String(value);
  } else if constexpr (std::is_same_v<T, ComponentDictionaryRef>) {
    if (!value) return writer.Null();
    writer.BeginObject();
    for (const auto& [key, manifest] : *value) {
      // Picks the overload that escapes, as these keys are free text, unlike the pre-encoded
      // member names.
      writer.Name(key);
      WriteRecord(writer, manifest);
    }
    writer.EndObject();
  } else if constexpr (std::is_same_v<T, LocalInstallStateRef>) {
    WriteLocalInstallState(writer, value);
  } else if constexpr (IsRef<T>::value) {
    WriteRecord(writer, value);
  } else if constexpr (IsList<T>::value) {
    if (!value) return writer.Null();
    writer.BeginArray();
    // Null elements are written as null, so the list keeps its length and positions.
    for (const auto& element : *value) WriteAs(writer, element);
    writer.EndArray();
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

template <class T>
std::string Serialize(const T& value) {
  // The writer is local, so an exception on the way discards the partial text and the caller gets
  // none.
  JsonTextWriter writer;
  WriteAs(writer, value);
  return writer.Take();
}

// ---------------------------------------------------------------------------
// Descriptors.

[[noreturn]] void RefuseSet(std::string_view record, std::string_view property) {
  // Records are held through pointers to const, so the descriptor setters have nothing they could
  // change and throw instead.
  throw InvalidOperationException("'" + std::string(record) + "." + std::string(property) +
                                  "' is set only by the record's constructor.");
}

// Taking the addresses of both functions instantiates them, so a type without a reader or writer
// is rejected at compile time, not at first use.
template <class T>
std::unique_ptr<JsonTypeInfoOf<T>> MakeInfo(JsonTypeKind kind, const MyJsonContext& context) {
  return std::make_unique<JsonTypeInfoOf<T>>(kind, context, &Serialize<T>, &Deserialize<T>);
}

}  // namespace

template <class T>
const JsonTypeInfoOf<T>& MyJsonContext::Get() const {
  for (const auto& info : infos_) {
    // The cast relies on Type() naming the same T the descriptor was created with, as MakeInfo
    // does for every entry.
    if (info->Type() == typeid(T)) return static_cast<const JsonTypeInfoOf<T>&>(*info);
  }
  // Throws because the caller named a type it expects to exist; GetTypeInfo answers the same miss
  // with null.
  throw InvalidOperationException("No descriptor for the requested type.");
}

namespace {

// Fills both lists from the record's table in one pass, so property and parameter order agree. The
// setters keep string views, so the record name must outlive the context; the constructor passes
// literals.
template <class R>
void DescribeRecord(std::vector<JsonPropertyInfo>& properties, std::vector<JsonParameterInfo>& parameters,
                    std::string_view record_name) {
  ForEachIndexed(Shape<R>::Fields(), [&](const auto& field, auto index) {
    using Value = typename std::remove_cvref_t<decltype(field)>::Value;
    const std::string_view property = field.property;
    properties.emplace_back(
        typeid(R), typeid(Value), property, field.member->Text, field.nullable,
        [record_name, property](void*, const void*) { RefuseSet(record_name, property); });
    // The tuple index serves as the constructor position. Without a declared default the std::any
    // stays empty, while a declared null default is stored as a typed value; the flag next to it
    // tells the two apart.
    parameters.push_back(JsonParameterInfo{
        property, typeid(Value), static_cast<int>(decltype(index)::value), field.has_default,
        field.has_default ? std::any(field.default_value) : std::any(), field.nullable});
  });
}

}  // namespace

MyJsonContext::MyJsonContext() {
  // The type_identity argument carries the type, which lets the call deduce the lambda's template
  // parameter instead of spelling out operator().
  const auto value = [this]<class T>(std::type_identity<T>) {
    infos_.push_back(MakeInfo<T>(JsonTypeKind::Value, *this));
  };
  const auto record = [this]<class R>(std::type_identity<R>, std::string_view name) {
    // The descriptor is for the shared pointer to the record, not for the record, so null is a
    // legal value at the top level too.
    auto info = MakeInfo<Ref<R>>(JsonTypeKind::Object, *this);
    DescribeRecord<R>(info->properties_, info->parameters_, name);
    infos_.push_back(std::move(info));
  };
  const auto list = [this]<class T>(std::type_identity<T>) {
    infos_.push_back(MakeInfo<T>(JsonTypeKind::List, *this));
  };
  // In the order the resolver tests types.
  value(std::type_identity<bool>{});
  // Fully qualified because the class has accessor functions with the same names as these types,
  // and inside its members those hide the types.
  value(std::type_identity<::Quarn::UpdateSystem::QuarnComponentKind>{});
  record(std::type_identity<::Quarn::UpdateSystem::ComponentDefinition>{}, "ComponentDefinition");
  record(std::type_identity<::Quarn::UpdateSystem::DeltaEntry>{}, "DeltaEntry");
  record(std::type_identity<::Quarn::UpdateSystem::DeltaFileOperation>{}, "DeltaFileOperation");
  record(std::type_identity<::Quarn::UpdateSystem::DeltaManifest>{}, "DeltaManifest");
  record(std::type_identity<::Quarn::UpdateSystem::DeltaPatchMetadata>{}, "DeltaPatchMetadata");
  record(std::type_identity<::Quarn::UpdateSystem::ExecOs>{}, "ExecOs");
  record(std::type_identity<::Quarn::UpdateSystem::ExecTarget>{}, "ExecTarget");
  record(std::type_identity<::Quarn::UpdateSystem::GlobalConfig>{}, "GlobalConfig");
  {
    // Written out by hand because the install state has working setters and no member table. No
    // parameters are added, as its constructor takes none.
    auto info = MakeInfo<LocalInstallStateRef>(JsonTypeKind::Object, *this);
    using State = ::Quarn::UpdateSystem::LocalInstallState;
    using ManifestRef = Ref<::Quarn::UpdateSystem::UpdateManifest>;
    auto& properties = info->properties_;
    // The setters receive untyped pointers: the target must be the install state itself, and the
    // value must have exactly the type given in the same entry.
    properties.emplace_back(
        typeid(State), typeid(std::int32_t), "Version", VersionMember.Text, false,
        [](void* target, const void* value) {
          static_cast<State*>(target)->SetVersion(*static_cast<const std::int32_t*>(value));
        });
    properties.emplace_back(
        typeid(State), typeid(ComponentDictionaryRef), "Components", ComponentsMember.Text, false,
        [](void* target, const void* value) {
          static_cast<State*>(target)->SetComponents(*static_cast<const ComponentDictionaryRef*>(value));
        });
    const auto computed = [&](std::string_view name, const MemberName& key,
                              void (State::*setter)(ManifestRef)) {
      // The member pointer is captured by value, since the stored setter outlives this lambda's
      // arguments. Null may be passed, but the setters it leads to ignore it.
      properties.emplace_back(
          typeid(State), typeid(ManifestRef), name, key.Text, true,
          [setter](void* target, const void* value) {
            (static_cast<State*>(target)->*setter)(*static_cast<const ManifestRef*>(value));
          });
    };
    computed("CoreVersion", CoreComponentKey, &State::SetCoreVersion);
    computed("UiVersion", UiComponentKey, &State::SetUiVersion);
    computed("ToolsVersion", ToolsComponentKey, &State::SetToolsVersion);
    infos_.push_back(std::move(info));
  }
  record(std::type_identity<::Quarn::UpdateSystem::PostInstallHook>{}, "PostInstallHook");
  record(std::type_identity<::Quarn::UpdateSystem::UpdateManifest>{}, "UpdateManifest");
  record(std::type_identity<::Quarn::UpdateSystem::UpdatePackage>{}, "UpdatePackage");
  record(std::type_identity<::Quarn::UpdateSystem::UpdaterManifestInfo>{}, "UpdaterManifestInfo");
  // Gets a kind of its own and no property list, because its keys are data and not fixed members.
  infos_.push_back(MakeInfo<ComponentDictionaryRef>(JsonTypeKind::Dictionary, *this));
  list(std::type_identity<ComponentDefinitionList>{});
  list(std::type_identity<DeltaEntryList>{});
  list(std::type_identity<DeltaFileOperationList>{});
  list(std::type_identity<PostInstallHookList>{});
  list(std::type_identity<PackageList>{});
  list(std::type_identity<StringList>{});
  value(std::type_identity<std::int32_t>{});
  value(std::type_identity<std::int64_t>{});
  value(std::type_identity<NullableString>{});
}

MyJsonContext::~MyJsonContext() = default;

const MyJsonContext& MyJsonContext::Default() {
  // Created on the first call, and the language guarantees a single initialization even when
  // threads race for it. Later calls return the same object.
  static const MyJsonContext context;
  return context;
}

const JsonTypeInfo* MyJsonContext::GetTypeInfo(std::type_index type) const {
  for (const auto& info : infos_) {
    if (info->Type() == type) return info.get();
  }
  // Null is the normal answer for a type outside the set, so callers must test it.
  return nullptr;
}

const JsonTypeInfoOf<bool>& MyJsonContext::Boolean() const { return Get<bool>(); }
const JsonTypeInfoOf<::Quarn::UpdateSystem::QuarnComponentKind>& MyJsonContext::QuarnComponentKind() const {
  return Get<::Quarn::UpdateSystem::QuarnComponentKind>();
}
// One token names both the record type and the accessor, hence the full qualification of the type.
// It fits only types held as Ref.
#define QUARN_RECORD_ACCESSOR(R)                                                  \
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::R>>& MyJsonContext::R() const { \
    return Get<Ref<::Quarn::UpdateSystem::R>>();                                  \
  }
QUARN_RECORD_ACCESSOR(ComponentDefinition)
QUARN_RECORD_ACCESSOR(DeltaEntry)
QUARN_RECORD_ACCESSOR(DeltaFileOperation)
QUARN_RECORD_ACCESSOR(DeltaManifest)
QUARN_RECORD_ACCESSOR(DeltaPatchMetadata)
QUARN_RECORD_ACCESSOR(ExecOs)
QUARN_RECORD_ACCESSOR(ExecTarget)
QUARN_RECORD_ACCESSOR(GlobalConfig)
QUARN_RECORD_ACCESSOR(PostInstallHook)
QUARN_RECORD_ACCESSOR(UpdateManifest)
QUARN_RECORD_ACCESSOR(UpdatePackage)
QUARN_RECORD_ACCESSOR(UpdaterManifestInfo)
#undef QUARN_RECORD_ACCESSOR
const JsonTypeInfoOf<LocalInstallStateRef>& MyJsonContext::LocalInstallState() const {
  // Kept out of the macro because the state is held through a mutable pointer, not a Ref.
  return Get<LocalInstallStateRef>();
}
const JsonTypeInfoOf<ComponentDictionaryRef>& MyJsonContext::DictionaryStringUpdateManifest() const {
  return Get<ComponentDictionaryRef>();
}
const JsonTypeInfoOf<ComponentDefinitionList>& MyJsonContext::ListComponentDefinition() const {
  return Get<ComponentDefinitionList>();
}
// Looks the descriptor up by type at each call, as the other accessors do; the reference stays
// valid as long as the context lives.
const JsonTypeInfoOf<DeltaEntryList>& MyJsonContext::ListDeltaEntry() const { return Get<DeltaEntryList>(); }
const JsonTypeInfoOf<DeltaFileOperationList>& MyJsonContext::ListDeltaFileOperation() const {
  return Get<DeltaFileOperationList>();
}
const JsonTypeInfoOf<PostInstallHookList>& MyJsonContext::ListPostInstallHook() const {
  return Get<PostInstallHookList>();
}
const JsonTypeInfoOf<PackageList>& MyJsonContext::ListUpdatePackage() const { return Get<PackageList>(); }
const JsonTypeInfoOf<StringList>& MyJsonContext::ListString() const { return Get<StringList>(); }
const JsonTypeInfoOf<std::int32_t>& MyJsonContext::Int32() const { return Get<std::int32_t>(); }
const JsonTypeInfoOf<std::int64_t>& MyJsonContext::Int64() const { return Get<std::int64_t>(); }
// Covers strings that may be absent: JSON null becomes nullopt and "" an empty string, and writing
// keeps them apart.
const JsonTypeInfoOf<NullableString>& MyJsonContext::String() const { return Get<NullableString>(); }

}  // namespace Quarn::UpdateSystem
