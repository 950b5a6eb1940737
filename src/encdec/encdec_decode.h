// Host-side pieces of the encoder-decoder families' greedy decode: the token
// budget, the KV view of the fixed step graph and the transcript text made of
// the generated tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravlin {
class Tokenizer;
}  // namespace ravlin

namespace ravlin::encdec {

// Tokens per second of audio and the floor of the budget.
inline constexpr int32_t k_tokens_per_second = 12;
inline constexpr int32_t k_min_token_budget = 512;

// Tokens a run may generate (the first one included): 12 per second of the
// encoded audio (T_enc frames of `frame_ms`; T_enc itself when the duration is
// unknown), at least 512, at most n_ctx - prompt_len (which may be below 1).
int32_t max_new_tokens(double frame_ms, int32_t t_enc, int32_t n_ctx, int32_t prompt_len);

// Positions of the fixed step graph's KV view: the smallest 1024 x 2^m that
// holds the prompt and max(max_new, 0) tokens, at most n_ctx.
int32_t fixed_kv_len(int32_t prompt_len, int32_t max_new, int32_t n_ctx);

struct TranscriptText {
    std::string text;      // the result text
    std::string raw_text;  // what the decoder produced
};

struct TranscriptOptions {
    bool drop_specials = false;               // leave out strippable special tokens from `text`
    const std::vector<int32_t>* prefix = nullptr;  // transcript-prefix ids, decoded in front of `raw_text`
};

// The text of the generated tokens without one leading space, and the raw text:
// the prefix ids and all tokens decoded, unfiltered, spaces kept.
TranscriptText transcript_text(const Tokenizer& tok, const std::vector<int32_t>& tokens,
                               const TranscriptOptions& options = {});

}  // namespace ravlin::encdec
