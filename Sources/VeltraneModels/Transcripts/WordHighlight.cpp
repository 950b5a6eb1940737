/*
 * Supplies a cue's words with times and finds the one being spoken at a given moment. Timed words
 * are passed on as they are; otherwise the text is split at spaces and the cue's span divided by
 * word length. The lookup then works on either list.
 */
#include "VeltraneModels/Transcripts/WordHighlight.h"

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {

std::vector<WordHighlight::Word> WordHighlight::words(const TranscriptCue& cue) {
    if (!cue.words || cue.words->empty()) return estimated(cue);
    std::vector<Word> out;
    out.reserve(cue.words->size());
    for (const auto& word : *cue.words) out.push_back(Word{word.text, word.startTime, word.endTime, false});
    return out;
}

std::vector<WordHighlight::Word> WordHighlight::estimated(const TranscriptCue& cue) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at <= cue.text.size()) {
        std::size_t space = cue.text.find(' ', at);
        if (space == std::string::npos) space = cue.text.size();
        // Leading, trailing and doubled spaces give an empty stretch, which is not kept as a word.
        if (space > at) pieces.push_back(cue.text.substr(at, space - at));
        at = space + 1;
    }
    std::vector<Word> out;
    if (pieces.empty()) return out;
    out.reserve(pieces.size());

    const double span = cue.endTime - cue.startTime;
    if (span > 0) {
        std::vector<std::size_t> weights;
        std::size_t total = 0;
        for (const auto& piece : pieces) {
            // For "a bb" from 0 to 2 the weights are 2 and 3 of 5, so the words run from 0 to 0.8
            // and from 0.8 to 2.
            weights.push_back(VeltraneKernel::Unicode::characterCount(piece) + 1);
            total += weights.back();
        }
        double fraction = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const double next = fraction + static_cast<double>(weights[i]) / static_cast<double>(total);
            const double start = fraction * span;
            const double end = next * span;
            out.push_back(Word{std::move(pieces[i]), start + cue.startTime, end + cue.startTime, true});
            fraction = next;
        }
    } else {
        // With a zero, negative or NaN span each word starts and ends at the cue's start.
        for (auto& piece : pieces) out.push_back(Word{std::move(piece), cue.startTime, cue.startTime, true});
    }
    return out;
}

std::optional<std::size_t> WordHighlight::index(double at, const std::vector<Word>& words) {
    // The negated comparison also turns away a NaN time.
    if (words.empty() || !(at >= words.front().startTime)) return std::nullopt;
    // Searching from the back makes the later word win when two start together.
    for (std::size_t i = words.size(); i-- > 0;) {
        if (words[i].startTime <= at) return i;
    }
    return std::nullopt;
}

}  // namespace VeltraneModels
