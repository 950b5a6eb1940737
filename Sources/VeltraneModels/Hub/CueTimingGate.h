#pragma once
// Whether a companion transcript's cue times belong to the audio that plays, the hash rule every
// processed-copy decision compares hashes by, and the interface of a remapper of cue times from one
// copy of the audio onto another.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Concurrency/Task.h"
#include "VeltraneKernel/Net/URL.h"
#include "VeltraneModels/Transcripts/Transcript.h"
#include "VeltraneModels/Transcripts/TranscriptCue.h"

namespace VeltraneModels {

namespace CueTimingGate {

enum class Verdict { notApplicable, aligned, mismatch, unverified };

// A SHA-256 text as compared: trimmed of white space and line breaks, lower-cased; absent when
// nothing is left.
std::optional<std::string> normalized(std::optional<std::string_view> sha256);

// Only companion transcripts with original timings are gated: aligned when their audio hash and the
// playing one agree, mismatch when they differ, unverified when either is missing.
Verdict verdict(const std::optional<Transcript::Provenance>& provenance,
                const std::optional<std::string>& playingSha256);
// False only for a mismatch.
constexpr bool allowsTimedDisplay(Verdict verdict) { return verdict != Verdict::mismatch; }

}  // namespace CueTimingGate

// Moves cue times measured on one copy of the audio (`referenceSha256`) onto the copy that plays;
// nullopt when no remapping is available.
class TranscriptTimingRemapping {
public:
    virtual ~TranscriptTimingRemapping() = default;
    virtual VeltraneKernel::Task<std::optional<std::vector<TranscriptCue>>> remap(
        std::vector<TranscriptCue> cues, std::string episodeID, std::string referenceSha256, std::string playingSha256,
        std::optional<VeltraneKernel::URL> playingFile) const = 0;
};

// Has no remapping: answers nullopt at once.
class PendingTranscriptTimingRemapper final : public TranscriptTimingRemapping {
public:
    VeltraneKernel::Task<std::optional<std::vector<TranscriptCue>>> remap(
        std::vector<TranscriptCue> cues, std::string episodeID, std::string referenceSha256, std::string playingSha256,
        std::optional<VeltraneKernel::URL> playingFile) const override;
};

}  // namespace VeltraneModels
