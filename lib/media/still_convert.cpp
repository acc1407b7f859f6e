// Alpha and colour between a file's samples and the host's layout: the
// conversion of a band to the working space at the render's depth, and the
// merge that writes back only what the render changed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <OpenImageIO/parallel.h>

#include "media/still_internal.h"

namespace huevane::media::internal {
namespace {

using runtime::Depth;
using runtime::Image;

// std::lround of a value in [0, 65535], without the call: the float plus a
// half is exact in double, and truncating it rounds halves up as lround
// rounds them away from zero.
uint16_t RoundNonNegative(float value) { return static_cast<uint16_t>(static_cast<double>(value) + 0.5); }

// A float stored as a sample of `type`: integers rounded to nearest and
// clamped to their range.
void Store(float value, std::byte* at, OIIO::TypeDesc type) {
  switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: {
      const float v = value > 0 ? std::min(value, 1.0f) : 0.0f;
      *at = static_cast<std::byte>(RoundNonNegative(v * 255.0f));
      return;
    }
    case OIIO::TypeDesc::UINT16: {
      const float v = value > 0 ? std::min(value, 1.0f) : 0.0f;
      const uint16_t s = RoundNonNegative(v * 65535.0f);
      std::memcpy(at, &s, sizeof s);
      return;
    }
    case OIIO::TypeDesc::FLOAT:
      std::memcpy(at, &value, sizeof value);
      return;
    default:
      OIIO::convert_pixel_values(OIIO::TypeFloat, &value, type, at, 1);
      return;
  }
}

uint16_t LoadInteger(const std::byte* at, OIIO::TypeDesc type) {
  if (type == OIIO::TypeUInt8) return std::to_integer<uint16_t>(*at);
  uint16_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void StoreInteger(uint16_t value, std::byte* at, OIIO::TypeDesc type) {
  if (type == OIIO::TypeUInt8) {
    *at = static_cast<std::byte>(value);
    return;
  }
  std::memcpy(at, &value, sizeof value);
}

// Runs `work(first, last)` over rows [0, rows) of a band `width` pixels
// wide, in runs of rows on the image library's pool when the band is large
// enough to pay for it. Each pixel's conversion depends on its own samples
// alone, so the runs give the very bytes one pass would.
template <typename Work>
void ForRows(int rows, int width, const Work& work) {
  constexpr int64_t kPixelsARun = int64_t{1} << 15;
  const int64_t runs = std::min<int64_t>({rows, int64_t{rows} * width / kPixelsARun, 64});
  if (runs <= 1) {
    work(0, rows);
    return;
  }
  // One run a task (the pool's default would keep fewer than 1024 items on
  // this thread).
  OIIO::parallel_for(
      int64_t{0}, runs,
      [&](int64_t k) { work(static_cast<int>(rows * k / runs), static_cast<int>(rows * (k + 1) / runs)); },
      OIIO::paropt(0, OIIO::paropt::SplitDir::Y, 1));
}

// A working value in 0..1 on the host's scale, rounded to nearest (NaN and
// values below 0 are 0).
uint16_t Quantise(float value, int scale) {
  const float v = value > 0 ? std::min(value, 1.0f) : 0.0f;
  return RoundNonNegative(v * static_cast<float>(scale));
}

}  // namespace

Converter::Converter(const FileImage& in, const ImagePart& part, const StillOptions& options)
    : part_(part),
      layout_(FindLayout(part.spec, options.layer)),
      space_(part.spec, in.format, options.colourSpace, options.colourConfig),
      depth_(options.depth.value_or(part.type.size() > 1 ? Depth::k16 : Depth::k8)),
      matteView_(options.matteView) {
  if (layout_.alpha >= 0) {
    premultiplied_ = options.alpha == AlphaMode::kPremultiplied ||
                     (options.alpha == AlphaMode::kFile &&
                      (in.format == "openexr" ||
                       (in.format == "tiff" && part.spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0)));
  }
  integer_ = (part.type == OIIO::TypeUInt8 || part.type == OIIO::TypeUInt16) && !premultiplied_ &&
             space_.identity();
}

void Converter::ToHost(int top, Image& host, WorkingFloats& working, WorkingFloats& scales) const {
  const int width = host.width(), rows = host.height();
  const std::size_t count = static_cast<std::size_t>(width) * rows;
  const OIIO::TypeDesc type = part_.type;
  const std::size_t sample = type.size(), pixelBytes = part_.pixelBytes();
  if (integer_) {
    const bool eight = type == OIIO::TypeUInt8;
    ForRows(rows, width, [&](int firstRow, int endRow) {
    for (int y = firstRow; y < endRow; ++y) {
      const std::byte* pixel = part_.Row(top + y);
      for (int x = 0; x < width; ++x, pixel += pixelBytes) {
        auto at = [&](int c) { return LoadInteger(pixel + sample * static_cast<std::size_t>(c), type); };
        const uint16_t r = at(layout_.red), g = at(layout_.green), b = at(layout_.blue);
        const uint16_t a = layout_.alpha >= 0 ? at(layout_.alpha) : (eight ? 255 : 65535);
        if (depth_ == Depth::k8) {
          auto to8 = [&](uint16_t v) { return eight ? static_cast<uint8_t>(v) : FileTo8(v); };
          host.At8(x, y) = {to8(a), to8(r), to8(g), to8(b)};
        } else {
          auto to16 = [&](uint16_t v) { return FileToHost16(eight ? static_cast<uint16_t>(v * 257) : v); };
          host.At16(x, y) = {to16(a), to16(r), to16(g), to16(b)};
        }
      }
    }
    });
    return;
  }
  working.resize(4 * count);
  scales.resize(count);
  const int channels = part_.spec.nchannels;
  const int full = scale();
  // Each run of rows is unpacked, converted to the working space and
  // quantised on its own: every conversion the space makes is one of each
  // pixel's own samples alone.
  ForRows(rows, width, [&](int firstRow, int endRow) {
  std::vector<float> row(static_cast<std::size_t>(width) * channels);
  for (int y = firstRow; y < endRow; ++y) {
    // Integers normalised to 0..1, floats as they are.
    OIIO::convert_pixel_values(type, part_.Row(top + y), OIIO::TypeFloat, row.data(), width * channels);
    const float* pixel = row.data();
    float* w = working.data() + 4 * static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x, pixel += channels, w += 4) {
      w[0] = pixel[layout_.red];
      w[1] = pixel[layout_.green];
      w[2] = pixel[layout_.blue];
      w[3] = layout_.alpha >= 0 ? pixel[layout_.alpha] : 1.0f;
      if (premultiplied_ && w[3] > 0)
        for (int c = 0; c < 3; ++c) w[c] /= w[3];
    }
  }
  const std::size_t begin = static_cast<std::size_t>(firstRow) * width;
  const std::size_t end = static_cast<std::size_t>(endRow) * width;
  space_.ToWorking(working.data() + 4 * begin, end - begin);
  for (int y = firstRow; y < endRow; ++y) {
    const std::size_t first = static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const std::size_t i = first + static_cast<std::size_t>(x);
      float* w = working.data() + 4 * i;
      const float largest = std::max({w[0], w[1], w[2]});
      const float s = largest > 1.0f ? largest : 1.0f;
      scales[i] = s;
      const uint16_t a = Quantise(w[3], full), r = Quantise(w[0] / s, full), g = Quantise(w[1] / s, full),
                     b = Quantise(w[2] / s, full);
      if (depth_ == Depth::k8)
        host.At8(x, y) = {static_cast<uint8_t>(a), static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                          static_cast<uint8_t>(b)};
      else
        host.At16(x, y) = {a, r, g, b};
    }
  }
  });
}

