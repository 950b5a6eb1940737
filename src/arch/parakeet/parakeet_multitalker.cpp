/*
 * Derives, from a matrix of speaker probabilities per encoder frame, what a recognizer needs to
 * transcribe one speaker at a time, and merges the per-speaker results into one. For a whole
 * recording, offline_pass lists the frames to keep and remap_kept_times puts the resulting times
 * back on the recording's clock. For chunked input, multitalker_chunks cuts the mel frames,
 * chunk_activity slices the activity, and extend_frame_map with map_token_frames restores frame
 * numbers. The matrix has one row per frame and one column per speaker, and a speaker counts as
 * present above k_speaker_active. Apart from one cached environment flag, the functions share no
 * state.
 */
#include "arch/parakeet/parakeet_multitalker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/parakeet_run.h"
#include "core/diarize.h"
#include "base/env.h"
#include "base/log.h"

namespace ravlin::parakeet {
namespace {

float at(const float* P, int32_t n_spk, int64_t t, int32_t s) { return P[t * n_spk + s]; }

// Diarizer stream lengths of a multi-speaker run (FIFO, cache, update period).
constexpr int32_t kDiarStreamFrames = 188;

}  // namespace

// Kernel mode is the default; only the exact value "masked" turns it off, so a misspelt value
// leaves it on.
bool multitalker_kernel_mode() {
    const char* mode = env::str("RAVLIN_MULTITALKER_MODE");
    return !(mode && std::strcmp(mode, "masked") == 0);
}

bool multitalker_offline_passes() { return std::getenv("RAVLIN_MULTITALKER_OFFLINE") != nullptr; }

bool multitalker_ref_bg_compat() {
    // Read once per process, so changing the variable after the first call has no effect, unlike
    // the two switches above.
    static const bool compat = std::getenv("RAVLIN_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return compat;
}

// Sets the diarizer's chunk to att_context_right + 1 frames, the same span as one step of
// multitalker_chunks, so that chunk k covers the same audio in both. Fields not assigned here keep
// the caller's values.
sortformer::SortformerStreamParams multitalker_diar_params(const ParakeetHParams& hp,
                                                           sortformer::SortformerStreamParams p) {
    p.chunk_len = hp.att_context_right + 1;
    p.lc = p.rc = 0;
    p.fifo_len = p.spkcache_len = p.spkcache_update_period = kDiarStreamFrames;
    // Must equal the length of the first chunk in multitalker_chunks, or later chunks would drift
    // apart.
    p.first_chunk_frames = hp.att_context_right * hp.subsampling_factor + hp.sampling_frames_first;
    p.pre_encode_cache_frames = hp.pre_encode_cache_size;
    p.drop_extra_pre_encoded = hp.drop_extra_pre_encoded;
    return p;
}

// Rounds up, so a partial group still yields a frame: 100 mel frames at 8 give 13. The cap is
// applied in 64 bits, before the narrowing cast.
int32_t multitalker_frames(int64_t n_mel, int32_t subsampling, int32_t out_frames) {
    const int64_t S = subsampling > 0 ? subsampling : 8;
    return static_cast<int32_t>(std::min<int64_t>((std::max<int64_t>(n_mel, 0) + S - 1) / S, out_frames));
}

ravlin_status check_multitalker_geometry(const ParakeetHParams& hp, double diar_frame_ms) {
    // Written as a negated range so that NaN is rejected too. The upper bound is 2^31, which keeps
    // the value castable to int32_t; below 1 ms, an integer frame length would become 0.
    if (!(diar_frame_ms >= 1.0 && diar_frame_ms < 2147483648.0))
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "parakeet multitalker: diarizer frame of %.3f ms is not usable (at least 1 ms needed "
                                "to map speaker times)",
                                diar_frame_ms);
    const int64_t first = static_cast<int64_t>(hp.sampling_frames_first) +
                          static_cast<int64_t>(hp.subsampling_factor) * hp.att_context_right;
    // The second chunk starts at mel frame `first` and reaches back by the cache size, so a larger
    // cache would begin before the recording.
    if (hp.pre_encode_cache_size < 0 || hp.pre_encode_cache_size > first)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "parakeet multitalker: pre_encode_cache_size=%d does not fit before the first chunk of "
                                "%lld mel frames",
                                hp.pre_encode_cache_size, static_cast<long long>(first));
    return RAVLIN_OK;
}

