/*
 * Reduces an image to a palette of at most 256 colours with one index a pixel, and writes a still
 * as a GIF. Fitting reads the image twice: the first pass gathers colour statistics, from which
 * the palette is either the image's exact colours or a median cut, and the second maps each pixel
 * to its nearest entry, dithering if the palette is not exact. The working buffers are members set
 * afresh by each fit, so one object serves one image at a time. The still is encoded and muxed
 * wholly in memory before the output file is touched.
 */
#include "media/gif_palette.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/error.h"
#include "media/video_io.h"

namespace huevane::media::video {
namespace {

using runtime::Depth;
using runtime::Image;

// Colours binned at 5 bits a channel for the median cut; each bin keeps the
// sum of its colours, so a palette entry is the exact mean of its pixels.
constexpr int kBinBits = 5;
constexpr int kBins = 1 << (3 * kBinBits);
// The lookup of a colour's nearest entry: a direct-mapped cache of 2^18
// colours, cleared for each palette.
constexpr int kCacheBits = 18;

// From the host's scale of 0 to 32768 to 8 bits, rounded to nearest: 32768 gives 255 and 16384
// gives 128.
uint8_t Narrow(uint16_t host) { return static_cast<uint8_t>((uint32_t{host} * 255 + 16384) / 32768); }

// The image's pixels as 8-bit RGBA, one row at a time.
void Row(const Image& image, int y, uint8_t* rgba) {
  const int width = image.width();
  if (image.depth() == Depth::k8) {
    const Pixel8* pixel = image.Row8(y);
    for (int x = 0; x < width; ++x, rgba += 4) {
      rgba[0] = pixel[x].red;
      rgba[1] = pixel[x].green;
      rgba[2] = pixel[x].blue;
      rgba[3] = pixel[x].alpha;
    }
    return;
  }
  const Pixel16* pixel = image.Row16(y);
  for (int x = 0; x < width; ++x, rgba += 4) {
    rgba[0] = Narrow(pixel[x].red);
    rgba[1] = Narrow(pixel[x].green);
    rgba[2] = Narrow(pixel[x].blue);
    rgba[3] = Narrow(pixel[x].alpha);
  }
}

// A run of the used bins that will become one palette entry. Boxes never overlap, so one can be
// sorted without disturbing the others.
struct Box {
  std::size_t begin, end;  // in the list of used bins
  uint64_t count;
  double error;  // the squared distance of its pixels from their mean
  int axis;      // the channel of the greatest spread
};

// The palette's colours, for the nearest one to a colour: sorted by green,
// searched outwards from the nearest green until no closer one can follow.
class Nearest {
 public:
  // Must be called before Find, with at most 256 colours because an index is kept in 8 bits. The
  // index stored is the colour's place in the list given, which sorting would otherwise lose.
  void Reset(const std::vector<std::array<uint8_t, 3>>& colours) {
    order_.clear();
    for (std::size_t i = 0; i < colours.size(); ++i)
      order_.push_back({colours[i][1], colours[i][0], colours[i][2], static_cast<uint8_t>(i)});
    std::sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    // start_[g] becomes the first entry whose green is at least g, or the number of entries when
    // there is none. The position only moves forward, so one pass fills the table.
    for (int g = 0, at = 0; g < 256; ++g) {
      while (at < static_cast<int>(order_.size()) && order_[static_cast<std::size_t>(at)][0] < g) ++at;
      start_[static_cast<std::size_t>(g)] = at;
    }
    cache_.assign(std::size_t{1} << kCacheBits, 0);
  }

  uint8_t Find(int r, int g, int b) {
    const uint32_t colour = static_cast<uint32_t>(r << 16 | g << 8 | b);
    // The product's top 18 bits choose the slot. Two colours may share one, in which case the
    // later replaces the earlier; the full colour in the entry tells them apart.
    const uint32_t slot = (colour * 2654435761u) >> (32 - kCacheBits);
    // An entry holds the colour and its index, with a bit saying it is set.
    if (const uint64_t entry = cache_[slot]; (entry >> 32) == (colour | 0x1000000u))
      return static_cast<uint8_t>(entry);
    // Above any possible distance, which is at most 3 * 255 * 255 = 195075, so the first entry
    // looked at is always taken.
    int best = 1 << 30;
    uint8_t index = 0;
    const int size = static_cast<int>(order_.size());
    const int from = start_[static_cast<std::size_t>(g)];
    for (int up = from, down = from - 1; up < size || down >= 0;) {
      bool any = false;
      for (int* at : {&up, &down}) {
        if (*at < 0 || *at >= size) continue;
        const auto& c = order_[static_cast<std::size_t>(*at)];
        const int dg = c[0] - g;
        // Green alone is already as far as the best, and further entries on this side differ at
        // least as much, so the side is closed. With greens 90, 100 and 130, a wanted green of 100
        // and a best of 50 from the middle entry, both sides close at once, on 100 and 900.
        if (dg * dg >= best) {
          *at = at == &up ? size : -1;
          continue;
        }
        any = true;
        const int dr = c[1] - r, db = c[2] - b;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < best) {
          best = distance;
          index = c[3];
        }
        *at += at == &up ? 1 : -1;
      }
      if (!any && (up >= size) && (down < 0)) break;
    }
    // The set bit keeps an empty slot, which is 0, from passing for black with index 0.
    cache_[slot] = (uint64_t{colour | 0x1000000u} << 32) | index;
    return index;
  }

