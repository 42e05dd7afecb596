/*
 * Carries values between the page's JSON and automation variants. ParseJsonBounded checks length
 * and nesting before the parser builds anything; JsonToVariant takes one parsed scalar, and
 * VariantToJson goes the other way. The two conversions are not exact inverses: a VT_I2 goes out
 * as a plain integer, which would come back as VT_I4. No state is kept between calls.
 */
#include "host/serve/serve_json.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings; stops counting once `limit` is passed.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so that an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above depth 0; a stray closing bracket is passed over here and left for the
      // parser to reject.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool ParseJsonBounded(std::string_view text, const JsonLimits& limits, nlohmann::json& out, std::string& error) {
  if (text.size() > limits.maxBytes) {
    error = "the JSON text is longer than " + std::to_string(limits.maxBytes) + " bytes";
    return false;
  }
  if (NestingDepth(text, limits.maxDepth) > limits.maxDepth) {
    error = "the JSON text nests deeper than " + std::to_string(limits.maxDepth) + " levels";
    return false;
  }
  // With exceptions turned off by the last argument, a syntax error yields a discarded value
  // instead of a throw.
  out = nlohmann::json::parse(text, nullptr, false);
  if (out.is_discarded()) {
    error = "the text is not JSON";
    return false;
  }
  return true;
}

bool JsonToVariant(const nlohmann::json& value, CVariant& out, std::string& error) {
  // Releases the old value first; after a failure out is left empty.
  VariantClear(&out);
  if (value.is_null()) {
    out.vt = VT_NULL;
  } else if (value.is_boolean()) {
    out = CVariant::Bool(value.get<bool>());
  } else if (value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, and the largest would not fit an int64.
    // 2147483647 stays VT_I4, while 2147483648 becomes VT_R8, which is exact only up to 2^53.
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<LONG>::max()))
        out = CVariant::Long(static_cast<LONG>(u));
      else
        out = CVariant::Double(static_cast<double>(u));
    } else {
      auto i = value.get<std::int64_t>();
      if (i >= std::numeric_limits<LONG>::min() && i <= std::numeric_limits<LONG>::max())
        out = CVariant::Long(static_cast<LONG>(i));
      else
        out = CVariant::Double(static_cast<double>(i));
    }
  } else if (value.is_number()) {
    out = CVariant::Double(value.get<double>());
  } else if (value.is_string()) {
    out = CVariant::String(value.get<std::string>());
  } else {
    error = "an argument must be null, a boolean, a number or a string";
    return false;
  }
  return true;
}

nlohmann::json VariantToJson(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return nullptr;
    case VT_BOOL:
      return value.boolVal != VARIANT_FALSE;
    case VT_I1:
      return static_cast<int>(value.cVal);
    case VT_UI1:
      return static_cast<int>(value.bVal);
    case VT_I2:
      return value.iVal;
    case VT_UI2:
      return value.uiVal;
    case VT_I4:
    // An error code goes out as a signed number: 0x80020004 appears as -2147352572.
    case VT_ERROR:
      return value.lVal;
    case VT_UI4:
      return value.ulVal;
    case VT_INT:
      return value.intVal;
    case VT_UINT:
      return value.uintVal;
    case VT_I8:
      return value.llVal;
    case VT_UI8:
      return value.ullVal;
    case VT_R4:
      // JSON has no form for NaN or infinity, so they become null.
      if (!std::isfinite(value.fltVal)) return nullptr;
      return static_cast<double>(value.fltVal);
    case VT_R8:
      if (!std::isfinite(value.dblVal)) return nullptr;
      return value.dblVal;
    case VT_BSTR:
      return BstrToUtf8(value.bstrVal);
    default: {
      CVariant text;
      if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR))) return BstrToUtf8(text.bstrVal);
      return nullptr;
    }
  }
}

std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}