// The range is half-open and clipped to the matrix, so callers may pass a negative begin or an end
// past T. An empty range gives 0.
float speaker_max(const float* P, int32_t T, int32_t n_spk, int32_t s, int64_t begin, int64_t end) {
    float m = 0.0f;
    for (int64_t t = std::max<int64_t>(begin, 0); t < std::min<int64_t>(end, T); ++t)
        m = std::max(m, at(P, n_spk, t, s));
    return m;
}

std::vector<int32_t> active_speakers(const float* P, int32_t T, int32_t n_spk) {
    std::vector<int32_t> active;
    for (int32_t s = 0; s < n_spk; ++s)
        if (speaker_max(P, T, n_spk, s, 0, T) > k_speaker_active) active.push_back(s);
    return active;
}

std::vector<float> target_activity(const float* P, int32_t T, int32_t n_spk, int32_t s) {
    std::vector<float> a(static_cast<size_t>(std::max(T, 0)));
    for (int32_t t = 0; t < T; ++t) a[static_cast<size_t>(t)] = at(P, n_spk, t, s);
    return a;
}

// Unlike target_activity, which keeps the raw probabilities, this gives 0 or 1: 1 where at least
// one listed speaker other than s is above the threshold.
std::vector<float> background_activity(const float* P, int32_t T, int32_t n_spk, const std::vector<int32_t>& active,
                                       int32_t s) {
    std::vector<float> a(static_cast<size_t>(std::max(T, 0)), 0.0f);
    for (int32_t t = 0; t < T; ++t)
        for (int32_t o : active)
            if (o != s && at(P, n_spk, t, o) > k_speaker_active) a[static_cast<size_t>(t)] = 1.0f;
    return a;
}

// Cuts T frames into chunks of C and keeps those where s is heard in the chunk itself or the one
// before. With T = 20 and C = 7 the chunks start at 0, 7 and 14; speech only in frame 3 keeps
// frames 0 to 13.
MultitalkerPass offline_pass(const float* P, int32_t T, int32_t n_spk, const std::vector<int32_t>& active, int32_t s,
                             bool kernel_mode, int32_t C) {
    MultitalkerPass pass;
    pass.mode = kernel_mode;
    pass.target_activity = target_activity(P, T, n_spk, s);
    pass.background_activity = background_activity(P, T, n_spk, active, s);
    // Without kernel mode keep_frames stays empty, which speaker_input takes as no selection. The
    // test on C also guards the division below.
    if (!kernel_mode || C < 1) return pass;
    const int32_t n_chunks = (T + C - 1) / C;
    for (int32_t c = 0; c < n_chunks; ++c) {
        const int64_t begin = std::max<int64_t>(0, static_cast<int64_t>(c - 1) * C);
        const int64_t end = std::min<int64_t>(static_cast<int64_t>(c + 1) * C, T);
        if (begin >= end || speaker_max(P, T, n_spk, s, begin, end) <= k_speaker_active) continue;
        for (int64_t f = static_cast<int64_t>(c) * C; f < end; ++f) pass.keep_frames.push_back(static_cast<int32_t>(f));
        // A kept last chunk also lists index T, one past the matrix (20 in the example above).
        // filter_keep_frames later drops it if the encoder yields no such frame.
        if (c == n_chunks - 1) pass.keep_frames.push_back(static_cast<int32_t>(end));
    }
    return pass;
}

// Times come in as positions among the kept frames and leave as recording times. With keep = {7,
// 8, 9} and 80 ms frames, 80-160 ms becomes 640-720 ms. Positions past the list use its last
// entry. Apply it once per result, since it rewrites in place.
void remap_kept_times(RecognitionResult& r, const std::vector<int32_t>& keep, int32_t frame_ms) {
    const int64_t K = static_cast<int64_t>(keep.size());
    if (K < 1 || frame_ms < 1) return;
    const auto kept = [&](int64_t i) { return static_cast<int64_t>(keep[static_cast<size_t>(std::min(i, K - 1))]); };
    const auto start = [&](int64_t t) { return kept(std::max<int64_t>(t, 0) / frame_ms) * frame_ms; };
    // An end time is exclusive, so the frame is looked up from e - 1 and one frame is added after
    // mapping; mapping e itself could jump over a gap to the next kept chunk.
    const auto end = [&](int64_t e) { return (kept((std::max<int64_t>(e, 1) - 1) / frame_ms) + 1) * frame_ms; };
    for (auto& t : r.tokens) t.t0_ms = start(t.t0_ms), t.t1_ms = end(t.t1_ms);
    for (auto& w : r.words) w.t0_ms = start(w.t0_ms), w.t1_ms = end(w.t1_ms);
    for (auto& s : r.segments) s.t0_ms = start(s.t0_ms), s.t1_ms = end(s.t1_ms);
}

