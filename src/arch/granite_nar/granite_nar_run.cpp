// Granite Speech NAR host functions of a run: the hypothesis from the BPE
// window ids, its insertion slots, the decoder's ids cleaned up, the context
// check and the result.
#include <algorithm>

#include "arch/granite/granite_context.h"
#include "arch/granite_nar/granite_nar.h"
#include "base/log.h"

namespace ravlin::granite_nar {
namespace {

constexpr float k_min_mass = 1e-9f;  // a window this light carries no token
constexpr int32_t k_min_slots = 8;

// Appends a window's class to the hypothesis unless it is the blank or repeats
// the previous window's class; ids shift down by one behind a blank of 0.
struct Collapse {
    int32_t blank;
    std::vector<int32_t>& out;
    int32_t prev = -1;
    void push(int32_t id) {
        if (id != blank && id != prev) out.push_back(blank == 0 ? id - 1 : id);
        prev = id;
    }
};

}  // namespace

int32_t tap_block(int32_t entry, int32_t n_layers) {
    const int64_t block = entry >= 1 ? int64_t{entry} - 1 : entry < 0 ? int64_t{n_layers} + entry : 0;
    return block >= 0 && block < n_layers ? static_cast<int32_t>(block) : -1;
}

bool collapse_bpe_window_ids(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                             std::vector<int32_t>& out) {
    out.clear();
    if (ids.size() != masses.size()) return false;
    Collapse c{blank_id, out};
    for (size_t i = 0; i < ids.size(); ++i) c.push(masses[i] <= k_min_mass ? blank_id : ids[i]);
    return true;
}

void add_insertion_slots(const std::vector<int32_t>& ids, int32_t slot_id, std::vector<int32_t>& out) {
    out.assign(std::max(2 * ids.size() + 1, static_cast<size_t>(k_min_slots)), slot_id);
    for (size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
}

void collapse_drop_eos(const std::vector<int32_t>& ids, int32_t eos_id, std::vector<int32_t>& out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t id : ids) {
        if (id != eos_id && id != prev) out.push_back(id);
        prev = id;
    }
}

void argmax_collapse_drop_eos(const float* logits, int32_t V, int32_t rows, int32_t eos_id,
                              std::vector<int32_t>& out) {
    std::vector<int32_t> best(static_cast<size_t>(std::max(rows, 0)), 0);
    for (int32_t r = 0; logits && V >= 2 && r < rows; ++r) {
        const float* x = logits + static_cast<size_t>(r) * V;
        int32_t k = 0;
        for (int32_t v = 1; v < V; ++v)
            if (x[v] > x[k]) k = v;
        best[r] = k;
    }
    collapse_drop_eos(best, eos_id, out);
}

void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const float* scores, int32_t V,
                                        int32_t T, int32_t w, int32_t blank_id, std::vector<int32_t>& out) {
    out.clear();
    if (V <= 0 || T <= 0 || w <= 0) return;
    if (importance.size() < static_cast<size_t>(T)) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
        return;
    }
    if (V < 2 || !scores) return;
    Collapse c{blank_id, out};
    std::vector<double> pooled(static_cast<size_t>(V));
    for (int64_t start = 0; start < T; start += w) {
        const int64_t end = std::min<int64_t>(T, start + w);
        double total = 0.0;
        for (int64_t t = start; t < end; ++t) total += importance[static_cast<size_t>(t)];
        if (total <= 1e-9) {
            c.push(blank_id);
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0);
        for (int64_t t = start; t < end; ++t) {
            const double weight = importance[static_cast<size_t>(t)] / total;
            const float* x = scores + static_cast<size_t>(t) * V;
            for (int32_t v = 0; v < V; ++v) pooled[v] += weight * x[v];
        }
        int32_t k = 0;
        for (int32_t v = 1; v < V; ++v)
            if (pooled[v] > pooled[k]) k = v;
        c.push(k);
    }
}

int32_t audio_embedding_count(int32_t projector_count, int32_t T, int32_t downsample_rate) {
    if (downsample_rate < 1) return std::max(projector_count, 0);
    return std::clamp(T / downsample_rate, 0, std::max(projector_count, 0));
}

int32_t decoder_context_limit(const GraniteNarHParams& hp, int32_t session_cap) {
    return granite_context::context_limit(hp.text.max_position_embeddings, session_cap);
}

ravlin_status check_decoder_room(int32_t n_audio, int32_t n_text, int32_t limit) {
    if (int64_t{n_audio} + n_text <= limit) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. "
                            "Shorten audio or see ravlin_capabilities.max_audio_ms.",
                            n_audio, n_text, limit);
}

void unscale_audio_embeddings(std::vector<float>& embeddings, float embedding_multiplier) {
    if (!(embedding_multiplier > 0)) return;
    for (float& x : embeddings) x /= embedding_multiplier;
}

void set_transcript(RecognitionResult& result, const std::string& text, int64_t n_samples, int32_t sample_rate) {
    result.text = text;
    result.raw_text = text;
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    result.has_result = true;
    RecognitionResult::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    result.segments.push_back(std::move(seg));
}

ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params&) {
    if (!session || !samples || n <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    log_msg(RAVLIN_LOG_ERROR, "granite_nar run: decoding is not available yet; the model loads only");
    return RAVLIN_ERR_NOT_IMPLEMENTED;
}

}  // namespace ravlin::granite_nar
