// The kit's typed decoder on transcript records; a record it reads must encode and
// decode back equal.
#include <cstdint>
#include <optional>
#include <string_view>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Core/VeltraneError.h"
#include "VeltraneModels/Transcripts/Transcript.h"

using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using VeltraneModels::Transcript;

// Decodes the input as a Transcript and accepts a refusal only as one of the two caught error
// types; any other exception escapes and ends the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const JSONDecoder decoder;
    std::optional<Transcript> t;
    try {
        t = decoder.decode<Transcript>(text);
    } catch (const VeltraneKernel::DecodingError&) {
        return 0;
    } catch (const VeltraneKernel::VeltraneError&) {
        return 0;
    }
    // Outside the try on purpose: text the writer made itself must decode, so a refusal here is a
    // finding too.
    if (decoder.decode<Transcript>(JSONWriter::encodeText(*t)) != *t) __builtin_trap();
    return 0;
}