void mask_features_by_activity(std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t subsampling,
                               const MultitalkerPass& pass) {
    const int32_t S = subsampling > 0 ? subsampling : 8;
    const auto& A = pass.target_activity;
    for (int32_t b = 0; b < n_mels; ++b) {
        float* row = mel.data() + static_cast<size_t>(b) * static_cast<size_t>(n_frames);
        for (int32_t t = 0; t < n_frames; ++t) {
            const size_t e = static_cast<size_t>(t / S);
            // The zero test comes first, so cells that were already zero get the fill value even
            // in active frames, while cells silenced here stay 0. A second run over the same
            // buffer would turn those into fill as well.
            if (row[t] == 0.0f)
                row[t] = pass.fill_value;
            else if (!(e < A.size() && A[e] > pass.activity_threshold))
                row[t] = 0.0f;
        }
    }
}

std::vector<int32_t> filter_keep_frames(const std::vector<int32_t>& keep, int32_t F, int32_t att_context_style) {
    const int32_t c = att_context_style == k_style_chunked_limited ? 1 : 0;
    const int32_t a = 1 - c;
    // Index of the last frame left after three halvings of F mel frames. For F = 100 the
    // chunked-limited style gives 50, 25, then 26 / 2 = 13; other styles give 49, 24, 12.
    const int32_t last = (((F - a) / 2 + c) / 2 + c) / 2;
    std::vector<int32_t> out;
    for (int32_t k : keep)
        if (k >= 0 && k <= last) out.push_back(k);
    return out;
}

// Fits the activity to P frames by aligning the ends: a short one is padded in front with fill, a
// long one loses its oldest values. With a keep list, the result has len entries, entry i being
// frame keep[i], or fill where there is none.
std::vector<float> speaker_input(const std::vector<float>& activity, float fill, int32_t P, int32_t len,
                                 const std::vector<int32_t>& keep) {
    const size_t p = static_cast<size_t>(std::max(P, 0)), n = activity.size();
    std::vector<float> v(p, fill);
    if (n < p)
        std::copy(activity.begin(), activity.end(), v.begin() + static_cast<std::ptrdiff_t>(p - n));
    else
        std::copy(activity.end() - static_cast<std::ptrdiff_t>(p), activity.end(), v.begin());
    if (keep.empty()) return v;
    std::vector<float> out(static_cast<size_t>(std::max(len, 0)), fill);
    for (size_t i = 0; i < std::min(keep.size(), out.size()); ++i)
        if (keep[i] >= 0 && static_cast<size_t>(keep[i]) < p) out[i] = v[static_cast<size_t>(keep[i])];
    return out;
}

// The first chunk has its own length, and later ones advance by a fixed step. With subsampling 8,
// right context 6 and sampling_frames_first 1, 150 mel frames give [0, 49), [49, 105) and [105,
// 150). Cache and drop counts are 0 for the first chunk, which has nothing before it.
std::vector<MultitalkerChunk> multitalker_chunks(const ParakeetHParams& hp, int64_t F) {
    const int64_t sub = hp.subsampling_factor;
    const int64_t first = hp.sampling_frames_first + sub * hp.att_context_right;
    const int64_t step = (static_cast<int64_t>(hp.att_context_right) + 1) * sub;
    std::vector<MultitalkerChunk> chunks;
    if (std::min(first, F) <= 0) return chunks;
    chunks.push_back({0, 0, std::min(first, F), 0, 0});
    for (int32_t k = 1;; ++k) {
        const int64_t cursor = first + (k - 1) * step;
        const int64_t end = std::min(cursor + step, F);
        if (end <= cursor || cursor - hp.pre_encode_cache_size >= end) break;
        chunks.push_back({k, cursor, end, hp.pre_encode_cache_size, hp.drop_extra_pre_encoded});
    }
    return chunks;
}

