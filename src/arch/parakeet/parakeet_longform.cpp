/*
 * Splits a long recording into segments at speech pauses, transcribes each one separately and
 * joins the results on a single timeline. The audio is first scanned in blocks, where a
 * voice-activity graph yields one speech probability per encoder frame. Those become speech
 * regions in seconds, and the gaps between them are the candidate cut points. Each resulting
 * segment then goes through the one-shot path, which leaves its result in the session. That result
 * is copied out and shifted before the next segment runs, and the session receives the merged
 * result only after every segment has succeeded.
 */
#include "arch/parakeet/parakeet_longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_run.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet::longform {
namespace {

// A float key's value as the double its decimal text names (0.1f becomes 0.1).
double decimal(float v) {
    // Widening 0.1f directly gives about 0.10000000149, enough to flip a comparison with a gap of
    // exactly 0.1 s. Six significant digits are enough to drop that float noise.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    return std::strtod(buf, nullptr);
}

int64_t samples_of(double seconds, int32_t sample_rate) { return round_half_even(seconds * sample_rate); }

// True when a region overlaps the span from 0 to end; one that ends at or before 0, or starts
// exactly at end, does not count.
bool has_speech_before(const std::vector<Region>& regions, double end) {
    return std::any_of(regions.begin(), regions.end(),
                       [&](const Region& r) { return r.second > 0.0 && r.first < end; });
}

}  // namespace

// Under the default rounding mode ties go to the even integer: 2.5 becomes 2 and 3.5 becomes 4.
// nearbyint follows the current floating-point mode, so changing that mode would move cut
// positions.
int64_t round_half_even(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

// Applies the same limit as the early return in pause_segments, so both must stay in step.
bool fits_one_segment(int64_t n, const Params& p) { return n <= samples_of(p.max_segment_seconds, p.sample_rate); }

// Splits n samples into blocks that sum to n. An empty result means either that n is not positive
// or that no valid split exists.
std::vector<int64_t> scan_block_sizes(int64_t n, const Params& p) {
    const int64_t block = samples_of(p.scan_block_seconds, p.sample_rate);
    int64_t tail = std::max(samples_of(p.block_tail_seconds, p.sample_rate),
                            samples_of(p.block_tail_floor_seconds, p.sample_rate));
    if (tail < 5) tail = 4;
    std::vector<int64_t> sizes;
    for (int64_t sum = 0; sum < n;) {
        const int64_t rest = n - sum;
        // Shortens the next-to-last block when a full one would leave a final block shorter than
        // tail. With block 100, tail 10 and n 205, the sizes are 100, 95 and 10 rather than 100,
        // 100 and 5.
        const int64_t len = rest <= block ? rest : std::min(block, rest - tail);
        // Reached when the remainder is longer than a block but no longer than the tail, so no
        // progress is possible.
        if (len <= 0) return {};
        sizes.push_back(len);
        sum += len;
    }
    return sizes;
}

// Turns frame probabilities into speech regions in seconds from the first frame. With 0.08 s
// frames and speech in frames 2 to 4, the region runs from 0.16 to 0.40, because the end is the
// start of the first silent frame.
std::vector<Region> speech_regions(const float* probs, int64_t n, const Params& p) {
    std::vector<Region> regions;
    if (n < 0 || (n > 0 && !probs)) return regions;
    int64_t start = -1;
    // Runs one step past the last frame; that extra step counts as silence and closes a run that
    // reaches the end.
    for (int64_t i = 0; i <= n; ++i) {
        const bool speech = i < n && probs[i] >= p.speech_threshold;
        if (speech && start < 0) start = i;
        if (speech || start < 0) continue;
        const Region r{static_cast<double>(start) * p.frame_seconds, static_cast<double>(i) * p.frame_seconds};
        start = -1;
        if (!regions.empty() && r.first - regions.back().second < p.min_gap_seconds)
            regions.back().second = r.second;
        else
            regions.push_back(r);
    }
    // Short regions are dropped only after merging, so several brief bursts with small gaps
    // between them can survive as one region.
    std::erase_if(regions, [&](const Region& r) { return r.second - r.first < p.min_speech_seconds; });
    return regions;
}

// Returns the silent gaps between 0 and total that are long enough to cut in. For a total of 10, a
// minimum pause of 0.5 and regions (1,4) and (3,5), the result is (0,1) and (5,10).
std::vector<Region> pauses_from_speech(std::vector<Region> regions, double total, const Params& p) {
    std::sort(regions.begin(), regions.end());
    // The small tolerance keeps a pause of exactly the minimum length from being lost to rounding
    // in the subtraction.
    const double limit = p.min_pause_seconds - 1e-6;
    std::vector<Region> pauses;
    double cursor = 0.0;
    for (const Region& r : regions) {
        if (r.first - cursor >= limit) pauses.emplace_back(cursor, r.first);
        // Taking the maximum keeps a region nested inside an earlier one from moving the cursor
        // back and inventing a pause.
        cursor = std::max(cursor, r.second);
    }
    if (total - cursor >= limit) pauses.emplace_back(cursor, total);
    return pauses;
}

// Picks the cut in seconds from the window start, preferring the latest pause so that segments get
// as long as allowed. With limits 5 and 30 and pauses (20,21) and (28,31), the second ends too
// late, so the cut is 20.5. Were (28,31) the only pause, the second loop would accept its midpoint
// 29.5. With no usable pause the cut falls at the upper limit, possibly inside speech.
double next_cut(const std::vector<Region>& pauses, const Params& p) {
    const double lo = p.min_segment_seconds, hi = p.max_segment_seconds;
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it)
        if (it->first >= lo && it->second <= hi) return (it->first + it->second) * 0.5;
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        const double mid = (it->first + it->second) * 0.5;
        if (mid >= lo && mid <= hi) return mid;
    }
    return hi;
}

