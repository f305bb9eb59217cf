#pragma once
// How closely a rendered dot matches the disc it should be: each pixel's
// coverage, read back from its colour (the dot's fill blended over the
// background at the dot's opacity), against the coverage of the ideal ellipse
// inscribed in the dot's box, which is sampled 8 × 8 times per pixel. A square
// fills the corners of its box, which a disc leaves nearly empty, so its
// worst pixel is far off; a disc drawn too small or too large is off in area.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <algorithm>
#include <cmath>
#include <string>

namespace TolvarTest {

struct DiscMatch {
  // The drawn area over the ideal area.
  double AreaRatio = 0;
  // The largest difference of one pixel's coverage from the ideal's (0 to 1).
  double WorstPixel = 1;

  bool Round() const { return std::abs(AreaRatio - 1) <= 0.15 && WorstPixel <= 0.3; }
  std::string Describe() const {
    return "area " + std::to_string(AreaRatio) + " of the disc's, worst pixel off by " +
           std::to_string(WorstPixel);
  }
};

// `box`: the dot's box in the image's pixels; `fill`: its colour; `opacity`:
// the opacity it is drawn with. The background is the mean of the ring of
// pixels one further out than the pixels compared, where nothing else may be
// drawn (a soft shadow's slope behind the dot averages out).
inline DiscMatch MatchDisc(const QImage& image, const QRectF& box, const QColor& fill, double opacity) {
  const int left = std::max(1, static_cast<int>(std::floor(box.left())) - 1);
  const int top = std::max(1, static_cast<int>(std::floor(box.top())) - 1);
  const int right = std::min(image.width() - 2, static_cast<int>(std::ceil(box.right())) + 1);
  const int bottom = std::min(image.height() - 2, static_cast<int>(std::ceil(box.bottom())) + 1);
  double br = 0, bg = 0, bb = 0;
  int ring = 0;
  for (int y = top - 1; y <= bottom + 1; ++y) {
    for (int x = left - 1; x <= right + 1; ++x) {
      if (y != top - 1 && y != bottom + 1 && x != left - 1 && x != right + 1) continue;
      const QColor c = image.pixelColor(x, y);
      br += c.red();
      bg += c.green();
      bb += c.blue();
      ++ring;
    }
  }
  const QColor background(static_cast<int>(br / ring + 0.5), static_cast<int>(bg / ring + 0.5),
                          static_cast<int>(bb / ring + 0.5));
  const double dr = fill.red() - background.red();
  const double dg = fill.green() - background.green();
  const double db = fill.blue() - background.blue();
  const double norm = dr * dr + dg * dg + db * db;
  const double cx = box.center().x();
  const double cy = box.center().y();
  const double rx = box.width() / 2;
  const double ry = box.height() / 2;
  double drawn = 0;
  double ideal = 0;
  DiscMatch match;
  match.WorstPixel = 0;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const QColor c = image.pixelColor(x, y);
      const double coverage = norm <= 0 || opacity <= 0 ? 0
                                                        : ((c.red() - background.red()) * dr +
                                                           (c.green() - background.green()) * dg +
                                                           (c.blue() - background.blue()) * db) /
                                                              norm / opacity;
      int inside = 0;
      for (int sy = 0; sy < 8; ++sy) {
        for (int sx = 0; sx < 8; ++sx) {
          const double px = (x + (sx + 0.5) / 8 - cx) / rx;
          const double py = (y + (sy + 0.5) / 8 - cy) / ry;
          if (px * px + py * py <= 1) ++inside;
        }
      }
      const double expected = inside / 64.0;
      drawn += coverage;
      ideal += expected;
      match.WorstPixel = std::max(match.WorstPixel, std::abs(coverage - expected));
    }
  }
  match.AreaRatio = ideal > 0 ? drawn / ideal : 0;
  return match;
}

}  // namespace TolvarTest