// Looks at chunks k - 1 and k, the same window as offline_pass, so a speaker who has just stopped
// is still fed one more chunk.
bool chunk_feeds_speaker(const float* P, int32_t T, int32_t n_spk, int32_t s, int32_t k, int32_t C) {
    return speaker_max(P, T, n_spk, s, static_cast<int64_t>(k - 1) * C, static_cast<int64_t>(k + 1) * C) >
           k_speaker_active;
}

void mask_chunk_window(std::vector<float>& window, int32_t n_mels, int32_t n_frames, int32_t cache_frames, int32_t k,
                       int32_t C, int32_t subsampling, const float* P, int32_t T, int32_t n_spk, int32_t s) {
    const int32_t S = subsampling > 0 ? subsampling : 8;
    for (int32_t j = 0; j < n_frames; ++j) {
        bool active = false;
        if (j >= cache_frames) {
            // Column j counts from the start of the cached frames, so these are subtracted before
            // dividing. With 9 cached frames, S = 8, C = 7 and k = 2, column 25 is frame 16 / 8 +
            // 14 = 16. Cached columns and frames from T on count as inactive.
            const int64_t e = (j - cache_frames) / S + static_cast<int64_t>(k) * C;
            active = e < T && at(P, n_spk, e, s) > k_speaker_active;
        }
        for (int32_t b = 0; b < n_mels; ++b) {
            float& x = window[static_cast<size_t>(b) * static_cast<size_t>(n_frames) + static_cast<size_t>(j)];
            if (x == 0.0f)
                x = k_multitalker_fill;
            else if (!active)
                x = 0.0f;
        }
    }
}

ChunkActivity chunk_activity(const std::vector<float>& target, const std::vector<float>& background, const float* P,
                             int32_t T, int32_t n_spk, int32_t s, int32_t k, int32_t C, bool ref_bg_compat) {
    ChunkActivity a;
    const int64_t from = static_cast<int64_t>(k) * C;
    // The last chunk may be shorter than C, and a chunk starting at or past T returns the default
    // result. Slices are padded with zeros to n, so both vectors have count entries.
    const int64_t n = std::min<int64_t>(C, T - from);
    if (n <= 0) return a;
    a.count = static_cast<int32_t>(n);
    const auto slice = [&](const std::vector<float>& v) {
        std::vector<float> out(static_cast<size_t>(n), 0.0f);
        for (int64_t j = 0; j < n && from + j < static_cast<int64_t>(v.size()); ++j)
            out[static_cast<size_t>(j)] = v[static_cast<size_t>(from + j)];
        return out;
    };
    a.target = slice(target);
    if (!ref_bg_compat) {
        a.background = slice(background);
        return a;
    }
    // Columns taken by position: the first m, m being how many speakers the window holds.
    int32_t m = 0;
    // Only the number of speakers heard matters here: if speakers 1 and 3 are heard, m is 2 and
    // columns 0 and 1 are read. The background argument is not used on this path.
    for (int32_t i = 0; i < n_spk; ++i)
        if (chunk_feeds_speaker(P, T, n_spk, i, k, C)) ++m;
    a.background.assign(static_cast<size_t>(n), 0.0f);
    for (int64_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i)
            if (i != s && at(P, n_spk, from + j, i) > k_speaker_active) a.background[static_cast<size_t>(j)] = 1.0f;
    return a;
}

// Call once per chunk fed, in feeding order, because an entry's position is the decoder's own
// frame count. Chunk 2 with C = 7 and 3 frames advanced appends 14, 15 and 16.
void extend_frame_map(std::vector<int32_t>& frame_map, int64_t advanced, int32_t k, int32_t C) {
    for (int64_t i = 0; i < advanced; ++i) frame_map.push_back(static_cast<int32_t>(static_cast<int64_t>(k) * C + i));
}

// Replaces decoder frame positions by recording frames, clamping to the ends of the map. Tokens
// already mapped must not be passed again.
void map_token_frames(std::vector<TdtToken>& tokens, const std::vector<int32_t>& frame_map) {
    if (frame_map.empty()) return;
    const int64_t last = static_cast<int64_t>(frame_map.size()) - 1;
    for (TdtToken& t : tokens) t.frame = frame_map[static_cast<size_t>(std::min<int64_t>(std::max(t.frame, 0), last))];
}

