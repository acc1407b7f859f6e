// The picture as displayed: the orientation tag applied, and the sheet of
// input, result and matte side by side.
#include <algorithm>
#include <cmath>

#include "media/still_internal.h"

namespace huevane::media::internal {

using runtime::Depth;
using runtime::Image;

// The EXIF orientation (1 to 8; 1 for none or a value out of range).
int Orientation(const OIIO::ImageSpec& spec) {
  const int orientation = spec.get_int_attribute("Orientation", 1);
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// The stored pixel shown at (x, y) of the displayed picture, for stored
// size width x height.
std::pair<int, int> StoredPixel(int orientation, int width, int height, int x, int y) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {y, height - 1 - x};
    case 7: return {width - 1 - y, height - 1 - x};
    case 8: return {width - 1 - y, x};
    default: return {x, y};
  }
}

// `stored` as a viewer shows it.
Image Displayed(const Image& stored, int orientation) {
  if (orientation == 1) return stored;
  const bool turned = orientation >= 5;
  const int width = turned ? stored.height() : stored.width();
  const int height = turned ? stored.width() : stored.height();
  Image shown(width, height, stored.depth());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [sx, sy] = StoredPixel(orientation, stored.width(), stored.height(), x, y);
      if (stored.depth() == Depth::k8)
        shown.At8(x, y) = stored.At8(sx, sy);
      else
        shown.At16(x, y) = stored.At16(sx, sy);
    }
  }
  return shown;
}

Sheet::Sheet(int width, int height, int orientation, int limit, Depth depth, bool weights)
    : width_(width), height_(height), count_(weights ? 4 : 3) {
  const int shownWidth = orientation >= 5 ? height : width;
  const double factor = shownWidth > limit ? static_cast<double>(limit) / shownWidth : 1.0;
  panelWidth_ = std::max(1, static_cast<int>(std::lround(width * factor)));
  panelHeight_ = std::max(1, static_cast<int>(std::lround(height * factor)));
  for (int p = 0; p < count_; ++p) panels_[p] = Image(panelWidth_, panelHeight_, depth);
}

// Takes the panels' rows whose source lies in rows [top, top + rows).
void Sheet::Take(int top, const Image& input, const Image& result, const Image& matte, const Image* weights) {
  const Image* sources[] = {&input, &result, &matte, weights};
  for (int py = 0; py < panelHeight_; ++py) {
    const int sy = static_cast<int>(int64_t{py} * height_ / panelHeight_);
    if (sy < top || sy >= top + input.height()) continue;
    for (int p = 0; p < count_; ++p) {
      for (int px = 0; px < panelWidth_; ++px) {
        const int sx = static_cast<int>(int64_t{px} * width_ / panelWidth_);
        if (input.depth() == Depth::k8)
          panels_[p].At8(px, py) = sources[p]->At8(sx, sy - top);
        else
          panels_[p].At16(px, py) = sources[p]->At16(sx, sy - top);
      }
    }
  }
}

Image Sheet::Compose(int orientation) const {
  Image shown[4];
  const Image* order[4];
  for (int p = 0; p < count_; ++p) {
    shown[p] = Displayed(panels_[p], orientation);
    order[p] = &shown[p];
  }
  return SideBySide(std::span<const Image* const>(order, static_cast<std::size_t>(count_)));
}

}  // namespace huevane::media::internal
