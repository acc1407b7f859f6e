/*
 * Limits a rendered effect to part of a picture and feathers its edge, working in bands of rows. A
 * mask (still or clip) and a region are turned into one weight per pixel, and the output is the
 * input plus the weighted, optionally blurred, difference between render and input.
 * Compositor::Begin has to run for each frame before Blend, because it stores the frame's size,
 * its orientation and a pointer to the mask's values. Masks and regions are defined on the
 * displayed picture while bands hold stored rows, so each weight is looked up through the
 * orientation. MergeCompositeKeys produces the options from two sets of keys.
 */
#include "media/composite.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "media/memory_budget.h"
#include "media/still_internal.h"
#include "media/video.h"
#include "media/video_io.h"

namespace huevane::media {

using runtime::Depth;
using runtime::Image;

namespace {

// The displayed pixel a stored pixel (sx, sy) shows as, for a picture
// stored width x height: StoredPixel's inverse. Orientations 6 and 8 (the
// quarter turns) undo each other; every other one undoes itself.
std::pair<int, int> DisplayedPixel(int orientation, int width, int height, int sx, int sy) {
  // StoredPixel is given the displayed size as if it were the stored one, since the inverse starts
  // from the displayed picture. A 4x3 picture with orientation 6 is therefore looked up as a 3x4
  // picture with orientation 8.
  const int inverse = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
  const bool turned = orientation >= 5;
  return internal::StoredPixel(inverse, turned ? height : width, turned ? width : height, sx, sy);
}

// The whole text has to be one finite number: an empty text, trailing characters, "inf" and "nan"
// all give nullopt. from_chars ignores the locale, so the decimal separator is always a point, and
// it takes neither leading spaces nor a plus sign.
std::optional<double> Number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A pixel's mask value from its samples as floats: alpha where there is
// one, else the grey level.
float MaskValue(const float* pixel, int channels, int alpha) {
  // With one or two channels the first is taken as the grey level. With three or more, the BT.709
  // luma weights, which add up to 1, are applied to the samples as they are, without undoing any
  // transfer curve.
  float v = 0;
  if (alpha >= 0)
    v = pixel[alpha];
  else if (channels < 3)
    v = pixel[0];
  else
    v = 0.2126f * pixel[0] + 0.7152f * pixel[1] + 0.0722f * pixel[2];
  return std::clamp(v, 0.0f, 1.0f);  // a NaN compares false: it stays NaN, so it is caught here
}

}  // namespace

Region ParseRegion(const std::string& text, const std::string& option) {
  // Every message starts with the option and its text, so `option` may also be a place in a file,
  // as MergeCompositeKeys passes it.
  const std::string where = option + " " + text;
  const std::size_t colon = text.find(':');
  // Without a colon the shape is empty and is refused below, so `colon + 1` is a valid position by
  // the time the numbers are read.
  const std::string shape = colon == std::string::npos ? std::string() : text.substr(0, colon);
  Region region;
  if (shape == "rect") {
    region.shape = Region::Shape::kRect;
  } else if (shape == "ellipse") {
    region.shape = Region::Shape::kEllipse;
  } else {
    throw Error(ErrorKind::kInvalidArgument, where + ": expected rect:X,Y,W,H or ellipse:CX,CY,RX,RY");
  }
  std::vector<double> values;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::optional<double> value = Number(rest.substr(0, comma));
    if (!value) break;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const bool rect = region.shape == Region::Shape::kRect;
  if (values.size() != 4)
    throw Error(ErrorKind::kInvalidArgument,
                where + (rect ? ": expected rect:X,Y,W,H, four numbers" : ": expected ellipse:CX,CY,RX,RY, four numbers"));
  // A zero radius has to be refused here because RegionWeight divides by both radii. X, Y and the
  // centre may be negative, which places the shape partly or wholly outside the picture.
  if (!(values[2] > 0 && values[3] > 0))
    throw Error(ErrorKind::kInvalidArgument, where + (rect ? ": the width and height must be above 0"
                                                           : ": the radii must be above 0"));
  for (double value : values)
    if (std::abs(value) > 1e6) throw Error(ErrorKind::kInvalidArgument, where + ": " + "a number beyond a million");
  // The four numbers keep the order they were given in: left, top, width and height for a
  // rectangle; centre x, centre y and the two radii for an ellipse.
  region.a = values[0];
  region.b = values[1];
  region.c = values[2];
  region.d = values[3];
  return region;
}

// The weight is 1 inside the shape and falls in a straight line to 0 at `feather` pixels outside
// it, so the feather grows outwards only. Distances are measured from the pixel's centre. For a
// rectangle from 10 with width 20 and a feather of 4, pixel x = 31 has its centre at 31.5, which
// is 1.5 past the edge at 30, and weighs 1 - 1.5 / 4 = 0.625.
float RegionWeight(const Region& region, double feather, int x, int y) {
  const double px = x + 0.5, py = y + 0.5;
  double distance = 0;  // outside the shape; 0 inside
  if (region.shape == Region::Shape::kRect) {
    const double dx = std::max({region.a - px, px - (region.a + region.c), 0.0});
    const double dy = std::max({region.b - py, py - (region.b + region.d), 0.0});
    distance = dx == 0 ? dy : dy == 0 ? dx : std::hypot(dx, dy);
  } else {
    const double ex = (px - region.a) / region.c, ey = (py - region.b) / region.d;
    // The distance runs along the line from the centre through the pixel, not to the nearest point
    // of the ellipse; the two agree for a circle. The edge lies at 1/k of the way out, so (k - 1)
    // / k of the length is outside. With a horizontal radius of 10, a point 15 to the right has k
    // = 1.5 and a distance of 5. Testing k > 1 also keeps the centre, where k is 0, out of the
    // division.
    const double k = std::sqrt(ex * ex + ey * ey);  // 1 on the edge
    if (k > 1) distance = (k - 1) / k * std::hypot(px - region.a, py - region.b);
  }
  if (distance <= 0) return 1.0f;
  // Without a feather the edge is hard, and returning here keeps the division below from meeting a
  // zero.
  if (feather <= 0 || distance >= feather) return 0.0f;
  return static_cast<float>(1.0 - distance / feather);
}

// The kernel is cut off at four sigmas: a sigma of 1.5 reaches 6 pixels each way, 13 weights in
// all. The weights are divided by their own sum, so the cut tails don't weaken a change that is
// uniform over the kernel. A sigma below 0.25 reaches no neighbour and leaves a single weight.
std::vector<float> GaussianKernel(double sigma) {
  const int reach = sigma > 0 ? static_cast<int>(std::floor(4 * sigma)) : 0;
  std::vector<double> weights(static_cast<std::size_t>(2 * reach + 1));
  double sum = 0;
  for (int k = -reach; k <= reach; ++k) {
    const double w = std::exp(-(static_cast<double>(k) * k) / (2 * sigma * sigma));
    weights[static_cast<std::size_t>(k + reach)] = w;
    sum += w;
  }
  std::vector<float> kernel(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) kernel[i] = static_cast<float>(weights[i] / sum);
  return kernel;
}

// ---- The mask ----------------------------------------------------------------

struct MaskSource::Clip {
  explicit Clip(const std::string& path) : source(path) {}
  video::FrameSource source;
};

MaskSource::MaskSource(const std::string& path, int64_t budget) : path_(path) {
  // A clip is opened here but its values are made frame by frame in Frame, whereas a still's are
  // all made at once in TakeStill.
  if (IsVideoPath(path)) {
    still_ = false;
    clip_ = std::make_unique<Clip>(path);
    width_ = clip_->source.width();
    height_ = clip_->source.height();
    // The check comes before the frame's values are allocated. Widening the first factor makes the
    // whole product 64-bit, so large sizes don't overflow an int.
    CheckMemoryBudget("--mask " + path, int64_t{width_} * height_ * 4 * 2,
                      budget > 0 ? budget : DefaultMemoryBudget());
    return;
  }
  TakeStill(ReadImageFile(path, RunMemory{.budget = budget}), budget);
}

MaskSource::MaskSource(const FileImage& file, const std::string& name, int64_t budget) : path_(name) {
  if (file.parts.empty()) throw Error(ErrorKind::kInternal, "--mask " + name + ": an image without samples");
  TakeStill(file, budget);
}

// Reads the first part only and stores one value per pixel in displayed order, so that width_,
// height_ and values_ all describe the picture as seen. Orientations from 5 up swap the sides.
void MaskSource::TakeStill(const FileImage& file, int64_t budget) {
  const ImagePart& part = file.parts.front();
  const int width = part.spec.width, height = part.spec.height, channels = part.spec.nchannels;
  const int orientation = internal::Orientation(part.spec);
  const bool turned = orientation >= 5;
  width_ = turned ? height : width;
  height_ = turned ? width : height;
  CheckMemoryBudget("--mask " + path_,
                    static_cast<int64_t>(part.pixels.size()) + int64_t{width} * height * 4,
                    budget > 0 ? budget : DefaultMemoryBudget());
  // An alpha index outside the part's channels counts as no alpha, which keeps MaskValue from
  // reading past the pixel.
  const int alpha = part.spec.alpha_channel >= 0 && part.spec.alpha_channel < channels ? part.spec.alpha_channel : -1;
  values_.assign(static_cast<std::size_t>(width) * height, 0.0f);
  std::vector<float> row(static_cast<std::size_t>(width) * channels);
  for (int y = 0; y < height; ++y) {
    // OpenImageIO scales integer samples to 0 to 1 here, so the same mask gives the same weights
    // at any bit depth. Converting row by row needs only one row of floats besides the result.
    OIIO::convert_pixel_values(part.type, part.Row(y), OIIO::TypeFloat, row.data(), width * channels);
    for (int x = 0; x < width; ++x) {
      float v = MaskValue(row.data() + static_cast<std::size_t>(x) * channels, channels, alpha);
      // Clamping leaves a NaN as it is, and one NaN weight would spread through the blur. As 0 the
      // pixel counts as not selected, before any inversion.
      if (std::isnan(v)) v = 0;
      const auto [dx, dy] = DisplayedPixel(orientation, width, height, x, y);
      values_[static_cast<std::size_t>(dy) * width_ + dx] = v;
    }
  }
  at_ = 0;
}

// Defined here, where Clip is a complete type, as destroying clip_ requires.
MaskSource::~MaskSource() = default;

// A clip is read forwards only, so frames must be asked for in order; the same frame may be asked
// for again, and frames may be skipped. The reference is to values_, which the next call for a
// later frame overwrites. A still returns the same values for every frame.
const std::vector<float>& MaskSource::Frame(int64_t frame) {
  if (still_) return values_;
  if (frame < at_)
    throw Error(ErrorKind::kInternal, "--mask " + path_ + ": frame " + std::to_string(frame) + " asked for after " +
                                          std::to_string(at_));
  video::HostFrame decoded;
  // Skipped frames still have to be decoded, but only the last one is turned into mask values. at_
  // moves on only after a successful read, so when frame 10 is asked of a ten-frame clip it stands
  // at 9 and the message reports 10 frames.
  while (at_ < frame) {
    if (!clip_->source.Next(&decoded))
      throw Error(ErrorKind::kInput, "--mask " + path_ + ": no frame " + std::to_string(frame) + " (it has " +
                                         std::to_string(at_ + 1) + (at_ == 0 ? " frame)" : " frames)"));
    ++at_;
  }
  if (!decoded.image.width()) return values_;  // the frame already held
  const Image& image = decoded.image;
  const bool alpha = clip_->source.hasAlpha();
  // The host's 16-bit samples run to 32768, not 65535, so that is the divisor that makes full
  // scale 1.
  const float full = image.depth() == Depth::k8 ? 255.0f : 32768.0f;
  values_.resize(static_cast<std::size_t>(width_) * height_);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      float pixel[4];
      if (image.depth() == Depth::k8) {
        const Pixel8 p = image.At8(x, y);
        pixel[0] = p.red, pixel[1] = p.green, pixel[2] = p.blue, pixel[3] = p.alpha;
      } else {
        const Pixel16 p = image.At16(x, y);
        pixel[0] = p.red, pixel[1] = p.green, pixel[2] = p.blue, pixel[3] = p.alpha;
      }
      for (float& v : pixel) v /= full;
      // The alpha sample is used only if the clip has an alpha channel; otherwise the grey level
      // is taken from the colours.
      values_[static_cast<std::size_t>(y) * width_ + x] = MaskValue(pixel, 4, alpha ? 3 : -1);
    }
  }
  return values_;
}

