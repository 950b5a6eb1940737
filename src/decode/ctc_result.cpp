/*
 * Turns decoded ids and their frames into a recognition result: text from the whole sequence, then
 * one timed entry per id.
 */
#include "decode/ctc_result.h"

#include "core/session.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {

std::string without_leading_space(const std::string& text) {
    return !text.empty() && text.front() == ' ' ? text.substr(1) : text;
}

void fill_frame_tokens(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                       const std::vector<int32_t>& frames, int64_t ms_per_frame) {
    result.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
    result.text = without_leading_space(result.raw_text);
    // Only the tokens are emptied here; words and segments keep what they held.
    result.tokens.clear();
    result.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        RecognitionResult::TokenEntry t;
        t.id = ids[i];
        t.text = tokenizer.token(ids[i]);
        // An id without a matching frame falls back to frame 0, so its entry starts at 0 ms.
        const int64_t frame = i < frames.size() ? frames[i] : 0;
        t.t0_ms = frame * ms_per_frame;
        t.t1_ms = t.t0_ms + ms_per_frame;
        result.tokens.push_back(std::move(t));
    }
    result.returned_timestamps = RAVLIN_TIMESTAMPS_TOKEN;
    result.has_result = true;
}

}  // namespace ravlin
