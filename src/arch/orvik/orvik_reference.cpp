/*
 * Runs one stream frame by frame in plain scalar loops, so results can be checked against
 * hand-worked numbers. A model is loaded from file as named float tensors and handed to Stream,
 * whose step takes audio through features, mixer, trunk layers, the voice-activity branch and then
 * the turn branch. The free functions for rotation, attention, convolution and scan hold no state
 * of their own: the caller passes it in, and Stream keeps one copy per layer or attention block.
 * Frames must be stepped in order, because each step advances the carries, windows and position;
 * reset returns to the start.
 */
#include "arch/orvik/orvik_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "frontend/test_reference.h"
#include "ggml.h"
#include "gguf.h"
#include "graph/block_test_support.h"

namespace ravlin::orvik::reference {

namespace bt = ravlin::block_test;

Tensors read_tensors(const std::string& path) {
    ggml_context* data = nullptr;
    // With no_alloc false and a context to fill, gguf also loads the tensor data, which is why
    // t->data can be read below. Both contexts are then freed here.
    gguf_init_params params{false, &data};
    gguf_context* g = gguf_init_from_file(path.c_str(), params);
    if (!g) throw std::runtime_error("cannot read " + path);
    Tensors out;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const char* name = gguf_get_tensor_name(g, i);
        const ggml_tensor* t = ggml_get_tensor(data, name);
        Tensor& r = out[name];
        // ggml always stores four extents and sets the unused ones to 1; Stream::w pads its
        // expected shape the same way before comparing.
        r.ne.assign(t->ne, t->ne + 4);
        r.values.resize(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(r.values.data(), t->data, r.values.size() * sizeof(float));
        } else {
            const ggml_type_traits* tr = ggml_get_type_traits(t->type);
            if (!tr || !tr->to_float) throw std::runtime_error(std::string("no float conversion for ") + name);
            tr->to_float(t->data, r.values.data(), ggml_nelements(t));
        }
    }
    gguf_free(g);
    ggml_free(data);
    return out;
}

ModelFile read_model(const std::string& path) {
    // Only metadata is needed at this point, so no tensor context is requested; read_tensors opens
    // the file again for the data.
    gguf_init_params params{true, nullptr};
    gguf_context* g = gguf_init_from_file(path.c_str(), params);
    if (!g) throw std::runtime_error("cannot read " + path);
    ModelFile m;
    ravlin_status st = read_hparams(g, m.hp);
    if (st == RAVLIN_OK) st = read_host_tables(g, path.c_str(), m.hp, m.tables);
    // Freed before the status is tested, so a refused file releases it too.
    gguf_free(g);
    if (st != RAVLIN_OK) throw std::runtime_error("model file refused: " + path);
    m.tensors = read_tensors(path);
    return m;
}

// Pairs value j of a head with value j + d/2 and turns the pair by freqs[j] * position radians.
// With d = 4, freqs {1, 0.5} and position 2, pair (0, 2) turns by 2 and pair (1, 3) by 1; position
// 0 changes nothing. d must be even, or the last value of each head stays zero.
Vec rope(const Vec& x, int heads, int d, const std::vector<float>& freqs, int64_t position) {
    Vec y(x.size());
    const int half = d / 2;
    for (int h = 0; h < heads; ++h) {
        const double* a = x.data() + static_cast<size_t>(h) * d;
        double* o = y.data() + static_cast<size_t>(h) * d;
        for (int j = 0; j < half; ++j) {
            const double angle = static_cast<double>(freqs[static_cast<size_t>(j)]) * static_cast<double>(position);
            const double c = std::cos(angle), s = std::sin(angle);
            o[j] = a[j] * c - a[j + half] * s;
            o[j + half] = a[j + half] * c + a[j] * s;
        }
    }
    return y;
}

