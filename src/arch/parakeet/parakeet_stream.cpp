/*
 * Cuts streamed audio into pieces for the Parakeet encoder, in one of two ways chosen by the
 * model's attention style. CacheAwareFeed computes mel frames over the audio it holds, passes each
 * chunk with some earlier frames to the caller's step and drops audio no later chunk needs;
 * BufferedFeed keeps all samples and passes overlapping windows of left context, chunk and right
 * context. For both, a resolve function checks the request, begin() resets the state, feed() runs
 * whatever is complete, and finalize() or flush() runs the rest. Around them stand the result
 * rebuilt from tokens, progress figures, attention masks and the choice between reusing and
 * rebuilding the encoder graph.
 */
#include "arch/parakeet/parakeet_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "arch/parakeet/parakeet_run.h"
#include "base/log.h"

namespace ravlin::parakeet {
namespace {

// Marks a closed cell of the attention mask; an open one is 0, so the mask can be added to the
// scores.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The steady clock never runs backwards, so differences are valid durations; the value itself is
// no time of day.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An empty menu gives 0, which is a usable left or right context but is refused later as a chunk
// length.
int32_t largest(const std::vector<int32_t>& menu) {
    return menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
}

bool in_menu(const std::vector<int32_t>& menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// Values 5 and 10 under "L=" come out as "L=5,10,", with the comma after the last one too.
void append_menu(std::string& out, const char* name, const std::vector<int32_t>& menu) {
    out += name;
    for (int32_t v : menu) out += std::to_string(v) + ",";
}

}  // namespace

// The attention style decides which single extension kind a model takes; other slots and other
// styles take none.
bool accepts_ext_kind(const ParakeetHParams& hp, ravlin_ext_slot slot, uint32_t kind) {
    if (slot != RAVLIN_EXT_SLOT_STREAM) return false;
    if (hp.att_context_style == k_style_chunked_limited) return kind == k_ext_cache_aware;
    if (hp.att_context_style == k_style_chunked_limited_with_rc) return kind == k_ext_buffered;
    return false;
}

// Starts from the model's default context and lets the extension pick another. The outputs are
// written at the end, so an error leaves them untouched, and either may be null when the caller
// wants just the check.
ravlin_status resolve_cache_aware_stream_geom(const ParakeetHParams& hp, const ravlin_stream_params* sp, int32_t* left,
                                              int32_t* right) {
    int32_t l = hp.att_context_left, r = hp.att_context_right;
    const void* ext = sp ? sp->ext : nullptr;
    // Has to come before the cast below, which relies on the record having this kind and size.
    RAVLIN_TRY(ravlin_ext_check(ext, k_ext_cache_aware, sizeof(ravlin_parakeet_stream_ext)));
    if (ext) {
        const int32_t want = static_cast<const ravlin_parakeet_stream_ext*>(ext)->att_right;
        if (want < -1)
            return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                    "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to "
                                    "pick an entry from the model's training menu",
                                    want);
        // 0 is a real choice, no look-ahead, and is searched like any other; -1 skips the search
        // and keeps the defaults.
        if (want >= 0) {
            const auto& menu = hp.att_context_size_choices;
            // The request names the right side alone and the first entry with it supplies the
            // left: in a menu of (70, 0) and (70, 6), a request for 6 gives left 70 and right 6.
            const auto it = std::find_if(menu.begin(), menu.end(), [&](const auto& p) { return p.second == want; });
            if (it == menu.end()) {
                std::string available;
                for (const auto& p : menu) available += std::to_string(p.second) + " ";
                return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                        "parakeet: requested att_context_right=%d not in model's training menu; "
                                        "available: %s",
                                        want, available.c_str());
            }
            l = it->first;
            r = want;
        }
    }
    if (left) *left = l;
    if (right) *right = r;
    return RAVLIN_OK;
}