void Converter::Merge(const Image& given, const Image& rendered, const WorkingFloats& working,
                      const WorkingFloats& scales, std::byte* band) const {
  const int width = given.width(), rows = given.height();
  const OIIO::TypeDesc type = part_.type;
  const std::size_t sample = type.size(), pixelBytes = part_.pixelBytes();
  const bool eight = depth_ == Depth::k8;
  auto channels = [&](int x, int y, bool output) -> std::array<uint16_t, 4> {
    const Image& image = output ? rendered : given;
    if (eight) {
      const Pixel8 p = image.At8(x, y);
      return {p.red, p.green, p.blue, p.alpha};
    }
    const Pixel16 p = image.At16(x, y);
    return {p.red, p.green, p.blue, p.alpha};
  };
  const int colour[3] = {layout_.red, layout_.green, layout_.blue};
  // The changed pixels' results, converted back together: each run of
  // rows gathers its own, joined in order.
  struct Gathered {
    std::vector<std::size_t> changed;
    std::vector<float> results;
  };
  std::vector<Gathered> gathered(static_cast<std::size_t>(std::max(1, rows)));
  ForRows(rows, width, [&](int firstRow, int endRow) {
  std::vector<std::size_t>& changed = gathered[static_cast<std::size_t>(firstRow)].changed;
  std::vector<float>& results = gathered[static_cast<std::size_t>(firstRow)].results;
  for (int y = firstRow; y < endRow; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto before = channels(x, y, false), after = channels(x, y, true);
      if (before == after) continue;
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      std::byte* pixel = band + i * pixelBytes;
      auto at = [&](int c) { return pixel + sample * static_cast<std::size_t>(c); };
      if (integer_) {
        for (int c = 0; c < 4; ++c) {
          if (before[static_cast<std::size_t>(c)] == after[static_cast<std::size_t>(c)]) continue;
          const int channel = c < 3 ? colour[c] : layout_.alpha;
          if (channel < 0) continue;
          const uint16_t v = after[static_cast<std::size_t>(c)];
          const uint16_t file = eight ? static_cast<uint16_t>(v * 257) : HostToFile16(v);
          StoreInteger(type == OIIO::TypeUInt8 ? FileTo8(file) : file, at(channel), type);
        }
        continue;
      }
      if (premultiplied_ && working[4 * i + 3] <= 0) continue;  // alpha 0 passes through
      // Channels the render left alone keep their working value.
      const float full = static_cast<float>(scale());
      changed.push_back(i);
      for (std::size_t c = 0; c < 3; ++c)
        results.push_back(before[c] == after[c] && !matteView_
                              ? working[4 * i + c]
                              : static_cast<float>(after[c]) / full * (matteView_ ? 1.0f : scales[i]));
      results.push_back(before[3] == after[3] ? working[4 * i + 3] : static_cast<float>(after[3]) / full);
    }
  }
  });
  if (integer_) return;
  std::vector<std::size_t> changed;
  std::vector<float> results;
  for (Gathered& run : gathered) {
    changed.insert(changed.end(), run.changed.begin(), run.changed.end());
    results.insert(results.end(), run.results.begin(), run.results.end());
  }
  if (changed.empty()) return;
  ForRows(static_cast<int>(changed.size()), 1, [&](int firstChanged, int endChanged) {
  if (!matteView_)
    space_.FromWorking(results.data() + 4 * static_cast<std::size_t>(firstChanged),
                       static_cast<std::size_t>(endChanged - firstChanged));
  for (std::size_t k = static_cast<std::size_t>(firstChanged); k < static_cast<std::size_t>(endChanged); ++k) {
    const std::size_t i = changed[k];
    const int x = static_cast<int>(i % static_cast<std::size_t>(width));
    const int y = static_cast<int>(i / static_cast<std::size_t>(width));
    const auto before = channels(x, y, false), after = channels(x, y, true);
    std::byte* pixel = band + i * pixelBytes;
    const float* r = results.data() + 4 * k;
    const bool alphaChanged = layout_.alpha >= 0 && before[3] != after[3];
    // A channel the render left alone keeps its sample, unless the
    // conversion mixes channels or its premultiplying alpha changed.
    const bool all = matteView_ || space_.crosstalk() || (premultiplied_ && alphaChanged);
    for (std::size_t c = 0; c < 3; ++c)
      if (all || before[c] != after[c])
        Store(premultiplied_ ? r[c] * r[3] : r[c], pixel + sample * static_cast<std::size_t>(colour[c]), type);
    if (alphaChanged) Store(r[3], pixel + sample * static_cast<std::size_t>(layout_.alpha), type);
  }
  });
}

}  // namespace huevane::media::internal
