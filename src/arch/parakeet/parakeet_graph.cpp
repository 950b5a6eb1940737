/*
 * Turns the hyperparameters and the length of a run into the shapes, masks and tables that the
 * encoder graph needs. The geometry is chosen first, because its layout, block and span fix the
 * size of the mask, which mask writer runs and how many positional rows there are. The mask
 * writers and the positional table must agree with that geometry on which key a slot stands for.
 * Separate helpers compute the pre-encoder lengths, fill the prompt input and decide from the
 * audio length whether an offline run uses the local-attention variant.
 */
#include "arch/parakeet/parakeet_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/env.h"
#include "base/log.h"
#include "ggml.h"
#include "runtime/compute.h"

namespace ravlin::parakeet {
namespace {

// Masks hold 0 for a visible key and this value for a hidden one, which gets zero weight once
// added to the score before the softmax.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr double kDefaultFullAttentionSeconds = 120.0;
// Square masks stay below this many spans of the cache-aware style.
constexpr int64_t kSquareMaskSpans = 12;
// -ln 10000 in single precision.
constexpr float kNegLn10000 = -9.2103405f;

// Meant for a >= 0 and b > 0: 50 frames in blocks of 16 give 4 blocks, the last one partly filled.
int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Block length of the regular style's blocked windows for a window of s0 frames.
int32_t regular_block(int32_t s0) {
    // Blocks grow with the window, so long windows need fewer blocks while the extra keys per
    // query stay moderate. A window of 7 gets blocks of 16, and one of 256 gets 64.
    if (s0 < 128) return 16;
    if (s0 < 256) return 32;
    if (s0 < 512) return 64;
    if (s0 < 1024) return 128;
    return 256;
}

// The positional rows cover the distances between any of block queries and any of span key slots.
// For T = 50, B = 2, a block of 16 and context 4 and 3, the span is 23, there are 38 rows, and the
// mask is 23 x 16 x 1 x 8: 4 blocks for each of 2 utterances.
void set_blocked(AttentionGeometry& g, int32_t T, int32_t B, int32_t block, int32_t left, int32_t span) {
    g.layout = AttentionLayout::blocked;
    g.window_block = block;
    g.window_left = left;
    g.window_span = span;
    g.pos_rows = span + block - 1;
    g.mask_ne = {span, block, 1, static_cast<int64_t>(ceil_div(T, block)) * B};
}

// Distances run from -(T - 1) to T - 1, hence 2T - 1 rows. The mask has no batch dimension, so it
// cannot express the length of a single utterance.
void set_square(AttentionGeometry& g, int32_t T) {
    g.layout = AttentionLayout::square_mask;
    g.pos_rows = 2 * T - 1;
    g.mask_ne = {T, T, 1, 1};
}

}  // namespace

AttentionGeometry choose_attention_geometry(const ParakeetHParams& hp, int32_t T, int32_t batch, bool buffered) {
    const int32_t B = std::max(batch, 1);
    const int32_t l = hp.att_context_left, r = hp.att_context_right;
    AttentionGeometry g;
    g.att_left = l;
    g.att_right = r;
    const bool style1 = hp.att_context_style == k_style_chunked_limited;
    // This style is chunked just for buffered runs; otherwise it goes on to the regular choice
    // below.
    const bool style2_window = hp.att_context_style == k_style_chunked_limited_with_rc && buffered;
    if (style1 || style2_window) {
        g.chunked = true;
        if (style1 && l >= 0 && r >= 0) {
            // The left context is rounded down to whole chunks, matching the l / c used when the
            // mask is filled. With l = 5 and r = 1, c is 2, left is 4 and span is 6.
            const int32_t c = r + 1, left = l - l % c, span = left + c;
            // For a span of 6, T = 72 still gets the square mask and T = 73 goes to blocks. The
            // comparison is made in 64 bits.
            if (static_cast<int64_t>(T) > kSquareMaskSpans * span) {
                set_blocked(g, T, B, c, left, span);
                return g;
            }
        }
        set_square(g, T);
        return g;
    }
    // A window that reaches both ends from any query is full attention: l = r = 4 covers T = 5.
    // The geometry's contexts then become -1, while hp keeps its own.
    g.full_attention = l >= 0 && r >= 0 && T - 1 <= std::min(l, r);
    if (l < 0 || r < 0 || g.full_attention) {
        if (g.full_attention) g.att_left = g.att_right = -1;
        g.layout = AttentionLayout::full;
        g.pos_rows = 2 * T - 1;
        return g;
    }
    // Blocks are used if the right context is no larger than the left and T exceeds one span;
    // shorter inputs take the band layout.
    if (r <= l) {
        const int32_t block = regular_block(l + r), span = l + r + block;
        if (T > span) {
            set_blocked(g, T, B, block, l, span);
            return g;
        }
    }
    // No mask shape is set here, as the l + r + 1 positional rows already describe the band.
    g.layout = AttentionLayout::band;
    g.pos_rows = l + r + 1;
    return g;
}

// Gives the number of floats that out must hold for fill_attention_mask, such as 23 * 16 * 8 =
// 2944 for a 23 x 16 x 1 x 8 mask.
int64_t attention_mask_floats(const AttentionGeometry& g) {
    return g.mask_ne[0] * g.mask_ne[1] * g.mask_ne[2] * g.mask_ne[3];
}

void fill_attention_mask(float* out, const AttentionGeometry& g, const ParakeetHParams& hp, int32_t T,
                         const std::vector<int32_t>& valid) {
    if (!out) return;
    const int32_t l = hp.att_context_left, r = hp.att_context_right;
    const int32_t c = r >= 0 ? r + 1 : 0;
    // A negative left context becomes -1, meaning no left limit. A negative right context makes
    // the chunk 0, which the square mask treats as one unlimited chunk.
    const int32_t left_chunks = c < 1 ? 0 : (l < 0 ? -1 : l / c);
    if (g.layout == AttentionLayout::square_mask) {
        fill_chunked_square_mask(out, T, c, left_chunks);
        return;
    }
    if (g.layout != AttentionLayout::blocked || g.window_block < 1) return;
    const int64_t blocks = ceil_div(T, g.window_block);
    const int64_t slice = blocks * g.window_block * g.window_span;
    // Recovers the batch size, since mask_ne[3] was stored as blocks times utterances; the lower
    // bound of 1 avoids a division by zero when T is 0.
    const int64_t n_utt = g.mask_ne[3] / std::max<int64_t>(blocks, 1);
    for (int64_t b = 0; b < n_utt; ++b) {
        // An utterance without an entry in valid counts as T frames long, and a length below 1 is
        // raised to 1.
        const int32_t v = std::max(b < static_cast<int64_t>(valid.size()) ? valid[static_cast<size_t>(b)] : T, 1);
        float* dst = out + b * slice;
        if (hp.att_context_style == k_style_chunked_limited)
            compute_chunked_limited_window_mask(dst, v, T, c, left_chunks);
        else
            compute_local_window_mask(dst, v, T, g.window_block, l, r);
    }
}

// Returns 0 for unusable chunk settings or no frames, and otherwise valid as passed, before
// clamping.
int32_t compute_chunked_limited_window_mask(float* out, int32_t valid, int32_t T, int32_t chunk, int32_t left_chunks) {
    if (chunk < 1 || left_chunks < 0) return 0;
    const int32_t n = ceil_div(std::max(T, 0), chunk);
    const int64_t span = static_cast<int64_t>(chunk) * (left_chunks + 1);
    std::fill(out, out + static_cast<int64_t>(n) * chunk * span, kNegInf);
    if (n < 1) return n;
    const int64_t v = std::clamp(valid, 0, T);
    for (int32_t i = 0; i < n; ++i) {
        // Negative for the first chunks, whose missing history stays hidden. With chunk 2 and 2
        // left chunks, block 1 starts at key -2, so slots 0 and 1 stay closed and slots 2 to 5 are
        // keys 0 to 3.
        const int64_t first_key = static_cast<int64_t>(i - left_chunks) * chunk;
        for (int32_t j = 0; j < chunk; ++j) {
            const int64_t q = static_cast<int64_t>(i) * chunk + j;
            float* row = out + q * span;
            // A row hidden throughout would make the softmax return NaN, so a padded query gets
            // one open slot.
            if (q >= v) {
                row[0] = 0.0f;
                continue;
            }
            for (int64_t s = 0; s < span; ++s) {
                const int64_t key = first_key + s;
                if (key >= 0 && key < v) row[s] = 0.0f;
            }
        }
    }
    return valid;
}

void compute_local_window_mask(float* out, int32_t valid, int32_t T, int32_t block, int32_t left, int32_t right) {
    if (block < 1 || left < 0 || right < 0) return;
    const int32_t n = ceil_div(std::max(T, 0), block);
    const int64_t span = static_cast<int64_t>(block) + left + right;
    std::fill(out, out + static_cast<int64_t>(n) * block * span, kNegInf);
    const int64_t v = std::clamp(valid, 0, T);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t first_key = static_cast<int64_t>(i) * block - left;
        for (int32_t j = 0; j < block; ++j) {
            const int64_t q = static_cast<int64_t>(i) * block + j;
            float* row = out + q * span;
            if (q >= v) {
                row[0] = 0.0f;
                continue;
            }
            // Slot j is key q - left and slot j + left + right is key q + right. With block 16 and
            // context 4 and 3, query 16 opens slots 0 to 7, which are keys 12 to 19.
            const int64_t last = std::min<int64_t>(j + left + right, span - 1);
            for (int64_t s = j; s <= last; ++s) {
                const int64_t key = first_key + s;
                if (key >= 0 && key < v) row[s] = 0.0f;
            }
        }
    }
}