// Whole milliseconds of one encoder frame: 8 * 160 * 1000 / 16000 = 80. The result is at least 1
// because the caller divides by it.
int32_t buffered_frame_ms(const ParakeetHParams& hp) {
    const int64_t rate = hp.sample_rate < 2 ? 1 : hp.sample_rate;
    const int64_t ms = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length * 1000 / rate;
    return ms < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

// Takes the largest entry of each menu, replaces the fields the request sets, then checks the
// combination. The later checks apply to defaults as well as to requested values.
ravlin_status resolve_buffered_stream_geom(const ParakeetHParams& hp, const ravlin_stream_params* sp, int32_t* L,
                                           int32_t* C, int32_t* R, bool warn) {
    int32_t frames[3] = {largest(hp.att_chunk_left_choices), largest(hp.att_chunk_chunk_choices),
                         largest(hp.att_chunk_right_choices)};
    const void* ext = sp ? sp->ext : nullptr;
    RAVLIN_TRY(ravlin_ext_check(ext, k_ext_buffered, sizeof(ravlin_parakeet_buffered_stream_ext)));
    const int32_t fm = buffered_frame_ms(hp);
    if (ext) {
        const auto* rec = static_cast<const ravlin_parakeet_buffered_stream_ext*>(ext);
        const int32_t ms[3] = {rec->left_ms, rec->chunk_ms, rec->right_ms};
        for (int i = 0; i < 3; ++i) {
            if (ms[i] == -1) continue;
            // With 80 ms frames a request of 160 becomes 2 frames, while 100 is refused because 20
            // ms would be left over.
            if (ms[i] < -1 || ms[i] % fm != 0)
                return log_error_status(
                    RAVLIN_ERR_INVALID_ARGUMENT,
                    "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on "
                    "any field to select the model default; otherwise the value must be 0 or a "
                    "positive exact multiple of the %d ms encoder frame.",
                    ms[0], ms[1], ms[2], fm);
            frames[i] = ms[i] / fm;
        }
    }
    const int32_t l = frames[0], c = frames[1], r = frames[2];
    // Left and right may be 0, but the chunk is what moves the stream forward. A model with an
    // empty chunk menu ends here unless the request sets a chunk.
    if (c <= 0)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "parakeet buffered: requested chunk = %d encoder frames (%d ms); the chunk must be at "
                                "least one %d ms encoder frame",
                                c, static_cast<int32_t>(static_cast<int64_t>(c) * fm), fm);
    const int64_t spf = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    // The zero test comes first because the limit divides by the samples per frame. At 16000 Hz
    // and 1280 samples a frame, each second of the limit allows 12.5 frames, and the total is
    // rounded down. The sum is made in 64 bits, so large requests cannot wrap around.
    if (spf <= 0 ||
        static_cast<int64_t>(l) + c + r > static_cast<int64_t>(hp.sample_rate) * k_buffered_window_seconds / spf)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames spans more than "
                                "the %.0f s buffered-window limit (left + chunk + right)",
                                l, c, r, static_cast<double>(k_buffered_window_seconds));
    // Each value is looked up in its own menu, so a mix of trained values in an untrained
    // combination passes silently. A miss is merely reported and the request goes ahead.
    if (warn && !(in_menu(hp.att_chunk_left_choices, l) && in_menu(hp.att_chunk_chunk_choices, c) &&
                  in_menu(hp.att_chunk_right_choices, r))) {
        std::string menu;
        append_menu(menu, "L=", hp.att_chunk_left_choices);
        append_menu(menu, " C=", hp.att_chunk_chunk_choices);
        append_menu(menu, " R=", hp.att_chunk_right_choices);
        log_msg(RAVLIN_LOG_INFO,
                "parakeet buffered: (L, C, R) = (%d, %d, %d) encoder frames is outside the training menu (%s); running "
                "it as requested",
                l, c, r, menu.c_str());
    }
    if (L) *L = l;
    if (C) *C = c;
    if (R) *R = r;
    return RAVLIN_OK;
}

// Runs the same resolvers that give the real geometry and discards their values, so a request is
// refused here for the same reasons. The buffered call turns the menu message off.
ravlin_status validate_stream_request(const ParakeetHParams& hp, const ravlin_run_params* run,
                                      const ravlin_stream_params* sp) {
    if (hp.has_prompt) {
        int32_t id = -1;
        RAVLIN_TRY(resolve_prompt_for(hp, run ? run->language : nullptr, "parakeet stream", id));
    }
    if (hp.att_context_style == k_style_chunked_limited_with_rc)
        return resolve_buffered_stream_geom(hp, sp, nullptr, nullptr, nullptr, false);
    if (hp.att_context_style == k_style_chunked_limited)
        return resolve_cache_aware_stream_geom(hp, sp, nullptr, nullptr);
    return log_error_status(RAVLIN_ERR_NOT_IMPLEMENTED,
                            "parakeet stream: a model of regular attention does not stream (its file claims it can)");
}

