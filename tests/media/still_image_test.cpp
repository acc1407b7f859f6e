// The still pipeline (RenderImageTo) with a renderer of the test's own that
// swaps red and blue: the rule for changed pixels, checked to the bit, in
// each sample type and alpha convention. Unit tests of the media library:
// files are written and read with OpenImageIO.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "media/image_io.h"
#include "media/still_image.h"

namespace huevane::media {
namespace {

namespace fs = std::filesystem;
using runtime::Depth;
using runtime::Image;

// Red and blue swapped, at either depth.
void SwapRedAndBlue(const Image& input, Image& output) {
  // Each pixel is copied whole and only then has two channels exchanged, so green and alpha reach
  // the output as they came. The input's depth picks the accessor for both images, so the output
  // must have the input's depth and size.
  for (int y = 0; y < input.height(); ++y) {
    for (int x = 0; x < input.width(); ++x) {
      if (input.depth() == Depth::k8) {
        Pixel8 p = input.At8(x, y);
        std::swap(p.red, p.blue);
        output.At8(x, y) = p;
      } else {
        Pixel16 p = input.At16(x, y);
        std::swap(p.red, p.blue);
        output.At16(x, y) = p;
      }
    }
  }
}

// Both vectors hold as many floats as the case has channels. The read-back pixel is compared with
// `out` by vector equality, with no tolerance, so the numbers must be ones the file's sample type
// can hold exactly or that round the same way in both places.
struct Row {
  const char* what;
  std::vector<float> in, out;  // one pixel's channels, as floats of the file's type
};

struct Case {
  const char* what;
  const char* name;
  OIIO::TypeDesc type;
  // The count also decides alpha: a case with four names is written with its alpha in the fourth,
  // and one with three has none.
  std::vector<std::string> channels;
  std::string colourSpace;  // --colorspace: sRGB, so that these samples reach the effect unconverted
  std::vector<Row> rows;
};

// A file that can't be opened gives an empty vector, so the callers' size checks fail before
// anything is indexed. `channels` must be the file's own count: it sizes the buffer and is the end
// of the channel range read.
std::vector<float> ReadPixels(const fs::path& path, int channels) {
  auto in = OIIO::ImageInput::open(path.string());
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return {};
  std::vector<float> samples(static_cast<std::size_t>(in->spec().image_pixels()) * channels);
  EXPECT_TRUE(in->read_image(0, 0, 0, channels, OIIO::TypeFloat, samples.data()));
  return samples;
}

TEST(StillImage, ChangedPixelsTakeTheResultByTheirRuleAndOthersStayAsRead) {
  // One code of a 16-bit sample. A value such as 3 * step comes back equal only if the sample
  // never went through a coarser scale on its way.
  const float step = 1.0f / 65535;
  // Traced by hand: {2, 1, 0.5} over its largest channel is {1, 0.5, 0.25}, swapped {0.25, 0.5,
  // 1}, and times 2 it is {0.5, 1, 2}. With alpha 0.5, {0.5, 0.25, 0.125} becomes {1, 0.5, 0.25},
  // swapped and multiplied back {0.125, 0.25, 0.5}. In {5.5, -2, 5.5} red equals blue, so the swap
  // changes nothing and even the -2 must survive, where the changed pixel above it has its -0.1
  // turned into 0.
  const Case cases[] = {
      {"float, sRGB", "srgb.exr", OIIO::TypeFloat, {"R", "G", "B"}, "sRGB",
       {
           {"above 1: scaled by its largest channel and back", {2.0f, 1.0f, 0.5f}, {0.5f, 1.0f, 2.0f}},
           {"grey: the swap changes nothing", {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}},
           {"below 0: seen as 0", {-0.1f, 0.5f, 0.25f}, {0.25f, 0.5f, 0.0f}},
           {"unchanged above 1 and below 0", {5.5f, -2.0f, 5.5f}, {5.5f, -2.0f, 5.5f}},
       }},
      {"half, premultiplied alpha", "alpha.exr", OIIO::TypeHalf, {"R", "G", "B", "A"}, "sRGB",
       {
           {"divided by alpha and multiplied back", {0.5f, 0.25f, 0.125f, 0.5f}, {0.125f, 0.25f, 0.5f, 0.5f}},
           {"alpha 0 passes through", {0.25f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.0f, 0.0f, 0.0f}},
       }},
      {"16-bit TIFF, straight", "deep.tif", OIIO::TypeUInt16, {"R", "G", "B"}, "",
       {
           {"a channel left alone keeps its lowest bit", {1.0f, step, 0.0f}, {0.0f, step, 1.0f}},
           {"odd samples of a grey", {3 * step, 3 * step, 3 * step}, {3 * step, 3 * step, 3 * step}},
       }},
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("huevane-still-unit-" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int channels = static_cast<int>(c.channels.size());
    // The case's rows lie side by side as the pixels of an image one row high, so pixel i of the
    // output answers to rows[i].
    OIIO::ImageSpec spec(static_cast<int>(c.rows.size()), 1, channels, c.type);
    spec.channelnames = c.channels;
    spec.alpha_channel = channels == 4 ? 3 : -1;
    std::vector<float> samples;
    for (const Row& row : c.rows) samples.insert(samples.end(), row.in.begin(), row.in.end());
    const fs::path in = folder / c.name, out = folder / ("out-" + std::string(c.name));
    {
      // The writer lives in a block of its own and is closed there, so the file is complete before
      // it is read. The && chain stops at the first call that fails.
      auto writer = OIIO::ImageOutput::create(in.string());
      ASSERT_TRUE(writer && writer->open(in.string(), spec) && writer->write_image(OIIO::TypeFloat, samples.data()) &&
                  writer->close());
    }
    const FileImage file = ReadImageFile(in.string());
    OutputSet outputs;
    StillOptions options;
    options.colourSpace = c.colourSpace;
    RenderImageTo(outputs.Add(out.string()), file, SwapRedAndBlue, options);
    outputs.Commit();
    const std::vector<float> got = ReadPixels(out, channels);
    // The slices below trust this size: with fewer samples, their iterators would run past the end
    // of `got`.
    ASSERT_EQ(got.size(), samples.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const std::vector<float> pixel(got.begin() + static_cast<std::ptrdiff_t>(i * channels),
                                     got.begin() + static_cast<std::ptrdiff_t>((i + 1) * channels));
      EXPECT_EQ(pixel, c.rows[i].out) << c.rows[i].what;
    }
  }
  fs::remove_all(folder);
}

// A band large enough to be converted in runs of rows on the pool gives
// the very samples its strips of rows give rendered alone, each of them
// small enough to be converted in one run: the linear file's conversion to
// and from the working space is of each pixel's own samples, wherever a
// run starts.
TEST(StillImage, BandsConvertedInRunsGiveTheSamplesOfStripsConvertedAlone) {
  // The strip height divides the picture's, 256 / 32 = 8, so every strip is a full one and
  // together they cover each row once.
  constexpr int kWidth = 512, kHeight = 256, kChannels = 4, kStrip = 32;
  const fs::path folder = fs::temp_directory_path() / ("huevane-still-runs-" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::vector<float> samples(static_cast<std::size_t>(kWidth) * kHeight * kChannels);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      float* p = &samples[(static_cast<std::size_t>(y) * kWidth + x) * kChannels];
      // Red climbs to about 1.497 and passes 1 from column 342 on, so the picture also holds
      // samples that have to be scaled down. Blue is a pattern that repeats every 97 steps, and
      // alpha goes through 0, 0.25, 0.5, 0.75 and 1 along the row, so the alpha 0 pixels are there
      // too.
      p[0] = static_cast<float>(x) / kWidth * 1.5f;
      p[1] = static_cast<float>(y) / kHeight;
      p[2] = static_cast<float>((x * 7 + y * 13) % 97) / 96.0f;
      p[3] = static_cast<float>((x + y) % 5) / 4.0f;
    }
  // `first` may point anywhere into `samples`, which lets one lambda write the whole picture and
  // its strips. The ASSERT returns from this lambda alone, which must therefore return nothing.
  auto write = [&](const fs::path& path, int rows, const float* first) {
    OIIO::ImageSpec spec(kWidth, rows, kChannels, OIIO::TypeHalf);
    spec.channelnames = {"R", "G", "B", "A"};
    spec.alpha_channel = 3;
    auto writer = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(writer && writer->open(path.string(), spec) && writer->write_image(OIIO::TypeFloat, first) &&
                writer->close());
  };
  auto render = [&](const fs::path& in, const fs::path& out) {
    const FileImage file = ReadImageFile(in.string());
    OutputSet outputs;
    RenderImageTo(outputs.Add(out.string()), file, SwapRedAndBlue, StillOptions{});
    outputs.Commit();
    return ReadPixels(out, kChannels);
  };
  write(folder / "whole.exr", kHeight, samples.data());
  const std::vector<float> whole = render(folder / "whole.exr", folder / "whole-out.exr");
  ASSERT_EQ(whole.size(), samples.size());
  const std::size_t stripSamples = static_cast<std::size_t>(kWidth) * kStrip * kChannels;
  for (int top = 0; top < kHeight; top += kStrip) {
    // Index of the strip's first sample: for top = 32 it is 32 * 512 * 4 = 65536, just one strip's
    // worth of samples.
    const std::size_t at = static_cast<std::size_t>(top) * kWidth * kChannels;
    write(folder / "strip.exr", kStrip, samples.data() + at);
    const std::vector<float> alone = render(folder / "strip.exr", folder / "strip-out.exr");
    ASSERT_EQ(alone.size(), stripSamples);
    // Equality to the bit, not nearness: a result that depended on where a run starts would show
    // here. The first strip that differs ends the test.
    ASSERT_TRUE(std::equal(alone.begin(), alone.end(), whole.begin() + static_cast<std::ptrdiff_t>(at)))
        << "rows " << top << " to " << top + kStrip;
  }
  fs::remove_all(folder);
}

// The refusals name what is wrong and what there is.
TEST(StillImage, UnknownPartsLayersAndColourSpacesAreRefused) {
  const fs::path folder = fs::temp_directory_path() / ("huevane-still-refusal-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path in = folder / "in.exr";
  {
    // The spec keeps its default channel names and names no part, which is why the expected
    // messages list the only part as 0 and the layers as none.
    OIIO::ImageSpec spec(2, 1, 3, OIIO::TypeHalf);
    const float samples[6] = {1, 0, 0, 0, 1, 0};
    auto writer = OIIO::ImageOutput::create(in.string());
    ASSERT_TRUE(writer && writer->open(in.string(), spec) && writer->write_image(OIIO::TypeFloat, samples) &&
                writer->close());
  }
  const FileImage file = ReadImageFile(in.string());
  struct Refusal {
    StillOptions options;
    const char* message;
  };
  // Each set of options has one field changed, so a refusal can only come from that field.
  StillOptions part, layer, space;
  part.part = "beauty";
  layer.layer = "diffuse";
  space.colourSpace = "ACEScg-nonesuch";
  const Refusal refusals[] = {
      {part, "--part beauty: the input has no such part (its parts: 0)"},
      {layer, "--layer diffuse: no channels diffuse.R, diffuse.G and diffuse.B (layers: none)"},
      {space, "--colorspace ACEScg-nonesuch: not a colour space of the configuration"},
  };
  for (const Refusal& refusal : refusals) {
    OutputSet outputs;
    try {
      RenderImageTo(outputs.Add((folder / "out.exr").string()), file, SwapRedAndBlue, refusal.options);
      ADD_FAILURE() << "accepted: " << refusal.message;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidArgument);
      // The message is looked for as a part of what(), so words around it are allowed.
      EXPECT_NE(std::string(error.what()).find(refusal.message), std::string::npos) << error.what();
    }
  }
  // Looked at once all three refusals are over: none of them may have left a file under the
  // output's name.
  EXPECT_FALSE(fs::exists(folder / "out.exr"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace huevane::media