// The new key and value go in before the window is trimmed, so a position always attends to
// itself, provided w is at least 1. No causal mask is needed, as the window holds nothing later
// than the current position.
Vec attend(const AttnShape& s, Window& win, const Vec& q, const Vec& key, const Vec& value) {
    win.keys.push_back(key);
    win.values.push_back(value);
    while (static_cast<int>(win.keys.size()) > s.w) {
        win.keys.pop_front();
        win.values.pop_front();
    }
    // Consecutive query heads share a key head, so n must be a multiple of k: with n = 4 and k =
    // 2, query heads 0 and 1 read key head 0, and 2 and 3 read key head 1.
    const int group = s.n / s.k;
    const double scale = 1.0 / std::sqrt(static_cast<double>(s.d));
    Vec out(static_cast<size_t>(s.n) * s.d, 0.0);
    for (int h = 0; h < s.n; ++h) {
        const size_t qo = static_cast<size_t>(h) * s.d, ko = static_cast<size_t>(h / group) * s.d;
        std::vector<double> p(win.keys.size());
        for (size_t j = 0; j < p.size(); ++j) {
            double dot = 0.0;
            for (int i = 0; i < s.d; ++i) dot += q[qo + i] * win.keys[j][ko + i];
            p[j] = dot * scale;
        }
        bt::softmax(p);
        double* o = out.data() + qo;
        for (size_t j = 0; j < p.size(); ++j)
            for (int i = 0; i < s.d; ++i) o[i] += p[j] * win.values[j][ko + i];
        // Subtracts alpha times the output's projection onto this position's own value. Output (1,
        // 1) with value (0, 2) gives ov = 2, vv = 4, and so (1, 1 - alpha). The floor on vv avoids
        // dividing by zero; for an all-zero value ov is 0 and the output is unchanged. Both sums
        // must be finished before o is modified.
        if (s.xsa) {
            double ov = 0.0, vv = 0.0;
            for (int i = 0; i < s.d; ++i) {
                ov += o[i] * value[ko + i];
                vv += value[ko + i] * value[ko + i];
            }
            const double c = s.xsa_alpha * ov / std::max(vv, 1e-12);
            for (int i = 0; i < s.d; ++i) o[i] -= c * value[ko + i];
        }
    }
    return out;
}

// The current input meets the last tap and the stored inputs meet the earlier ones. With taps 1,
// 10, 100 and inputs 1, 2, 3, the third call gives 1 + 20 + 300 = 321 and leaves 2, 3 in the
// state. The caller must have sized the state to (K - 1) * C.
Vec conv_step(int K, int C, Vec& state, const Vec& input, const std::vector<float>& weight,
              const std::vector<float>& bias) {
    const int past = K - 1;
    Vec out(static_cast<size_t>(C));
    for (int ch = 0; ch < C; ++ch) {
        double* st = state.data() + static_cast<size_t>(ch) * past;
        const float* wk = weight.data() + static_cast<size_t>(ch) * K;
        double sum = bias[static_cast<size_t>(ch)] + input[static_cast<size_t>(ch)] * wk[past];
        for (int k = 0; k < past; ++k) sum += st[k] * wk[k];
        out[static_cast<size_t>(ch)] = sum;
        for (int k = 0; k + 1 < past; ++k) st[k] = st[k + 1];
        // With K = 1 there is no history, and the guard prevents a write in front of the buffer.
        if (past > 0) st[past - 1] = input[static_cast<size_t>(ch)];
    }
    return out;
}