// Keeps a sliding window of audio that is scanned but not yet cut. window_start is its absolute
// sample, pending its length, and the regions in window are in seconds relative to its start.
// Input that fits one segment is returned whole without calling the scorer, even if it is silent.
ravlin_status pause_segments(int64_t n, const Params& p, const BlockScorer& scorer, std::vector<Segment>& out) {
    out.clear();
    if (n <= 0) return RAVLIN_OK;
    const int64_t max_len = samples_of(p.max_segment_seconds, p.sample_rate);
    if (n <= max_len) {
        out.push_back({0, n});
        return RAVLIN_OK;
    }
    const std::vector<int64_t> blocks = scan_block_sizes(n, p);
    if (blocks.empty())
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "parakeet long-form: scan blocks of %.6g s cannot split %lld samples into blocks "
                                "(segmenter.scan_block_seconds is shorter than the block tail)",
                                p.scan_block_seconds, static_cast<long long>(n));
    const double rate = p.sample_rate;
    int64_t window_start = 0, pending = 0, block_start = 0;
    std::vector<Region> window;
    for (const int64_t len : blocks) {
        std::vector<Region> regions;
        RAVLIN_TRY(scorer(block_start, len, regions));
        // The scorer reports times relative to its block, and the block begins where the pending
        // audio ends. The shift must therefore be taken before len is added to pending.
        const double shift = static_cast<double>(pending) / rate;
        for (const Region& r : regions) window.emplace_back(r.first + shift, r.second + shift);
        block_start += len;
        pending += len;
        // One block can yield several cuts. next_cut never returns more than the maximum length,
        // so each cut is shorter than pending and some audio is left over.
        while (pending > max_len) {
            const double cut_at = next_cut(pauses_from_speech(window, static_cast<double>(pending) / rate, p), p);
            const int64_t cut_samples = round_half_even(cut_at * rate);
            // A cut that does not advance would leave pending unchanged and the loop would never
            // end.
            if (cut_samples <= 0)
                return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                        "parakeet long-form: a cut at %lld samples cannot advance the segmentation "
                                        "(segmenter.min_segment_seconds=%.6g, max_segment_seconds=%.6g)",
                                        static_cast<long long>(cut_samples), p.min_segment_seconds,
                                        p.max_segment_seconds);
            // Converts the rounded sample count back to seconds, so that the regions shift by
            // exactly what window_start moves and no drift builds up.
            const double cut = static_cast<double>(cut_samples) / rate;
            // A stretch without speech yields no segment, but the window still moves past it, so
            // segments may have gaps between them.
            if (has_speech_before(window, cut)) out.push_back({window_start, cut_samples});
            std::vector<Region> rest;
            // Regions that span the cut keep only their remainder. With a cut at 20.5, (21,25)
            // becomes (0.5,4.5) and (20,22) becomes (0,1.5).
            for (const Region& r : window)
                if (r.second > cut) rest.emplace_back(std::max(0.0, r.first - cut), r.second - cut);
            window = std::move(rest);
            window_start += cut_samples;
            pending -= cut_samples;
        }
    }
    // The remainder becomes the last segment only if it has at least min_block_samples and
    // contains speech.
    if (pending >= p.min_block_samples && has_speech_before(window, static_cast<double>(pending) / rate))
        out.push_back({window_start, pending});
    return RAVLIN_OK;
}

