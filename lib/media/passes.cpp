/*
 * Runs an effect several times over one image, writing each pass's values into the host's records
 * just before it renders. Chained passes hand each result to the next through scratch images;
 * passes from the original all read the input and are merged pixel by pixel by comparing their
 * mattes. Image and matte renders share the same records, so each render applies its pass afresh.
 * The scratch images are members reused from call to call, so calls on one renderer must not
 * overlap.
 */
#include "media/passes.h"

#include <algorithm>
#include <cstddef>

#include "base/error.h"

namespace huevane::media {

using runtime::Depth;
using runtime::Image;

// The last checkbox control bearing the matte word sets matteSlot_. Without one it stays 0, which
// RendersMatte reads as no view.
PassRenderer::PassRenderer(runtime::Host& host, const std::vector<Control>& controls,
                           const std::vector<SettingsPass>& passes)
    : host_(host), controls_(controls), passes_(passes) {
  if (passes_.empty()) throw Error(ErrorKind::kInternal, "a render without a pass");
  for (const Control& control : controls_)
    if (control.word == controls::kMatteWord && control.definition.type == kParamCheckbox) matteSlot_ = control.slot;
}

// Where size and depth already match, the buffer is returned with its old pixels; a caller that
// needs zeros has to clear it.
Image& PassRenderer::Fit(Image& image, const Image& like) {
  if (image.width() != like.width() || image.height() != like.height() || image.depth() != like.depth())
    image = Image(like.width(), like.height(), like.depth());
  return image;
}

int32_t PassRenderer::Pass(std::size_t index, bool matte, const Image& input, Image& output) {
  controls::ApplyPass(host_, controls_, passes_[index], "pass " + std::to_string(index + 1), frame_);
  if (matte) {
    // The view is switched on after ApplyPass, which writes the pass's own values and could
    // otherwise undo it.
    ParamRecord* view = host_.ParamBySlot(matteSlot_);
    if (view == nullptr) throw Error(ErrorKind::kEffect, "the effect has no matte view");
    view->u.checkbox.value = 1;
  }
  return host_.RenderFrame(input, output);
}

bool PassRenderer::RendersMatte() {
  if (matteSlot_ == 0) return false;
  const std::size_t last = passes_.size() - 1;
  // The view's value may depend on the frame, so the pass is applied and the record read back. The
  // host's records keep the last pass's values afterwards.
  controls::ApplyPass(host_, controls_, passes_[last], "pass " + std::to_string(last + 1), frame_);
  const ParamRecord* view = host_.ParamBySlot(matteSlot_);
  return view != nullptr && view->u.checkbox.value != 0;
}

int32_t PassRenderer::Render(const Image& input, Image& output) {
  const std::size_t count = passes_.size();
  // A single pass skips the merge, so its result stands even where its matte is 0.
  if (from_ == PassesFrom::kOriginal && count > 1) return RenderFromOriginal(input, output);
  // With three passes the chain runs input, scratch_[0], scratch_[1], output, so no pass renders
  // into the scratch image it reads.
  const Image* source = &input;
  for (std::size_t i = 0; i < count; ++i) {
    // The passes alternate between two scratch images, the last one
    // rendering into output.
    Image& target = i + 1 == count ? output : Fit(scratch_[i % 2], output);
    if (const int32_t code = Pass(i, false, *source, target)) return code;
    source = &target;
  }
  return 0;
}

namespace {

template <typename Pixel>
void KeepLargest(const Image& from, Image& into) {
  for (int y = 0; y < into.height(); ++y) {
    // Each image is stepped by its own rowBytes, so the two strides need not be equal.
    const Pixel* source = reinterpret_cast<const Pixel*>(from.bytes().data() + from.rowBytes() * y);
    Pixel* target = reinterpret_cast<Pixel*>(into.bytes().data() + into.rowBytes() * y);
    for (int x = 0; x < into.width(); ++x) {
      target[x].alpha = std::max(target[x].alpha, source[x].alpha);
      target[x].red = std::max(target[x].red, source[x].red);
      target[x].green = std::max(target[x].green, source[x].green);
      target[x].blue = std::max(target[x].blue, source[x].blue);
    }
  }
}

// A matte pixel's value: its largest colour channel (the matte view is
// grey, so any channel would do).
template <typename Pixel>
auto Coverage(const Pixel& pixel) {
  // Alpha stays out of the maximum: an opaque matte would otherwise score full at every pixel.
  return std::max({pixel.red, pixel.green, pixel.blue});
}

// Where `matte` is larger than `best`, `best` takes it and `into` takes
// `result`'s pixel: strictly larger, so a tie keeps the earlier pass's.
template <typename Pixel>
void TakeWhereLarger(const Image& matte, const Image& result, Image& best, Image& into) {
  for (int y = 0; y < into.height(); ++y) {
    const auto row = [y](const Image& image) {
      return reinterpret_cast<const Pixel*>(image.bytes().data() + image.rowBytes() * y);
    };
    const Pixel* m = row(matte);
    const Pixel* r = row(result);
    Pixel* b = reinterpret_cast<Pixel*>(best.bytes().data() + best.rowBytes() * y);
    Pixel* target = reinterpret_cast<Pixel*>(into.bytes().data() + into.rowBytes() * y);
    for (int x = 0; x < into.width(); ++x) {
      // With mattes of 120, 120 and 200 at a pixel, the first beats the initial 0, the second ties
      // and is skipped, and the third wins. A matte of 0 never passes, which leaves the input's
      // pixel in place.
      if (Coverage(m[x]) <= Coverage(b[x])) continue;
      b[x] = m[x];
      target[x] = r[x];
    }
  }
}

// `into` holds `from`'s pixels (images of one size and depth).
void CopyPixels(const Image& from, Image& into) {
  // Only the pixels are copied, not any row padding: a row 10 pixels wide is 40 bytes at 8 bits
  // and 80 at 16.
  const std::size_t bytes = static_cast<std::size_t>(into.width()) * (into.depth() == Depth::k8 ? 4 : 8);
  for (int y = 0; y < into.height(); ++y)
    std::copy_n(from.bytes().data() + from.rowBytes() * y, bytes, into.bytes().data() + into.rowBytes() * y);
}

void Clear(Image& image) { std::fill(image.bytes().begin(), image.bytes().end(), std::byte{0}); }

}  // namespace

int32_t PassRenderer::RenderFromOriginal(const Image& input, Image& output) {
  // output starts as the input and best (the largest matte so far) as 0:
  // a pixel no pass selects keeps the input's value.
  CopyPixels(input, output);
  // best_ still holds the previous call's mattes when its size is unchanged, so it has to be
  // zeroed each time.
  Clear(Fit(best_, output));
  Image& matte = Fit(matte_, output);
  Image& result = Fit(scratch_[0], output);
  for (std::size_t i = 0; i < passes_.size(); ++i) {
    // Both renders read input after output has been written to, so input and output must be
    // separate images.
    if (const int32_t code = Pass(i, true, input, matte)) return code;
    if (const int32_t code = Pass(i, false, input, result)) return code;
    if (output.depth() == Depth::k8)
      TakeWhereLarger<Pixel8>(matte, result, best_, output);
    else
      TakeWhereLarger<Pixel16>(matte, result, best_, output);
  }
  return 0;
}

int32_t PassRenderer::RenderMatte(const Image& input, Image& output) {
  const std::size_t count = passes_.size();
  if (count == 1) return Pass(0, true, input, output);
  if (from_ == PassesFrom::kOriginal) {
    // Every pass's matte of the input, the largest per channel.
    Image& matte = Fit(matte_, output);
    for (std::size_t i = 0; i < count; ++i) {
      // The first matte goes straight into output and is the starting value for the maximum, so
      // output needs no clearing.
      if (const int32_t code = Pass(i, true, input, i == 0 ? output : matte)) return code;
      if (i == 0) continue;
      if (output.depth() == Depth::k8)
        KeepLargest<Pixel8>(matte, output);
      else
        KeepLargest<Pixel16>(matte, output);
    }
    return 0;
  }
  const Image* source = &input;
  for (std::size_t i = 0; i < count; ++i) {
    Image& matte = i == 0 ? output : Fit(matte_, output);
    if (const int32_t code = Pass(i, true, *source, matte)) return code;
    if (i > 0) {
      if (output.depth() == Depth::k8)
        KeepLargest<Pixel8>(matte, output);
      else
        KeepLargest<Pixel16>(matte, output);
    }
    // The last pass's image would feed nothing, so it is not rendered: three passes cost three
    // matte renders and two image renders.
    if (i + 1 == count) break;
    Image& target = Fit(scratch_[i % 2], output);
    if (const int32_t code = Pass(i, false, *source, target)) return code;
    source = &target;
  }
  return 0;
}

}  // namespace huevane::media