void compute_chunked_limited_with_rc_mask(float* out, int32_t T, int32_t left, int32_t chunk, int32_t right,
                                          int32_t valid) {
    if (T < 1) return;
    const int64_t n = T;
    std::fill(out, out + n * n, kNegInf);
    if (chunk < 1) return;
    const int32_t v = std::clamp(valid, 0, T);
    for (int32_t q = 0; q < T; ++q) {
        float* row = out + static_cast<int64_t>(q) * n;
        if (q >= v) {
            row[0] = 0.0f;  // padded query: finite softmax, its output is masked later
            continue;
        }
        // Queries of one chunk share their window, and left is counted in frames from the chunk
        // start, not rounded to chunks. With left 4, chunk 2 and right 1, queries 4 and 5 both see
        // keys 0 to 6, cut off at the valid length.
        const int64_t s = q - q % chunk;
        const int64_t lo = std::max<int64_t>(s - left, 0);
        const int64_t hi = std::min<int64_t>({s + chunk + right - 1, static_cast<int64_t>(T) - 1, v - 1});
        for (int64_t k = lo; k <= hi; ++k) row[k] = 0.0f;
    }
}

void fill_chunked_square_mask(float* out, int32_t T, int32_t chunk, int32_t left_chunks) {
    if (T < 1) return;
    for (int32_t i = 0; i < T; ++i) {
        float* row = out + static_cast<int64_t>(i) * T;
        int64_t first = 0, end = T;
        // A chunk below 1 leaves the whole row open. With chunk 2 and 2 left chunks, query 6 of 8
        // sees keys 2 to 7.
        if (chunk >= 1) {
            const int64_t ch = i / chunk;
            first = left_chunks < 0 ? 0 : std::max<int64_t>(ch - left_chunks, 0) * chunk;
            end = std::min<int64_t>((ch + 1) * chunk, T);
        }
        for (int64_t j = 0; j < T; ++j) row[j] = (j >= first && j < end) ? 0.0f : kNegInf;
    }
}

