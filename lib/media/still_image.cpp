#include "media/still_image.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "media/colour_space.h"
#include "media/composite.h"
#include "media/image_io_internal.h"
#include "media/still_internal.h"

namespace huevane::media {

using internal::ChosenPart;
using internal::Converter;
using internal::Displayed;
using internal::FormatTitle;
using internal::Orientation;
using internal::LosesPrecision;
using internal::Pack;
using internal::PartName;
using internal::PlainPart;
using internal::RoundToBits;
using internal::Sheet;
using internal::StoredPixel;
using internal::StructuredPart;
using internal::WorkingFloats;
using internal::WrittenPart;
using runtime::Depth;
using runtime::Image;

namespace {

// The bands of a picture laid over its input by a compositor. Each band is
// rendered with the rows above and below it that the feather reaches, and
// blended; what is kept is the band's own rows: `given` as the renderer was
// given them, `rendered` their combination (its alpha the matte with
// --matte-alpha), `matte` the matte view (with `keepMatte` or
// --matte-alpha), and the conversion's working colours and scales of those
// rows, for Merge.
class CompositeBands {
 public:
  CompositeBands(const Converter& converter, Compositor& composite, const StillRenderer& render,
                 const StillRenderer& matteRender, bool keepMatte, int width, int height)
      : converter_(converter), composite_(composite), render_(render), matteRender_(matteRender),
        matteAlpha_(composite.options().matteAlpha), keepMatte_(keepMatte || matteAlpha_), width_(width),
        height_(height) {}

  // Rows [top, top + rows) of the picture.
  void Render(int top, int rows) {
    const int reach = composite_.reach();
    const int first = std::max(0, top - reach), last = std::min(height_, top + rows + reach);
    const Depth depth = converter_.depth();
    if (givenAround_.height() != last - first) {
      givenAround_ = Image(width_, last - first, depth);
      renderedAround_ = Image(width_, last - first, depth);
    }
    if (given.height() != rows) {
      given = Image(width_, rows, depth);
      rendered = Image(width_, rows, depth);
      if (keepMatte_) matte = Image(width_, rows, depth);
    }
    converter_.ToHost(first, givenAround_, workingAround_, scalesAround_);
    render_(givenAround_, renderedAround_);
    composite_.Blend(givenAround_, renderedAround_, first, top, rendered);
    // The band's own rows of what the renderer was given.
    const std::size_t skip = static_cast<std::size_t>(top - first) * static_cast<std::size_t>(width_);
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_);
    for (int y = 0; y < rows; ++y)
      std::copy_n(givenAround_.bytes().data() + givenAround_.rowBytes() * static_cast<std::size_t>(top - first + y),
                  given.rowBytes(), given.bytes().data() + given.rowBytes() * static_cast<std::size_t>(y));
    // (Integer files converted exactly have no working colours.)
    working.clear();
    scales.clear();
    if (workingAround_.size() >= 4 * (skip + count))
      working.assign(workingAround_.begin() + static_cast<std::ptrdiff_t>(4 * skip),
                     workingAround_.begin() + static_cast<std::ptrdiff_t>(4 * (skip + count)));
    if (scalesAround_.size() >= skip + count)
      scales.assign(scalesAround_.begin() + static_cast<std::ptrdiff_t>(skip),
                    scalesAround_.begin() + static_cast<std::ptrdiff_t>(skip + count));
    if (keepMatte_) matteRender_(given, matte);
    if (matteAlpha_) composite_.SetAlpha(matte, 0, rendered);
  }

  Image given, rendered, matte;
  WorkingFloats working, scales;

 private:
  const Converter& converter_;
  Compositor& composite_;
  const StillRenderer& render_;
  const StillRenderer& matteRender_;
  const bool matteAlpha_, keepMatte_;
  const int width_, height_;
  Image givenAround_, renderedAround_;
  WorkingFloats workingAround_, scalesAround_;
};

// Writes each band on a thread of its own while the next is rendered, so
// that the codec's compression of one band overlaps the conversion and the
// render of the next. The samples handed to Write stay untouched until the
// next Write or Wait returns. Where no thread starts (an address-space
// limit), and where the image library is held to one thread (--threads
// 1), the band is written on the calling thread. A failed write is thrown
// by the next Write or Wait.
class BandWriter {
 public:
  explicit BandWriter(ImageWriter& writer) : writer_(writer), overlap_(OIIO::get_int_attribute("threads", 0) != 1) {}
  ~BandWriter() {
    if (thread_.joinable()) thread_.join();
  }
  BandWriter(const BandWriter&) = delete;
  BandWriter& operator=(const BandWriter&) = delete;

