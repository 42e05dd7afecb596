/*
 * Finds a built-in file by a linear search for its exact URL path.
 */
#include "host/serve/serve_assets.h"

const ServeAsset* FindServeAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (unsigned i = 0; i < SERVE_ASSET_COUNT; ++i) {
    if (path == SERVE_ASSETS[i].path) return &SERVE_ASSETS[i];
  }
  return nullptr;
}