// ---- The combination ---------------------------------------------------------

Compositor::Compositor(const CompositeOptions& options, MaskSource* mask) : options_(options), mask_(mask) {
  // The kernel is made once and serves every frame. A feather too small to reach a neighbour gives
  // a reach of 0, and Blend then takes its path without a blur.
  if (options_.feather > 0) {
    kernel_ = GaussianKernel(options_.feather);
    reach_ = static_cast<int>(kernel_.size() / 2);
  }
}

void Compositor::Begin(int64_t frame, int width, int height, int orientation, const std::string& input) {
  width_ = width;
  height_ = height;
  orientation_ = orientation;
  // Cleared first so that a frame without a mask, or one refused below, doesn't keep the previous
  // frame's values.
  maskValues_ = nullptr;
  if (!mask_) return;
  const bool turned = orientation >= 5;
  // The mask is compared with the picture as displayed: an input stored 400x300 with orientation 6
  // needs a 300x400 mask.
  const int shownWidth = turned ? height : width, shownHeight = turned ? width : height;
  if (mask_->width() != shownWidth || mask_->height() != shownHeight)
    throw Error(ErrorKind::kInvalidArgument,
                "--mask " + options_.mask + " is " + std::to_string(mask_->width()) + "x" +
                    std::to_string(mask_->height()) + ", and " + input + " is " + std::to_string(shownWidth) + "x" +
                    std::to_string(shownHeight) + " as displayed: the mask must be the same size");
  // Only a pointer is kept, so these values last until the mask is asked for a later frame. All of
  // this frame's bands have to be blended before that.
  maskValues_ = &mask_->Frame(frame);
}

