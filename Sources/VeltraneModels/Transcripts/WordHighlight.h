#pragma once
// The timed words of a cue for highlighting the word being spoken: the cue's own word timings when it
// has them, else times spread over the cue's span in proportion to word length.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneModels/Transcripts/TranscriptCue.h"

namespace VeltraneModels {

class WordHighlight {
public:
    WordHighlight() = delete;

    struct Word {
        std::string text;
        double startTime = 0;
        double endTime = 0;
        bool isEstimated = false;

        bool operator==(const Word&) const = default;
    };

    // The cue's words unchanged when it has at least one, else `estimated`.
    static std::vector<Word> words(const TranscriptCue& cue);
    // The cue's text split at spaces, each word weighted by its character count plus one.
    static std::vector<Word> estimated(const TranscriptCue& cue);
    // The last word starting at or before t; absent before the first word's start.
    static std::optional<std::size_t> index(double at, const std::vector<Word>& words);
};

}  // namespace VeltraneModels
