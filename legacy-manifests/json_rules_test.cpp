/*
 * Pins the JSON format of the legacy records: exact output text, reading rules, rejected documents
 * and the type descriptions behind them. The tests work through the shared default MyJsonContext,
 * whose per-type accessors serialize, deserialize and expose properties and parameters. Golden
 * texts fix the member names and their order, so a change to either fails here first. The reading
 * tests then cover defaults, unknown members and integer limits, and the last two tests check the
 * name table and the setters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "legacy-manifests/my_json_context.hpp"

namespace Quarn::UpdateSystem {
namespace {

const MyJsonContext& Json() { return MyJsonContext::Default(); }

// Braces can hold std::nullopt for a null element. Strings({}) gives an empty list, which is
// written as [], whereas passing nullptr for the list gives null.
StringList Strings(std::initializer_list<NullableString> values) {
  return std::make_shared<std::vector<NullableString>>(values);
}

// T is named by the caller and the arguments are deduced, so std::nullopt and nullptr reach the
// record's constructor unchanged and are converted there.
template <class T, class... A>
Ref<T> Make(A&&... args) {
  return std::make_shared<const T>(std::forward<A>(args)...);
}

// Holds a null at several depths: a string member, a whole package and an argument. Every call
// builds fresh lists, so two samples have equal contents but share no list.
Ref<UpdateManifest> SampleManifest() {
  auto packages = std::make_shared<std::vector<Ref<UpdatePackage>>>(std::vector<Ref<UpdatePackage>>{
      Make<UpdatePackage>("core-bin", std::nullopt, "ab12", "unzip", "bin"), nullptr});
  auto hooks = std::make_shared<std::vector<Ref<PostInstallHook>>>(std::vector<Ref<PostInstallHook>>{
      Make<PostInstallHook>("reg", "regtool", std::nullopt, "a", std::nullopt, true)});
  auto exec = Make<ExecOs>(Make<ExecTarget>("app.exe", Strings({"-q", std::nullopt}), std::nullopt));
  return Make<UpdateManifest>(QuarnComponentKind::Ui, "1.2.3", packages, hooks, exec);
}

// One golden text per type: every member present, nulls included, compact, in
// declaration order, under the fixed member names.
TEST(LegacyJsonGolden, EveryRecordTypeWritesItsFixedText) {
  const auto manifest = SampleManifest();
  // The kind is written as its number, Ui being 1. The null package stays in the array as null, so
  // the positions of the other elements are kept.
  EXPECT_EQ(
      Json().UpdateManifest().Serialize(manifest),
      R"({"comp":1,"ver":"1.2.3","pkgs":[{"id":"core-bin","href":null,"sha":"ab12","via":"unzip","rel":"bin"},null],)"
      R"("hooks":[{"hook":"reg","via":"regtool","q":null,"src":"a","dst":null,"force":true}],)"
      R"("exec":{"win":{"exe":"app.exe","argv":["-q",null],"cwd":null}}})");
  EXPECT_EQ(Json().ExecOs().Serialize(Make<ExecOs>(nullptr)), R"({"win":null})");
  EXPECT_EQ(Json().ExecTarget().Serialize(Make<ExecTarget>(std::nullopt, nullptr, "C:/q")),
            R"({"exe":null,"argv":null,"cwd":"C:/q"})");
  EXPECT_EQ(Json().UpdatePackage().Serialize(
                Make<UpdatePackage>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            R"({"id":null,"href":null,"sha":null,"via":null,"rel":null})");
  EXPECT_EQ(Json().PostInstallHook().Serialize(
                Make<PostInstallHook>(std::nullopt, "t", "q=1", std::nullopt, "x", false)),
            R"({"hook":null,"via":"t","q":"q=1","src":null,"dst":"x","force":false})");

  // Seven arguments for nine members: the two mirrors fall back to their defaults and are still
  // written, as null.
  const auto config = Make<GlobalConfig>(
      Strings({"h1.example", "h2.example"}), Strings({}), "{host}/p/{package}", std::nullopt,
      Make<UpdaterManifestInfo>(std::nullopt, "{host}/launcher"), "c/{component}",
      std::make_shared<std::vector<Ref<ComponentDefinition>>>(
          std::vector<Ref<ComponentDefinition>>{Make<ComponentDefinition>("core", false), nullptr}));
  EXPECT_EQ(
      Json().GlobalConfig().Serialize(config),
      R"({"hosts":["h1.example","h2.example"],"geo_limited":[],"pkg_tpl":"{host}/p/{package}","mf_tpl":null,)"
      R"("launcher":{"latest_sha":null,"href":"{host}/launcher"},"cmf_tpl":"c/{component}",)"
      R"("comps":[{"id":"core","req":false},null],"mf_mirror":null,"launcher_mirror":null})");
  EXPECT_EQ(Json().UpdaterManifestInfo().Serialize(Make<UpdaterManifestInfo>("ff", std::nullopt)),
            R"({"latest_sha":"ff","href":null})");
  // Built from the name alone, the definition takes the constructor's default for the second
  // member, hence "req":true.
  EXPECT_EQ(Json().ComponentDefinition().Serialize(Make<ComponentDefinition>(std::nullopt)),
            R"({"id":null,"req":true})");

  // The two 64-bit extremes show that sizes are written as exact integers. A double has 53 bits of
  // precision and could not hold 9223372036854775807.
  auto chain = std::make_shared<std::vector<Ref<DeltaEntry>>>(std::vector<Ref<DeltaEntry>>{
      Make<DeltaEntry>("1", "2", "d/1-2", std::nullopt, std::numeric_limits<std::int64_t>::min())});
  EXPECT_EQ(Json().DeltaManifest().Serialize(Make<DeltaManifest>(
                QuarnComponentKind::Tools, std::nullopt, std::numeric_limits<std::int64_t>::max(), chain)),
            R"({"comp":2,"target_ver":null,"full_len":9223372036854775807,)"
            R"("steps":[{"from":"1","to":"2","href":"d/1-2","sha":null,"len":-9223372036854775808}]})");
  auto operations =
      std::make_shared<std::vector<Ref<DeltaFileOperation>>>(std::vector<Ref<DeltaFileOperation>>{
          Make<DeltaFileOperation>("a.dll", "patch", std::nullopt, std::nullopt)});
  EXPECT_EQ(Json().DeltaPatchMetadata().Serialize(Make<DeltaPatchMetadata>(std::nullopt, "3", operations)),
            R"({"from":null,"to":"3","ops":[{"file":"a.dll","act":"patch","patch":null,"want_sha":null}]})");
  // A null reference is written as the bare word null, not as an object with null members.
  EXPECT_EQ(Json().DeltaFileOperation().Serialize(nullptr), "null");

  auto state = std::make_shared<LocalInstallState>();
  // One call shows up twice in the text below: as the "core" entry of the "comps" dictionary and
  // as the top-level "core" member.
  state->SetCoreVersion(Make<UpdateManifest>(QuarnComponentKind::Core, "9", nullptr, nullptr, nullptr));
  // A key with a null manifest is kept in the dictionary and written as null instead of being left
  // out.
  state->Components()->Set("extra", nullptr);
  // The version 2 comes from the default-constructed state, as nothing here sets it. The untouched
  // ui and tools members are written as null but get no entry in the dictionary.
  EXPECT_EQ(
      Json().LocalInstallState().Serialize(state),
      R"({"ver":2,"comps":{"core":{"comp":0,"ver":"9","pkgs":null,"hooks":null,"exec":null},"extra":null},)"
      R"("core":{"comp":0,"ver":"9","pkgs":null,"hooks":null,"exec":null},"ui":null,"tools":null})");
}

TEST(LegacyJsonGolden, WrittenTextReadsBackToEqualMembers) {
  const auto manifest = SampleManifest();
  const std::string text = Json().UpdateManifest().Serialize(manifest);
  const auto read = Json().UpdateManifest().Deserialize(text);
  // An ASSERT, because the lines below dereference the result and must not run on null.
  ASSERT_TRUE(read);
  // Lists are new objects, so the records differ while every member matches.
  EXPECT_NE(*read, *manifest);
  EXPECT_EQ(read->Component(), QuarnComponentKind::Ui);
  ASSERT_EQ(read->Packages()->size(), 2u);
  // Packages compare by their contents: these are two separate objects holding the same strings,
  // and they are equal. The same goes for the hooks below.
  EXPECT_EQ(*read->Packages()->at(0), *manifest->Packages()->at(0));
  EXPECT_EQ(read->Packages()->at(1), nullptr);
  EXPECT_EQ(*read->PostInstallHooks()->at(0), *manifest->PostInstallHooks()->at(0));
  EXPECT_EQ(read->ExecOs()->Windows()->Args()->at(1), std::nullopt);
  // Writing the copy again covers the members that are not compared one by one above.
  EXPECT_EQ(Json().UpdateManifest().Serialize(read), text);
}

TEST(LegacyJsonRules, StringsEscapeOnlyWhatJsonRequires) {
  // The length of 13 is given because the text ends in a NUL that a plain C string constructor
  // would drop. A miscount here would cut the text or read past it.
  const auto target = Make<ExecTarget>(std::string("q\"\\/\n\t\x01\x7f h\xC3\xA9\0", 13), nullptr,
                                       std::string("bad\xFF\xC3", 5));
  // Quote, backslash and control characters are escaped, while the slash, 7F and the two-byte é
  // pass through. FF and the lone lead byte C3 are not valid UTF-8, and each becomes its own
  // U+FFFD, written EF BF BD.
  EXPECT_EQ(Json().ExecTarget().Serialize(target),
            "{\"exe\":\"q\\\"\\\\/\\n\\t\\u0001\x7f "
            "h\xC3\xA9\\u0000\",\"argv\":null,\"cwd\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  const auto read = Json().ExecTarget().Deserialize(R"({"exe":"\u00e9\ud83d\ude00\/"})");
  EXPECT_EQ(read->Bin(), "\xC3\xA9\xF0\x9F\x98\x80/");
}

// Absent members take their type's empty value, except the declared defaults.
TEST(LegacyJsonRules, AbsentMembersTakeDefaults) {
  const auto definition = Json().ComponentDefinition().Deserialize("{}");
  EXPECT_EQ(definition->Name(), std::nullopt);
  // This default is true rather than the type's empty value, so the next line checks that an
  // explicit false is not overwritten by it.
  EXPECT_TRUE(definition->Required());
  EXPECT_FALSE(Json().ComponentDefinition().Deserialize(R"({"req":false})")->Required());

  const auto config = Json().GlobalConfig().Deserialize(R"({"hosts":["a"],"pkg_tpl":"t"})");
  EXPECT_EQ(config->Components(), nullptr);
  EXPECT_EQ(config->AltManifestAddr(), std::nullopt);
  EXPECT_EQ(config->AltSelfUpdateAddr(), std::nullopt);
  EXPECT_EQ(config->Self(), nullptr);
  // Two members were read but all nine are written: an absent member and an explicit null look the
  // same once written back.
  EXPECT_EQ(Json().GlobalConfig().Serialize(config),
            R"({"hosts":["a"],"geo_limited":null,"pkg_tpl":"t","mf_tpl":null,"launcher":null,"cmf_tpl":null,)"
            R"("comps":null,"mf_mirror":null,"launcher_mirror":null})");

  const auto manifest = Json().UpdateManifest().Deserialize("{}");
  // Kind 0 is Core, so a manifest without "comp" reads as a core manifest.
  EXPECT_EQ(manifest->Component(), QuarnComponentKind{0});
  EXPECT_EQ(manifest->Packages(), nullptr);
  EXPECT_EQ(manifest->ExecOs(), nullptr);
  EXPECT_FALSE(Json().PostInstallHook().Deserialize("{}")->Override());
  const auto entry = Json().DeltaEntry().Deserialize("{}");
  EXPECT_EQ(entry->Size(), 0);
  EXPECT_EQ(Json().DeltaEntry().Serialize(entry),
            R"({"from":null,"to":null,"href":null,"sha":null,"len":0})");
  EXPECT_EQ(Json().DeltaManifest().Deserialize("{}")->FullPackageSize(), 0);
  EXPECT_EQ(Json().ExecTarget().Deserialize(R"({"exe":"a"})")->Args(), nullptr);
  // A null document gives a null reference without an exception, so callers have to test the
  // result before using it.
  EXPECT_EQ(Json().UpdateManifest().Deserialize("null"), nullptr);
}

TEST(LegacyJsonRules, EmptyAndNullListsStayApart) {
  // An empty list and a null one must survive a round trip as different values: [] comes back as
  // [] and null as null.
  const auto empty = Json().UpdateManifest().Deserialize(R"({"pkgs":[],"hooks":null})");
  ASSERT_NE(empty->Packages(), nullptr);
  EXPECT_TRUE(empty->Packages()->empty());
  EXPECT_EQ(empty->PostInstallHooks(), nullptr);
  EXPECT_EQ(Json().UpdateManifest().Serialize(empty),
            R"({"comp":0,"ver":null,"pkgs":[],"hooks":null,"exec":null})");
}

// Members in any order; unknown members (nested ones too) skipped and not
// written back; names match exactly, so a case variant is an unknown member.
TEST(LegacyJsonRules, MatchesNamesExactlyAndSkipsUnknownMembers) {
  // The "id" inside "x" must not leak into the package, and "ID" and "Sha" differ from the real
  // names by case alone, so they count as unknown.
  const auto package = Json().UpdatePackage().Deserialize(
      R"({"rel":"r","x":{"id":"nested","a":[1,{"b":[]}]},"ID":"upper","id":"p","Sha":"s","href":"/u"})");
  EXPECT_EQ(package->PackageName(), "p");
  EXPECT_EQ(package->RelativePath(), "r");
  EXPECT_EQ(package->Hash(), std::nullopt);
  // The text comes back in declaration order, not in the order read, and without "x", "ID" or
  // "Sha".
  EXPECT_EQ(Json().UpdatePackage().Serialize(package),
            R"({"id":"p","href":"/u","sha":null,"via":null,"rel":"r"})");
  // A repeated member: the last one counts.
  EXPECT_EQ(Json().UpdatePackage().Deserialize(R"({"id":"a","id":"b"})")->PackageName(), "b");
}

// Shared member names let one record's object be read as another type.
TEST(LegacyJsonRules, SharedMemberNamesCrossRecordTypes) {
  const std::string hook =
      Json().PostInstallHook().Serialize(Make<PostInstallHook>("h", "tool", "q", "o", "t", true));
  // "via" is the one name the two records share, so the tool carries over. The hook's own name
  // sits under "hook", not "id", which leaves the package name null.
  const auto as_package = Json().UpdatePackage().Deserialize(hook);
  EXPECT_EQ(as_package->Tool(), "tool");
  EXPECT_EQ(as_package->PackageName(), std::nullopt);
  EXPECT_EQ(as_package->Url(), std::nullopt);

  const std::string definition =
      Json().ComponentDefinition().Serialize(Make<ComponentDefinition>("ui", true));
  EXPECT_EQ(Json().UpdatePackage().Deserialize(definition)->PackageName(), "ui");

  const std::string entry = Json().DeltaEntry().Serialize(Make<DeltaEntry>("1", "2", "u", "h", 5));
  // "from" and "to" are shared and carry over. The entry has no "ops", so the list is null rather
  // than empty, and the entry's remaining members are skipped.
  const auto as_patch = Json().DeltaPatchMetadata().Deserialize(entry);
  EXPECT_EQ(as_patch->FromVersion(), "1");
  EXPECT_EQ(as_patch->ToVersion(), "2");
  EXPECT_EQ(as_patch->Operations(), nullptr);

  const auto info = Json().UpdaterManifestInfo().Deserialize(entry);
  EXPECT_EQ(info->Url(), "u");
  // Both manifests keep their kind under "comp", so 1 reads as Ui in either type.
  const auto delta = Json().DeltaManifest().Deserialize(Json().UpdateManifest().Serialize(SampleManifest()));
  EXPECT_EQ(delta->Component(), QuarnComponentKind::Ui);
}

// One rejected document: a label for the failure message, the text, and the reader to run it
// through. The text is a std::string so that it can hold a NUL byte.
struct BadDocument {
  const char* name;
  std::string json;
  std::function<void(std::string_view)> read;
};

TEST(LegacyJsonRules, WrongKindsRangesAndSyntaxFail) {
  // Each reader drops its result, since the cases below care whether reading throws and not what
  // it returns.
  const auto manifest = [](std::string_view j) { Json().UpdateManifest().Deserialize(j); };
  const auto entry = [](std::string_view j) { Json().DeltaEntry().Deserialize(j); };
  const auto hook = [](std::string_view j) { Json().PostInstallHook().Deserialize(j); };
  const auto config = [](std::string_view j) { Json().GlobalConfig().Deserialize(j); };
  const auto definition = [](std::string_view j) { Json().ComponentDefinition().Deserialize(j); };
  const auto kind = [](std::string_view j) { Json().QuarnComponentKind().Deserialize(j); };
  const auto int32 = [](std::string_view j) { Json().Int32().Deserialize(j); };
  const auto strings = [](std::string_view j) { Json().ListString().Deserialize(j); };

  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "[";
  for (int i = 0; i < 65; ++i) deep += "]";
  // The object adds a level of its own, so the innermost bracket is at level 66. Skipping an
  // unknown member does not lift the depth limit, because the whole document is parsed before any
  // member is matched.
  std::string deep_skipped = R"({"unknown":)" + deep + "}";

  // Number cases sit just outside the range: 2147483648 is one above the 32-bit maximum and
  // -2147483649 one below the minimum. Values that merely equal an integer, such as 1.0 and 1e3,
  // are refused too. The NUL case passes its length of 4, as the text would otherwise shrink to a
  // valid "{}".
  const std::vector<BadDocument> cases = {
      {"kind as string of digits", R"({"comp":"1"})", manifest},
      {"kind as member name", R"({"comp":"Ui"})", manifest},
      {"kind null", R"({"comp":null})", manifest},
      {"kind beyond 32 bits", "2147483648", kind},
      {"kind with fraction", "1.0", kind},
      {"int32 below range", "-2147483649", int32},
      {"size null", R"({"len":null})", entry},
      {"size quoted", R"({"len":"5"})", entry},
      {"size fraction", R"({"len":1.5})", entry},
      {"size exponent", R"({"len":1e3})", entry},
      {"size beyond 64 bits", R"({"len":9223372036854775808})", entry},
      {"override null", R"({"force":null})", hook},
      {"override as string", R"({"force":"true"})", hook},
      {"required null", R"({"req":null})", definition},
      {"string holds number", R"({"ver":5})", manifest},
      {"string holds boolean", R"({"ver":true})", manifest},
      {"string holds object", R"({"ver":{}})", manifest},
      {"list holds object", R"({"pkgs":{}})", manifest},
      {"list element not object", R"({"pkgs":["p"]})", manifest},
      {"string list element number", R"([1])", strings},
      {"endpoints not array", R"({"hosts":"a"})", config},
      {"self not object", R"({"launcher":[]})", config},
      {"record from array", "[]", manifest},
      {"comment", "{/*c*/}", manifest},
      {"line comment", "{}//c", manifest},
      {"trailing comma in object", R"({"ver":"1",})", manifest},
      {"trailing comma in array", R"({"pkgs":[null,]})", manifest},
      {"truncated", R"({"ver":"1")", manifest},
      {"trailing value", "{} {}", manifest},
      {"empty", "", manifest},
      {"single quotes", "{'ver':'1'}", manifest},
      {"NUL after value", std::string("{}\0x", 4), manifest},
      {"lone surrogate", R"({"ver":"\udc00"})", manifest},
      {"invalid UTF-8", "{\"ver\":\"\xFF\"}", manifest},
      {"65 levels", deep, strings},
      {"65 levels inside a skipped member", deep_skipped, manifest},
  };
  for (const auto& c : cases) {
    // The label is printed on failure; without it the loop would not tell which document was
    // accepted.
    EXPECT_THROW(c.read(c.json), JsonException) << c.name;
  }

  std::string deepest;
  // 63 brackets inside one object make exactly 64 levels, the deepest nesting that is accepted.
  for (int i = 0; i < 63; ++i) deepest += "[";
  for (int i = 0; i < 63; ++i) deepest += "]";
  EXPECT_NO_THROW(Json().UpdateManifest().Deserialize(R"({"x":)" + deepest + "}")) << "64 levels are allowed";
}