// Fills `weights` for `rows` stored rows from frame row `top`. An empty result means a weight of 1
// everywhere, which the blend functions test for instead of reading it.
void Compositor::Weights(int top, int rows, std::vector<float>& weights) const {
  if (!options_.Weighted()) {
    weights.clear();
    return;
  }
  weights.resize(static_cast<std::size_t>(width_) * rows);
  const bool turned = orientation_ >= 5;
  const int shownWidth = turned ? height_ : width_;
  for (int y = 0; y < rows; ++y) {
    float* out = weights.data() + static_cast<std::size_t>(y) * width_;
    for (int x = 0; x < width_; ++x) {
      // The lookup is in displayed coordinates and the result is stored in the band's own order.
      // Orientation 1 needs no mapping and skips the call.
      const auto [dx, dy] = orientation_ == 1 ? std::pair{x, top + y}
                                              : DisplayedPixel(orientation_, width_, height_, x, top + y);
      float w = 1.0f;
      if (maskValues_) {
        w = (*maskValues_)[static_cast<std::size_t>(dy) * shownWidth + dx];
        // The inversion comes before the region, so it applies to the mask alone and a pixel
        // outside the region and its feather stays at 0.
        if (options_.invertMask) w = 1.0f - w;
      }
      if (options_.region && w > 0) w *= RegionWeight(*options_.region, options_.regionFeather, dx, dy);
      out[x] = w;
    }
  }
}

