// Nemotron-3 stream settings, latency presets and the speaker cache kept
// between chunk steps. Counts are encoder frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_hparams.h"
#include "core/diarize_cache.h"
#include "ravlin.h"

namespace ravlin::nemotron3_diar {

struct StreamParams {
    int32_t chunk_len = 340;
    int32_t lc = 0;
    int32_t rc = 40;
    int32_t fifo_len = 40;
    int32_t spkcache_len = 264;
    int32_t spkcache_update_period = 300;
    int32_t spkcache_sil_frames_per_spk = 1;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
};

struct StreamPreset {
    const char* name;
    int32_t spkcache_len;
    int32_t fifo_len;
    int32_t chunk_len;
    int32_t rc;
    int32_t spkcache_update_period;
};

// Rows 0-3 are the presets 1-4 of ravlin_nemotron3_diar_preset; "small" is
// reached through RAVLIN_NEMOTRON3_DIAR_PRESET only.
inline constexpr StreamPreset k_presets[] = {
    {"very_high_latency", 264, 40, 340, 40, 300},
    {"low_latency", 264, 264, 9, 4, 222},
    {"very_low_latency", 264, 264, 6, 2, 222},
    {"ultra_low_latency", 264, 264, 3, 1, 222},
    {"small", 24, 10, 20, 2, 20},
};

// True for the presets 0-4.
bool preset_is_valid(int32_t preset);

// The model's stream and score settings as stored (lc 0), then preset 1-4,
// then the preset named by RAVLIN_NEMOTRON3_DIAR_PRESET.
StreamParams resolve_stream_params(const Nemotron3DiarHParams& hp, int32_t preset);

// 0, or 1 for settings no stream can run with: chunk_len below 1, or a
// negative context or length.
ravlin_status validate_stream_params(const StreamParams& p);

// The cache rule of these settings.
diarize_cache::Rule cache_rule(const StreamParams& p);

// The speaker cache, FIFO and pending output of one stream; moved, never copied.
struct StreamState : diarize_cache::State {
    StreamState() = default;
    StreamState(StreamState&&) = default;
    StreamState& operator=(StreamState&&) = default;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
};

// Folds one step into the state: preds holds a row of n for every frame of the
// step's sequence [cache; FIFO; chunk]; the chunk's lc and rc context rows never
// enter the FIFO; empty cache slots take sil_emb.
void streaming_update(StreamState& st, const StreamParams& p, int32_t n, int32_t d, const std::vector<float>& chunk_embs,
                      int32_t n_chunk, const std::vector<float>& preds, int32_t lc, int32_t rc,
                      const std::vector<float>& sil_emb);

using diarize_cache::aten_topk_indices;

// The first extent of a 1-D NumPy array of little-endian int64 ("<i8") or
// bool ("|b1") values into `out`; false for any other file, and for an extent
// that is negative or larger than the file holds.
bool read_npy_1d(const std::string& path, std::vector<int64_t>& out);

}  // namespace ravlin::nemotron3_diar
