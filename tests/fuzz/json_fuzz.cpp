// libFuzzer target: the web container's JSON reader takes any bytes without
// crashing or recursing deeply; what it accepts is within its limits, dumps
// and reads back to the same value, and its scalars make automation values
// that come back as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/serve/serve_json.h"

namespace {

using nlohmann::json;

int Depth(const json& root) {
  // Iterative, so that a fault in the limit shows as a failed check.
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const json& child : *value) todo.push_back({&child, depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonLimits limits;
  limits.maxBytes = 4096;
  json value;
  std::string error;
  if (!ParseJsonBounded(text, limits, value, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (Depth(value) > limits.maxDepth) std::abort();
  json again;
  if (!ParseJsonBounded(value.dump(), JsonLimits{1 << 20, limits.maxDepth}, again, error) || again != value)
    std::abort();

  const json& args = value.is_array() ? value : json::array({value});
  for (const json& a : args) {
    CVariant v;
    if (!JsonToVariant(a, v, error)) {
      if (!a.is_structured()) std::abort();
      continue;
    }
    json back = VariantToJson(v);
    bool same = back == a;
    // Integers beyond 32 bits become doubles.
    if (!same && a.is_number_integer()) same = back.is_number_float() && back.get<double>() == a.get<double>();
    if (!same) std::abort();
  }
  return 0;
}