namespace {

// Rounds halves up and clamps before the cast, so that a value out of range doesn't wrap. For 8
// bits, 255.7 rounds to 256 and is stored as 255.
template <typename Channel>
Channel Rounded(float value, float full) {
  const float v = std::floor(value + 0.5f);
  return static_cast<Channel>(v < 0 ? 0 : v > full ? full : v);
}

// Presents a row of pixels as one run of samples, so the blend loops treat the four channels alike
// whatever their order. This relies on a pixel being exactly four samples without padding.
template <typename Pixel>
const typename PixelTraits<Pixel>::Channel* Samples(const Image& image, int y) {
  if constexpr (sizeof(Pixel) == sizeof(Pixel8))
    return reinterpret_cast<const uint8_t*>(image.Row8(y));
  else
    return reinterpret_cast<const uint16_t*>(image.Row16(y));
}

template <typename Pixel>
typename PixelTraits<Pixel>::Channel* Samples(Image& image, int y) {
  if constexpr (sizeof(Pixel) == sizeof(Pixel8))
    return reinterpret_cast<uint8_t*>(image.Row8(y));
  else
    return reinterpret_cast<uint16_t*>(image.Row16(y));
}

// The combination without a blur: each sample on its own.
template <typename Pixel>
void BlendPlain(const Image& given, const Image& rendered, const std::vector<float>& weights, int offset,
                Image& output) {
  using Channel = typename PixelTraits<Pixel>::Channel;
  const float full = static_cast<float>(PixelTraits<Pixel>::kFullScale);
  const int width = output.width();
  for (int y = 0; y < output.height(); ++y) {
    // `offset` is the number of rows the given band holds above the output's first row. The input,
    // the render and the weights all start at the band's first row, so each of them is shifted by
    // it.
    const Channel* g = Samples<Pixel>(given, y + offset);
    const Channel* r = Samples<Pixel>(rendered, y + offset);
    Channel* o = Samples<Pixel>(output, y);
    if (weights.empty()) {
      std::memcpy(o, r, sizeof(Pixel) * static_cast<std::size_t>(width));
      continue;
    }
    const float* w = weights.data() + static_cast<std::size_t>(y + offset) * width;
    for (int x = 0; x < width; ++x) {
      // With an input of 100, a render of 200 and a weight of 0.25 the sample becomes 125. Alpha
      // is mixed in the same way as the colours.
      const float m = w[x];
      for (int c = 0; c < 4; ++c) {
        const std::size_t i = 4 * static_cast<std::size_t>(x) + c;
        // m 0 and 1 are exact: the input's samples, or the render's.
        o[i] = m <= 0 ? g[i] : m >= 1 ? r[i] : Rounded<Channel>(g[i] + m * (static_cast<float>(r[i]) - g[i]), full);
      }
    }
  }
}

// The combination with the change blurred: along the rows of every given
// row, then down the columns of the output's rows.
template <typename Pixel>
void BlendBlurred(const Image& given, const Image& rendered, const std::vector<float>& weights, int first, int top,
                  int height, const std::vector<float>& kernel, std::vector<float>& change,
                  std::vector<float>& across, Image& output) {
  using Channel = typename PixelTraits<Pixel>::Channel;
  // `first` and `top` are the frame rows of the given band and of the output. What is blurred is
  // the weighted change, not the picture, so the input's own detail stays sharp under a feather.
  // `change` and `across` belong to the caller, so their memory can be reused from band to band.
  const float full = static_cast<float>(PixelTraits<Pixel>::kFullScale);
  const int width = output.width(), rows = given.height(), reach = static_cast<int>(kernel.size() / 2);
  const std::size_t rowFloats = 4 * static_cast<std::size_t>(width);
  change.assign(rowFloats * rows, 0.0f);
  across.assign(rowFloats * rows, 0.0f);
  // Rows without a change are marked so that both passes can skip them. Their part of `across`
  // stays at the zeros assigned above, so skipping them doesn't alter the sums.
  std::vector<char> rowChanged(static_cast<std::size_t>(rows), 0);
  for (int y = 0; y < rows; ++y) {
    const Channel* g = Samples<Pixel>(given, y);
    const Channel* r = Samples<Pixel>(rendered, y);
    float* d = change.data() + rowFloats * y;
    bool any = false;
    for (int x = 0; x < width; ++x) {
      // The weight is applied before the blur, so the edge of the mask or region is softened
      // together with the change.
      const float m = weights.empty() ? 1.0f : weights[static_cast<std::size_t>(y) * width + x];
      for (int c = 0; c < 4; ++c) {
        const std::size_t i = 4 * static_cast<std::size_t>(x) + c;
        const float v = m * (static_cast<float>(r[i]) - static_cast<float>(g[i]));
        d[i] = v;
        any = any || v != 0;
      }
    }
    rowChanged[static_cast<std::size_t>(y)] = any;
    if (!any) continue;
    // Along the row, the border pixels repeated.
    float* a = across.data() + rowFloats * y;
    for (int x = 0; x < width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (int k = -reach; k <= reach; ++k) {
        // At x = 0 with a reach of 2, the steps -2, -1 and 0 all read pixel 0. The weights then
        // still add up to 1 at the border and the change doesn't fade there.
        const int sx = std::clamp(x + k, 0, width - 1);
        const float kw = kernel[static_cast<std::size_t>(k + reach)];
        const float* s = d + 4 * static_cast<std::size_t>(sx);
        for (int c = 0; c < 4; ++c) sum[c] += kw * s[c];
      }
      for (int c = 0; c < 4; ++c) a[4 * static_cast<std::size_t>(x) + c] = sum[c];
    }
  }
  std::vector<float> column(rowFloats);
  for (int y = 0; y < output.height(); ++y) {
    const int row = top + y;  // in the frame
    std::fill(column.begin(), column.end(), 0.0f);
    bool any = false;
    for (int k = -reach; k <= reach; ++k) {
      // The row is clamped to the frame first and made relative to the band afterwards, so only
      // the frame's real top and bottom repeat, not the band's. Neighbouring bands therefore join
      // without a seam. The index is valid only because Blend has checked that the band holds
      // these rows.
      const int source = std::clamp(row + k, 0, height - 1) - first;
      if (!rowChanged[static_cast<std::size_t>(source)]) continue;
      any = true;
      const float kw = kernel[static_cast<std::size_t>(k + reach)];
      const float* a = across.data() + rowFloats * source;
      // Whole rows are added up one kernel weight at a time, which reads `across` in memory order
      // instead of jumping from row to row for each sample.
      for (std::size_t i = 0; i < rowFloats; ++i) column[i] += kw * a[i];
    }
    const Channel* g = Samples<Pixel>(given, row - first);
    Channel* o = Samples<Pixel>(output, y);
    // No changed row lies within reach, so the input is copied exactly.
    if (!any) {
      std::memcpy(o, g, sizeof(Pixel) * static_cast<std::size_t>(width));
      continue;
    }
    // A sample with no change keeps the input's exact value and doesn't pass through float
    // rounding.
    for (std::size_t i = 0; i < rowFloats; ++i)
      o[i] = column[i] == 0 ? g[i] : Rounded<Channel>(static_cast<float>(g[i]) + column[i], full);
  }
}

}  // namespace

