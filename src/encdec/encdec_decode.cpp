/*
 * Turns the clip length into a token budget, the budget into a cache length for the step graph,
 * and the generated ids into text. The first two work in 64 bits where sums could overflow, and
 * the context size caps both results.
 */
#include "encdec/encdec_decode.h"

#include <algorithm>
#include <limits>

#include "tokenizer/tokenizer.h"

namespace ravlin::encdec {

int32_t max_new_tokens(double frame_ms, int32_t t_enc, int32_t n_ctx, int32_t prompt_len) {
    // At 80 ms, 1000 frames are 80 s and give 960 tokens; 26 frames give 24, which the floor
    // raises to 512.
    int32_t budget = t_enc;
    if (frame_ms > 0.0) {
        const double b = frame_ms * t_enc / 1000.0 * k_tokens_per_second;
        // Also catches a NaN product.
        budget = !(b > 0.0) ? 0
                 : b >= static_cast<double>(std::numeric_limits<int32_t>::max())
                     ? std::numeric_limits<int32_t>::max()
                     : static_cast<int32_t>(b);
    }
    const int64_t room = int64_t{n_ctx} - prompt_len;
    return static_cast<int32_t>(std::min<int64_t>(std::max(budget, k_min_token_budget), room));
}

int32_t fixed_kv_len(int32_t prompt_len, int32_t max_new, int32_t n_ctx) {
    // A prompt of 10 with 1100 new tokens needs 1110 positions and gets 2048, unless n_ctx is
    // smaller.
    const int64_t need = int64_t{prompt_len} + std::max(max_new, 0);
    int64_t cap = 1024;
    while (cap < need) cap *= 2;
    return static_cast<int32_t>(std::min<int64_t>(cap, n_ctx));
}

TranscriptText transcript_text(const Tokenizer& tok, const std::vector<int32_t>& tokens,
                               const TranscriptOptions& options) {
    TranscriptText out;
    std::vector<int32_t> raw;
    if (options.prefix) raw = *options.prefix;
    raw.insert(raw.end(), tokens.begin(), tokens.end());
    out.raw_text = tok.decode(raw.data(), static_cast<int>(raw.size()));

    // The filter touches only `text`; raw_text above already holds every id.
    if (options.drop_specials) {
        std::vector<int32_t> kept;
        kept.reserve(tokens.size());
        for (int32_t id : tokens)
            if (!tok.is_strippable_special(id)) kept.push_back(id);
        out.text = tok.decode(kept.data(), static_cast<int>(kept.size()));
    } else {
        out.text = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    }
    if (!out.text.empty() && out.text.front() == ' ') out.text.erase(0, 1);
    return out;
}

}  // namespace ravlin::encdec