Vec scan_step(const ScanShape& s, Vec& S, const Vec& x, const Vec& dt, const std::vector<float>& A, const Vec& B,
              const Vec& C) {
    Vec y(static_cast<size_t>(s.Q) * s.P, 0.0);
    const int heads_per_group = s.Q / s.G;
    for (int q = 0; q < s.Q; ++q) {
        // Softplus. Above 20 it differs from its argument by only about 2e-9, and using the
        // argument directly keeps exp from overflowing.
        const double d = dt[q] > 20.0 ? dt[q] : std::log1p(std::exp(dt[q]));
        const double decay = std::exp(static_cast<double>(A[static_cast<size_t>(q)]) * d);
        // Heads of one group share a row of B and C, while each head has its own step size and
        // decay. Q must be a multiple of G.
        const double* b = B.data() + static_cast<size_t>(q / heads_per_group) * s.N;
        const double* c = C.data() + static_cast<size_t>(q / heads_per_group) * s.N;
        for (int p = 0; p < s.P; ++p) {
            const double xv = x[static_cast<size_t>(q) * s.P + p];
            double* st = S.data() + (static_cast<size_t>(q) * s.P + p) * s.N;
            double acc = 0.0;
            for (int n = 0; n < s.N; ++n) {
                // The state is updated before it is read out, so an input already affects its own
                // frame. With A = -1, d = 1, B = 0.5, C = 3 and x = 2, the state becomes 1 and y
                // is 3; a following x = 0 gives 3/e.
                st[n] = st[n] * decay + d * b[n] * xv;
                acc += st[n] * c[n];
            }
            y[static_cast<size_t>(q) * s.P + p] = acc;
        }
    }
    return y;
}

// ---- stream -----------------------------------------------------------------

Stream::Stream(const HParams& hp, Tensors tensors) : hp_(hp), t_(std::move(tensors)) { reset(); }

// The constructor relies on this to size the buffers as well as to zero them.
void Stream::reset() {
    const int L = hp_.n_layers();
    feature_carry_.assign(static_cast<size_t>(hp_.frame_input_size), 0.0);
    speech_carry_ = 0.0;
    conv_.assign(static_cast<size_t>(L), Vec());
    ssm_.assign(static_cast<size_t>(L), Vec());
    for (int i = 0; i < L; ++i) {
        // Attention layers keep an empty entry, so conv_ and ssm_ can be indexed by layer number.
        // windows_ is indexed by attention cache number instead.
        if (!hp_.is_mamba(i)) continue;
        conv_[i].assign(static_cast<size_t>(hp_.mamba.conv_kernel - 1) * hp_.conv_dim, 0.0);
        ssm_[i].assign(static_cast<size_t>(hp_.mamba.state_size) * hp_.mamba.head_dim * hp_.n_ssm_heads, 0.0);
    }
    windows_.assign(static_cast<size_t>(hp_.n_attn_caches()), Window());
    audio_context_.assign(static_cast<size_t>(hp_.context_samples), 0.0f);
    position_ = 0;
}

// A missing or differently shaped tensor is reported when it is first used, not at construction.
// Extents are innermost first, so {width, ffn} means ffn rows of width values. The reference
// points into t_ and stays valid for the life of the stream.
const std::vector<float>& Stream::w(const std::string& name, std::vector<int64_t> ne) const {
    auto it = t_.find(name);
    if (it == t_.end()) throw std::runtime_error("reference: no tensor " + name);
    ne.resize(4, 1);
    if (it->second.ne != ne) throw std::runtime_error("reference: tensor " + name + " has other extents");
    return it->second.values;
}

