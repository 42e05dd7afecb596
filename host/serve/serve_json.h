// Automation values as the web page sends and receives them (JSON).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/com/variant.h"

// What the server accepts as a JSON body.
struct JsonLimits {
  std::size_t maxBytes = 64 * 1024;
  int maxDepth = 8;  // arrays and objects inside one another
};
// Parses `text` as one JSON value within `limits`. False, with `error` set,
// for text that is too long, nested too deep or not JSON. The depth is
// checked before anything is built, so no input recurses deeply.
bool ParseJsonBounded(std::string_view text, const JsonLimits& limits, nlohmann::json& out, std::string& error);

// null, a boolean, a number or a string -> VT_NULL, VT_BOOL, VT_I4 (an
// integer that fits in 32 bits), VT_R8 (any other number) or VT_BSTR.
// False, with `error` set, for arrays and objects.
bool JsonToVariant(const nlohmann::json& value, CVariant& out, std::string& error);
// VT_EMPTY and VT_NULL -> null; booleans; integer types -> integers;
// VT_R4 / VT_R8 -> numbers; VT_BSTR -> text; anything else -> its text form
// when it has one, else null.
nlohmann::json VariantToJson(const VARIANT& value);
// "0x80020006" for an HRESULT.
std::string HresultText(HRESULT hr);