// Finds the row for distance 0, to be passed as top to fill_positional_table. In the blocked
// layout the largest distance is from the last query of a block to slot 0: left 4 and block 16
// give 19.
int32_t positional_centre(const AttentionGeometry& g, const ParakeetHParams& hp, int32_t N) {
    if (g.window_block > 0) return g.window_left + g.window_block - 1;
    // The full_attention test is needed because hp still holds its finite contexts when the
    // geometry was widened to full.
    if (!g.full_attention && hp.att_context_style != k_style_chunked_limited && hp.att_context_left >= 0 &&
        hp.att_context_right >= 0)
        return hp.att_context_left;
    return (N - 1) / 2;
}

void fill_positional_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t N, int32_t d_model,
                           int32_t top) {
    const int32_t half = std::max(d_model, 0) / 2;
    inv_freq.resize(static_cast<size_t>(half));
    const float q = kNegLn10000 / static_cast<float>(d_model);
    for (int32_t k = 0; k < half; ++k) inv_freq[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * q);
    table.assign(static_cast<size_t>(std::max(N, 0)) * static_cast<size_t>(std::max(d_model, 0)), 0.0f);
    for (int32_t r = 0; r < N; ++r) {
        float* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(d_model);
        // Distances fall by one per row: top = 2 and N = 5 give 2, 1, 0, -1, -2. With an odd
        // d_model the last column stays 0.
        const float pos = static_cast<float>(top - r);
        for (int32_t k = 0; k < half; ++k) {
            const float a = pos * inv_freq[static_cast<size_t>(k)];
            row[2 * k] = std::sin(a);
            row[2 * k + 1] = std::cos(a);
        }
    }
}

