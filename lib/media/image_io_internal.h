// What the image files of lib/media share (image_format.cpp, image_read.cpp,
// image_write.cpp): one-line messages, the readers' configuration and
// threads, and the byte helpers of the signature tests. Not for use outside
// the library.
#ifndef HUEVANE_MEDIA_IMAGE_IO_INTERNAL_H
#define HUEVANE_MEDIA_IMAGE_IO_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <OpenImageIO/imageio.h>

namespace huevane::media::internal {

// OpenImageIO's messages can span lines; ours are one line each. A reader
// that fails without a word is reported as `silent` says.
inline std::string OneLine(std::string text, std::string_view silent = "damaged (the reader gives no reason)") {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? std::string(silent) : text;
}

// A reader's message about the file it was given by descriptor, in terms of
// the file's own name: the descriptor's path (/proc/self/fd/N) named as
// `name`, or left out where the message only repeats it in parentheses
// after the name the message already starts with.
inline std::string Named(std::string text, const std::string& name) {
  static constexpr std::string_view kPrefix = "/proc/self/fd/";
  for (std::size_t at; (at = text.find(kPrefix)) != std::string::npos;) {
    std::size_t end = at + kPrefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (at >= 3 && text.compare(at - 3, 3, " (\"") == 0 && text.compare(end, 2, "\")") == 0) {
      text.erase(at - 3, end + 2 - (at - 3));
    } else {
      text.replace(at, end - at, name);
    }
  }
  return text;
}

// Reads and writes decode, encode and convert on OpenImageIO's shared pool
// (0: as many threads as it holds), which StartImageThreads started.
inline constexpr int kConversionThreads = 0;

// The rows of a band of an OpenEXR file of scanlines, at most `rows`, that
// a read or a write takes best: whole chunks (OpenEXR decodes a chunk a
// call covers in part again with the next, and compresses it only once
// complete), as many as its pool has threads where `rows` holds them, so
// that no call ends with most of the pool idle. Any other file: `rows`.
int ExrBandRows(const std::string& format, const OIIO::ImageSpec& spec, int rows);
// The scanlines of one chunk of such a file under its compression; 1 for
// any other file.
int ExrChunkRows(const std::string& format, const OIIO::ImageSpec& spec);

// Starts the image libraries' pools if nothing has yet (StartImageThreads),
// and throws the out-of-memory Error when their threads could not start:
// before anything else reaches OpenImageIO, whose pool would then start on
// first use and hang, or end the process, on a thread that fails to start.
void RequireImageThreads();

// Keep alpha as the file stores it: readers otherwise premultiply it into
// the colour channels, which changes the colours the effect sees.
inline OIIO::ImageSpec ReadConfig() {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  return config;
}

inline constexpr std::size_t kHeadBytes = 512;  // the most any signature test looks at

// Byte `at` of a file's first bytes; 0 past their end.
inline unsigned Byte(std::span<const std::byte> head, std::size_t at) {
  return at < head.size() ? std::to_integer<unsigned>(head[at]) : 0;
}

inline unsigned Little16(std::span<const std::byte> head, std::size_t at) {
  return Byte(head, at) | Byte(head, at + 1) << 8;
}

}  // namespace huevane::media::internal

#endif  // HUEVANE_MEDIA_IMAGE_IO_INTERNAL_H
