/*
 * Translates between the web page's JSON and automation variants in both directions, and prints
 * HRESULTs. The functions share no state, and a round trip can change the type: a 64-bit integer
 * too large for a Long goes out as an integer but comes back as a Double.
 */
#include "host/serve_json.h"

#include <cmath>
#include <cstdio>
#include <limits>

bool JsonToVariant(const nlohmann::json& value, CVariant& out, std::string& error)
{
    // Frees whatever `out` held and leaves it VT_EMPTY, which is also what the caller finds after
    // a failure.
    VariantClear(&out);
    if (value.is_null()) {
        out.vt = VT_NULL;
    } else if (value.is_boolean()) {
        out = CVariant::Bool(value.get<bool>());
    } else if (value.is_number_integer()) {
        // Parsed non-negative integers are stored as unsigned and negative ones as signed, so each
        // is compared in its own type. 2147483647 becomes a Long, 2147483648 a Double.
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

nlohmann::json VariantToJson(const VARIANT& value)
{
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
    case VT_ERROR:
        // A VT_ERROR code is read as a signed number: 0x80020004 goes out as -2147352572.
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
        // JSON has no form for infinity or NaN, so both become null.
        if (!std::isfinite(value.fltVal))
            return nullptr;
        return static_cast<double>(value.fltVal);
    case VT_R8:
        if (!std::isfinite(value.dblVal))
            return nullptr;
        return value.dblVal;
    case VT_BSTR:
        return BstrToUtf8(value.bstrVal);
    default: {
        // By-reference variants end here too, because VT_BYREF makes `vt` differ from the cases
        // above.
        CVariant text;
        if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)))
            return BstrToUtf8(text.bstrVal);
        return nullptr;
    }
    }
}

std::string HresultText(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}
