/*
 * Tests dictionary look-up order, duplicate rejection and the built-in element kinds. The
 * dictionaries hold plain numbers, so each expected value shows which dictionary answered.
 * Failures are checked as ArgumentException, and plain misses as null.
 */
#include "Quarn.Installer/resources/resource_dictionary.hpp"

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"

namespace Quarn::Ui {
namespace {

using TolvarExpress::Core::ArgumentException;

TEST(ResourceDictionary, OwnEntriesComeBeforeMergedOnesAndTheLastMergedWins) {
  auto first = std::make_shared<ResourceDictionary>();
  auto second = std::make_shared<ResourceDictionary>();
  first->Add("shared", 1);
  first->Add("only-first", 2);
  second->Add("shared", 3);
  ResourceDictionary root;
  root.AddMergedDictionary(first);
  root.AddMergedDictionary(second);
  // Both merged dictionaries hold this key; second was merged last, so its 3 hides the 1 from
  // first.
  EXPECT_EQ(std::get<int>(*root.TryGetValue("shared")), 3);
  EXPECT_EQ(std::get<int>(*root.TryGetValue("only-first")), 2);
  // Adding a key that merged dictionaries already hold is allowed, and the own value 4 now wins.
  root.Add("shared", 4);
  EXPECT_EQ(std::get<int>(*root.TryGetValue("shared")), 4);
  EXPECT_EQ(root.TryGetValue("missing"), nullptr);
  // A static look-up walks its scope in order and fails on a key found nowhere.
  ResourceDictionary empty;
  const ResourceDictionary* scope[] = {&empty, &root};
  EXPECT_EQ(std::get<int>(StaticResource(scope, "only-first")), 2);
  EXPECT_THROW(StaticResource(scope, "missing"), ArgumentException);
  // The key exists but holds the int 4, so this exercises the type check, not the missing-key
  // path.
  EXPECT_THROW(StaticColor(scope, "shared"), ArgumentException);
}

TEST(ResourceDictionary, RejectsASecondEntryUnderOneKeyOrOneTargetKind) {
  ResourceDictionary dictionary;
  dictionary.Add("key", 1.0);
  EXPECT_THROW(dictionary.Add("key", 2.0), ArgumentException);
  dictionary.Add(std::make_shared<const Style>(Types::Label));
  EXPECT_THROW(dictionary.Add(std::make_shared<const Style>(Types::Label)), ArgumentException);
  // An implicit style is found by its exact kind only, never by a text key.
  EXPECT_NE(dictionary.FindImplicitStyle(Types::Label), nullptr);
  // Label derives from View, yet a style for Label does not answer for its base kind.
  EXPECT_EQ(dictionary.FindImplicitStyle(Types::View), nullptr);
  EXPECT_EQ(dictionary.TryGetValue("Label"), nullptr);
  // One keyed value and one style: the two rejected adds left nothing behind.
  EXPECT_EQ(dictionary.Entries().size(), 2u);
}

TEST(ElementType, DerivationAndNamesOfBuiltInKinds) {
  EXPECT_TRUE(Types::InstallationPage.IsOrDerivesFrom(Types::ContentPage));
  EXPECT_TRUE(Types::AppShell.IsOrDerivesFrom(Types::Page));
  EXPECT_FALSE(Types::Shell.IsOrDerivesFrom(Types::ContentPage));
  EXPECT_FALSE(Types::Label.IsOrDerivesFrom(Types::Span));
  // Looking each kind up by its own name and getting the same address back also proves that no two
  // names in the table are equal.
  for (const ElementType* type : BuiltInElementTypes()) {
    EXPECT_EQ(FindElementType(type->Name()), type) << type->Name();
    EXPECT_TRUE(type->IsOrDerivesFrom(Types::Element)) << type->Name();
  }
  // Name matching is case-sensitive, so the lower-case form finds nothing.
  EXPECT_EQ(FindElementType("label"), nullptr);
  for (const BindableProperty* property : KnownProperties()) EXPECT_EQ(FindProperty(property->Name()), property);
}

}  // namespace
}  // namespace Quarn::Ui
