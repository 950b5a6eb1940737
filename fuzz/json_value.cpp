// The kit's strict JSON reader; what it reads must write out and read back equal.
#include <cstdint>
#include <string_view>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/JSON/JSONWriter.h"

using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JSONValue value;
    try {
        value = JSONValue::parse(text);
    } catch (const VeltraneKernel::DecodingError&) {
        return 0;
    }
    (void)value.debugDescription();
    if (JSONValue::parse(JSONWriter::write(value)) != value) __builtin_trap();
    return 0;
}
