#pragma once
// The JSON layer of the legacy documents: one descriptor per known type, each
// able to write a value as compact JSON and read it back. The rules hold for
// every document: every member is always written (null included), in
// declaration order, under its fixed member name; reading matches names
// exactly, skips unknown members, rejects comments, trailing commas and more
// than 64 levels of nesting, reads integers strictly and builds each record
// once through its constructor, with the declared defaults for absent members.
// Every read failure is a JsonException and hands out nothing.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "legacy-manifests/delta_manifest.hpp"
#include "legacy-manifests/exec_os.hpp"
#include "legacy-manifests/global_config.hpp"
#include "legacy-manifests/legacy_exceptions.hpp"
#include "legacy-manifests/local_install_state.hpp"
#include "legacy-manifests/member_names.hpp"
#include "legacy-manifests/quarn_component_kind.hpp"
#include "legacy-manifests/update_manifest.hpp"

namespace Quarn::UpdateSystem {

class MyJsonContext;

enum class JsonTypeKind {
  Value,       // booleans, integers, strings, the component kind
  Object,      // records and the local install state
  List,        // JSON arrays
  Dictionary,  // JSON object keyed by component key
};

// One member of an object type.
class JsonPropertyInfo {
 public:
  using Setter = std::function<void(void* target, const void* value)>;

  JsonPropertyInfo(std::type_index declaring_type, std::type_index property_type, std::string_view name,
                   std::string_view member_name, bool is_nullable, Setter setter)
      : DeclaringType(declaring_type),
        PropertyType(property_type),
        Name(name),
        MemberName(member_name),
        IsNullable(is_nullable),
        setter_(std::move(setter)) {}

  std::type_index DeclaringType;
  std::type_index PropertyType;
  std::string_view Name;        // the property's name
  std::string_view MemberName;  // its JSON name, never equal to Name
  bool IsNullable;              // recorded, not enforced

  // Sets the member on `target`. Records are set only by their constructor,
  // so for them this always fails with InvalidOperationException; a target or
  // value of the wrong type fails with InvalidCastException.
  template <class Target, class Value>
  void SetValue(Target& target, const Value& value) const {
    if (std::type_index(typeid(Target)) != DeclaringType || std::type_index(typeid(Value)) != PropertyType) {
      throw InvalidCastException("Cannot set member '" + std::string(Name) +
                                 "' from a value of another type.");
    }
    setter_(&target, &value);
  }

 private:
  Setter setter_;
};

// One constructor parameter of a record; it fills the property of the same name.
struct JsonParameterInfo {
  std::string_view Name;
  std::type_index ParameterType;
  int Position;
  bool HasDefaultValue;
  std::any DefaultValue;  // the parameter's type when HasDefaultValue, else empty
  bool IsNullable;
};

class JsonTypeInfo {
 public:
  virtual ~JsonTypeInfo() = default;
  JsonTypeInfo(const JsonTypeInfo&) = delete;
  JsonTypeInfo& operator=(const JsonTypeInfo&) = delete;

  std::type_index Type() const noexcept { return type_; }
  JsonTypeKind Kind() const noexcept { return kind_; }
  // Members in declaration order (objects only).
  const std::vector<JsonPropertyInfo>& Properties() const noexcept { return properties_; }
  // Constructor parameters in position order (records only; the local
  // install state is built empty and filled through its setters).
  const std::vector<JsonParameterInfo>& Parameters() const noexcept { return parameters_; }
  const MyJsonContext& OriginatingResolver() const noexcept { return *context_; }

 protected:
  JsonTypeInfo(std::type_index type, JsonTypeKind kind, const MyJsonContext& context)
      : type_(type), kind_(kind), context_(&context) {}

 private:
  friend class MyJsonContext;
  std::type_index type_;
  JsonTypeKind kind_;
  const MyJsonContext* context_;
  std::vector<JsonPropertyInfo> properties_;
  std::vector<JsonParameterInfo> parameters_;
};

// The descriptor of one type T, as the library holds values of it: records as
// Ref<R> (null for JSON null), lists as SharedList<E>, strings as NullableString.
template <class T>
class JsonTypeInfoOf final : public JsonTypeInfo {
 public:
  using Writer = std::string (*)(const T&);
  using Reader = T (*)(std::string_view);

  JsonTypeInfoOf(JsonTypeKind kind, const MyJsonContext& context, Writer writer, Reader reader)
      : JsonTypeInfo(typeid(T), kind, context), writer_(writer), reader_(reader) {}

  // Compact JSON text. Writing a local install state without a dictionary
  // fails (at its first computed member) and returns no text.
  std::string Serialize(const T& value) const { return writer_(value); }
  // Reads one whole document; JsonException on any failure.
  T Deserialize(std::string_view json) const { return reader_(json); }

 private:
  Writer writer_;
  Reader reader_;
};

using ComponentDictionaryRef = std::shared_ptr<ComponentDictionary>;
using LocalInstallStateRef = std::shared_ptr<LocalInstallState>;

class MyJsonContext {
 public:
  MyJsonContext();
  ~MyJsonContext();
  MyJsonContext(const MyJsonContext&) = delete;
  MyJsonContext& operator=(const MyJsonContext&) = delete;

  // The shared context; safe to use from any number of threads.
  static const MyJsonContext& Default();

  // The descriptor of a known type, or nullptr for any other type.
  const JsonTypeInfo* GetTypeInfo(std::type_index type) const;

  const JsonTypeInfoOf<bool>& Boolean() const;
  const JsonTypeInfoOf<::Quarn::UpdateSystem::QuarnComponentKind>& QuarnComponentKind() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::ComponentDefinition>>& ComponentDefinition() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::DeltaEntry>>& DeltaEntry() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::DeltaFileOperation>>& DeltaFileOperation() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::DeltaManifest>>& DeltaManifest() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::DeltaPatchMetadata>>& DeltaPatchMetadata() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::ExecOs>>& ExecOs() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::ExecTarget>>& ExecTarget() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::GlobalConfig>>& GlobalConfig() const;
  const JsonTypeInfoOf<LocalInstallStateRef>& LocalInstallState() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::PostInstallHook>>& PostInstallHook() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::UpdateManifest>>& UpdateManifest() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::UpdatePackage>>& UpdatePackage() const;
  const JsonTypeInfoOf<Ref<::Quarn::UpdateSystem::UpdaterManifestInfo>>& UpdaterManifestInfo() const;
  const JsonTypeInfoOf<ComponentDictionaryRef>& DictionaryStringUpdateManifest() const;
  const JsonTypeInfoOf<ComponentDefinitionList>& ListComponentDefinition() const;
  const JsonTypeInfoOf<DeltaEntryList>& ListDeltaEntry() const;
  const JsonTypeInfoOf<DeltaFileOperationList>& ListDeltaFileOperation() const;
  const JsonTypeInfoOf<PostInstallHookList>& ListPostInstallHook() const;
  const JsonTypeInfoOf<PackageList>& ListUpdatePackage() const;
  const JsonTypeInfoOf<StringList>& ListString() const;
  const JsonTypeInfoOf<std::int32_t>& Int32() const;
  const JsonTypeInfoOf<std::int64_t>& Int64() const;
  const JsonTypeInfoOf<NullableString>& String() const;

 private:
  template <class T>
  const JsonTypeInfoOf<T>& Get() const;

  std::vector<std::unique_ptr<JsonTypeInfo>> infos_;
};

}  // namespace Quarn::UpdateSystem