Vec Stream::features(const float* samples, Frame& f) {
    const int ctx = hp_.context_samples, frame = hp_.frame_samples, n_fft = hp_.n_fft, M = hp_.num_mels;
    const std::vector<float>& bank = w("frontend.mel_filterbank", {hp_.n_bins, M});
    // The context goes in front of the new samples so that windows can span the frame boundary.
    // The last window's start plus n_fft must fit within context plus frame.
    std::vector<float> audio(audio_context_);
    audio.insert(audio.end(), samples, samples + frame);
    f.mel.assign(static_cast<size_t>(hp_.frame_mel_size), 0.0);
    for (int m = 0; m < hp_.mel_frames_per_frame; ++m) {
        std::vector<double> windowed(static_cast<size_t>(n_fft));
        for (int i = 0; i < n_fft; ++i)
            windowed[i] = audio[static_cast<size_t>(m) * hp_.hop_length + i] *
                          (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n_fft));
        const std::vector<double> power = test_ref::power(windowed);
        for (int b = 0; b < M; ++b) {
            double e = 0.0;
            for (int j = 0; j < hp_.n_bins; ++j) e += bank[static_cast<size_t>(b) * hp_.n_bins + j] * power[j];
            // The floor keeps the logarithm finite on silence. An energy of 1 maps to 1, as (0 +
            // 4) * 0.25.
            f.mel[static_cast<size_t>(m) * M + b] = (std::log10(std::max<double>(hp_.mel_floor, e)) + 4.0) * 0.25;
        }
    }
    // Taken from the joined buffer, not just the new samples, so a context longer than one frame
    // also carries over correctly.
    audio_context_.assign(audio.end() - ctx, audio.end());
    double sum = 0.0;
    for (int i = 0; i < frame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // Natural log of the RMS of the new samples alone, unlike the mel values, which use log10 and
    // include context.
    f.log_energy = std::log(std::max<double>(hp_.log_energy_floor, std::sqrt(sum / frame)));
    Vec x = f.mel;
    x.push_back(f.log_energy);
    return x;
}

// Returns only the increment; step adds it to the input. The SiLU of the gate projection scales
// the up projection value by value.
Vec Stream::mlp(const std::string& p, const Vec& x, int width, int ffn) const {
    const Vec y = bt::rms_norm(x, width, w(p + ".norm_mlp.weight", {width}), hp_.rms_eps);
    const Vec gate = bt::linear(y, width, w(p + ".mlp.gate.weight", {width, ffn}), ffn, nullptr);
    Vec up = bt::linear(y, width, w(p + ".mlp.up.weight", {width, ffn}), ffn, nullptr);
    for (size_t i = 0; i < up.size(); ++i) up[i] *= bt::silu(gate[i]);
    return bt::linear(up, ffn, w(p + ".mlp.down.weight", {ffn, width}), width, nullptr);
}

// cache selects both the hyper-parameters and the window, so each block must get the same number
// on every frame.
Vec Stream::attention(const std::string& p, const Vec& x, int width, int cache) {
    const AttnHParams& r = hp_.cache_attention(cache);
    const int n = r.num_heads, k = r.num_kv_heads, d = r.head_dim;
    const std::vector<float>& freqs = w("rope.freqs", {hp_.attention.head_dim / 2});
    const Vec y = bt::rms_norm(x, width, w(p + ".norm_attn.weight", {width}), hp_.rms_eps);
    // One projection holds queries, keys and values in that order, in units of d: with n = 4 and k
    // = 2, heads 0-3 are queries, 4-5 keys and 6-7 values.
    const Vec qkv = bt::linear(y, width, w(p + ".attn.qkv.weight", {width, int64_t{n + 2 * k} * d}), (n + 2 * k) * d,
                               nullptr);
    const auto part = [&](int from, int count) {
        return Vec(qkv.begin() + int64_t{from} * d, qkv.begin() + int64_t{from + count} * d);
    };
    // Queries and keys are normalised per head and then rotated; values are neither. Stored keys
    // keep the rotation of their own position, since the dot product of two rotated vectors
    // depends only on the distance between their positions.
    const Vec q = rope(bt::rms_norm(part(0, n), d, w(p + ".attn.q_norm.weight", {d}), hp_.rms_eps), n, d, freqs,
                       position_);
    const Vec key = rope(bt::rms_norm(part(n, k), d, w(p + ".attn.k_norm.weight", {d}), hp_.rms_eps), k, d, freqs,
                         position_);
    const AttnShape shape{n, k, d, r.sliding_window, r.xsa, r.xsa_alpha};
    const Vec out = attend(shape, windows_[static_cast<size_t>(cache)], q, key, part(n + k, k));
    return bt::linear(out, n * d, w(p + ".attn.out.weight", {int64_t{n} * d, width}), width, nullptr);
}