int64_t stream_received_us(int64_t samples_fed) { return samples_fed * 1000000 / k_stream_rate; }

// Counts mel frames and not encoder frames: 100 frames of 160 samples at 16000 Hz are 1000000 us.
int64_t stream_decoded_us(int64_t consumed_frames, const ParakeetHParams& hp) {
    return hp.sample_rate > 0 ? consumed_frames * hp.hop_length * 1000000 / hp.sample_rate : 0;
}

void write_stream_update(ravlin_stream_update* update, bool changed, int32_t revision, int64_t received_us,
                         int64_t decoded_us) {
    if (!update) return;
    update->text_changed = changed ? 1 : 0;
    update->revision = revision;
    update->input_ms = received_us / 1000;
    update->committed_ms = decoded_us / 1000;
    // Rounded from the difference in microseconds, so it need not equal input_ms - committed_ms:
    // 2000 us received and 1500 us decoded give 2, 1 and 0.
    update->buffered_ms = (received_us - decoded_us) / 1000;
}

// Builds the result anew from the whole token list on each call, so nothing has to be carried over
// from the previous one. Words and segments stay empty.
void rebuild_streaming_result(RecognitionResult& r, const std::vector<TdtToken>& raw, const Tokenizer& tok,
                              const ParakeetHParams& hp, bool keep_raw_tokens, bool buffered, int64_t received_us) {
    r.tokens.clear();
    r.words.clear();
    r.segments.clear();
    r.text.clear();
    // Without tokens the raw text is left alone; the other fields are reset.
    if (raw.empty()) {
        r.has_result = false;
        r.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
        return;
    }
    const double mspf = ms_per_frame(hp);
    const int64_t received_ms = received_us / 1000;
    std::vector<int32_t> kept, all;
    for (const TdtToken& t : raw) {
        // Comes before the filter so that the raw text includes the specials.
        all.push_back(t.id);
        if (!keep_raw_tokens && is_strippable_special(tok, t.id)) continue;
        RecognitionResult::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.p;
        e.t0_ms = std::llround(t.frame * mspf);
        // The end is rounded from the summed frame, not from a rounded start plus a rounded
        // length, so it equals the start of a token that begins on that frame.
        e.t1_ms = std::llround((static_cast<double>(t.frame) + t.duration) * mspf);
        // The last window is padded with silence, so a token may land beyond the audio received.
        // The end is cut first and the start then held to it: 320 to 400 with 300 ms received
        // becomes 300 to 300, never a negative span.
        if (buffered) {
            e.t1_ms = std::min(e.t1_ms, received_ms);
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
        e.segment = 0;
        e.word = -1;
        r.tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    r.text = tok.decode(kept.data(), static_cast<int>(kept.size()));
    normalize_transcript_whitespace(r.text);
    r.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));
    // Set whenever there were raw tokens, even if all were dropped and the text is empty.
    r.has_result = true;
    r.returned_timestamps = RAVLIN_TIMESTAMPS_TOKEN;
}

// ---- Cache-aware chunks -------------------------------------------------------

CacheAwareGeometry cache_aware_geometry(const ParakeetHParams& hp, int32_t left, int32_t right) {
    // Index 0 describes the first chunk and index 1 all later ones. Later chunks start with mel
    // frames already seen, which the first has no past to take from.
    const int32_t sub = hp.subsampling_factor;
    const int32_t pec = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
    CacheAwareGeometry g;
    g.att_left = left;
    g.att_right = right;
    // With a factor of 8, a first size of 1 and right context 6, the first chunk takes 1 + 48 = 49
    // new frames and later ones 8 * 7 = 56. With 9 cached frames a later chunk is 65 frames in
    // total.
    g.chunk_new_frames[0] = (hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub) + sub * right;
    g.chunk_new_frames[1] = sub * (right + 1);
    g.chunk_total_frames[0] = g.chunk_new_frames[0];
    g.chunk_total_frames[1] = pec + sub * (right + 1);
    g.chunk_drop_extra[0] = 0;
    // Encoder frames that come from the repeated mel frames and must not count twice: 9 cached
    // frames at a factor of 8 give 8 / 8 + 1 = 2.
    g.chunk_drop_extra[1] =
        hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (pec - 1) / std::max(sub, 1) + 1;
    return g;
}