void no_active_speaker_result(RecognitionResult& r) {
    r.clear_entries();
    r.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    r.has_result = true;
}

SpeakerDecode take_speaker_decode(RecognitionResult& r, int32_t speaker) {
    SpeakerDecode d;
    d.speaker = speaker;
    d.tokens = std::move(r.tokens);
    d.words = std::move(r.words);
    d.segments = std::move(r.segments);
    d.text = std::move(r.text);
    d.raw_text = std::move(r.raw_text);
    // A moved-from string or vector has unspecified contents, so each is cleared to leave r ready
    // for the next speaker.
    r.tokens.clear();
    r.words.clear();
    r.segments.clear();
    r.text.clear();
    r.raw_text.clear();
    return d;
}

// Interleaves all speakers' segments by start time and copies each one's words and tokens along,
// rewriting their indices to point into the merged lists.
ravlin_status merge_speaker_decodes(RecognitionResult& out, const std::vector<SpeakerDecode>& decodes, const float* P,
                                    int32_t T, int32_t n_spk, double frame_ms, int32_t kind) {
    out.clear_entries();
    struct SegRef {
        const SpeakerDecode* d;
        int32_t i;
    };
    std::vector<SegRef> refs;
    for (const SpeakerDecode& d : decodes)
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, static_cast<int32_t>(i)});
    // The stable sort keeps segments with equal start times in the order of decodes, so the merged
    // result is deterministic.
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef& a, const SegRef& b) {
        return a.d->segments[static_cast<size_t>(a.i)].t0_ms < b.d->segments[static_cast<size_t>(b.i)].t0_ms;
    });
    const auto join = [](std::string& to, const std::string& text) {
        if (text.empty()) return;
        if (!to.empty()) to += ' ';
        to += text;
    };
    for (const SegRef& ref : refs) {
        const SpeakerDecode& d = *ref.d;
        const RecognitionResult::SegmentEntry& seg = d.segments[static_cast<size_t>(ref.i)];
        const int32_t S = static_cast<int32_t>(out.segments.size()), W = static_cast<int32_t>(out.words.size()),
                      T0 = static_cast<int32_t>(out.tokens.size());
        // Negative sums are raised to 0 before the cast, since they would otherwise wrap to a huge
        // size_t; the range is also cut to the tokens present.
        const size_t t_end =
            std::min(d.tokens.size(), static_cast<size_t>(std::max(seg.first_token + seg.n_tokens, 0)));
        for (size_t t = static_cast<size_t>(std::max(seg.first_token, 0)); t < t_end; ++t) {
            RecognitionResult::TokenEntry e = d.tokens[t];
            e.segment = S;
            // Word 4 of a segment whose first word is 3 becomes 11 when 10 words are already
            // merged. A negative index, meaning no word, is left alone.
            if (e.word >= 0) e.word = e.word - seg.first_word + W;
            out.tokens.push_back(std::move(e));
        }
        const size_t w_end = std::min(d.words.size(), static_cast<size_t>(std::max(seg.first_word + seg.n_words, 0)));
        for (size_t w = static_cast<size_t>(std::max(seg.first_word, 0)); w < w_end; ++w) {
            RecognitionResult::WordEntry e = d.words[w];
            e.segment = S;
            e.first_token = e.first_token - seg.first_token + T0;
            out.words.push_back(std::move(e));
        }
        RecognitionResult::SegmentEntry e = seg;
        e.first_word = W;
        e.first_token = T0;
        // Speakers are 0-based in the matrix and 1-based in the merged segments.
        e.speaker = d.speaker + 1;
        out.segments.push_back(std::move(e));
        join(out.text, seg.text);
        // raw_text belongs to a whole decode, so it is added once, along with that decode's
        // segment 0.
        if (ref.i == 0) join(out.raw_text, d.raw_text);
    }
    const size_t n = static_cast<size_t>(std::max(T, 0)) * static_cast<size_t>(std::max(n_spk, 0));
    RAVLIN_TRY(probs_to_segments(std::vector<float>(P, P + n), T, n_spk, frame_ms, out.speaker_segments,
                                 "parakeet multitalker"));
    apply_timestamp_filter(out, kind);
    return RAVLIN_OK;
}

}  // namespace ravlin::parakeet