Params longform_params(const ParakeetHParams& hp) {
    Params p;
    p.sample_rate = hp.sample_rate;
    // The cast prevents an integer division that would give 0. For example, a factor of 8 with hop
    // 160 at 16000 Hz gives 0.08 s per frame.
    p.frame_seconds = hp.subsampling_factor * (static_cast<double>(hp.hop_length) / hp.sample_rate);
    p.speech_threshold = hp.speech_threshold;
    p.min_speech_seconds = decimal(hp.min_speech_seconds);
    p.min_gap_seconds = decimal(hp.min_gap_seconds);
    p.max_segment_seconds = decimal(hp.max_segment_seconds);
    p.min_segment_seconds = decimal(hp.min_segment_seconds);
    p.min_pause_seconds = decimal(hp.min_pause_seconds);
    p.scan_block_seconds = decimal(hp.scan_block_seconds);
    return p;
}

std::vector<Region> block_regions(const float* probs, int64_t n, int64_t valid, int64_t block_samples,
                                  const Params& p) {
    const double block_seconds = static_cast<double>(block_samples) / p.sample_rate;
    std::vector<Region> regions = speech_regions(probs, std::clamp<int64_t>(valid, 0, std::max<int64_t>(n, 0)), p);
    // The last frame can reach beyond the block's audio: 13 frames of 0.08 s end at 1.04 s, which
    // is cut to 1.0 s for a 16000-sample block at 16000 Hz.
    for (Region& r : regions) r.second = std::min(r.second, block_seconds);
    return regions;
}

VadBlockScorer::VadBlockScorer(const Params& p, VadHead head, std::function<bool()> abort)
    : p_(p), head_(std::move(head)), abort_(std::move(abort)) {}

ravlin_status VadBlockScorer::operator()(int64_t start, int64_t len, std::vector<Region>& regions) {
    regions.clear();
    // A block too short for the head counts as speech throughout, so its audio is not discarded as
    // silence. It uses no block index and adds no probabilities.
    if (len < p_.min_block_samples) {
        regions.emplace_back(0.0, static_cast<double>(len) / p_.sample_rate);
        return RAVLIN_OK;
    }
    if (abort_ && abort_()) return RAVLIN_ERR_ABORTED;
    probs_.clear();
    // probs_ is a buffer reused between calls, while all_ collects the probabilities of every
    // scored block in scan order.
    RAVLIN_TRY(head_(start, len, blocks_++, probs_));
    const int64_t n = static_cast<int64_t>(probs_.size());
    regions = block_regions(probs_.data(), n, n, len, p_);
    all_.insert(all_.end(), probs_.begin(), probs_.end());
    return RAVLIN_OK;
}

// Null params give an all-zero struct. Token timestamps are forced whatever the caller asked for,
// since the caller's granularity is applied once, to the merged result.
ravlin_run_params piece_params(const ravlin_run_params* params) {
    ravlin_run_params out;
    std::memset(&out, 0, sizeof out);
    if (params) std::memcpy(&out, params, sizeof out);
    out.timestamps = RAVLIN_TIMESTAMPS_TOKEN;
    return out;
}