// Half a transform window in hops, rounded up: 256 samples at a hop of 160 make 2 frames. That
// many frames at the end of the held audio may still change when more samples arrive.
int32_t mel_lookahead_frames(const ParakeetHParams& hp) {
    const int32_t half = hp.n_fft / 2, hop = std::max(hp.hop_length, 1);
    return (half + hop - 1) / hop;
}

// Both buffers hold one mel band after another, so a column is spread over the rows and the copy
// goes value by value. Frame numbers count from the stream's start, and base is the number of the
// first frame in mel.
void copy_mel_frames(const std::vector<float>& mel, int32_t n_mels, int64_t n_frames, int64_t base, int64_t first,
                     int32_t count, std::vector<float>& out) {
    const size_t cols = static_cast<size_t>(std::max(count, 0));
    out.assign(static_cast<size_t>(std::max(n_mels, 0)) * cols, 0.0f);
    for (int64_t j = 0; j < count; ++j) {
        const int64_t abs = first + j, idx = abs - base;
        // Frames before the stream or outside the held mel stay zero: with first -3, the first
        // three columns are silent.
        if (abs < 0 || idx < 0 || idx >= n_frames) continue;
        for (int32_t b = 0; b < n_mels; ++b)
            out[static_cast<size_t>(b) * cols + static_cast<size_t>(j)] =
                mel[static_cast<size_t>(b) * static_cast<size_t>(n_frames) + static_cast<size_t>(idx)];
    }
}

// Must run before the first feed, since the geometry set here decides every chunk size. The
// scratch buffer chunk_ needs no reset because each copy overwrites it.
void CacheAwareFeed::begin(const CacheAwareGeometry& geometry) {
    geometry_ = geometry;
    pcm_.clear();
    mel_.clear();
    samples_fed_ = 0;
    consumed_frames_ = 0;
    dropped_samples_ = 0;
    first_chunk_pending_ = true;
    n_mels_ = 0;
    mel_us_ = 0;
}

// Describes the next full chunk without moving the stream; run_chunk does that once the step has
// succeeded.
std::optional<ChunkWindow> CacheAwareFeed::next_chunk(int64_t base, int64_t n_frames, int32_t lookahead) const {
    const int k = first_chunk_pending_ ? 0 : 1;
    const int32_t n_new = geometry_.chunk_new_frames[k], total = geometry_.chunk_total_frames[k];
    // A chunk without new frames would never advance the stream.
    if (n_new < 1) return std::nullopt;
    // Waits for the look-ahead frames too: 49 new frames with a look-ahead of 2 need 51 unread
    // ones.
    if (base + n_frames - consumed_frames_ < static_cast<int64_t>(n_new) + lookahead) return std::nullopt;
    // The window reaches back over the cached frames: with 49 consumed and 9 cached it starts at
    // frame 40 and its 65 frames end at 104.
    const int32_t cache = total - n_new;
    return ChunkWindow{total, n_new, geometry_.chunk_drop_extra[k], consumed_frames_ - cache};
}

// Takes everything left, look-ahead frames included, because no more audio will change them. The
// chunk may be shorter than a regular one, or a little longer.
std::optional<ChunkWindow> CacheAwareFeed::final_chunk(int64_t base, int64_t n_frames) const {
    const int64_t remaining = base + n_frames - consumed_frames_;
    if (remaining < 1) return std::nullopt;
    const int k = first_chunk_pending_ ? 0 : 1;
    const int32_t cache = geometry_.chunk_total_frames[k] - geometry_.chunk_new_frames[k];
    const int32_t n_new = static_cast<int32_t>(remaining);
    return ChunkWindow{cache + n_new, n_new, geometry_.chunk_drop_extra[k], consumed_frames_ - cache};
}

