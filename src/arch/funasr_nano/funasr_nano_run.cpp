// Fun-ASR-Nano run arithmetic on the host: placeholders, the audio splice, the
// usable context, the generation budget, the KV length and the room check.
#include <algorithm>
#include <climits>
#include <cmath>

#include "arch/funasr_nano/funasr_nano.h"
#include "base/log.h"

namespace ravlin::funasr_nano {

// One placeholder per 8 LFR frames. The limits (ms per placeholder) count the
// same 8; whether the splice should cover every adaptor frame instead cannot
// be told without a published model, so the count and the splice each stay in
// one function.
int32_t compute_fake_token_len(int32_t n_lfr_frames, bool use_low_frame_rate) {
    // Rounds up: 8 frames give 7 / 8 + 1 = 1 and 9 give 8 / 8 + 1 = 2. Zero frames still give 1,
    // because -1 / 8 truncates to 0.
    return use_low_frame_rate ? (n_lfr_frames - 1) / 8 + 1 : n_lfr_frames;
}

// The adaptor array holds T frames of llm_dim floats one after another, and the first n_audio
// frames are copied. It must not be the same vector as out, which is emptied first and stays empty
// on an error.
ravlin_status splice_audio_frames(const std::vector<float>& adaptor, int32_t T, int32_t llm_dim, int32_t n_audio,
                                  std::vector<float>& out) {
    out.clear();
    if (n_audio < 0 || n_audio > T || llm_dim < 0 ||
        adaptor.size() < static_cast<size_t>(std::max(T, 0)) * static_cast<size_t>(llm_dim))
        return RAVLIN_ERR_INVALID_ARGUMENT;
    out.assign(adaptor.begin(), adaptor.begin() + static_cast<ptrdiff_t>(n_audio) * llm_dim);
    return RAVLIN_OK;
}

int32_t usable_context(int32_t n_ctx_cap, int32_t max_position_embeddings) {
    // A cap of zero or less means no cap, and a cap above the model's positions has no effect.
    return n_ctx_cap > 0 && n_ctx_cap < max_position_embeddings ? n_ctx_cap : max_position_embeddings;
}

// Estimates twelve output tokens per second of audio: 100 placeholders of 480 ms are 48 s, so 576.
// Without a duration it allows one token per placeholder.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t prompt_len, int32_t context) {
    int64_t estimate = 0;
    if (n_audio > 0) {
        if (ms_per_audio_token > 0.0) {
            const double twelve_per_second = std::trunc(ms_per_audio_token * n_audio / 1000.0 * 12.0);
            // The clamp is done in double, since converting a double that is out of range to an
            // integer is undefined.
            estimate = twelve_per_second > 0.0 ? static_cast<int64_t>(std::min(twelve_per_second, double{INT32_MAX})) : 0;
        } else {
            estimate = n_audio;
        }
    }
    // The order matters: the reserve lifts a small estimate first, then the room left in the
    // context limits it, so the reserve can never push past the context. With 1800 of 2048
    // positions used, 576 becomes 248.
    int64_t budget = std::max<int64_t>(estimate, k_output_reserve);
    budget = std::min<int64_t>(budget, int64_t{context} - prompt_len);
    return static_cast<int32_t>(std::max<int64_t>(budget, 0));
}

int32_t kv_length(int32_t prompt_len, int32_t budget, int32_t cap) {
    // Doubles from 1024 in 64 bits until prompt and budget fit, then applies the cap: 700 + 400
    // gives 2048, or 1500 under a cap of 1500.
    int64_t length = 1024;
    while (length < int64_t{prompt_len} + budget) length *= 2;
    return static_cast<int32_t>(std::min<int64_t>(length, cap));
}

