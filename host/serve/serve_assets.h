// The files of the web container (host/web), built into the program.
#pragma once

#include <cstddef>
#include <string_view>

struct ServeAsset {
  const char* path;  // URL path, e.g. "/kelpix.js"
  const char* contentType;
  const unsigned char* data;  // `size` bytes (followed by a NUL)
  std::size_t size;
};

extern const ServeAsset SERVE_ASSETS[];
extern const unsigned SERVE_ASSET_COUNT;

// The asset served at a URL path ("/" is "/index.html"); null when there is none.
const ServeAsset* FindServeAsset(std::string_view path);