// Appends one piece to m, moving its times from segment-relative to absolute milliseconds and its
// indices past the entries already there. Pieces must be merged in time order.
void merge_piece(RecognitionResult& m, const RecognitionResult& piece, const Segment& seg, int32_t sample_rate) {
    const double s0 = static_cast<double>(seg.start_sample) * 1000.0 / sample_rate;
    const double s1 = static_cast<double>(seg.start_sample + seg.n_samples) * 1000.0 / sample_rate;
    // Times are capped at the segment end. For a segment starting at sample 160000 with 32000
    // samples at 16000 Hz, 1500 ms becomes 11500, while 2100 ms becomes 12000.
    const auto moved = [&](int64_t t) { return std::llround(std::min(s1, static_cast<double>(t) + s0)); };
    // These offsets must be read before anything is appended. If m already holds 40 tokens, a word
    // whose first_token is 3 in the piece gets 43.
    const int32_t T = static_cast<int32_t>(m.tokens.size()), W = static_cast<int32_t>(m.words.size()),
                  S = static_cast<int32_t>(m.segments.size());
    for (RecognitionResult::TokenEntry t : piece.tokens) {
        t.t0_ms = moved(t.t0_ms);
        t.t1_ms = moved(t.t1_ms);
        t.segment = S;
        // A negative word index marks a token that belongs to no word and must stay negative.
        if (t.word >= 0) t.word += W;
        m.tokens.push_back(std::move(t));
    }
    for (RecognitionResult::WordEntry w : piece.words) {
        w.t0_ms = moved(w.t0_ms);
        w.t1_ms = moved(w.t1_ms);
        w.segment = S;
        w.first_token += T;
        m.words.push_back(std::move(w));
    }
    for (RecognitionResult::SegmentEntry s : piece.segments) {
        s.t0_ms = moved(s.t0_ms);
        s.t1_ms = moved(s.t1_ms);
        s.first_word += W;
        s.first_token += T;
        m.segments.push_back(std::move(s));
    }
    const auto join = [](std::string& to, const std::string& text) {
        // Skipping empty text avoids a stray double space.
        if (text.empty()) return;
        if (!to.empty()) to += ' ';
        to += text;
    };
    join(m.text, piece.text);
    join(m.raw_text, piece.raw_text);
}

void finish_merged(RecognitionResult& out, RecognitionResult&& merged, int32_t kind) {
    out.clear_entries();
    out.tokens = std::move(merged.tokens);
    out.words = std::move(merged.words);
    out.segments = std::move(merged.segments);
    out.text = std::move(merged.text);
    out.raw_text = std::move(merged.raw_text);
    // With no segments there is nothing to filter.
    if (out.segments.empty()) return;
    apply_timestamp_filter(out, kind);
}

}  // namespace ravlin::parakeet::longform

namespace ravlin::parakeet {
namespace {

constexpr int k_vad_graph_nodes = 1024;

void dump_probs(const char* name, const float* v, int64_t n, const char* stage) {
    if (!debug::enabled() || n < 1) return;
    const int64_t shape[1] = {n};
    debug::dump_host_f32(name, v, n, shape, 1, stage);
}

// The speech probabilities of the valid encoder frames of one block.
ravlin_status score_block(ParakeetSession& s, ParakeetModel& m, const float* samples, int64_t len, int32_t index,
                          std::vector<float>& probs) {
    const ParakeetHParams& hp = m.hparams;
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(len), mel, n_mels, n_frames,
                                     compute_threads(s.threads));
        st != 0)
        return static_cast<ravlin_status>(st);
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "parakeet run"));
    // Valid lengths at successive pre-encode stages; entries 1 to 3 fill the masks below, and
    // entry 3 also limits how many probabilities are read.
    const std::array<int32_t, 4> stages = pre_encode_stage_lengths(hp, static_cast<int32_t>(len), n_frames);
    VadGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "voice-activity head";
    pass.n_nodes = k_vad_graph_nodes;
    // The three callbacks share g, mel and stages by reference, so those locals must outlive the
    // run call. A null return reports that the graph could not be built.
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_vad_graph(ctx, m.tensors, hp, n_frames, m.backend_name.c_str());
        return g.prob ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        ggml_tensor* valid[3] = {g.masks.valid_s1, g.masks.valid_s2, g.masks.valid_s3};
        for (int k = 0; k < 3; ++k) {
            if (!valid[k]) continue;
            std::vector<float> v(static_cast<size_t>(ggml_nelements(valid[k])), 0.0f);
            // Marks the real frames with 1 and leaves the padding at 0: a 50-element mask with a
            // valid length of 48 gets 48 ones and 2 zeros.
            std::fill_n(v.begin(), std::clamp<int64_t>(stages[static_cast<size_t>(k + 1)], 0, int64_t(v.size())), 1.0f);
            graph::upload(valid[k], v.data(), 0, ggml_nbytes(valid[k]));
        }
        for (ggml_tensor* e : {g.masks.extent_s2, g.masks.extent_s3}) {
            if (!e) continue;
            std::vector<float> v(static_cast<size_t>(ggml_nelements(e)), 1.0f);
            graph::upload(e, v.data(), 0, ggml_nbytes(e));
        }
    };
    pass.read = [&] {
        const int64_t T = ggml_nelements(g.prob);
        // Drops the padding frames, so block_regions can treat every returned value as valid.
        probs.resize(static_cast<size_t>(std::clamp<int64_t>(stages[3], 0, T)));
        ggml_backend_tensor_get(g.prob, probs.data(), 0, probs.size() * sizeof(float));
    };
    RAVLIN_TRY(s.runner.run(pass));
    if (debug::enabled()) {
        char name[48];
        // All names share one buffer, so each one must be used before the next call overwrites it.
        const auto named = [&](const char* suffix) {
            std::snprintf(name, sizeof name, "vad.b%d.%s", index, suffix);
            return name;
        };
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32(named("mel"), mel.data(), int64_t{n_mels} * n_frames, shape, 2, "vad.mel");
        debug::dump_tensor(named("pre_encode"), g.pre_encode, "vad.pre_encode");
        debug::dump_tensor(named("proj"), g.proj, "vad.proj");
        debug::dump_tensor(named("ctx"), g.ctx_out, "vad.ctx");
        dump_probs(named("prob"), probs.data(), static_cast<int64_t>(probs.size()), "vad.prob");
    }
    return RAVLIN_OK;
}

}  // namespace