void Compositor::Blend(const Image& given, const Image& rendered, int first, int top, Image& output) {
  // A blurred row depends on `reach_` rows on either side, cut at the frame's edges; `above` is
  // one past the last. With a reach of 6, a 50-row output at row 100 of a 1000-row frame needs
  // rows 94 to 155. Without a blur it needs just its own rows.
  const int below = std::max(0, top - reach_), above = std::min(height_, top + output.height() + reach_);
  if (first > below || first + given.height() < above || given.width() != output.width() ||
      rendered.height() != given.height() || output.depth() != given.depth())
    throw Error(ErrorKind::kInternal, "a composite's band without the rows it needs");
  // Weights are made for all the given rows, not only the output's, because the blur takes in the
  // weighted change of the rows around them.
  Weights(first, given.height(), weights_);
  const bool eight = given.depth() == Depth::k8;
  if (reach_ == 0) {
    if (eight)
      BlendPlain<Pixel8>(given, rendered, weights_, top - first, output);
    else
      BlendPlain<Pixel16>(given, rendered, weights_, top - first, output);
    return;
  }
  if (eight)
    BlendBlurred<Pixel8>(given, rendered, weights_, first, top, height_, kernel_, change_, across_, output);
  else
    BlendBlurred<Pixel16>(given, rendered, weights_, first, top, height_, kernel_, change_, across_, output);
}

