/*
 * Checks the palette against tables written out by hand, so a changed channel, key or order in the
 * dictionary's own tables shows up as a failure. One test walks the entries by position, another
 * compares object identity with the toolkit's named colours, and the last looks for repeated keys.
 * Each test builds its own palette, and the only state shared between palettes is the pair of
 * named colour objects.
 */
#include "Quarn.Installer/resources/color_resources.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Quarn {
namespace {

using namespace Ui;
namespace K = PaletteKeys;

TEST(ColorResources, HoldsTheColoursThenTheBrushesInOrderWithExactChannels) {
  struct Row {
    std::string_view key;
    int r, g, b;
  };
  // Row order is part of the expectation: row i is compared with entry i, which puts the two named
  // colours at indexes 6 and 7.
  const Row colours[] = {
      {K::Violet, 81, 43, 212},    {K::VioletLight, 172, 153, 234}, {K::Charcoal, 36, 36, 36},
      {K::VioletPale, 223, 216, 247}, {K::VioletSoft, 152, 128, 229}, {K::Indigo, 43, 11, 152},
      {K::BaseColorA, 255, 255, 255}, {K::BaseColorB, 0, 0, 0},       {K::Magenta, 214, 0, 170},
      {K::NightIndigo, 25, 6, 73}, {K::NearBlack, 31, 31, 31},      {K::Grey225, 225, 225, 225},
      {K::Grey200, 200, 200, 200}, {K::Grey172, 172, 172, 172},     {K::Grey145, 145, 145, 145},
      {K::Grey110, 110, 110, 110}, {K::Grey64, 64, 64, 64},         {K::Grey33, 33, 33, 33},
      {K::Grey20, 20, 20, 20},
  };
  const std::pair<std::string_view, std::string_view> brushes[] = {
      {K::VioletBrush, K::Violet},       {K::VioletPaleBrush, K::VioletPale}, {K::IndigoBrush, K::Indigo},
      {K::BaseColorABrush, K::BaseColorA}, {K::BaseColorBBrush, K::BaseColorB}, {K::Grey225Brush, K::Grey225},
      {K::Grey200Brush, K::Grey200},     {K::Grey172Brush, K::Grey172},       {K::Grey145Brush, K::Grey145},
      {K::Grey110Brush, K::Grey110},     {K::Grey64Brush, K::Grey64},         {K::Grey33Brush, K::Grey33},
      {K::Grey20Brush, K::Grey20},
  };
  ColorResources palette;
  const auto& entries = palette.Entries();
  // 19 colours plus 13 brushes. The assertion is fatal because the loops below index the entries
  // without a bounds check.
  ASSERT_EQ(entries.size(), 32u);
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    SCOPED_TRACE(std::string(colours[i].key));
    EXPECT_EQ(entries[i].Key, colours[i].key);
    // std::get throws when the entry holds another type, so a brush among the colours fails the
    // test too.
    const Color& c = *std::get<ColorRef>(entries[i].Value);
    // Exactly byte/255 in single precision: 81 is 0.31764707.
    EXPECT_EQ(c, (Color{colours[i].r / 255.0f, colours[i].g / 255.0f, colours[i].b / 255.0f, 1.0f}));
  }
  EXPECT_FLOAT_EQ(std::get<ColorRef>(entries[0].Value)->Red, 0.31764707f);
  for (std::size_t i = 0; i < std::size(brushes); ++i) {
    SCOPED_TRACE(std::string(brushes[i].first));
    // Brushes follow the colours directly: brush 0 is entry 19 and brush 12 is entry 31.
    const auto& entry = entries[std::size(colours) + i];
    EXPECT_EQ(entry.Key, brushes[i].first);
    const auto& brush = std::get<std::shared_ptr<const SolidColorBrush>>(entry.Value);
    // The brush holds the very colour object of its key.
    EXPECT_EQ(brush->Color, std::get<ColorRef>(*palette.TryGetValue(brushes[i].second)));
  }
}

TEST(ColorResources, BaseColoursAreTheToolkitsNamedObjectsUnderTheirOwnNames) {
  ColorResources palette;
  EXPECT_EQ(std::get<ColorRef>(*palette.TryGetValue(K::BaseColorA)), NamedColors::Find(K::BaseColorA));
  EXPECT_EQ(std::get<ColorRef>(*palette.TryGetValue(K::BaseColorB)), NamedColors::Find(K::BaseColorB));
  EXPECT_EQ(std::get<std::shared_ptr<const SolidColorBrush>>(*palette.TryGetValue(K::BaseColorABrush))->Color,
            NamedColors::White());
  // A second palette shares the named colours but not its own.
  ColorResources other;
  // Both sides are shared pointers, so this compares addresses; two equal colours in separate
  // objects would not pass.
  EXPECT_EQ(std::get<ColorRef>(*other.TryGetValue(K::BaseColorA)), std::get<ColorRef>(*palette.TryGetValue(K::BaseColorA)));
  EXPECT_NE(std::get<ColorRef>(*other.TryGetValue(K::Violet)), std::get<ColorRef>(*palette.TryGetValue(K::Violet)));
}

TEST(ColorResources, KeysAreDistinct) {
  ColorResources palette;
  std::set<std::string> keys;
  // insert reports false in its second member when the key is already in the set, and the failure
  // message then names that key.
  for (const auto& entry : palette.Entries()) EXPECT_TRUE(keys.insert(entry.Key).second) << entry.Key;
}

}  // namespace
}  // namespace Quarn
