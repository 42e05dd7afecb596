// Automation values as the web page sends and receives them (JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/com/variant.h"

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