TEST(LegacyJsonRules, IntegersReadStrictlyAcrossTheirWholeRange) {
  // Kinds are not checked against the declared names: any 32-bit number is read and written as it
  // stands, here 7 and -3.
  EXPECT_EQ(Json().QuarnComponentKind().Deserialize("7"), QuarnComponentKind{7});
  EXPECT_EQ(Json().QuarnComponentKind().Serialize(QuarnComponentKind{-3}), "-3");
  // The largest size that reads; one more, 9223372036854775808, is among the rejected documents
  // above.
  EXPECT_EQ(Json().DeltaEntry().Deserialize(R"({"len":9223372036854775807})")->Size(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Json().DeltaEntry().Deserialize(R"({"len":-9223372036854775808})")->Size(),
            std::numeric_limits<std::int64_t>::min());
  // A minus sign before zero is valid JSON and gives plain 0.
  EXPECT_EQ(Json().Int32().Deserialize("-0"), 0);
  EXPECT_EQ(Json().Boolean().Deserialize(" true "), true);
  EXPECT_EQ(Json().String().Deserialize("null"), std::nullopt);
  // The three leading bytes are a UTF-8 byte-order mark, which is skipped before parsing.
  EXPECT_EQ(Json().UpdateManifest().Deserialize("\xEF\xBB\xBF{\"ver\":\"1\"}")->Version(), "1");
}

// The member-name table: never a property's name, distinct within a type,
// 44 names over the 54 members, shared exactly where the format shares them.
TEST(LegacyJsonDescriptors, MemberNamesFollowTheSharingTable) {
  std::set<std::string_view> names;
  std::size_t members = 0;
  // Maps each member name to the property names that use it. As a set, it counts a property name
  // once even when several records have it.
  std::map<std::string_view, std::set<std::string>> users;
  for (const auto* type :
       {Json().GetTypeInfo(typeid(Ref<ComponentDefinition>)), Json().GetTypeInfo(typeid(Ref<DeltaEntry>)),
        Json().GetTypeInfo(typeid(Ref<DeltaFileOperation>)), Json().GetTypeInfo(typeid(Ref<DeltaManifest>)),
        Json().GetTypeInfo(typeid(Ref<DeltaPatchMetadata>)), Json().GetTypeInfo(typeid(Ref<ExecOs>)),
        Json().GetTypeInfo(typeid(Ref<ExecTarget>)), Json().GetTypeInfo(typeid(Ref<GlobalConfig>)),
        Json().GetTypeInfo(typeid(LocalInstallStateRef)), Json().GetTypeInfo(typeid(Ref<PostInstallHook>)),
        Json().GetTypeInfo(typeid(Ref<UpdateManifest>)), Json().GetTypeInfo(typeid(Ref<UpdatePackage>)),
        Json().GetTypeInfo(typeid(Ref<UpdaterManifestInfo>))}) {
    ASSERT_NE(type, nullptr);
    std::set<std::string_view> in_type;
    for (const auto& property : type->Properties()) {
      ++members;
      EXPECT_NE(property.MemberName, property.Name);
      // insert reports false for a name already in the set, which catches two properties of one
      // type sharing a member name. The set is new for each type, so sharing between types is
      // allowed.
      EXPECT_TRUE(in_type.insert(property.MemberName).second) << property.MemberName;
      names.insert(property.MemberName);
      users[property.MemberName].insert(std::string(property.Name));
    }
  }
  // The 13 types contribute 2+5+4+4+3+1+3+9+5+6+5+5+2 members, in the order listed. Adding a
  // member to a record means raising this count, and the next one too if its name is new.
  EXPECT_EQ(members, 54u);
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(users[NameMember.Text], (std::set<std::string>{"Name", "PackageName"}));
  // Looking up an unknown name inserts an empty set, so a name that no record uses fails here with
  // size 0.
  EXPECT_EQ(users[UrlMember.Text].size(), 1u) << "three records, one property name: Url";
  EXPECT_EQ(users[ComponentsMember.Text], (std::set<std::string>{"Components"}));
  EXPECT_EQ(users[CoreComponentKey.Text], (std::set<std::string>{"CoreVersion"}));
}

TEST(LegacyJsonDescriptors, ContextKnowsItsTypesAndRecordsRefuseSetters) {
  // A type the context does not know gives null instead of an exception.
  EXPECT_EQ(Json().GetTypeInfo(typeid(double)), nullptr);
  EXPECT_EQ(Json().GetTypeInfo(typeid(UpdateManifest)), nullptr) << "records are held by reference";
  EXPECT_EQ(Json().ListString().Kind(), JsonTypeKind::List);
  EXPECT_EQ(Json().DictionaryStringUpdateManifest().Kind(), JsonTypeKind::Dictionary);
  // Compares addresses: the type description must point back to this very context, not to an equal
  // one.
  EXPECT_EQ(&Json().ExecOs().OriginatingResolver(), &Json());

  const auto& parameters = Json().GlobalConfig().Parameters();
  // An ASSERT, because the loop indexes nine entries and must not run past a shorter list.
  ASSERT_EQ(parameters.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(parameters[i].Position, i);
    // The defaults start at position 6, "comps", and cover the two mirrors after it; positions 0
    // to 5 have none.
    EXPECT_EQ(parameters[i].HasDefaultValue, i >= 6) << parameters[i].Name;
  }
  const auto& required = Json().ComponentDefinition().Parameters().at(1);
  EXPECT_EQ(required.Name, "Required");
  // The same default that makes an absent "req" read as true. any_cast throws if the stored value
  // is not exactly a bool.
  EXPECT_TRUE(std::any_cast<bool>(required.DefaultValue));

  UpdatePackage package(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const auto& name = Json().UpdatePackage().Properties().at(0);
  // The value has the right type and is still refused, because records cannot be changed once
  // built.
  EXPECT_THROW(name.SetValue(package, NullableString("x")), InvalidOperationException);
  // A value of the wrong type is reported as a bad cast, even though the setter would refuse a
  // correct one as well.
  EXPECT_THROW(name.SetValue(package, 5), InvalidCastException);

  LocalInstallState state;
  // Unlike the records, the install state can be changed through its setters. The braces give the
  // value the exact type std::int32_t that the version property takes.
  Json().LocalInstallState().Properties().at(0).SetValue(state, std::int32_t{7});
  EXPECT_EQ(state.Version(), 7);
}

}  // namespace
}  // namespace Quarn::UpdateSystem