ravlin_status run_longform(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                           const ravlin_run_params* params) {
    debug::init();
    const longform::Params lp = longform::longform_params(m.hparams);
    const int64_t t0 = ggml_time_us();
    longform::VadBlockScorer scorer(
        lp,
        [&](int64_t start, int64_t len, int32_t index, std::vector<float>& probs) {
            return score_block(s, m, samples + start, len, index, probs);
        },
        [&] { return s.should_abort(); });
    std::vector<longform::Segment> segments;
    // The lambda refers to the scorer rather than passing the object itself. A std::function would
    // hold its own copy, and the probabilities and block count read below would stay empty.
    RAVLIN_TRY(longform::pause_segments(
        n, lp, [&](int64_t start, int64_t len, std::vector<longform::Region>& r) { return scorer(start, len, r); },
        segments));
    const int64_t segmentation_us = ggml_time_us() - t0;
    const std::vector<float>& all = scorer.probabilities();
    dump_probs("vad.prob", all.data(), static_cast<int64_t>(all.size()), "vad.prob");
    log_msg(RAVLIN_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scorer.scored_blocks(),
            segments.size());
    if (debug::enabled() && !segments.empty()) {
        std::vector<float> pairs;
        for (const longform::Segment& seg : segments) {
            pairs.push_back(static_cast<float>(seg.start_sample));
            pairs.push_back(static_cast<float>(seg.n_samples));
        }
        const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
        debug::dump_host_f32("longform.segments", pairs.data(), static_cast<int64_t>(pairs.size()), shape, 2,
                             "longform.segments");
    }

    const ravlin_run_params piece = longform::piece_params(params);
    RecognitionResult merged;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        // Clears the previous piece, as merge_piece reads its input straight from the session.
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "seg.%zu.", i);
        debug::push_name_prefix(prefix);
        const longform::Segment& seg = segments[i];
        const ravlin_status st = run_one_shot_inner(s, m, samples + seg.start_sample,
                                                    static_cast<int>(seg.n_samples), &piece, nullptr);
        // Popped before the status check, so a failed piece does not leave its prefix on later
        // dumps.
        debug::pop_name_prefix();
        if (st != RAVLIN_OK) return st;
        longform::merge_piece(merged, s, seg, lp.sample_rate);
        // The session's timings describe only the latest piece, so they are summed in locals and
        // written back after the final clear.
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
    }
    s.clear_result();
    // The caller's original params decide the granularity here, not the token setting used for the
    // pieces. With no segments the session ends up with an empty result and the call still
    // succeeds.
    longform::finish_merged(s, std::move(merged), resolve_timestamp_kind(params, m.caps.timestamp_granularity));
    s.mel_us = mel_us;
    // The time spent on the pause scan is reported as encoder time.
    s.encode_us = segmentation_us + encode_us;
    s.decode_us = decode_us;
    return RAVLIN_OK;
}

}  // namespace ravlin::parakeet
