/*
 * Checks the install state directly and through its JSON descriptor: defaults, setters, the choice
 * of entry component, a missing dictionary, and reading back written text. Manifests are compared
 * by pointer where the same object must come back, and by their contents after a read, because
 * reading builds new objects. Key lists are compared as ordered vectors, so a changed enumeration
 * order fails a test as surely as a missing key.
 */
#include "legacy-manifests/local_install_state.hpp"

#include <gtest/gtest.h>

#include "legacy-manifests/my_json_context.hpp"

namespace Quarn::UpdateSystem {
namespace {

const auto& StateJson() { return MyJsonContext::Default().LocalInstallState(); }

// The remaining members stay null, which the writer emits as null and the reader accepts.
Ref<UpdateManifest> Manifest(std::string version, QuarnComponentKind kind = QuarnComponentKind::Core) {
  return std::make_shared<const UpdateManifest>(kind, std::move(version), nullptr, nullptr, nullptr);
}

// Dereferences the dictionary, so the state must have one.
std::vector<std::string> Keys(const LocalInstallState& state) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : *state.Components()) keys.push_back(key);
  return keys;
}

TEST(LocalInstallState, NewStateWritesVersionEmptyDictionaryAndNullComponents) {
  auto state = std::make_shared<LocalInstallState>();
  EXPECT_EQ(state->Version(), 2);
  EXPECT_EQ(state->CoreVersion(), nullptr);
  EXPECT_EQ(state->UiVersion(), nullptr);
  EXPECT_EQ(state->ToolsVersion(), nullptr);
  // Comparing the exact text pins the member order and shows that null computed members are
  // written, not left out.
  EXPECT_EQ(StateJson().Serialize(state), R"({"ver":2,"comps":{},"core":null,"ui":null,"tools":null})");
  EXPECT_EQ(StateJson().Serialize(nullptr), "null");
}

TEST(LocalInstallState, ComputedSettersAddOrReplaceAndNeverRemove) {
  LocalInstallState state;
  const auto ui = Manifest("1", QuarnComponentKind::Ui);
  state.SetUiVersion(ui);
  // The null must leave the manifest stored one line earlier untouched.
  state.SetUiVersion(nullptr);
  EXPECT_EQ(state.UiVersion(), ui);
  EXPECT_EQ(Keys(state), std::vector<std::string>{"ui"});

  state.Components()->Set("plugin", Manifest("p"));
  state.SetCoreVersion(Manifest("1"));
  const auto core2 = Manifest("2");
  // The second store finds "core" already at position 2 and swaps only the manifest.
  state.SetCoreVersion(core2);
  EXPECT_EQ(state.CoreVersion(), core2);
  EXPECT_EQ(Keys(state), (std::vector<std::string>{"ui", "plugin", "core"})) << "replacing keeps the place";
}

TEST(LocalInstallState, EntryComponentPrefersCoreElseFirstAdded) {
  LocalInstallState state;
  // A new state has a dictionary without entries, so this reaches the empty check and not the
  // missing-dictionary check.
  EXPECT_THROW(state.GetEntryComponent(), InvalidOperationException);
  const auto tools = Manifest("t", QuarnComponentKind::Tools);
  state.SetToolsVersion(tools);
  // "Core" is an ordinary key here; it comes after "tools", so the first entry is still the tools
  // manifest.
  state.Components()->Set("Core", Manifest("case variant"));
  EXPECT_EQ(state.CoreVersion(), nullptr) << "keys compare case-sensitively";
  EXPECT_EQ(state.GetEntryComponent(), tools);

  const auto core = Manifest("c");
  state.SetCoreVersion(core);
  EXPECT_EQ(state.GetEntryComponent(), core);

  // A core key holding no manifest still wins.
  LocalInstallState with_null_core;
  with_null_core.Components()->Set("x", Manifest("x"));
  with_null_core.Components()->Set(CoreComponentKey.Text, nullptr);
  EXPECT_EQ(with_null_core.GetEntryComponent(), nullptr);
}

TEST(LocalInstallState, WithoutDictionaryEveryAccessFailsExplicitly) {
  auto state = std::make_shared<LocalInstallState>();
  state->SetComponents(nullptr);
  EXPECT_THROW(state->CoreVersion(), ArgumentNullException);
  EXPECT_THROW(state->ToolsVersion(), ArgumentNullException);
  EXPECT_THROW(state->GetEntryComponent(), InvalidOperationException);
  EXPECT_THROW(state->SetUiVersion(Manifest("1")), InvalidOperationException);
  // Null returns before the dictionary is looked at.
  EXPECT_NO_THROW(state->SetUiVersion(nullptr));
  // Writing reaches the first computed member and fails; no text comes out.
  EXPECT_THROW(StateJson().Serialize(state), ArgumentNullException);
}

