// Sortformer stream settings, latency presets and the speaker cache kept
// between chunk steps. Counts are encoder frames.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sortformer/sortformer_hparams.h"
#include "core/diarize_cache.h"
#include "ravlin.h"

namespace ravlin::sortformer {

struct SortformerStreamParams {
    int32_t chunk_len = 188;
    int32_t lc = 1;
    int32_t rc = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188;
    int32_t spkcache_sil_frames_per_spk = 3;
    float sil_threshold = 0.2f;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
    // Fixed-window mode (set by the Parakeet multi-speaker run only).
    int32_t first_chunk_frames = 0;  // mel frames of the first chunk; 0: mode off
    int32_t pre_encode_cache_frames = 0;
    int32_t drop_extra_pre_encoded = 0;
};

struct SortformerPreset {
    const char* name;
    int32_t chunk_len;
    int32_t rc;
    int32_t fifo_len;
    int32_t spkcache_update_period;
    int32_t spkcache_len;
};

// Rows 0-2 are the presets 1-3 of ravlin_sortformer_preset; "small" is reached
// through RAVLIN_SORTFORMER_STREAM_PRESET only.
inline constexpr SortformerPreset k_presets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// The model's stream keys (188 for a chunk, cache or update length below 1),
// then preset 1-3, then the RAVLIN_SORTFORMER_STREAM_* variables.
SortformerStreamParams resolve_stream_params(const SortformerHParams& hp, int32_t preset);

// 0, or 1 for settings no stream can run with: chunk_len below 1, a negative
// context or length, or the fixed-window mode with a context.
ravlin_status validate_stream_params(const SortformerStreamParams& p);

// The cache rule of these settings.
diarize_cache::Rule cache_rule(const SortformerStreamParams& p);

// The speaker cache and FIFO of one stream, with the running mean embedding of
// the silent frames that left the FIFO.
struct SortformerStreamState : diarize_cache::State {
    std::vector<float> mean_sil_emb;
    int64_t n_sil_frames = 0;

    // A new state: everything empty, the silence mean too.
    void clear() {
        diarize_cache::State::clear();
        mean_sil_emb.clear();
        n_sil_frames = 0;
    }
};

// Folds one step into the state: preds covers the step's whole sequence
// [cache; FIFO; chunk], n_spk values a row; the chunk core's predictions are
// appended to out_preds. `seq_len` is not read.
void streaming_update_sync(SortformerStreamState& st, const SortformerStreamParams& p, int32_t n_spk, int32_t d,
                           const std::vector<float>& chunk_embs, int32_t n_chunk_frames, const std::vector<float>& preds,
                           int32_t seq_len, int32_t lc_frames, int32_t rc_frames);

// Shrinks the cache to spkcache_len rows.
void compress_spkcache(SortformerStreamState& st, const SortformerStreamParams& p, int32_t n_spk, int32_t d);

}  // namespace ravlin::sortformer