 private:
  std::vector<std::array<uint8_t, 4>> order_;  // green, red, blue, index
  std::array<int, 256> start_{};
  std::vector<uint64_t> cache_;
};

}  // namespace

// Fills `indexes`, whose rows are `stride` bytes apart, and all 256 palette entries. Alpha is cut
// at 128: pixels below it take the transparent entry and have no say in the colours. The result is
// true when some pixel's alpha was neither 0 nor 255, so that the cut changed it.
bool GifPalette::Fit(const Image& image, uint8_t* indexes, int stride, uint32_t palette[256]) {
  const int width = image.width(), height = image.height();
  rgba_.resize(static_cast<std::size_t>(width) * 4);
  bins_.assign(kBins, Bin{});
  bool transparent = false, partial = false;
  // The exact colours while there are no more than a palette holds.
  std::vector<uint32_t> exact;
  bool fewColours = true;
  // No 24-bit colour has this value, so the first opaque pixel is always looked up. After that, a
  // run of equal pixels costs one search.
  uint32_t last = 0xFFFFFFFFu;
  for (int y = 0; y < height; ++y) {
    Row(image, y, rgba_.data());
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgba_[static_cast<std::size_t>(x) * 4];
      if (p[3] != 0 && p[3] != 255) partial = true;
      if (p[3] < 128) {
        transparent = true;
        continue;
      }
      // The top 5 bits of red, green and blue, in that order, make a 15-bit bin number.
      const int bin = (p[0] >> (8 - kBinBits)) << (2 * kBinBits) | (p[1] >> (8 - kBinBits)) << kBinBits |
                      (p[2] >> (8 - kBinBits));
      Bin& b = bins_[static_cast<std::size_t>(bin)];
      ++b.count;
      b.red += p[0];
      b.green += p[1];
      b.blue += p[2];
      const uint32_t colour = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
      if (fewColours && colour != last) {
        last = colour;
        if (std::find(exact.begin(), exact.end(), colour) == exact.end()) {
          exact.push_back(colour);
          // The search stops at the 257th colour, which keeps the linear lookup short on images
          // with many colours.
          if (exact.size() > 256) fewColours = false;
        }
      }
    }
  }
  // One entry is held back for transparency, so 256 exact colours fit only when no pixel is
  // transparent.
  const std::size_t room = transparent ? 255 : 256;
  if (exact.size() > room) fewColours = false;

  std::vector<std::array<uint8_t, 3>> colours;
  if (fewColours) {
    for (const uint32_t c : exact)
      colours.push_back({static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  } else {
    used_.clear();
    for (uint32_t i = 0; i < kBins; ++i)
      if (bins_[i].count) used_.push_back(i);
    auto mean = [&](uint32_t bin, int axis) {
      const Bin& b = bins_[bin];
      const uint64_t sum = axis == 0 ? b.red : axis == 1 ? b.green : b.blue;
      return static_cast<double>(sum) / static_cast<double>(b.count);
    };
    // Each pixel counts as its bin's mean, so the spread inside a single bin is not seen. Per
    // channel the spread is the sum of squares less the squared sum over the count: one pixel at
    // 10 and one at 20 give 500 - 900 / 2 = 50.
    auto measure = [&](std::size_t begin, std::size_t end) {
      Box box{begin, end, 0, 0.0, 0};
      double sum[3] = {}, squares[3] = {};
      for (std::size_t i = begin; i < end; ++i) {
        const double n = bins_[used_[i]].count;
        box.count += bins_[used_[i]].count;
        for (int axis = 0; axis < 3; ++axis) {
          const double m = mean(used_[i], axis);
          sum[axis] += n * m;
          squares[axis] += n * m * m;
        }
      }
      double widest = -1;
      for (int axis = 0; axis < 3; ++axis) {
        const double spread = squares[axis] - sum[axis] * sum[axis] / static_cast<double>(box.count);
        box.error += spread;
        if (spread > widest) {
          widest = spread;
          box.axis = axis;
        }
      }
      return box;
    };
    std::vector<Box> boxes;
    if (!used_.empty()) boxes.push_back(measure(0, used_.size()));
    while (boxes.size() < room) {
      // The box whose pixels lie furthest from their mean is split at its
      // median along its widest channel.
      Box* worst = nullptr;
      for (Box& box : boxes)
        if (box.end - box.begin > 1 && (!worst || box.error > worst->error)) worst = &box;
      // No box that can be split has any spread left, so the palette may end up with fewer entries
      // than there is room for.
      if (!worst || worst->error <= 0) break;
      // A copy, since the first half overwrites the original. The second half is added last
      // because push_back may move the boxes and leave `worst` dangling.
      const Box box = *worst;
      std::sort(used_.begin() + static_cast<std::ptrdiff_t>(box.begin), used_.begin() + static_cast<std::ptrdiff_t>(box.end),
                [&](uint32_t a, uint32_t b) { return mean(a, box.axis) < mean(b, box.axis); });
      // Bins go to the first half until it holds at least half of the pixels, and one is always
      // left for the second. Counts of 5, 1 and 2 split after the first bin, as 5 * 2 is not below
      // 8.
      std::size_t split = box.begin;
      for (uint64_t seen = 0; split < box.end - 1 && seen * 2 < box.count; ++split) seen += bins_[used_[split]].count;
      split = std::clamp(split, box.begin + 1, box.end - 1);
      *worst = measure(box.begin, split);
      boxes.push_back(measure(split, box.end));
    }
    for (const Box& box : boxes) {
      uint64_t sum[3] = {};
      for (std::size_t i = box.begin; i < box.end; ++i) {
        sum[0] += bins_[used_[i]].red;
        sum[1] += bins_[used_[i]].green;
        sum[2] += bins_[used_[i]].blue;
      }
      std::array<uint8_t, 3> c{};
      // Adding half the count rounds the mean to nearest: a sum of 11 over 4 pixels gives 3.
      for (int axis = 0; axis < 3; ++axis) c[static_cast<std::size_t>(axis)] = static_cast<uint8_t>((sum[axis] + box.count / 2) / box.count);
      colours.push_back(c);
    }
  }
  // A wholly transparent image has no colours, yet Find needs at least one entry.
  if (colours.empty()) colours.push_back({0, 0, 0});

  for (int i = 0; i < 256; ++i) palette[i] = 0;
  for (std::size_t i = 0; i < colours.size(); ++i)
    palette[i] = 0xFF000000u | uint32_t{colours[i][0]} << 16 | uint32_t{colours[i][1]} << 8 | colours[i][2];
  // With 256 colours this wraps to 0, but then no pixel is transparent and it is not used.
  const uint8_t clear = static_cast<uint8_t>(colours.size());  // the transparent entry, after the colours
  if (transparent) palette[clear] = 0;

  Nearest nearest;
  nearest.Reset(colours);
  // Floyd-Steinberg: each pixel's error (in sixteenths) passed on to the
  // pixels right and below that are not yet written. An exact palette has
  // no error to pass on.
  const bool dither = !fewColours;
  // Two rows of three channels, with a spare pixel at each end. Pixel x sits at place x + 1, so
  // passing error left of the first pixel or right of the last stays inside the buffer.
  errors_.assign(static_cast<std::size_t>(width + 2) * 3 * 2, 0);
  int32_t* current = errors_.data();
  int32_t* next = current + static_cast<std::size_t>(width + 2) * 3;
  for (int y = 0; y < height; ++y) {
    Row(image, y, rgba_.data());
    std::fill(next, next + static_cast<std::size_t>(width + 2) * 3, 0);
    uint8_t* out = indexes + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgba_[static_cast<std::size_t>(x) * 4];
      // The error that reached a transparent pixel is dropped here, so it does not carry across
      // the gap.
      if (p[3] < 128) {
        out[x] = clear;
        continue;
      }
      int32_t* e = current + static_cast<std::size_t>(x + 1) * 3;
      int want[3];
      // The sixteenths are rounded to a whole level: an error of 24 adds 2. Clamping comes before
      // the new error is measured, so what falls outside 0 to 255 is not passed on and cannot
      // build up.
      for (int c = 0; c < 3; ++c) want[c] = std::clamp(p[c] + (dither ? (e[c] + 8) >> 4 : 0), 0, 255);
      const uint8_t index = nearest.Find(want[0], want[1], want[2]);
      out[x] = index;
      if (!dither) continue;
      for (int c = 0; c < 3; ++c) {
        const int error = want[c] - colours[index][static_cast<std::size_t>(c)];
        // The shares 7, 3, 5 and 1 add up to 16, so the whole error is handed on.
        e[3 + c] += error * 7;
        next[static_cast<std::size_t>(x) * 3 + c] += error * 3;
        next[static_cast<std::size_t>(x + 1) * 3 + c] += error * 5;
        next[static_cast<std::size_t>(x + 2) * 3 + c] += error;
      }
    }
    std::swap(current, next);
  }
  return partial;
}

