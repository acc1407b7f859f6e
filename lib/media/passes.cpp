#include "media/passes.h"

#include <algorithm>

#include "base/error.h"

namespace huevane::media {

using runtime::Depth;
using runtime::Image;

PassRenderer::PassRenderer(runtime::Host& host, const std::vector<Control>& controls,
                           const std::vector<SettingsPass>& passes)
    : host_(host), controls_(controls), passes_(passes) {
  if (passes_.empty()) throw Error(ErrorKind::kInternal, "a render without a pass");
  for (const Control& control : controls_)
    if (control.word == controls::kMatteWord && control.definition.type == kParamCheckbox) matteSlot_ = control.slot;
}

Image& PassRenderer::Fit(Image& image, const Image& like) {
  if (image.width() != like.width() || image.height() != like.height() || image.depth() != like.depth())
    image = Image(like.width(), like.height(), like.depth());
  return image;
}

int32_t PassRenderer::Pass(std::size_t index, bool matte, const Image& input, Image& output) {
  controls::ApplyPass(host_, controls_, passes_[index], "pass " + std::to_string(index + 1));
  if (matte) {
    ParamRecord* view = host_.ParamBySlot(matteSlot_);
    if (view == nullptr) throw Error(ErrorKind::kEffect, "the effect has no matte view");
    view->u.checkbox.value = 1;
  }
  return host_.RenderFrame(input, output);
}

bool PassRenderer::RendersMatte() {
  if (matteSlot_ == 0) return false;
  const std::size_t last = passes_.size() - 1;
  controls::ApplyPass(host_, controls_, passes_[last], "pass " + std::to_string(last + 1));
  const ParamRecord* view = host_.ParamBySlot(matteSlot_);
  return view != nullptr && view->u.checkbox.value != 0;
}

int32_t PassRenderer::Render(const Image& input, Image& output) {
  const std::size_t count = passes_.size();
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

}  // namespace

int32_t PassRenderer::RenderMatte(const Image& input, Image& output) {
  const std::size_t count = passes_.size();
  if (count == 1) return Pass(0, true, input, output);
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
    if (i + 1 == count) break;
    Image& target = Fit(scratch_[i % 2], output);
    if (const int32_t code = Pass(i, false, *source, target)) return code;
    source = &target;
  }
  return 0;
}

}  // namespace huevane::media