// Finds how many leading samples no later chunk needs. With 105 frames consumed, 9 cached, a hop
// of 160 and a transform of 512, the next window needs samples from 160 * 96 - 256 = 15104 on.
int64_t CacheAwareFeed::trim_samples(const ParakeetHParams& hp) const {
    const int64_t hop = hp.hop_length;
    if (hop < 1) return 0;
    const int64_t cache = geometry_.chunk_total_frames[1] - geometry_.chunk_new_frames[1];
    const int64_t keep_from = hop * (consumed_frames_ - cache) - hp.n_fft / 2;
    int64_t excess = keep_from - dropped_samples_;
    if (excess <= 0) return 0;
    // Whole hops only, so that the dropped samples still divide exactly into a first frame number.
    // In the example 15104 becomes 15040, or 94 frames.
    excess -= excess % hop;
    return excess > 0 && excess <= static_cast<int64_t>(pcm_.size()) ? excess : 0;
}

// Recomputes the mel of all held samples on every call, so its cost depends on the trimming in
// feed. The time is counted even when the computation fails.
ravlin_status CacheAwareFeed::compute_mel(const MelFrontend& mel, int threads, int32_t& n_mels, int64_t& n_frames) {
    const int64_t t0 = now_us();
    int mels = 0, frames = 0;
    const int st = mel.compute(pcm_.data(), pcm_.size(), mel_, mels, frames, threads);
    mel_us_ += now_us() - t0;
    if (st != RAVLIN_OK) return static_cast<ravlin_status>(st);
    n_mels = n_mels_ = mels;
    n_frames = frames;
    return RAVLIN_OK;
}

// Works on the mel left by the last compute_mel, which must have run on the current samples; base
// has to match them.
ravlin_status CacheAwareFeed::run_chunk(const ChunkWindow& w, int64_t base, const ChunkStep& step) {
    const int64_t n_frames = n_mels_ > 0 ? static_cast<int64_t>(mel_.size()) / n_mels_ : 0;
    copy_mel_frames(mel_, n_mels_, n_frames, base, w.first_frame, w.n_frames, chunk_);
    first_chunk_pending_ = false;
    RAVLIN_TRY(step(chunk_, w.n_frames, w.drop_extra, w.n_new));
    // Moves on after the step succeeds, so a failed chunk's frames do not count as consumed.
    consumed_frames_ += w.n_new;
    return RAVLIN_OK;
}

ravlin_status CacheAwareFeed::feed(const MelFrontend& mel, const ParakeetHParams& hp, const float* pcm, int64_t n,
                                   int threads, const AbortPoll& abort, const ChunkStep& step) {
    // Tested before the samples are taken, so an abort here leaves the feed as it was.
    if (abort && abort()) return RAVLIN_ERR_ABORTED;
    if (pcm && n > 0) pcm_.insert(pcm_.end(), pcm, pcm + n);
    samples_fed_ += std::max<int64_t>(n, 0);
    int32_t n_mels = 0;
    int64_t n_frames = 0;
    const ravlin_status st = compute_mel(mel, threads, n_mels, n_frames);
    if (st == RAVLIN_ERR_INVALID_ARGUMENT) return RAVLIN_OK;  // no complete frame yet
    RAVLIN_TRY(st);
    // Stays valid through the whole loop because samples are dropped only after it.
    const int64_t base = dropped_samples_ / std::max(hp.hop_length, 1);
    const int32_t lookahead = mel_lookahead_frames(hp);
    for (;;) {
        if (abort && abort()) return RAVLIN_ERR_ABORTED;
        const std::optional<ChunkWindow> w = next_chunk(base, n_frames, lookahead);
        if (!w) break;
        RAVLIN_TRY(run_chunk(*w, base, step));
    }
    // Dropping earlier would shift the samples under the mel and the base that the loop uses.
    if (const int64_t drop = trim_samples(hp); drop > 0) {
        pcm_.erase(pcm_.begin(), pcm_.begin() + drop);
        dropped_samples_ += drop;
    }
    return RAVLIN_OK;
}

