/*
 * Allocates PCM buffers, reporting failure as nullptr, and joins a result's runs into its text.
 */
#include "VeltraneSpeech/Platform.h"

#include <new>

namespace VeltraneSpeech {

std::unique_ptr<PCMBuffer> PCMBuffer::make(AudioFormat format, std::uint32_t frameCapacity) {
    // The negated comparison also rejects a NaN sample rate.
    if (format.channels == 0 || !(format.sampleRate > 0)) return nullptr;
    auto buffer = std::unique_ptr<PCMBuffer>(new (std::nothrow) PCMBuffer);
    if (!buffer) return nullptr;
    buffer->format = format;
    buffer->frameCapacity = frameCapacity;
    try {
        // Widened before multiplying, so the product is not computed in 32 bits. The new samples
        // are zero.
        buffer->samples.resize(static_cast<std::size_t>(frameCapacity) * format.channels);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    return buffer;
}

std::string RecognizerResult::text() const {
    std::string all;
    for (const TextRun& run : runs) all += run.text;
    return all;
}

}  // namespace VeltraneSpeech
