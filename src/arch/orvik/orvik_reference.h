// Test support: a double-precision host implementation of one orvik stream,
// stepped frame by frame, for the step-graph tests to compare against. It
// keeps its own state (windows of past keys and values instead of rings) and
// computes its features with a direct transform.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "arch/orvik/orvik_hparams.h"

namespace ravlin::orvik::reference {

using Vec = std::vector<double>;

struct Tensor {
    std::vector<int64_t> ne;    // four extents
    std::vector<float> values;  // widened from the stored type
};
using Tensors = std::map<std::string, Tensor>;

// Every tensor of a model file; throws std::runtime_error when it cannot be read.
Tensors read_tensors(const std::string& path);

// A model file's hyper-parameters, host tables and tensors; throws
// std::runtime_error when the file is refused.
struct ModelFile {
    HParams hp;
    HostTables tables;
    Tensors tensors;
};
ModelFile read_model(const std::string& path);

// ---- building blocks --------------------------------------------------------

// Rotate-half rotary positions of `heads` vectors of d values.
Vec rope(const Vec& x, int heads, int d, const std::vector<float>& freqs, int64_t position);

struct AttnShape {
    int n = 0, k = 0, d = 0, w = 0;  // query heads, key heads, head width, window
    bool xsa = false;
    double xsa_alpha = 1.0;
};
// Keys (rotated) and values of the last positions, oldest first, k * d values each.
struct Window {
    std::deque<Vec> keys, values;
};
// One position's attention: adds its key and value to the window, keeps the
// last w, attends the n query heads (rotated) over them and returns n * d values.
Vec attend(const AttnShape& s, Window& win, const Vec& q, const Vec& key, const Vec& value);

// Depthwise causal convolution of one frame over C channels with K taps
// (weight {K, C}, tap 0 the oldest input): `state` {K - 1, C} holds the
// previous inputs, oldest first, and is advanced. Returns the biased sums.
Vec conv_step(int K, int C, Vec& state, const Vec& input, const std::vector<float>& weight,
              const std::vector<float>& bias);

struct ScanShape {
    int Q = 0, P = 0, N = 0, G = 0;  // heads, head width, state size, groups
};
// One frame of the selective scan: S {N, P, Q} advanced, x {P, Q}, dt {Q}
// before softplus, A {Q}, B and C {N, G}. Returns y {P, Q} (no skip term).
Vec scan_step(const ScanShape& s, Vec& S, const Vec& x, const Vec& dt, const std::vector<float>& A, const Vec& B,
              const Vec& C);

// ---- one stream ---------------------------------------------------------------

// The values of one frame, as the step graph exposes them.
struct Frame {
    Vec mel;  // frame_mel_size
    double log_energy = 0.0;
    Vec mixer;                    // mixer output, hidden_size
    std::vector<Vec> layer_mix;   // per trunk layer: what its mixer adds
    std::vector<Vec> layer_out;   // per trunk layer: output after its MLP
    std::vector<Vec> scan_y;      // per trunk layer: scan output (d_inner; empty for attention layers)
    Vec trunk;                    // normalised trunk output
    Vec vad_hidden;               // voice-activity branch output before the readouts
    double vad_logit = 0.0;
    double lookahead_logit = 0.0;  // after the no-speech replacement of the first frames
    double speech_in = 0.0;        // the previous frame's main speech probability
    Vec turn_input;                // hidden_size + vad_embed_size
    Vec speech_embed;
    Vec turn_hidden;
    Vec turn_logits;  // n_horizons
    double speech = 0.0;  // sigmoid(lookahead_logit)
    double turn = 0.0;    // sigmoid(turn_logits[0])
};

class Stream {
public:
    Stream(const HParams& hp, Tensors tensors);

    void reset();
    Frame step(const float* samples);  // frame_samples samples
    std::vector<Frame> run(const float* samples, int64_t frames);

    int64_t position() const { return position_; }
    const Vec& scan_state(int layer) const { return ssm_[static_cast<size_t>(layer)]; }  // {N, P, Q}
    const Vec& conv_state(int layer) const { return conv_[static_cast<size_t>(layer)]; }  // {K - 1, conv_dim}

private:
    const std::vector<float>& w(const std::string& name, std::vector<int64_t> ne) const;
    Vec features(const float* samples, Frame& f);
    Vec mlp(const std::string& p, const Vec& x, int width, int ffn) const;
    Vec attention(const std::string& p, const Vec& x, int width, int cache);
    Vec mamba(const std::string& p, const Vec& x, int layer, Vec& scan_y);

    HParams hp_;
    Tensors t_;
    Vec feature_carry_;
    double speech_carry_ = 0.0;
    std::vector<Vec> conv_, ssm_;
    std::vector<Window> windows_;
    std::vector<float> audio_context_;
    int64_t position_ = 0;
};

}  // namespace ravlin::orvik::reference
