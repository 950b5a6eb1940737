#pragma once
// One timed line of a transcript, with an optional speaker label and optional per-word timings.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"

namespace VeltraneModels {

struct TranscriptCue {
    struct Word {
        std::string text;
        double startTime = 0;
        double endTime = 0;

        bool operator==(const Word&) const = default;

        // {"text","startTime","endTime"}, all three required.
        static Word decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    double startTime = 0;
    double endTime = 0;
    std::string text;
    std::optional<std::string> speaker{};
    // Absent and empty are different values: an empty list is written as an empty array.
    std::optional<std::vector<Word>> words{};

    bool operator==(const TranscriptCue&) const = default;

    // Strict: "startTime", "endTime" and "text" required; "speaker" and "words" may be missing or
    // null; one bad word fails the cue. Writing leaves absent fields out.
    static TranscriptCue decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;

    // The cue showing at `at` in cues ordered by start time: the last cue whose start is at or
    // before `at`, provided `at` lies before its end. Binary search; earlier cues are not consulted.
    static std::optional<TranscriptCue> cue(std::span<const TranscriptCue> cues, double at) {
        std::size_t lo = 0, hi = cues.size();
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (at >= cues[mid].startTime) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo == 0) return std::nullopt;
        const TranscriptCue& candidate = cues[lo - 1];
        if (at < candidate.endTime) return candidate;
        return std::nullopt;
    }
};

}  // namespace VeltraneModels
