// PNG files of surfaces, through libpng's simplified interface.
#include <png.h>

#include <cstring>

#include "platform/gdi/gdi.h"

namespace {

// Largest image accepted when reading, so a hostile header cannot demand
// gigabytes (same bound as a bitmap).
constexpr unsigned long long kMaxPixels = 1ULL << 26;

// Packs the surface into R, G, B bytes without row padding and fills in the header that the libpng
// write calls need. An empty surface is refused, since a PNG has no zero-sized form.
bool ToRgb(const Surface& s, std::vector<png_byte>& rgb, png_image& image) {
  if (s.Width() <= 0 || s.Height() <= 0) return false;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(s.Width());
  image.height = static_cast<png_uint_32>(s.Height());
  image.format = PNG_FORMAT_RGB;
  const std::size_t n = static_cast<std::size_t>(s.Width()) * static_cast<std::size_t>(s.Height());
  rgb.resize(n * 3);
  const DWORD* px = s.Data();
  for (std::size_t i = 0; i < n; ++i) {
    // The red byte is the lowest of the DWORD: pixel 0x00FF8001 is stored as 01, 80, FF.
    rgb[3 * i] = GetRValue(px[i]);
    rgb[3 * i + 1] = GetGValue(px[i]);
    rgb[3 * i + 2] = GetBValue(px[i]);
  }
  return true;
}

// Finishes a read begun on image; false (and out untouched) on failure.
bool FinishRead(png_image& image, Surface& out) {
  // The product is taken in 64 bits so two 32-bit sides cannot wrap; 8192 x 8192 is exactly 2^26
  // and still passes.
  if (PNG_IMAGE_FAILED(image) || static_cast<unsigned long long>(image.width) * image.height > kMaxPixels ||
      image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF) {
    png_image_free(&image);
    return false;
  }
  // Set before PNG_IMAGE_SIZE, which derives the buffer size from the format: 3 bytes a pixel, so
  // 10 x 10 needs 300.
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image), 0);
  const png_color black{0, 0, 0};  // alpha is composited over black
  // Stride 0 means rows without padding, which the 3 * i indexing below relies on.
  if (!png_image_finish_read(&image, &black, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  Surface s(static_cast<int>(image.width), static_cast<int>(image.height));
  DWORD* px = s.Data();
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < n; ++i) px[i] = RGB(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  // Assigned last, so every failure above leaves out as it was.
  out = std::move(s);
  return true;
}

}  // namespace

bool WriteSurfacePng(const Surface& surface, const std::string& path) {
  png_image image;
  std::vector<png_byte> rgb;
  if (!ToRgb(surface, rgb, image)) return false;
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

std::vector<unsigned char> EncodeSurfacePng(const Surface& surface) {
  png_image image;
  std::vector<png_byte> rgb;
  if (!ToRgb(surface, rgb, image)) return {};
  png_alloc_size_t size = 0;
  // A first pass without an output buffer only measures; the second pass below writes the bytes.
  if (!png_image_write_get_memory_size(image, size, 0, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  std::vector<unsigned char> out(size);
  const bool ok = png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) return {};
  // size now holds the bytes really written, so any surplus is cut off.
  out.resize(size);
  return out;
}

bool ReadPng(const std::string& path, Surface& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng refuses an image whose version is not set before the read begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    png_image_free(&image);
    return false;
  }
  // From here FinishRead is responsible for releasing image.
  return FinishRead(image, out);
}

bool DecodePng(const unsigned char* data, std::size_t size, Surface& out) {
  if (!data || size == 0) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    png_image_free(&image);
    return false;
  }
  return FinishRead(image, out);
}
