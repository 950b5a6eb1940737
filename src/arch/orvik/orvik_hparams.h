// orvik streaming voice-activity and end-of-turn model: hyper-parameters read
// from the model file, and the host tables computed at load.
#pragma once

#include <cstdint>
#include <vector>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin::orvik {

inline constexpr const char* k_family = "orvik";
inline constexpr int k_max_layers = 64;
inline constexpr int k_max_horizons = 64;

// One attention record (trunk, voice-activity branch or turn branch).
struct AttnHParams {
    int32_t num_heads = 0;
    int32_t num_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t sliding_window = 0;  // positions a query sees, itself included
    float rope_theta = 0.0f;
    bool xsa = false;  // remove each head's own-value component from its output
    float xsa_alpha = 0.0f;
};

struct MambaHParams {
    int32_t expand = 0;
    int32_t head_dim = 0;
    int32_t state_size = 0;
    int32_t num_groups = 0;
    int32_t conv_kernel = 0;
};

struct BranchHParams {
    int32_t hidden_size = 0;
    int32_t ffn_size = 0;
    AttnHParams attention;
};

struct HParams {
    int32_t sample_rate = 0;
    int32_t frame_samples = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t num_mels = 0;
    int32_t context_samples = 0;
    float mel_floor = 0.0f;
    float log_energy_floor = 0.0f;
    int32_t hidden_size = 0;
    int32_t ffn_size = 0;
    float rms_eps = 0.0f;
    std::vector<bool> layers;  // one entry per trunk layer, true for a state-space layer
    int32_t mixer_context_frames = 0;
    MambaHParams mamba;
    AttnHParams attention;  // every trunk attention layer
    BranchHParams vad_branch;
    BranchHParams turn_branch;
    int32_t n_horizons = 0;
    int32_t vad_embed_size = 0;
    int32_t lookahead_frames = 0;
    float no_speech_logit = 0.0f;
    double threshold = 0.0;
    // Derived.
    int32_t mel_frames_per_frame = 0;
    int32_t n_bins = 0;
    int32_t frame_mel_size = 0;
    int32_t frame_input_size = 0;
    int32_t d_inner = 0;
    int32_t n_ssm_heads = 0;
    int32_t conv_dim = 0;

    int n_layers() const { return static_cast<int>(layers.size()); }
    bool is_mamba(int layer) const { return layers[static_cast<size_t>(layer)]; }
    // Rows of the state-space input projection: gate, convolution input, step sizes.
    int32_t ssm_in_size() const { return 2 * d_inner + 2 * mamba.num_groups * mamba.state_size + n_ssm_heads; }
    // Key-value caches: the trunk's attention layers in order, then the two branches.
    int n_attn_caches() const;
    const AttnHParams& cache_attention(int cache) const;
};

// Reads and checks every hyper-parameter key in its fixed order and fills the
// derived fields. 0, or 4 after the first failure's message; `out` is only
// written on success.
ravlin_status read_hparams(const gguf_context* ctx, HParams& out);

// Tables the host front end and the rotary positions use.
struct HostTables {
    std::vector<float> rope_freqs;       // head_dim / 2 rotary frequencies
    std::vector<double> mel_filterbank;  // num_mels bands of n_bins values
    std::vector<int32_t> band_begin;     // per band: its first and one past its last non-zero bin
    std::vector<int32_t> band_end;
    std::vector<double> window;          // periodic Hann, n_fft values
    std::vector<double> dft_cos;         // cos(2*pi*i/n_fft)
    std::vector<double> dft_sin;         // -sin(2*pi*i/n_fft)
};

// The window and transform tables of an n_fft-point front end.
void fill_transform_tables(int n_fft, HostTables& t);
// The non-zero bin range of each of the `num_mels` bands of `t.mel_filterbank`.
void fill_band_ranges(int num_mels, HostTables& t);

// Reads "rope.freqs" and "frontend.mel_filterbank" from the file at `path`
// (described by `gguf`) and fills the transform tables: 0, or 4 after a message.
ravlin_status read_host_tables(const gguf_context* gguf, const char* path, const HParams& hp, HostTables& out);

}  // namespace ravlin::orvik