Vec Stream::mamba(const std::string& p, const Vec& x, int layer, Vec& scan_y) {
    const int H = hp_.hidden_size, D = hp_.d_inner, C = hp_.conv_dim, Q = hp_.n_ssm_heads, P = hp_.mamba.head_dim,
              N = hp_.mamba.state_size, G = hp_.mamba.num_groups, K = hp_.mamba.conv_kernel;
    const Vec y0 = bt::rms_norm(x, H, w(p + ".norm_mix.weight", {H}), hp_.rms_eps);
    // The projection is cut into D gate values, C convolution inputs and Q raw step sizes. After
    // the convolution its channels are cut again into x, B and C: with D = 8 and G * N = 2,
    // channels 0-7, 8-9 and 10-11.
    const Vec all = bt::linear(y0, H, w(p + ".ssm.in.weight", {H, hp_.ssm_in_size()}), hp_.ssm_in_size(), nullptr);
    const Vec xbc(all.begin() + D, all.begin() + D + C);
    Vec yc = conv_step(K, C, conv_[static_cast<size_t>(layer)], xbc, w(p + ".ssm.conv1d.weight", {K, C}),
                       w(p + ".ssm.conv1d.bias", {C}));
    for (double& v : yc) v = bt::silu(v);
    const Vec xs(yc.begin(), yc.begin() + D);
    const Vec B(yc.begin() + D, yc.begin() + D + G * N);
    const Vec Cc(yc.begin() + D + G * N, yc.end());
    const std::vector<float>& dt_bias = w(p + ".ssm.dt.bias", {Q});
    Vec dt(all.begin() + D + C, all.end());
    for (int q = 0; q < Q; ++q) dt[q] += dt_bias[q];
    scan_y = scan_step({Q, P, N, G}, ssm_[static_cast<size_t>(layer)], xs, dt, w(p + ".ssm.a", {1, Q}), B, Cc);
    const std::vector<float>& skip = w(p + ".ssm.d", {Q});
    Vec g(static_cast<size_t>(D));
    // The skip factor is per head, hence c / P. It is added outside scan_step, so the exposed
    // scan_y excludes both skip and gate.
    for (int c = 0; c < D; ++c) g[c] = (scan_y[c] + xs[c] * skip[c / P]) * bt::silu(all[c]);
    // Normalises each group of D / G channels separately with unit weights; the learned gain spans
    // all D channels and is therefore applied afterwards.
    g = bt::rms_norm(g, D / G, std::vector<float>(static_cast<size_t>(D / G), 1.0f), hp_.rms_eps);
    const std::vector<float>& gw = w(p + ".ssm.norm_gated.weight", {D});
    for (int c = 0; c < D; ++c) g[c] *= gw[c];
    return bt::linear(g, D, w(p + ".ssm.out.weight", {D, H}), H, nullptr);
}