std::array<int32_t, 4> pre_encode_stage_lengths(const ParakeetHParams& hp, int32_t n_samples, int32_t n_frames) {
    std::array<int32_t, 4> L{};
    // With length masking the count comes from the samples, so it can differ from the number of
    // feature frames.
    L[0] = hp.length_masking && hp.hop_length > 0 ? n_samples / hp.hop_length : n_frames;
    // The chunked style gives L / 2 + 1 per stage and the others L / 2 rounded up. From 101 frames
    // the chunked stages are 51, 26, 14 and the others 51, 26, 13.
    const int32_t d = hp.att_context_style == k_style_chunked_limited ? 0 : 1;
    for (int k = 0; k < 3; ++k) L[static_cast<size_t>(k + 1)] = (L[static_cast<size_t>(k)] - d) / 2 + 1;
    return L;
}

// The last two lengths are the mel length divided by 4 and 8, rounded up, whatever the style: 101
// gives 26 and 13.
std::array<int32_t, 5> pre_encode_mask_lengths(const std::array<int32_t, 4>& stages, int32_t mel_length) {
    return {stages[1], stages[2], stages[3], (mel_length - 1) / 4 + 1, (mel_length - 1) / 8 + 1};
}

bool fill_prompt_one_hot(std::vector<float>& out, int32_t num_prompts, int32_t T, int32_t B,
                         const std::vector<int32_t>& ids) {
    const size_t q = static_cast<size_t>(std::max(num_prompts, 0)), t = static_cast<size_t>(std::max(T, 0));
    out.assign(q * t * static_cast<size_t>(std::max(B, 0)), 0.0f);
    if (B < 1) return true;
    if (ids.empty()) return false;
    for (int32_t b = 0; b < B; ++b) {
        // A list shorter than the batch lends its first id to the remaining utterances.
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        // On failure the rows of earlier utterances are already set, so out must not be used after
        // a false result.
        if (id < 0 || id >= num_prompts) return false;
        // The prompt index varies fastest, then frames, then utterances: with 4 prompts and T = 2,
        // utterance 1, frame 0, id 2 is element 10.
        for (size_t f = 0; f < t; ++f) out[(static_cast<size_t>(b) * t + f) * q + static_cast<size_t>(id)] = 1.0f;
    }
    return true;
}

double parse_full_attention_max_seconds(const char* text) {
    if (!text || !*text) return kDefaultFullAttentionSeconds;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The whole text must be a finite number, so "120s", "inf" and "nan" fall back to the default.
    // Zero is accepted and leaves the decision to the context bound in offline_runs_windowed.
    if (end != text && *end == '\0' && std::isfinite(v) && v >= 0.0) return v;
    log_msg(RAVLIN_LOG_WARN,
            "parakeet: ignoring RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S=\"%s\" (want seconds >= 0); using %.0f s", text,
            kDefaultFullAttentionSeconds);
    return kDefaultFullAttentionSeconds;
}

double offline_full_attention_max_seconds() {
    return parse_full_attention_max_seconds(env::str("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S"));
}

bool offline_runs_windowed(const ParakeetHParams& hp, const std::optional<ParakeetHParams>& variant, int64_t n_samples,
                           double max_seconds) {
    if (!variant) return false;
    // The local context expressed in samples. Audio must be longer than both this and the time
    // limit; at 16000 Hz a limit of 120 s is 1920000 samples, and a clip of exactly that length is
    // not windowed.
    const double frames_bound = static_cast<double>(hp.hop_length) * hp.subsampling_factor * k_local_attention_context;
    return static_cast<double>(n_samples) > std::max(frames_bound, max_seconds * hp.sample_rate);
}

// Returns a reference to one of the arguments, so hp and variant must outlive its use.
const ParakeetHParams& offline_hparams(const ParakeetHParams& hp, const std::optional<ParakeetHParams>& variant,
                                       int64_t n_samples, double max_seconds) {
    return offline_runs_windowed(hp, variant, n_samples, max_seconds) ? *variant : hp;
}

// Makes the same choice with the limit from the environment and logs a switch to the variant.
// Without a variant the environment is not read.
const ParakeetHParams& run_hparams(const ParakeetHParams& hp, const std::optional<ParakeetHParams>& variant,
                                   int64_t n_samples) {
    if (!variant) return hp;
    const double limit = offline_full_attention_max_seconds();
    if (!offline_runs_windowed(hp, variant, n_samples, limit)) return hp;
    log_msg(RAVLIN_LOG_INFO,
            "parakeet: %.1f s is past the %.0f s full-attention limit; offline encoder uses local attention [%d, %d]",
            static_cast<double>(n_samples) / std::max(hp.sample_rate, 1), limit, k_local_attention_context,
            k_local_attention_context);
    return *variant;
}

// Values other than 1 and 2 leave the choice of type automatic.
int32_t kv_element_type(int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    return k_ggml_type_auto;
}

}  // namespace ravlin::parakeet
