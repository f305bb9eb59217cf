/*
 * Tests how the manifest records compare, hash, deserialize and fall back to defaults. Records are
 * built by hand around shared list pointers or read from JSON, then checked with their own
 * equality and hash code. Whether two records hold the same list pointer decides much of the
 * outcome, so the comparison tests reuse one pointer where equality is expected and allocate a new
 * list where it must fail.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "legacy-manifests/delta_manifest.hpp"
#include "legacy-manifests/global_config.hpp"
#include "legacy-manifests/my_json_context.hpp"
#include "legacy-manifests/update_manifest.hpp"

namespace Quarn::UpdateSystem {
namespace {

// Allocates a new vector on each call, so two calls with the same values give lists that differ by
// identity. Call it once and share the result where records have to be equal.
StringList Strings(std::initializer_list<NullableString> values) {
  return std::make_shared<std::vector<NullableString>>(values);
}

// Equal records must also hash alike, or hashed containers would treat them as different keys.
// Checking both together catches a member that is added to one of the two but not the other.
template <class R>
void ExpectEqualWithHash(const R& a, const R& b) {
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
}

// Lists compare by identity, never by content; strings, numbers and nested
// records by value.
TEST(LegacyRecords, ListsCompareByIdentityAndValuesByContent) {
  const auto args = Strings({"-a"});
  ExpectEqualWithHash(ExecTarget("x", args, std::nullopt), ExecTarget("x", args, std::nullopt));
  EXPECT_NE(ExecTarget("x", args, std::nullopt), ExecTarget("x", Strings({"-a"}), std::nullopt));
  // A missing string and an empty one are different values, so nullopt must not be folded into "".
  EXPECT_NE(ExecTarget("x", args, std::nullopt), ExecTarget("x", args, ""));
  EXPECT_NE(ExecTarget("x", args, std::nullopt), ExecTarget("X", args, std::nullopt));
  ExpectEqualWithHash(ExecTarget(std::nullopt, nullptr, std::nullopt),
                      ExecTarget(std::nullopt, nullptr, std::nullopt));

  // Nested records by value: two distinct target objects with equal members.
  const auto target = [&] { return std::make_shared<const ExecTarget>("x", args, std::nullopt); };
  ExpectEqualWithHash(ExecOs(target()), ExecOs(target()));
  EXPECT_NE(ExecOs(target()), ExecOs(nullptr));

  const auto packages = std::make_shared<std::vector<Ref<UpdatePackage>>>();
  const auto exec = std::make_shared<const ExecOs>(target());
  ExpectEqualWithHash(UpdateManifest(QuarnComponentKind::Ui, "1", packages, nullptr, exec),
                      UpdateManifest(QuarnComponentKind::Ui, "1", packages, nullptr,
                                     std::make_shared<const ExecOs>(target())));
  EXPECT_NE(UpdateManifest(QuarnComponentKind::Ui, "1", packages, nullptr, exec),
            UpdateManifest(QuarnComponentKind::Ui, "1", std::make_shared<std::vector<Ref<UpdatePackage>>>(),
                           nullptr, exec));

  ExpectEqualWithHash(UpdatePackage("p", std::nullopt, "h", "t", "r"),
                      UpdatePackage("p", std::nullopt, "h", "t", "r"));
  EXPECT_NE(UpdatePackage("p", std::nullopt, "h", "t", "r"), UpdatePackage("p", "", "h", "t", "r"));
  ExpectEqualWithHash(DeltaEntry("1", "2", "u", "h", 7), DeltaEntry("1", "2", "u", "h", 7));
  EXPECT_NE(DeltaEntry("1", "2", "u", "h", 7), DeltaEntry("1", "2", "u", "h", 8));
  const auto operations = std::make_shared<std::vector<Ref<DeltaFileOperation>>>();
  ExpectEqualWithHash(DeltaPatchMetadata("1", "2", operations), DeltaPatchMetadata("1", "2", operations));
  EXPECT_NE(DeltaPatchMetadata("1", "2", operations),
            DeltaPatchMetadata("1", "2", std::make_shared<std::vector<Ref<DeltaFileOperation>>>()));
  ExpectEqualWithHash(ComponentDefinition("core"), ComponentDefinition("core", true));
  EXPECT_NE(ComponentDefinition("core"), ComponentDefinition("core", false));

  // The set drops duplicates, so a size of 2 means the two names hash differently. A hash that
  // ignored the name would leave a size of 1.
  std::unordered_set<std::size_t> hashes{ComponentDefinition("a").GetHashCode(),
                                         ComponentDefinition("b").GetHashCode()};
  EXPECT_EQ(hashes.size(), 2u);
}

// Reading makes new list objects, so two readings of one document are equal
// only when every list member is null.
TEST(LegacyRecords, ConfigurationsReadTwiceAreEqualOnlyWithoutLists) {
  const auto& json = MyJsonContext::Default().GlobalConfig();
  const std::string with_lists = R"({"hosts":["a"],"launcher":{"href":"x"}})";
  EXPECT_NE(*json.Deserialize(with_lists), *json.Deserialize(with_lists));
  // The component list is absent from this text, so the equality also needs an absent list to be
  // read as null and not as a new empty list.
  const std::string without_lists = R"({"hosts":null,"pkg_tpl":"t","launcher":{"href":"x"}})";
  ExpectEqualWithHash(*json.Deserialize(without_lists), *json.Deserialize(without_lists));
}

TEST(LegacyRecords, ComponentDefinitionsFallBackToThreeNewRequiredDefaults) {
  const auto empty = std::make_shared<std::vector<Ref<ComponentDefinition>>>();
  // An empty list still counts as configured: the getter hands back this same pointer, and the
  // defaults are reserved for a null list.
  const GlobalConfig own(nullptr, nullptr, std::nullopt, std::nullopt, nullptr, std::nullopt, empty);
  EXPECT_EQ(own.GetComponentDefinitions(), empty);

  const GlobalConfig none(nullptr, nullptr, std::nullopt, std::nullopt, nullptr, std::nullopt);
  const auto first = none.GetComponentDefinitions();
  const auto second = none.GetComponentDefinitions();
  // This compares pointers: the defaults are built anew for each call, so a caller holding one
  // list does not share it with the next caller.
  EXPECT_NE(first, second);
  // Stops the test here on a wrong size, since the loop below indexes three entries.
  ASSERT_EQ(first->size(), 3u);
  const std::vector<std::string> names{"core", "ui", "tools"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*first->at(i), ComponentDefinition(names[i], true));
    EXPECT_EQ(*second->at(i), *first->at(i));
  }
  // The raw member stays null after the fallback was used, so the defaults are not stored back
  // into the configuration.
  EXPECT_EQ(none.Components(), nullptr);
}

}  // namespace
}  // namespace Quarn::UpdateSystem