// Returns -1 without a frontend or when the prompt cannot be built, and 0 when the samples give no
// frame. The prompt is built with default parameters, no hotwords and no language, so a run that
// uses them can need more.
int64_t FunAsrNanoModel::context_need(int64_t n_samples) const {
    if (!frontend) return -1;
    // Counts below 1 are caught before the cast, which would turn a negative count into a huge
    // one.
    const int32_t T = n_samples < 1 ? 0 : frontend->rows_for(static_cast<uint64_t>(n_samples));
    if (T < 1) return 0;
    ravlin_run_params params;
    ravlin_run_params_init(&params);
    std::vector<int32_t> prompt;
    int32_t offset = 0;
    if (build_funasr_nano_prompt(tok, chat, "", nullptr, resolve_use_itn(*this, &params),
                                 compute_fake_token_len(T, hparams.use_low_frame_rate), prompt, offset) != RAVLIN_OK)
        return -1;
    return static_cast<int64_t>(prompt.size()) + k_output_reserve;
}

ravlin_status check_output_room(int32_t n_audio, int32_t prompt_len, int32_t context, int32_t utterance) {
    // prompt_len already includes the audio placeholders, which is why the messages subtract
    // n_audio to show the text tokens. A negative utterance selects the single-run wording.
    const int64_t need = int64_t{prompt_len} + k_output_reserve;
    if (need <= context) return RAVLIN_OK;
    if (utterance < 0)
        return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                                "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room "
                                "for output within the %d-token context (need %lld). Shorten the audio (see "
                                "ravlin_capabilities.max_audio_ms) or split it into segments.",
                                n_audio, prompt_len - n_audio, context, static_cast<long long>(need));
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt "
                            "tokens leave no room for output within the %d-token context (need %lld). Shorten the "
                            "audio (see ravlin_capabilities.max_audio_ms) or split it.",
                            utterance, n_audio, prompt_len - n_audio, context, static_cast<long long>(need));
}

// Lays the rows out flat: token t of row b is at b * P_max + t. Every participating row is checked
// before anything is filled, so one bad row leaves out empty.
ravlin_status batched_prefill_inputs(const std::vector<PrefillRow>& rows, int32_t P_max, int32_t H,
                                     BatchedPrefillInputs& out) {
    out = {};
    if (P_max < 1 || H < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const size_t T = static_cast<size_t>(P_max), D = static_cast<size_t>(H), B = rows.size();
    for (const PrefillRow& r : rows) {
        if (!r.ok) continue;
        if (r.prompt.empty() || r.prompt.size() > T || r.n_audio < 0 || r.audio_offset < 0 ||
            static_cast<size_t>(r.audio_offset) + static_cast<size_t>(r.n_audio) > r.prompt.size() ||
            r.audio.size() != static_cast<size_t>(r.n_audio) * D)
            return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    out.ids.assign(B * T, 0);
    out.overrides.assign(B * T * D, 0.0f);
    // Weights and overrides complement each other: an audio position has weight 0 and its frame in
    // overrides, while any other position, padding included, has weight 1 and zeros there.
    out.token_weights.assign(B * T, 1.0f);
    out.positions.resize(T);
    // The positions are stored once for all rows, whereas kv_idx repeats 0 to P_max - 1 for each
    // row.
    out.kv_idx.resize(B * T);
    out.last.assign(B, 0);
    for (size_t t = 0; t < T; ++t) out.positions[t] = static_cast<int32_t>(t);
    for (size_t b = 0; b < B; ++b) {
        for (size_t t = 0; t < T; ++t) out.kv_idx[b * T + t] = static_cast<int64_t>(t);
        const PrefillRow& r = rows[b];
        // A row that takes no part still occupies its place, with zero ids, weight 1 and last 0,
        // so row numbers keep matching the caller's.
        if (!r.ok) continue;
        std::copy(r.prompt.begin(), r.prompt.end(), out.ids.begin() + static_cast<ptrdiff_t>(b * T));
        // Counted in tokens, so it is scaled by D for overrides: row 2 with P_max 6, H 2 and
        // offset 0 gives at = 12 and writes from float 24.
        const size_t at = b * T + static_cast<size_t>(r.audio_offset);
        std::copy(r.audio.begin(), r.audio.end(), out.overrides.begin() + static_cast<ptrdiff_t>(at * D));
        std::fill_n(out.token_weights.begin() + static_cast<ptrdiff_t>(at), r.n_audio, 0.0f);
        // Relative to the start of the row, not to the flat array: a 5-token prompt gives 4.
        out.last[b] = static_cast<int32_t>(r.prompt.size()) - 1;
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::funasr_nano