TEST(LocalInstallState, WrittenStateReadsBackWithKeysInOrder) {
  auto state = std::make_shared<LocalInstallState>();
  state->SetVersion(-4);
  state->Components()->Set("zeta", Manifest("z"));
  state->SetToolsVersion(Manifest("t", QuarnComponentKind::Tools));
  // Stored through the dictionary itself, since the typed setters ignore null and could not create
  // this entry.
  state->Components()->Set("alpha", nullptr);
  state->SetCoreVersion(Manifest("c"));
  const std::string text = StateJson().Serialize(state);

  const auto read = StateJson().Deserialize(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Version(), -4);
  // The text repeats tools and core after the dictionary. Reading those copies replaces the two
  // entries in place, so the order still comes from the dictionary.
  EXPECT_EQ(Keys(*read), (std::vector<std::string>{"zeta", "tools", "alpha", "core"}));
  EXPECT_EQ(read->CoreVersion()->Version(), "c");
  EXPECT_EQ(read->ToolsVersion()->Component(), QuarnComponentKind::Tools);
  EXPECT_EQ(*read->Components()->Find("alpha"), nullptr);
  EXPECT_EQ(StateJson().Serialize(read), text);
}

// Members are applied in document order: the computed members store into the
// dictionary current at that moment.
TEST(LocalInstallState, ReadOrderDecidesWhatSurvives) {
  const auto read = [](const std::string& json) { return StateJson().Deserialize(json); };

  const auto only_version = read(R"({"ver":5})");
  // Without "comps" the dictionary made by the constructor stays, empty but present.
  EXPECT_EQ(only_version->Version(), 5);
  EXPECT_TRUE(only_version->Components()->Empty());

  // A top-level copy after the dictionary wins over the dictionary's entry.
  const auto top_wins = read(R"({"comps":{"core":{"ver":"dict"},"b":null},"core":{"ver":"top"}})");
  EXPECT_EQ(top_wins->CoreVersion()->Version(), "top");
  // The top-level copy replaced the manifest only, so "core" still stands before "b".
  EXPECT_EQ(Keys(*top_wins), (std::vector<std::string>{"core", "b"}));

  // Before the dictionary, it lands in the constructor's dictionary and is lost.
  const auto lost = read(R"({"ui":{"ver":"early"},"comps":{"x":null}})");
  EXPECT_EQ(lost->UiVersion(), nullptr);
  // Setting "comps" swapped the whole dictionary, and the early "ui" entry went with the old one.
  EXPECT_EQ(Keys(*lost), std::vector<std::string>{"x"});

  // A key the dictionary lacks is added; null changes nothing.
  const auto added = read(R"({"comps":{"ui":{"ver":"u"}},"tools":{"ver":"t"},"ui":null})");
  EXPECT_EQ(Keys(*added), (std::vector<std::string>{"ui", "tools"}));
  // The trailing null for "ui" did not clear the entry read from the dictionary.
  EXPECT_EQ(added->UiVersion()->Version(), "u");

  // A repeated dictionary key replaces the earlier entry in its place.
  const auto repeated = read(R"({"comps":{"a":{"ver":"1"},"b":null,"a":{"ver":"2"}}})");
  EXPECT_EQ(Keys(*repeated), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*repeated->Components()->Find("a"))->Version(), "2");

  // No dictionary: nulls pass, a manifest fails the read.
  const auto no_dictionary = read(R"({"comps":null,"core":null,"unknown":{"a":1}})");
  EXPECT_EQ(no_dictionary->Components(), nullptr);
  EXPECT_THROW(no_dictionary->GetEntryComponent(), InvalidOperationException);
  // The setter's InvalidOperationException reaches the caller as a JsonException, like other read
  // failures.
  EXPECT_THROW(read(R"({"comps":null,"tools":{"ver":"1"}})"), JsonException);
  // A string holding digits is not converted to a number.
  EXPECT_THROW(read(R"({"ver":"2"})"), JsonException);
  EXPECT_THROW(read(R"({"comps":[]})"), JsonException);
}

}  // namespace
}  // namespace Quarn::UpdateSystem
