// Types of the constants that tools/embed generates.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orsel_embed {

// Ready 8-bit RGBA pixels, rows top to bottom, no padding.
struct Rgba {
  int width;
  int height;
  const unsigned char* pixels;
  std::size_t size;
};

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace orsel_embed