  void Write(int top, int bottom, OIIO::TypeDesc type, const std::byte* samples) {
    Wait();
    if (!overlap_) {
      writer_.WriteRows(top, bottom, type, samples);
      return;
    }
    try {
      thread_ = std::thread([this, top, bottom, type, samples] {
        try {
          writer_.WriteRows(top, bottom, type, samples);
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      writer_.WriteRows(top, bottom, type, samples);
    }
  }

  // Waits for the band being written.
  void Wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  ImageWriter& writer_;
  const bool overlap_;
  std::thread thread_;
  std::exception_ptr failure_;
};

// The part `in` renders with --matte-alpha: with an opaque alpha channel
// added when it has none, for the matte to be written into; else empty.
std::optional<ImagePart> WithMatteAlpha(const ImagePart& part, const StillOptions& options) {
  if (!options.composite || !options.composite->options().matteAlpha) return std::nullopt;
  if (internal::FindLayout(part.spec, options.layer).alpha >= 0) return std::nullopt;
  return AddAlpha(part);
}

}  // namespace

std::pair<int, int> DisplayedSize(const FileImage& in, const StillOptions& options) {
  const OIIO::ImageSpec& spec = in.parts[static_cast<std::size_t>(ChosenPart(in, options.part))].spec;
  if (Orientation(spec) >= 5) return {spec.height, spec.width};
  return {spec.width, spec.height};
}

Pixel8 PickColour(const FileImage& in, int x, int y, const StillOptions& options) {
  const ImagePart& stored = in.parts[static_cast<std::size_t>(ChosenPart(in, options.part))];
  std::optional<ImagePart> expanded;
  if (stored.spec.nchannels < 3) expanded.emplace(ExpandGrey(stored));
  const ImagePart& part = expanded ? *expanded : stored;
  const auto [sx, sy] = StoredPixel(Orientation(part.spec), part.spec.width, part.spec.height, x, y);
  // The one row, converted at 8 bits as the effect would see it.
  StillOptions eight = options;
  eight.depth = Depth::k8;
  const Converter converter(in, part, eight);
  Image row(part.spec.width, 1, Depth::k8);
  WorkingFloats working, scales;
  converter.ToHost(sy, row, working, scales);
  Pixel8 colour = row.At8(sx, 0);
  colour.alpha = 255;
  return colour;
}

Image WorkingImage(const FileImage& in, const StillOptions& options) {
  const ImagePart& stored = in.parts[static_cast<std::size_t>(ChosenPart(in, options.part))];
  std::optional<ImagePart> expanded;
  if (stored.spec.nchannels < 3) expanded.emplace(ExpandGrey(stored));
  const ImagePart& part = expanded ? *expanded : stored;
  const Converter converter(in, part, options);
  Image image(part.spec.width, part.spec.height, converter.depth());
  WorkingFloats working, scales;
  converter.ToHost(0, image, working, scales);
  return Displayed(image, Orientation(part.spec));
}

std::string StillOutputFormat(const std::string& path, const FileImage& in, const StillOptions& options) {
  if (!in.pages || !options.part.empty()) return OutputFormat(path, in);
  std::string format;
  try {
    format = OutputFormat(path, in);
  } catch (const Error&) {
    // An OUT of no image format (a clip's name) is refused below, saying
    // what holds the pages.
  }
  if (format != "tiff")
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": the input has " + std::to_string(in.parts.size()) +
                                    " pages, and only a TIFF OUT holds them all (write a .tif OUT to render every "
                                    "page, or choose one page with --part N)");
  return format;
}

void RenderSamples(const FileImage& in, const StillRenderer& render, const StillOptions& options,
                   std::span<std::byte> out) {
  if (in.parts.size() != 1 || in.pages || options.sheet)
    throw Error(ErrorKind::kInvalidArgument, "an image of one part, without a sheet, is rendered in memory");
  const ImagePart& stored = in.parts.front();
  if (stored.spec.nchannels != 3 && stored.spec.nchannels != 4)
    throw Error(ErrorKind::kInvalidArgument, "an image of 3 or 4 channels is rendered in memory");
  const std::optional<ImagePart> withAlpha = WithMatteAlpha(stored, options);
  const ImagePart& part = withAlpha ? *withAlpha : stored;
  if (out.size() != part.pixels.size())
    throw Error(ErrorKind::kInternal, "the rendered samples' buffer is not the image's size");
  Compositor* const composite = options.composite;
  if (composite && composite->options().matteAlpha && !options.matte)
    throw Error(ErrorKind::kInternal, "--matte-alpha needs a matte renderer");
  const Converter conversion(in, part, options);
  const int width = part.spec.width, height = part.spec.height;
  const int bandRows = BandRows(width, static_cast<int64_t>(part.pixelBytes()));
  const std::size_t rowBytes = part.pixelBytes() * static_cast<std::size_t>(width);
  if (composite) composite->Begin(options.frame, width, height, Orientation(part.spec), options.name);
  std::optional<CompositeBands> bands;
  if (composite) bands.emplace(conversion, *composite, render, options.matte, false, width, height);
  if (options.progress) options.progress->Begin("render");
  // The bands RenderImageTo renders, each merged straight into `out`.
  Image given, rendered;
  WorkingFloats working, scales;
  for (int top = 0; top < height; top += bandRows) {
    const int rows = std::min(bandRows, height - top);
    std::byte* band = out.data() + rowBytes * static_cast<std::size_t>(top);
    std::copy(part.Row(top), part.Row(top) + rowBytes * static_cast<std::size_t>(rows), band);
    if (bands) {
      bands->Render(top, rows);
      conversion.Merge(bands->given, bands->rendered, bands->working, bands->scales, band);
    } else {
      if (given.height() != rows || given.width() != width) {
        given = Image(width, rows, conversion.depth());
        rendered = Image(width, rows, conversion.depth());
      }
      conversion.ToHost(top, given, working, scales);
      render(given, rendered);
      conversion.Merge(given, rendered, working, scales, band);
    }
    if (options.progress)
      options.progress->Update(static_cast<int32_t>(int64_t{top + rows} * 1000 / std::max(1, height)), 0, 1000);
  }
}

void RenderImageTo(OutputFile& out, const FileImage& in, const StillRenderer& render, const StillOptions& options) {
  const std::string format = StillOutputFormat(out.target(), in, options);
  // A TIFF's pages are all rendered, each as its own image, unless --part
  // chooses one.
  const bool everyPage = in.pages && options.part.empty();
  const int chosen = ChosenPart(in, options.part);
  // Grey parts render (and are written) as RGB.
  std::vector<std::optional<ImagePart>> expanded(in.parts.size());
  for (std::size_t i = 0; i < in.parts.size(); ++i)
    if ((everyPage || i == static_cast<std::size_t>(chosen)) && in.parts[i].spec.nchannels < 3)
      expanded[i].emplace(ExpandGrey(in.parts[i]));
  Compositor* const composite = options.composite;
  // A mask or region is laid over one picture: of a file of pages, the one
  // --part chooses.
  if (composite && everyPage)
    throw Error(ErrorKind::kInvalidArgument, "masks, regions and --feather apply to one page of " + out.target() +
                                                 "'s input: choose it with --part N");
  const bool matteAlpha = composite && composite->options().matteAlpha;
  // --matte-alpha on a part without alpha: one is added, opaque, for the
  // matte to be written into.
  if (matteAlpha) {
    const std::size_t c = static_cast<std::size_t>(chosen);
    if (std::optional<ImagePart> withAlpha = WithMatteAlpha(expanded[c] ? *expanded[c] : in.parts[c], options))
      expanded[c] = std::move(withAlpha);
  }
  auto partAt = [&](std::size_t i) -> const ImagePart& { return expanded[i] ? *expanded[i] : in.parts[i]; };
  const ImagePart& part = partAt(static_cast<std::size_t>(chosen));
  // Each rendered part's conversion: its own layout, colour space, alpha
  // and depth.
  std::vector<std::optional<Converter>> converters(in.parts.size());
  for (std::size_t i = 0; i < in.parts.size(); ++i)
    if (everyPage || i == static_cast<std::size_t>(chosen)) converters[i].emplace(in, partAt(i), options);
  const Converter& converter = *converters[static_cast<std::size_t>(chosen)];
  const bool structured = KeepsStructure(format);

  // What is written: every part where the format keeps structure, and every
  // page; else the rendered part alone, which needs --part when there are
  // others.
  std::vector<std::size_t> writtenParts;
  if (structured || everyPage) {
    for (std::size_t i = 0; i < in.parts.size(); ++i) writtenParts.push_back(i);
  } else {
    writtenParts.push_back(static_cast<std::size_t>(chosen));
    std::string others;
    std::size_t otherCount = 0;
    for (std::size_t i = 0; i < in.parts.size(); ++i)
      if (i != static_cast<std::size_t>(chosen)) {
        others += (others.empty() ? "" : ", ") + PartName(in, i);
        ++otherCount;
      }
    if (!others.empty() && options.part.empty())
      throw Error(ErrorKind::kOutput, "cannot write " + out.target() + ": " + FormatTitle(format) +
                                      " holds one image, and the input has " + std::to_string(in.parts.size()) +
                                      " parts: " + others + " would be lost (write an .exr OUT to keep "
                                      "them, or choose one part with --part)");
    if (!others.empty())
      Warn(out.target() + ": only the part chosen is written; " + others + (otherCount == 1 ? " is not" : " are not"));
  }
  bool formatAlpha = true;
  if (!structured) {
    auto probe = OIIO::ImageOutput::create(format);
    formatAlpha = probe && probe->supports("alpha");
  }
  if (matteAlpha && !formatAlpha)
    throw Error(ErrorKind::kOutput, "cannot write " + out.target() + " with --matte-alpha: " + FormatTitle(format) +
                                        " holds no alpha (write " + kAlphaFormats + ")");
  if (matteAlpha && !options.matte) throw Error(ErrorKind::kInternal, "--matte-alpha needs a matte renderer");
  std::vector<WrittenPart> written;
  std::vector<OIIO::ImageSpec> specs;
  for (std::size_t i : writtenParts) {
    written.push_back(structured ? StructuredPart(partAt(i), format, out.target())
                                 : PlainPart(partAt(i), converters[i]->layout(), format, out.target(), formatAlpha));
    specs.push_back(written.back().spec);
  }
  if (options.sheet && !options.matte) throw Error(ErrorKind::kInternal, "a sheet needs a matte renderer");

  int64_t totalRows = 0, doneRows = 0;
  for (std::size_t i : writtenParts) totalRows += in.parts[i].spec.height;
  if (options.progress) options.progress->Begin("render");
  auto advance = [&](int rows) {
    doneRows += rows;
    if (options.progress)
      options.progress->Update(static_cast<int32_t>(doneRows * 1000 / std::max<int64_t>(1, totalRows)), 0, 1000);
  };

  const int orientation = Orientation(part.spec);
  std::optional<Sheet> sheet;
  const bool weighted = composite && composite->options().Weighted();
  if (options.sheet)
    sheet.emplace(part.spec.width, part.spec.height, orientation, options.sheetWidth, converter.depth(), weighted);
  if (composite) composite->Begin(options.frame, part.spec.width, part.spec.height, orientation, options.name);

  ImageWriter writer(out, format, specs);
  // Two bands of samples: one merged while the other is written.
  std::vector<std::byte> merged[2], packs[2];
  int slot = 0;
  BandWriter bandWriter(writer);
  auto write = [&](int top, int rows, OIIO::TypeDesc type, const std::byte* samples) {
    bandWriter.Write(top, top + rows, type, samples);
    slot ^= 1;
    advance(rows);
  };
  bool lossy = false;
  for (std::size_t k = 0; k < writtenParts.size(); ++k) {
    if (k > 0) {
      bandWriter.Wait();
      writer.NextPart();
    }
    const ImagePart& current = partAt(writtenParts[k]);
    const WrittenPart& layout = written[k];
    const int width = current.spec.width, height = current.spec.height;
    // Bands of whole units of what the writer compresses together:
    // - a row of tiles, for tiles are written a whole row at a time;
    // - a TIFF's strips (32 rows unless the header says otherwise), which
    //   are compressed on the image library's pool only when a write
    //   covers them whole, where a band holds one or more;
    // - OpenEXR's chunks, a round of its pool's threads where a band holds
    //   them (ExrBandRows).
    const int tile = layout.spec.tile_width > 0 ? std::max(1, layout.spec.tile_height) : 0;
    const int strip = format == "tiff" && !tile ? layout.spec.get_int_attribute("tiff:RowsPerStrip", 32) : 0;
    auto whole = [&](int rows) {
      if (tile) return (rows + tile - 1) / tile * tile;
      if (strip > 0 && rows >= strip) return rows / strip * strip;
      return internal::ExrBandRows(format, layout.spec, rows);
    };
    const int bandRows = whole(BandRows(width, static_cast<int64_t>(current.pixelBytes())));
    // The first band is a quarter of the others (whole units still): the
    // writer, which is slower than the render, starts on it sooner.
    const int unit = tile ? tile : strip > 0 ? strip : internal::ExrChunkRows(format, layout.spec);
    const int firstRows = std::min(bandRows, whole(std::max(unit, bandRows / 4)));
    auto rowsAt = [&](int top) { return std::min(top == 0 ? firstRows : bandRows, height - top); };
    const std::size_t rowBytes = current.pixelBytes() * static_cast<std::size_t>(width);
    if (!converters[writtenParts[k]]) {
      // Another part: copied untouched.
      for (int top = 0, rows = 0; top < height; top += rows) {
        rows = rowsAt(top);
        write(top, rows, current.type, Pack(current, layout, current.Row(top), rows, packs[slot]));
      }
      continue;
    }
    // The sheet shows the chosen part (the first page of several).
    const Converter& conversion = *converters[writtenParts[k]];
    const bool sheetPart = sheet && &current == &part;
    Image given, rendered, matte;
    WorkingFloats working, scales;
    if (composite) {
      // The band and the rows the feather reaches are rendered; the
      // combination of the band's own rows is merged.
      CompositeBands bands(converter, *composite, render, options.matte, sheet.has_value(), width, height);
      Image shown;
      std::vector<float> weights;
      for (int top = 0, rows = 0; top < height; top += rows) {
        rows = rowsAt(top);
        bands.Render(top, rows);
        if (sheet) {
          if (weighted) {
            if (shown.height() != rows) shown = Image(width, rows, converter.depth());
            composite->Weights(top, rows, weights);
            const int full = converter.scale();
            for (int y = 0; y < rows; ++y)
              for (int x = 0; x < width; ++x) {
                const auto level = static_cast<uint16_t>(
                    std::lround(weights[static_cast<std::size_t>(y) * width + x] * static_cast<float>(full)));
                if (converter.depth() == Depth::k8)
                  shown.At8(x, y) = {255, static_cast<uint8_t>(level), static_cast<uint8_t>(level),
                                     static_cast<uint8_t>(level)};
                else
                  shown.At16(x, y) = {32768, level, level, level};
              }
          }
          sheet->Take(top, bands.given, bands.rendered, bands.matte, weighted ? &shown : nullptr);
        }
        std::vector<std::byte>& band = merged[slot];
        band.assign(current.Row(top), current.Row(top) + rowBytes * static_cast<std::size_t>(rows));
        converter.Merge(bands.given, bands.rendered, bands.working, bands.scales, band.data());
        if (layout.gridBits > 0) RoundToBits(band.data(), band.size() / 2, layout.gridBits);
        const std::byte* samples = Pack(current, layout, band.data(), rows, packs[slot]);
        if (layout.narrowed != OIIO::TypeUnknown && !lossy)
          lossy = LosesPrecision(samples, static_cast<std::size_t>(width) * rows * layout.spec.nchannels,
                                 current.type, layout.narrowed);
        write(top, rows, current.type, samples);
      }
      if (lossy) Warn(layout.loss);
      continue;
    }
    for (int top = 0, rows = 0; top < height; top += rows) {
      rows = rowsAt(top);
      if (given.height() != rows || given.width() != width || given.depth() != conversion.depth()) {
        given = Image(width, rows, conversion.depth());
        rendered = Image(width, rows, conversion.depth());
        if (sheetPart) matte = Image(width, rows, conversion.depth());
      }
      conversion.ToHost(top, given, working, scales);
      render(given, rendered);
      if (sheetPart) {
        options.matte(given, matte);
        sheet->Take(top, given, rendered, matte);
      }
      std::vector<std::byte>& band = merged[slot];
      band.assign(current.Row(top), current.Row(top) + rowBytes * static_cast<std::size_t>(rows));
      conversion.Merge(given, rendered, working, scales, band.data());
      if (layout.gridBits > 0) RoundToBits(band.data(), band.size() / 2, layout.gridBits);
      const std::byte* samples = Pack(current, layout, band.data(), rows, packs[slot]);
      if (layout.narrowed != OIIO::TypeUnknown && !lossy)
        lossy = LosesPrecision(samples, static_cast<std::size_t>(width) * rows * layout.spec.nchannels, current.type,
                               layout.narrowed);
      write(top, rows, current.type, samples);
    }
    if (lossy) Warn(layout.loss);
  }
  bandWriter.Wait();
  // The bands' memory is given back before the written file is read back.
  for (int i = 0; i < 2; ++i) {
    std::vector<std::byte>().swap(merged[i]);
    std::vector<std::byte>().swap(packs[i]);
  }
  writer.Finish();

  if (sheet) {
    // The panels are working-space colours, shown as a viewer would.
    FileImage like;
    like.format = in.format;
    like.spec = part.spec;
    like.spec.attribute("Orientation", 1);
    like.spec.attribute("oiio:ColorSpace", std::string(kWorkingSpace));
    like.hasAlpha = converter.layout().alpha >= 0;
    WriteImage(*options.sheet, sheet->Compose(orientation), like);
  }
}

}  // namespace huevane::media