// Runs at most one more chunk, from the audio feed held back. Audio too short for a single mel
// frame ends the stream without an error.
ravlin_status CacheAwareFeed::finalize(const MelFrontend& mel, const ParakeetHParams& hp, int threads,
                                       const ChunkStep& step) {
    if (pcm_.empty()) return RAVLIN_OK;
    int32_t n_mels = 0;
    int64_t n_frames = 0;
    const ravlin_status st = compute_mel(mel, threads, n_mels, n_frames);
    if (st == RAVLIN_ERR_INVALID_ARGUMENT) return RAVLIN_OK;
    RAVLIN_TRY(st);
    const int64_t base = dropped_samples_ / std::max(hp.hop_length, 1);
    if (const std::optional<ChunkWindow> w = final_chunk(base, n_frames)) RAVLIN_TRY(run_chunk(*w, base, step));
    return RAVLIN_OK;
}

// ---- Buffered windows ---------------------------------------------------------

BufferedGeometry buffered_geometry(const ParakeetHParams& hp, int32_t L, int32_t C, int32_t R) {
    // Holds every length in frames and in samples; at 1280 samples a frame, a chunk of 2 frames is
    // 2560 samples.
    BufferedGeometry g;
    g.left_frames = L;
    g.chunk_frames = C;
    g.right_frames = R;
    g.samples_per_frame = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    g.left_samples = L * g.samples_per_frame;
    g.chunk_samples = C * g.samples_per_frame;
    g.right_samples = R * g.samples_per_frame;
    return g;
}

// Encoder frames to decode out of X, after skipping the left context. With 10 left frames, a chunk
// of 2 and X = 15, a normal window gives 2, leaving the right context to the next window, and the
// final one gives all 5.
int32_t buffered_decode_frames(const BufferedWindow& w, int64_t samples_per_frame, int32_t X) {
    if (samples_per_frame < 1) return 0;
    const int64_t lf = w.left_samples / samples_per_frame;
    if (lf >= X) return 0;
    const int64_t cf = w.chunk_samples / samples_per_frame;
    return static_cast<int32_t>(w.final ? X - lf : std::min<int64_t>(cf, X - lf));
}

void BufferedFeed::begin(const BufferedGeometry& geometry) {
    geometry_ = geometry;
    pcm_.clear();
    advanced_samples_ = window_left_samples_ = window_chunk_samples_ = pending_right_samples_ = 0;
    window_started_ = false;
    window_index_ = 0;
}

// Advances the window state, so it must be called once per window. The right context held back
// last time plus the new samples fill the chunk, and what remains becomes the new right context; a
// final window takes it all as chunk.
BufferedWindow BufferedFeed::next_window(int64_t n_new, bool final, int64_t pad) {
    const BufferedGeometry& g = geometry_;
    const int64_t K = n_new + pending_right_samples_;
    const int64_t N = final ? K : g.chunk_samples;
    const int64_t right = final ? 0 : K - g.chunk_samples;
    const int64_t M = window_left_samples_ + window_chunk_samples_;
    // In a normal window this comes to M - left, so the past grows up to the left context and no
    // further. In frames with (10, 2, 2), the first window has left 0, the second 2, and from the
    // sixth on 10. A final window with 1 new frame has K = 3 and M = 12: the excess is 1 and 11
    // past frames stay, 14 in all before padding.
    const int64_t excess = M - g.chunk_samples + N + right - g.right_samples - g.left_samples;
    window_left_samples_ = M - std::max<int64_t>(excess, 0);
    // Padding belongs to the chunk, so frames that fall on it are decoded too.
    window_chunk_samples_ = N + pad;
    pending_right_samples_ = right;
    BufferedWindow w;
    w.n_samples = window_chunk_samples_ + right + window_left_samples_;
    w.end_sample = advanced_samples_ + n_new + pad;
    w.left_samples = window_left_samples_;
    w.chunk_samples = window_chunk_samples_;
    w.valid_frames = g.samples_per_frame > 0 ? static_cast<int32_t>(w.n_samples / g.samples_per_frame) : 0;
    w.final = final;
    w.index = window_index_;
    return w;
}

// Reads by position from the stream's start, which works because the samples are kept until
// begin(). Positions past the received audio stay zero, and that is how the final padding turns
// into silence.
void BufferedFeed::window_samples(const BufferedWindow& w, std::vector<float>& out) const {
    out.assign(static_cast<size_t>(std::max<int64_t>(w.n_samples, 0)), 0.0f);
    const int64_t start = w.end_sample - w.n_samples;
    for (int64_t i = 0; i < w.n_samples; ++i) {
        const int64_t abs = start + i;
        if (abs >= 0 && abs < static_cast<int64_t>(pcm_.size()))
            out[static_cast<size_t>(i)] = pcm_[static_cast<size_t>(abs)];
    }
}