// The matte's green sample becomes the output's alpha, except where the matte itself is fully
// transparent, which gives 0. The output's colours are left alone. The output's depth picks the
// accessor for both images, so the matte has to have the same depth.
void Compositor::SetAlpha(const Image& matte, int offset, Image& output) const {
  for (int y = 0; y < output.height(); ++y) {
    for (int x = 0; x < output.width(); ++x) {
      if (output.depth() == Depth::k8) {
        const Pixel8 m = matte.At8(x, y + offset);
        output.At8(x, y).alpha = m.alpha == 0 ? 0 : m.green;
      } else {
        const Pixel16 m = matte.At16(x, y + offset);
        output.At16(x, y).alpha = m.alpha == 0 ? 0 : m.green;
      }
    }
  }
}

int64_t Compositor::BandBytes(int width, int64_t bandPixels) const {
  // A band's pixels are turned into whole rows, and the rows the blur reads above and below are
  // added. The full reach is counted even at the frame's edges, where Blend needs fewer.
  const int64_t rows = bandPixels / std::max(1, width) + 2 * int64_t{reach_};
  const int64_t pixels = rows * width;
  // The weights; with a blur the change and its rows' blur (four floats
  // each), and the band's extra rows in the host's layout (three images of
  // at most 8 bytes a pixel) with their working colours.
  int64_t bytes = options_.Weighted() ? pixels * 4 : 0;
  // With a width of 1000, a band of 100000 pixels and a reach of 6 there are 112 rows: 3584000
  // bytes for the two blur buffers and 528000 for the 12 extra rows, besides 448000 when there are
  // weights.
  if (reach_ > 0) bytes += pixels * 2 * 16 + 2 * int64_t{reach_} * width * (3 * 8 + 20);
  return bytes;
}

