/*
 * Compares the hash of the audio a companion transcript was timed on with that of the playing
 * audio, both passed through normalized so that outer white space and letter case don't count. The
 * remapper at the end ignores its arguments and yields no cues.
 */
#include "VeltraneModels/Hub/CueTimingGate.h"

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {

namespace CueTimingGate {

std::optional<std::string> normalized(std::optional<std::string_view> sha256) {
    if (!sha256) return std::nullopt;
    std::string_view trimmed = VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(*sha256);
    if (trimmed.empty()) return std::nullopt;
    return VeltraneKernel::Unicode::lowercased(trimmed);
}

Verdict verdict(const std::optional<Transcript::Provenance>& provenance,
                const std::optional<std::string>& playingSha256) {
    // Decided before any hash is read, so a mapped or non-companion transcript is notApplicable
    // even when its hash is missing or different.
    if (!provenance || provenance->source != Transcript::Source::companion ||
        provenance->timings == Transcript::Provenance::Timings::mapped)
        return Verdict::notApplicable;
    auto reference = normalized(provenance->audioSha256);
    if (!reference) return Verdict::unverified;
    auto playing = normalized(playingSha256);
    if (!playing) return Verdict::unverified;
    return *reference == *playing ? Verdict::aligned : Verdict::mismatch;
}

}  // namespace CueTimingGate

VeltraneKernel::Task<std::optional<std::vector<TranscriptCue>>> PendingTranscriptTimingRemapper::remap(
    std::vector<TranscriptCue>, std::string, std::string, std::string, std::optional<VeltraneKernel::URL>) const {
    co_return std::nullopt;
}

}  // namespace VeltraneModels
