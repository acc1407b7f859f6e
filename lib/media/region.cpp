/*
 * Derives settings from a patch of the picture rather than from one pixel. Text becomes a box, the
 * box is cut from an 8-bit image, and the cut-out yields either a median colour or the tolerances
 * that select it. Clip frames are first brought to 8 bits and turned as displayed, so that box
 * coordinates refer to the picture as seen. The tolerance fit works by trial: it writes values
 * into the host's records, renders the box's matte and counts the full pixels, so the host's state
 * changes throughout.
 */
#include "media/region.h"

#include <algorithm>
#include <charconv>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/error.h"
#include "controls/controls.h"
#include "media/clip_frame.h"
#include "media/video_io.h"

namespace huevane::media {

using runtime::Depth;
using runtime::Image;

Box ParseBox(const std::string& text, const std::string& option) {
  int64_t numbers[4] = {};
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = rest.find(',');
    // The first three numbers must be followed by a comma and the fourth must not: "1,2,3" stops
    // at the third and "1,2,3,4,5" at the fourth. Each break leads to the one error below.
    if ((i < 3) == (comma == std::string_view::npos)) break;
    const std::string_view part = rest.substr(0, comma);
    // The number has to fill its whole part, so "10x" and "10 " fail, as does a value too large
    // for 64 bits. A negative X or Y does parse; Crop refuses it.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) break;
    if (i == 3) {
      if (numbers[2] < 1 || numbers[3] < 1) break;
      return {numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    rest.remove_prefix(comma + 1);
  }
  throw Error(ErrorKind::kInvalidArgument,
              option + ": expected X,Y,W,H (the box's top left from 0, its width and height from 1)");
}

Image Crop(const Image& image, const Box& box, const std::string& option) {
  // The offsets are checked first and then subtracted from the image's size, so no sum of two huge
  // box values can overflow. In an image 100 wide, X 90 allows a width of at most 10.
  if (box.x < 0 || box.y < 0 || box.x >= image.width() || box.y >= image.height() ||
      box.width > image.width() - box.x || box.height > image.height() - box.y)
    throw Error(ErrorKind::kInvalidArgument, option + ": outside the " + std::to_string(image.width()) + "x" +
                                                 std::to_string(image.height()) + " image");
  const int w = static_cast<int>(box.width), h = static_cast<int>(box.height);
  Image crop(w, h, Depth::k8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) crop.At8(x, y) = image.At8(static_cast<int>(box.x) + x, static_cast<int>(box.y) + y);
  return crop;
}

Pixel8 MedianColour(const Image& image) {
  // The channels are ranked separately, so the resulting colour need not occur in any pixel.
  std::vector<uint8_t> channel[3];
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const Pixel8& pixel = image.At8(x, y);
      channel[0].push_back(pixel.red);
      channel[1].push_back(pixel.green);
      channel[2].push_back(pixel.blue);
    }
  uint8_t median[3] = {};
  for (int c = 0; c < 3; ++c) {
    std::vector<uint8_t>& values = channel[c];
    if (values.empty()) continue;
    // For 10, 20, 30, 40 the index is (4 - 1) / 2 = 1, which gives 20. nth_element puts just that
    // position in order, without a full sort.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    median[c] = *middle;
  }
  return {255, median[0], median[1], median[2]};
}

Image ClipFrameImage(const std::string& path, std::optional<int64_t> frame, const std::string& option,
                     int threads) {
  // This sets FFmpeg's log level for the whole process, and it is not put back on return.
  av_log_set_level(AV_LOG_QUIET);
  // The frame number and the file to open come as a pair from PickStartOf, so the number compared
  // in the loop is the one it returns, not the caller's.
  const PickStart start = PickStartOf(path, frame);
  frame = start.frame;
  video::FrameSource source(path, start.firstFile, std::nullopt, nullptr, std::nullopt, threads);
  const int turns = DisplayQuarterTurns(*source.stream());
  video::HostFrame decoded;
  while (source.Next(&decoded)) {
    // Without a requested number, the first decoded frame is taken.
    if (frame && decoded.number != *frame) continue;
    const Image& coded = decoded.image;
    Image eight(coded.width(), coded.height(), Depth::k8);
    for (int y = 0; y < coded.height(); ++y)
      for (int x = 0; x < coded.width(); ++x) {
        if (coded.depth() == Depth::k8) {
          eight.At8(x, y) = coded.At8(x, y);
          continue;
        }
        // The host's 16-bit scale (full scale 32768) to 8 bits, rounded to
        // nearest, as --from-pixel reads a deep frame.
        const Pixel16& deep = coded.At16(x, y);
        // Full scale 32768 gives 255, and 16384, which is 127.5 exactly, rounds up to 128.
        auto narrow = [](uint16_t h) { return static_cast<uint8_t>((uint32_t{h} * 255 + 16384) / 32768); };
        eight.At8(x, y) = {255, narrow(deep.red), narrow(deep.green), narrow(deep.blue)};
      }
    if (turns == 0) return eight;
    Image shown;
    TurnImage(eight, turns, shown);
    return shown;
  }
  // Damage is reported ahead of a missing frame, since a file cut short may have lost the very
  // frame asked for.
  if (const std::string shortfall = source.Shortfall(); !shortfall.empty())
    throw Error(ErrorKind::kInput, path + ": damaged, " + shortfall);
  throw Error(ErrorKind::kInvalidArgument,
              option + ": " + path + " has no frame " + (frame ? std::to_string(*frame) : "at all"));
}

namespace {

// The pixels of the box the effect's matte view shows at full.
int64_t FullySelected(runtime::Host& host, const Image& box, Image& matte, const std::string& option) {
  if (const int32_t code = host.RenderFrame(box, matte))
    throw Error(code == kErrOutOfMemory ? ErrorKind::kOutOfMemory : ErrorKind::kRender,
                option + ": the effect failed to render the box's matte (error " + std::to_string(code) + ")");
  int64_t full = 0;
  for (int y = 0; y < matte.height(); ++y)
    for (int x = 0; x < matte.width(); ++x) {
      const Pixel8& pixel = matte.At8(x, y);
      // All three colour channels must be 255; a pixel at 254 in one of them does not count.
      full += std::min({pixel.red, pixel.green, pixel.blue}) == 255;
    }
  return full;
}

}  // namespace

FittedTolerances FitTolerances(runtime::Host& host, const std::vector<controls::Control>& controls,
                               const controls::SettingsPass& pass, int64_t frame, const Image& box,
                               const std::string& option) {
  // The pass is applied before the fit writes its trial values, which would otherwise be
  // overwritten.
  controls::ApplyPass(host, controls, pass, option, frame);
  const controls::Control* view = nullptr;
  std::vector<const controls::Control*> tolerances;
  for (const controls::Control& control : controls)
    if (control.word == controls::kMatteWord && control.kind == controls::Kind::kCheckbox) view = &control;
  // Looping over the words on the outside puts the tolerances in fitting order, whatever order the
  // controls are in. A word without a slider is left out of the fit.
  for (const char* word : kToleranceWords)
    for (const controls::Control& control : controls)
      if (control.word == word && control.kind == controls::Kind::kSlider) tolerances.push_back(&control);
  if (view == nullptr) throw Error(ErrorKind::kEffect, option + ": the effect has no matte view to fit with");
  ParamRecord* matteView = host.ParamBySlot(view->slot);
  const bool wasOn = matteView->u.checkbox.value != 0;
  matteView->u.checkbox.value = 1;

  // For a box of 30 pixels, needed is (2850 + 99) / 100 = 29, because 95% is 28.5.
  const int64_t pixels = static_cast<int64_t>(box.width()) * box.height();
  // At least the share, counted in whole pixels: ceil(share * pixels).
  const int64_t needed = (pixels * kFitPercent + 99) / 100;
  Image matte(box.width(), box.height(), Depth::k8);
  // Returns a reference into the host's record, so an assignment through it takes effect in the
  // next render.
  auto value = [&](const controls::Control* control) -> Fixed& {
    return host.ParamBySlot(control->slot)->u.slider.value;
  };
  // The widest setting is tried first: if it falls short, no narrower one can succeed and the
  // search is pointless.
  for (const controls::Control* control : tolerances) value(control) = control->definition.u.slider.outerMax;
  int64_t selected = FullySelected(host, box, matte, option);
  if (selected < needed) {
    matteView->u.checkbox.value = wasOn;
    throw Error(ErrorKind::kInvalidArgument,
                option + ": even the widest tolerances select only " +
                    std::to_string(selected * 100 / std::max<int64_t>(pixels, 1)) +
                    "% of the box fully (" + std::to_string(kFitPercent) + "% are needed); choose a box of one colour");
  }
  // The tolerances are fitted together first, all at one value, the
  // smallest that keeps the share (a wider tolerance never selects less, so
  // bisection finds it): a fit of one at a time from the widest would
  // narrow the first to the bone and leave the last wide open.
  Fixed low = 0, high = 0;
  // Finds the range shared by all the sliders, with high at 0 meaning none seen yet. Maxima of
  // 180, 100 and 100 give a common high of 100.
  for (const controls::Control* control : tolerances) {
    low = std::max(low, control->definition.u.slider.outerMin);
    high = high == 0 ? control->definition.u.slider.outerMax : std::min(high, control->definition.u.slider.outerMax);
  }
  const auto setAll = [&](Fixed common) {
    for (const controls::Control* control : tolerances) value(control) = common;
  };
  setAll(high);
  if (FullySelected(host, box, matte, option) >= needed) {
    // high always selects enough and anything below low does not. From 0 to 10 with 4 the smallest
    // that works, the trials are 5, 2, 4 and 3, and both ends meet at 4.
    while (low < high) {
      const Fixed middle = static_cast<Fixed>(low + (static_cast<int64_t>(high) - low) / 2);
      setAll(middle);
      if (FullySelected(host, box, matte, option) >= needed)
        high = middle;
      else
        low = static_cast<Fixed>(middle + 1);
    }
    // The last trial may have been one that failed, such as the 3 above, so the value found is
    // written again.
    setAll(high);
  } else {
    // The common maximum can be too narrow for a slider with a wider range. Each then starts from
    // its own maximum, already shown to be enough.
    for (const controls::Control* control : tolerances) value(control) = control->definition.u.slider.outerMax;
  }
  // Then each brought down in turn, hue, lightness, saturation, as far as
  // the share allows.
  for (const controls::Control* control : tolerances) {
    // The search starts from a value known to work with the others as they stand. Tolerances
    // already narrowed stay so, which makes the result depend on the order.
    Fixed low = control->definition.u.slider.outerMin, high = value(control);
    while (low < high) {
      const Fixed middle = static_cast<Fixed>(low + (static_cast<int64_t>(high) - low) / 2);
      value(control) = middle;
      if (FullySelected(host, box, matte, option) >= needed)
        high = middle;
      else
        low = static_cast<Fixed>(middle + 1);
    }
    value(control) = high;
  }
  // Rendered once more because the last trial may have used other values than those kept, and the
  // share must describe the final ones.
  selected = FullySelected(host, box, matte, option);
  FittedTolerances fitted;
  for (const controls::Control* control : tolerances)
    fitted.values.emplace_back(control->word, controls::FormatFixed(value(control)));
  fitted.share = static_cast<double>(selected) / static_cast<double>(std::max<int64_t>(pixels, 1));
  matteView->u.checkbox.value = wasOn;
  return fitted;
}

}  // namespace huevane::media