// Returns a copy with a fully opaque channel named "A" after the existing ones; `part` isn't
// changed.
ImagePart AddAlpha(const ImagePart& part) {
  ImagePart with;
  with.spec = part.spec;
  with.type = part.type;
  const int channels = part.spec.nchannels;
  with.spec.nchannels = channels + 1;
  // Sized to the old channel count first, so that the name pushed afterwards lands at the new
  // channel's index even if the list was shorter.
  with.spec.channelnames.resize(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) with.spec.channelnames[static_cast<std::size_t>(c)] = part.spec.channel_name(c);
  with.spec.channelnames.push_back("A");
  with.spec.alpha_channel = channels;
  // OpenImageIO leaves this list empty when all channels share one format. When it is filled it
  // must have an entry for each channel, the new one included.
  if (!with.spec.channelformats.empty()) with.spec.channelformats.push_back(part.type);
  const std::size_t sample = part.type.size(), pixels = static_cast<std::size_t>(part.spec.width) * part.spec.height;
  std::byte opaque[8] = {};
  const float one = 1.0f;
  // Opaque depends on the sample type: 255 for 8-bit integers, 1.0 for floats. It is converted
  // once and its bytes are copied into every pixel; eight bytes hold even a double.
  OIIO::convert_pixel_values(OIIO::TypeFloat, &one, part.type, opaque, 1);
  with.pixels.resize(pixels * with.pixelBytes());
  for (std::size_t i = 0; i < pixels; ++i) {
    // Samples are interleaved, so each pixel moves to a wider slot: in 8-bit RGB, pixel 2 goes
    // from byte 6 to byte 8 and its alpha is written at byte 11.
    std::memcpy(with.pixels.data() + i * with.pixelBytes(), part.pixels.data() + i * part.pixelBytes(),
                part.pixelBytes());
    std::memcpy(with.pixels.data() + i * with.pixelBytes() + part.pixelBytes(), opaque, sample);
  }
  return with;
}

