// The Voxtral Realtime audio encoder graphs: the causal convolution embedder,
// the sliding-window RoPE encoder blocks, the final norm and the projector,
// over a whole clip, a batch of clips, or (for streams) one chunk at a time
// with the convolution caches and the encoder's KV ring. Every builder only
// adds nodes to the caller's metadata context; masks and positions are filled
// by the caller after allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "ggml.h"

namespace ravlin::voxtral_realtime {

inline constexpr int k_encoder_nodes = 8192;
inline constexpr int k_embedder_nodes = 2048;

// Encoder frames of n_mel_frames log-mel frames (the stride-2 convolution).
inline int32_t encoder_frames(int32_t n_mel_frames) { return ((n_mel_frames - 2) >> 1) + 1; }

struct EncoderBuild {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel = nullptr;        // "enc.mel.in" F32 [num_mel_bins, n_mel_frames]
    ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T_enc]
    ggml_tensor* mask = nullptr;       // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor* proj_out = nullptr;   // "proj.out" F32 [hidden, n_audio]
    ggml_tensor* embedder_out = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* enc_out = nullptr;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
};

struct EncoderBuildBatched {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel = nullptr;        // "enc.mel.in.batched" F32 [num_mel_bins, n_mel_frames, n_batch]
    ggml_tensor* positions = nullptr;  // "enc.positions.batched" I32 [T_enc]
    ggml_tensor* mask = nullptr;       // "enc.attn_mask.batched" F16 [T_enc, T_enc], shared by the rows
    ggml_tensor* proj_out = nullptr;   // "proj.out.batched" F32 [hidden, n_audio, n_batch]
    int32_t T_enc = 0;
    int32_t n_audio = 0;
    int32_t n_batch = 0;
};

struct EmbedderBuild {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel = nullptr;  // "enc.mel.in"
    ggml_tensor* out = nullptr;  // "enc.embedder.out" F32 [d_model, T_enc]
    int32_t T_enc = 0;
};

struct EmbedderChunkBuild {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel = nullptr;          // "enc.mel.chunk.in" F32 [num_mel_bins, n_new_mel]
    ggml_tensor* conv0_cache = nullptr;  // "enc.conv0.cache" F32 [num_mel_bins, 2]
    ggml_tensor* conv1_cache = nullptr;  // "enc.conv1.cache" F32 [d_model, 1]
    ggml_tensor* out = nullptr;          // "enc.embedder.chunk.out" F32 [d_model, n_new_mel / 2]
    ggml_tensor* conv1_next = nullptr;   // "enc.conv1.cache.next" F32 [d_model, 1]
    int32_t n_out = 0;
};

struct EncoderChunkBuild {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* embed_in = nullptr;   // "enc.chunk.embed_in" F32 [d_model, n_new]
    ggml_tensor* positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
    ggml_tensor* mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor* proj_out = nullptr;   // "enc.chunk.proj_out" F32 [hidden, n_new / ds]
    ggml_tensor* enc_out = nullptr;    // "enc.chunk.enc_out"
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_audio = 0;
};

// Whole clip: embedder, blocks, final norm, projector. An empty record after a message
// when n_mel_frames <= 4 or the clip yields no audio token. The mask must hide
// every key a window or more before its query (encoder_mask): without flash
// attention, queries attend block by block to the keys they can see.
EncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool use_flash);
// The same over n_batch clips of n_mel_frames each, one mask and position list for all.
EncoderBuildBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool use_flash);
// The convolution embedder alone over a whole clip.
EmbedderBuild build_embedder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames);
// The embedder over n_new_mel (even, at least 2) new frames after the two caches.
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new_mel);
// The encoder's key/value ring of n_positions slots (F32, position-major: the
// encoder writes and compacts whole positions); false after an error message.
bool init_encoder_ring(causal_lm::KvCache& ring, ggml_backend_t backend, const HParams& hp, int32_t n_positions);
// The encoder over n_new embedder frames written into `ring` from write_slot,
// attending to ring slots [read_start, read_start + read_len).
EncoderChunkBuild build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool use_flash);

// The F16 attention mask of n_query queries at absolute positions query0 ...
// over n_key keys at key0 ...: 0 where encoder_key_visible, -inf elsewhere;
// [n_key, n_query], keys fastest.
std::vector<ggml_fp16_t> encoder_mask(int32_t n_query, int64_t query0, int32_t n_key, int64_t key0, int32_t window);
// n positions from `first`.
std::vector<int32_t> position_range(int64_t first, int32_t n);

// Allocates `graph` on the session scheduler, lets `set_inputs` upload the
// inputs, computes it and stores the compute time (microseconds) in
// *compute_us when given. 0; 8 without a scheduler or on a compute failure; 7
// when the graph cannot be allocated.
ravlin_status stream_run_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                               int64_t* compute_us);

}  // namespace ravlin::voxtral_realtime