Frame Stream::step(const float* samples) {
    const int H = hp_.hidden_size, F = hp_.frame_input_size, V = hp_.vad_branch.hidden_size,
              U = hp_.turn_branch.hidden_size, E = hp_.vad_embed_size, R = hp_.n_horizons;
    Frame f;
    const Vec x = features(samples, f);
    // The previous frame's features come first, and are zeros on the first frame. Input F - 1 is
    // thus the previous log energy and input F the current first mel value.
    Vec in = feature_carry_;
    in.insert(in.end(), x.begin(), x.end());
    feature_carry_ = x;
    Vec h = bt::rms_norm(bt::linear(in, 2 * F, w("mixer.proj.weight", {2 * F, H}), H, nullptr), H,
                         w("mixer.norm_out.weight", {H}), hp_.rms_eps);
    f.mixer = h;
    int cache = 0;
    for (int i = 0; i < hp_.n_layers(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        Vec scan_y;
        // The counter moves only on attention layers and continues into the two branches, which
        // take the next numbers in this fixed order.
        const Vec m = hp_.is_mamba(i) ? mamba(p, h, i, scan_y) : attention(p, h, H, cache++);
        h = bt::add(h, m);
        h = bt::add(h, mlp(p, h, H, hp_.ffn_size));
        f.layer_mix.push_back(m);
        f.layer_out.push_back(h);
        f.scan_y.push_back(scan_y);
    }
    f.trunk = bt::rms_norm(h, H, w("trunk.norm_out.weight", {H}), hp_.rms_eps);

    Vec a = bt::linear(bt::rms_norm(f.trunk, H, w("head.vad.norm_in.weight", {H}), hp_.rms_eps), H,
                       w("head.vad.down.weight", {H, V}), V, nullptr);
    a = bt::add(a, attention("head.vad.blk", a, V, cache++));
    a = bt::add(a, mlp("head.vad.blk", a, V, hp_.vad_branch.ffn_size));
    f.vad_hidden = bt::rms_norm(a, V, w("head.vad.norm_out.weight", {V}), hp_.rms_eps);
    const std::vector<float>& ro_b = w("head.vad.readout.bias", {1});
    const std::vector<float>& la_b = w("head.vad.readout_la.bias", {1});
    f.vad_logit = bt::linear(f.vad_hidden, V, w("head.vad.readout.weight", {V, 1}), 1, &ro_b)[0];
    f.lookahead_logit = bt::linear(f.vad_hidden, V, w("head.vad.readout_la.weight", {V, 1}), 1, &la_b)[0];

    // Read before it is overwritten, so the turn branch sees the previous frame's speech
    // probability, and 0 on the first frame.
    f.speech_in = speech_carry_;
    speech_carry_ = bt::sigmoid(f.vad_logit);
    const std::vector<float>& ew = w("head.turn.speech_embed.weight", {E});
    const std::vector<float>& eb = w("head.turn.speech_embed.bias", {E});
    f.speech_embed.resize(static_cast<size_t>(E));
    for (int j = 0; j < E; ++j) f.speech_embed[j] = ew[j] * f.speech_in + eb[j];
    f.turn_input = bt::rms_norm(f.trunk, H, w("head.turn.norm_in.weight", {H}), hp_.rms_eps);
    f.turn_input.insert(f.turn_input.end(), f.speech_embed.begin(), f.speech_embed.end());
    Vec u = bt::linear(f.turn_input, H + E, w("head.turn.down.weight", {H + E, U}), U, nullptr);
    u = bt::add(u, attention("head.turn.blk", u, U, cache++));
    u = bt::add(u, mlp("head.turn.blk", u, U, hp_.turn_branch.ffn_size));
    f.turn_hidden = bt::rms_norm(u, U, w("head.turn.norm_out.weight", {U}), hp_.rms_eps);
    const std::vector<float>& tb = w("head.turn.readout.bias", {R});
    f.turn_logits = bt::linear(f.turn_hidden, U, w("head.turn.readout.weight", {U, R}), R, &tb);

    // Replaces the output only while position_ is below lookahead_frames. The speech carry comes
    // from vad_logit, so the turn branch is unaffected.
    if (position_ < hp_.lookahead_frames) f.lookahead_logit = hp_.no_speech_logit;
    f.speech = bt::sigmoid(f.lookahead_logit);
    f.turn = bt::sigmoid(f.turn_logits[0]);
    // Advanced last, so all attention blocks of a frame rotate by the same position.
    ++position_;
    return f;
}

// Continues from the current state without a reset, so two runs over consecutive audio match one
// longer run.
std::vector<Frame> Stream::run(const float* samples, int64_t frames) {
    std::vector<Frame> out;
    for (int64_t i = 0; i < frames; ++i) out.push_back(step(samples + i * hp_.frame_samples));
    return out;
}

}  // namespace ravlin::orvik::reference