namespace {

// A number of pixels of --feather or --region-feather, as the command line
// takes it.
double Pixels(double value, const std::string& where) {
  // Finiteness is tested explicitly because a NaN would pass both comparisons. The limit itself is
  // accepted.
  if (!std::isfinite(value) || value < 0 || value > kMaxFeather)
    throw Error(ErrorKind::kInvalidArgument,
                where + ": expected a number of pixels from 0 to " + std::to_string(static_cast<int>(kMaxFeather)));
  return value;
}

// A number as the command line's messages show it.
std::string Shown(double value) {
  // to_string writes six decimals, so 2.5 arrives as 2.500000 and 3 as 3.000000. Dropping the
  // zeros and then a bare point gives "2.5" and "3".
  std::string text = std::to_string(value);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// Values in `over` win over those in `keys`, and `keys` is updated in place, so the caller also
// gets the merged set. Errors are thrown only after that update.
CompositeOptions MergeCompositeKeys(controls::CompositeKeys& keys, const controls::CompositeKeys& over,
                                    const std::string& name) {
  const std::string file = name + ": ";
  // Where each value came from, for its message.
  std::string maskFrom = "--mask", regionFrom = "--region", regionFeatherFrom = "--region-feather",
              featherFrom = "--feather";
  // This has to come before the merge: once `over` is copied in, a value's origin can no longer be
  // told from `keys`.
  if (keys.region && !over.region) regionFrom = file + "\"region\"";
  if (keys.regionFeather && !over.regionFeather) regionFeatherFrom = file + "\"region-feather\"";
  if (keys.feather && !over.feather) featherFrom = file + "\"feather\"";
  if (over.mask) keys.mask = over.mask;
  if (over.region) keys.region = over.region;
  if (over.regionFeather) keys.regionFeather = over.regionFeather;
  if (over.feather) keys.feather = over.feather;
  // The tests are for presence, not truth, so an explicit false in `over` turns off a true in
  // `keys`.
  if (over.invertMask) keys.invertMask = over.invertMask;
  if (over.matteAlpha) keys.matteAlpha = over.matteAlpha;

  CompositeOptions composite;
  if (keys.mask) {
    if (keys.mask->empty()) throw Error(ErrorKind::kInvalidArgument, maskFrom + ": expected a file");
    composite.mask = *keys.mask;
  }
  composite.invertMask = keys.invertMask.value_or(false);
  if (keys.region) composite.region = ParseRegion(*keys.region, regionFrom);
  if (keys.regionFeather)
    composite.regionFeather = Pixels(*keys.regionFeather, regionFeatherFrom + " " + Shown(*keys.regionFeather));
  if (keys.feather) composite.feather = Pixels(*keys.feather, featherFrom + " " + Shown(*keys.feather));
  composite.matteAlpha = keys.matteAlpha.value_or(false);
  // The combinations are checked on the merged result, so an inversion from one source can go with
  // a mask from the other.
  if (composite.invertMask && composite.mask.empty())
    throw Error(ErrorKind::kInvalidArgument, "--invert-mask goes with --mask");
  // A region feather of exactly 0 passes without a region, since it has no effect.
  if (composite.regionFeather > 0 && !composite.region)
    throw Error(ErrorKind::kInvalidArgument, "--region-feather goes with --region");
  return composite;
}

}  // namespace huevane::media
