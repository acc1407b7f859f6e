// The page's files, embedded in the program at build time (embed_assets.cmake
// writes their definitions), so that the page works with no network at all.
#ifndef HUEVANE_PREVIEW_ASSETS_H
#define HUEVANE_PREVIEW_ASSETS_H

#include <cstddef>
#include <string_view>

namespace huevane::preview {

struct Asset {
  std::string_view path;  // as requested: "/", "/app.js", ...
  std::string_view type;  // its Content-Type
  std::string_view body;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_ASSETS_H