// Replaces the file's contents with a one-frame GIF. Failures are thrown as errors of kind kOutput
// naming the target, or as std::bad_alloc where an allocation is taken to have failed.
void WriteGifImage(OutputFile& file, const Image& image) {
  const std::string& name = file.target();
  auto fail = [&](const std::string& why) { return Error(ErrorKind::kOutput, "cannot write " + name + ": " + why); };
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
  if (!codec) throw fail("no GIF encoder");
  CodecPtr encoder(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!encoder || !frame || !packet) throw std::bad_alloc();
  encoder->width = image.width();
  encoder->height = image.height();
  encoder->pix_fmt = AV_PIX_FMT_PAL8;
  encoder->time_base = {1, 100};
  if (const int opened = avcodec_open2(encoder.get(), codec, nullptr); opened < 0)
    throw fail("the GIF encoder refuses it: " + AvError(opened));
  frame->format = AV_PIX_FMT_PAL8;
  frame->width = image.width();
  frame->height = image.height();
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  frame->pts = 0;
  GifPalette palette;
  // For this format data[1] is the frame's palette of 256 32-bit entries, so Fit writes the
  // indexes and the palette straight into the frame.
  palette.Fit(image, frame->data[0], frame->linesize[0], reinterpret_cast<uint32_t*>(frame->data[1]));

  // The GIF muxer's header (the palette and screen), the one frame and the
  // trailer, in memory, then to the file.
  AVFormatContext* context = nullptr;
  if (avformat_alloc_output_context2(&context, nullptr, "gif", nullptr) < 0 || !context) throw std::bad_alloc();
  // Frees the muxer on every way out. The memory buffer is still attached only if something threw
  // before it was taken, and avformat_free_context would not free it.
  struct Closer {
    AVFormatContext* context;
    ~Closer() {
      if (context->pb) {
        uint8_t* data = nullptr;
        avio_close_dyn_buf(context->pb, &data);
        av_free(data);
        context->pb = nullptr;
      }
      avformat_free_context(context);
    }
  } closer{context};
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (!stream || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) throw std::bad_alloc();
  stream->time_base = encoder->time_base;
  if (avio_open_dyn_buf(&context->pb) < 0) throw std::bad_alloc();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "loop", "-1", 0);  // a still: no looping extension
  const int header = avformat_write_header(context, &options);
  av_dict_free(&options);
  if (header < 0) throw fail(AvError(header));
  // The null frame after the image tells the encoder that no more will come, so the second round
  // drains what it still holds.
  for (const AVFrame* sent : {static_cast<const AVFrame*>(frame.get()), static_cast<const AVFrame*>(nullptr)}) {
    if (const int code = avcodec_send_frame(encoder.get(), sent); code < 0) throw fail(AvError(code));
    for (;;) {
      const int received = avcodec_receive_packet(encoder.get(), packet.get());
      // EAGAIN means the encoder wants more input and EOF that it is drained; both end this round
      // without being failures.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
      if (received < 0) throw fail(AvError(received));
      // Writing the header may have changed the stream's time base, so it is read here and not
      // assumed to be the encoder's.
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = 0;
      if (const int written = av_write_frame(context, packet.get()); written < 0) throw fail(AvError(written));
      av_packet_unref(packet.get());
    }
  }
  if (const int trailer = av_write_trailer(context); trailer < 0) throw fail(AvError(trailer));
  uint8_t* data = nullptr;
  const int size = avio_close_dyn_buf(context->pb, &data);
  // The buffer now belongs to `data`, so Closer must not close it a second time.
  context->pb = nullptr;
  struct Freer {
    uint8_t* data;
    ~Freer() { av_free(data); }
  } freer{data};
  if (size < 0 || !data) throw std::bad_alloc();
  // Only now is the old content discarded, so a failure in encoding or muxing leaves the file as
  // it was.
  if (ftruncate(file.fd(), 0) != 0 || lseek(file.fd(), 0, SEEK_SET) != 0) throw fail(std::strerror(errno));
  for (int done = 0; done < size;) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
    // interrupted by a signal is simply repeated.
    const ssize_t put = write(file.fd(), data + done, static_cast<std::size_t>(size - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw fail(put < 0 ? std::strerror(errno) : "the disk is full");
    done += static_cast<int>(put);
  }
}

}  // namespace huevane::media::video