// Builds one window, runs the step and counts the samples once it succeeds. The padding is left
// out of advanced_samples_, which counts real audio.
ravlin_status BufferedFeed::emit(int64_t n_new, bool final, int64_t pad, const AbortPoll& abort,
                                 const WindowStep& step) {
    if (abort && abort()) return RAVLIN_ERR_ABORTED;
    const BufferedWindow w = next_window(n_new, final, pad);
    window_samples(w, window_);
    RAVLIN_TRY(step(w, window_));
    advanced_samples_ += n_new;
    window_index_ += 1;
    window_started_ = true;
    return RAVLIN_OK;
}

ravlin_status BufferedFeed::feed(const float* pcm, int64_t n, const AbortPoll& abort, const WindowStep& step) {
    if (abort && abort()) return RAVLIN_ERR_ABORTED;
    if (pcm && n > 0) pcm_.insert(pcm_.end(), pcm, pcm + n);
    if (abort && abort()) return RAVLIN_ERR_ABORTED;
    // The first window needs chunk and right context, for example 2 + 2 frames; later ones need
    // just a chunk, because the previous right context moves into it. The length is taken anew
    // after each window, as emit changes window_started_, and a length below 1 ends the loop.
    const auto step_len = [&] { return geometry_.chunk_samples + (window_started_ ? 0 : geometry_.right_samples); };
    for (int64_t len = step_len(); len >= 1 && static_cast<int64_t>(pcm_.size()) >= advanced_samples_ + len;
         len = step_len()) {
        RAVLIN_TRY(emit(len, false, 0, abort, step));
        if (abort && abort()) return RAVLIN_ERR_ABORTED;
    }
    return RAVLIN_OK;
}

ravlin_status BufferedFeed::flush(const AbortPoll& abort, const WindowStep& step) {
    const int64_t received = static_cast<int64_t>(pcm_.size());
    // Even without new samples the last right context still awaits decoding, since it has served
    // only as context. After a successful flush both conditions hold, so a second call does
    // nothing.
    if (advanced_samples_ >= received && pending_right_samples_ <= 0) return RAVLIN_OK;
    if (abort && abort()) return RAVLIN_ERR_ABORTED;
    return emit(received - advanced_samples_, true, geometry_.right_samples, abort, step);
}

// Samples still serving as right context have been fed to the encoder but not decoded, so they are
// taken off.
int64_t BufferedFeed::decoded_us() const {
    return (advanced_samples_ - pending_right_samples_) * 1000000 / k_stream_rate;
}

// ---- Streaming encoder step ---------------------------------------------------

StreamCacheDims stream_cache_dims(const ParakeetHParams& hp) {
    StreamCacheDims d;
    d.n_layer = hp.n_layers;
    d.d_model = hp.d_model;
    // The attention cache is as long as the model's default left context, whatever a request
    // picked.
    d.t_cache = hp.att_context_left;
    // A causal convolution needs kernel - 1 past frames: a kernel of 9 keeps 8. A negative setting
    // selects this rule.
    d.k1 = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    return d;
}

ravlin_status check_stream_cache_dims(const StreamCacheDims& d) {
    if (d.k1 < 1 || d.t_cache < 1 || d.d_model < 1 || d.n_layer < 1)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, "
                                "k-1=%d)",
                                d.n_layer, d.d_model, d.t_cache, d.k1);
    return RAVLIN_OK;
}

// First, middle and last layer in rising order without repeats: 24 layers give 0, 12 and 23, 2
// give 0 and 1, and none gives an empty list.
std::vector<int32_t> stream_dump_layers(int32_t n_layer) {
    std::vector<int32_t> layers;
    for (int32_t l : {0, n_layer / 2, n_layer - 1})
        if (l >= 0 && l < n_layer && (layers.empty() || layers.back() < l)) layers.push_back(l);
    return layers;
}

// Counts the distances between T queries and t_cache + T keys, from t_cache + T - 1 down to -(T -
// 1): a cache of 70 and 7 frames give 83.
int32_t stream_pos_len(int32_t t_cache, int32_t T) { return t_cache + 2 * T - 1; }

// Writes T rows of t_cache + T keys, the cached frames first. Keys are grouped into chunks of
// att_right + 1; a frame sees its own chunk and as many whole chunks before it as att_left holds.
void fill_streaming_chunk_mask(float* out, int32_t T, int32_t t_cache, int32_t att_left, int32_t att_right,
                               int32_t channel_len) {
    if (T < 1) return;
    const int64_t n_keys = static_cast<int64_t>(t_cache) + T;
    if (n_keys < 1) return;
    std::fill(out, out + n_keys * T, kNegInf);
    if (att_right < 0) return;
    const int64_t w = static_cast<int64_t>(att_right) + 1, left_chunks = att_left / w;
    // The cache is filled from its end, so with 14 of 70 slots in use the first 56 keys are closed
    // to every row.
    const int64_t invalid = static_cast<int64_t>(t_cache) - channel_len;
    for (int32_t j = 0; j < T; ++j) {
        // With a cache of 70, left 70 and right 6, chunks are 7 wide and frame 0 lies in chunk 10;
        // ten chunks back is key 0, so a full cache is visible in whole.
        const int64_t b = (static_cast<int64_t>(t_cache) + j) / w;
        const int64_t lo = std::max({std::max<int64_t>(0, b - left_chunks) * w, invalid, int64_t{0}});
        const int64_t hi = std::min((b + 1) * w, n_keys);
        float* row = out + static_cast<int64_t>(j) * n_keys;
        for (int64_t k = lo; k < hi; ++k) row[k] = 0.0f;
    }
}

// Starts from a speaker mask of ones and a background mask of zeros. A shorter input leaves these
// values in the tail, a longer one is cut to L, and a null input keeps them throughout.
void fill_stream_speaker_masks(std::vector<float>& spk, std::vector<float>& bg, int32_t L, const float* spk_in,
                               const float* bg_in, int32_t n_mask) {
    const size_t n = static_cast<size_t>(std::max(L, 0));
    spk.assign(n, 1.0f);
    bg.assign(n, 0.0f);
    const size_t m = std::min(static_cast<size_t>(std::max(n_mask, 0)), n);
    if (spk_in) std::copy(spk_in, spk_in + m, spk.begin());
    if (bg_in) std::copy(bg_in, bg_in + m, bg.begin());
}

// Chooses between the last graph, a new one on the stored positions and a new one that computes
// them. The key's position length is replaced by the stored one, so the caller's value there has
// no effect.
StreamGraphPlan StreamGraphBook::plan(const StreamGraphKey& key, int32_t pos_len, bool dumps_on,
                                      bool has_scratch) const {
    StreamGraphKey k = key;
    k.pos_proj_len = memo_len_;
    if (!dumps_on && valid_ && has_scratch && k == key_) return StreamGraphPlan::reuse;
    return memo_len_ >= 0 && pos_len == memo_len_ ? StreamGraphPlan::build_with_memo
                                                  : StreamGraphPlan::build_with_positions;
}

// Remembers a graph only if it was built on the stored positions without dumps. A typical run
// builds with positions, fills the memo, builds once more with it and reuses that graph from then
// on.
void StreamGraphBook::built(const StreamGraphKey& key, StreamGraphPlan plan, bool dumps_on) {
    invalidate();
    if (dumps_on || plan != StreamGraphPlan::build_with_memo) return;
    key_ = key;
    key_.pos_proj_len = memo_len_;
    valid_ = true;
}

bool StreamGraphBook::memo_needs_fill(int32_t pos_len) const { return pos_len != memo_len_; }

// Also forgets the graph, which was built on the positions now gone; -1 means that none are
// stored.
void StreamGraphBook::memo_cleared() {
    invalidate();
    memo_len_ = -1;
}

// A new length needs no reset of the graph, because plan puts it into the key and the comparison
// then fails.
void StreamGraphBook::memo_filled(int32_t pos_len) { memo_len_ = pos_len; }

// Forgets the graph but keeps the stored positions, so the next build can still use them.
void StreamGraphBook::invalidate() {
    key_ = StreamGraphKey{};
    valid_ = false;
}

}  // namespace ravlin::parakeet
