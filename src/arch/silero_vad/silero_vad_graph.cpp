/*
 * Turns 16 kHz audio frames into speech probabilities. The geometry is read and checked, the
 * file's tensors are bound, and build_derived recasts them as padded, dense and transposed
 * weights. A ggml graph then runs the spectrum, the encoder and the input half of the LSTM gates
 * for a block of frames at once, while host code runs the recurrence and the head frame by frame,
 * since each step needs the one before. ScoreState carries audio context, LSTM state and the
 * cached graph from call to call, so it must be reset before the first frame and fed in order.
 */
#include "arch/silero_vad/net.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "ggml-alloc.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/tensor_table.h"
#include "runtime/weights.h"

namespace ravlin::silero_vad {

// ---- hyper-parameters ---------------------------------------------------------------

HParams standard_hparams() {
    // The derived fields must agree with what check_hparams computes: 640 - 576 leaves 64 mirrored
    // samples, (640 - 256) / 128 + 1 gives 4 windows, and strides 1, 2, 2, 1 reduce them to 4, 2,
    // 1 and 1 steps.
    HParams hp;
    hp.encoder_channels = {129, 128, 64, 64, 128};
    hp.encoder_strides = {1, 2, 2, 1};
    hp.n_bins = 129;
    hp.n_bins_padded = 136;
    hp.window_samples = 576;
    hp.padded_samples = 640;
    hp.n_stft_frames = 4;
    hp.enc_steps = {4, 2, 1, 1};
    return hp;
}

namespace {

ravlin_status invalid(const char* why) {
    log_msg(RAVLIN_LOG_ERROR, "%s: invalid hparams: %s", k_family, why);
    return RAVLIN_ERR_GGUF_LOAD;
}

// Elements of one dense encoder matrix: far past the published geometry's
// 544 x 512, short of what a load could spend building it.
constexpr int64_t k_max_dense_values = int64_t{1} << 24;
// Window or spectrum values of one frame's transform (1088 in the published
// geometry), of which a graph holds up to 256 frames.
constexpr int64_t k_max_transform_values = int64_t{1} << 17;

}  // namespace

// Checks the raw fields and fills in the derived ones, each step relying on bounds tested above
// it, such as a positive hop before the division. On failure hp may be partly updated, so use it
// only after RAVLIN_OK.
ravlin_status check_hparams(HParams& hp) {
    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft)
        return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    // The unsigned comparison also rejects a negative context, which turns into a huge value. A
    // context no longer than a frame lets build_windows take the next one wholly from the newest
    // frame.
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 ||
        static_cast<uint32_t>(hp.context_samples) > static_cast<uint32_t>(hp.frame_samples))
        return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    hp.n_bins = hp.n_fft / 2 + 1;
    hp.n_bins_padded = (hp.n_bins + 7) / 8 * 8;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    // build_windows mirrors samples from index window - 2 downwards, so a pad as long as the
    // window would read before its start.
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples)
        return invalid("reflect_pad must be in [0, context + frame)");
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
    // A multiple of 8 makes the four gate blocks a multiple of 32, the tile width that
    // decode_block asserts.
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
        return invalid("lstm_hidden must be a positive multiple of 8");
    if (hp.encoder_channels[0] != hp.n_fft / 2 + 1) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
    hp.n_stft_frames = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    int32_t t = hp.n_stft_frames;
    for (int l = 0; l < 4; ++l) {
        const int32_t c = hp.encoder_channels[l + 1];
        const int32_t s = hp.encoder_strides[l];
        if (c < 1 || c > 4096 || s <= 0) return invalid("encoder channels and strides must be positive");
        // Output length for kernel 3 with one zero step on each side: 4 steps at stride 2 give (4
        // - 1) / 2 + 1 = 2.
        t = (t - 1) / s + 1;
        hp.enc_steps[l] = t;
    }
    if (hp.enc_steps[3] != 1) return invalid("the encoder must end on a single time step");
    if (int64_t{hp.n_stft_frames} * std::max(hp.n_fft, 2 * hp.n_bins_padded) > k_max_transform_values)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: invalid hparams: a frame's transform exceeds %lld values (%d windows of "
                                "stt.frontend.n_fft %d at stt.frontend.hop_length %d)",
                                k_family, static_cast<long long>(k_max_transform_values), hp.n_stft_frames, hp.n_fft,
                                hp.hop_length);
    for (int l = 0; l < 4; ++l) {
        const int64_t rows = int64_t{hp.steps(l)} * hp.channels(l);
        const int64_t cols = int64_t{hp.encoder_channels[static_cast<size_t>(l) + 1]} * hp.steps(l + 1);
        if (rows * cols > k_max_dense_values)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                    "%s: invalid hparams: an encoder convolution's dense matrix exceeds %lld values "
                                    "(convolution %d: %lld x %lld, from stt.silero_vad.encoder_channels and "
                                    "stt.silero_vad.encoder_strides)",
                                    k_family, static_cast<long long>(k_max_dense_values), l,
                                    static_cast<long long>(rows), static_cast<long long>(cols));
    }
    return RAVLIN_OK;
}

ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    constexpr Bounds k_channels{1, 4096, "the channel ceiling"};
    std::vector<int32_t> channels, strides;
    KeyReader r(ctx, k_family, "stt.frontend.");
    r.u32("sample_rate", ceiling::sample_rate_16k(), hp.sample_rate)
        .u32("n_fft", {2, 4096, "the FFT ceiling"}, hp.n_fft)
        .u32("hop_length", {1, 4096, "the FFT ceiling"}, hp.hop_length)
        .prefix("stt.vad.")
        .u32("frame_samples", {1, 16000, "one second"}, hp.frame_samples)
        .prefix("stt.silero_vad.")
        .u32("context_samples", {0, 16000, "one second"}, hp.context_samples)
        .u32("reflect_pad", {0, 32000, "two seconds"}, hp.reflect_pad)
        .u32("lstm_hidden", {8, 4096, "the LSTM ceiling"}, hp.lstm_hidden)
        .i32_array("encoder_channels", exactly(5, "the four convolutions' channels"), k_channels, channels)
        .i32_array("encoder_strides", exactly(4, "the four convolutions"), {1, 65536, "the stride ceiling"}, strides);
    RAVLIN_TRY(r.status());
    std::copy(channels.begin(), channels.end(), hp.encoder_channels.begin());
    std::copy(strides.begin(), strides.end(), hp.encoder_strides.begin());
    return check_hparams(hp);
}

// ---- weight binding -----------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<Weights>;

enum : int { kFft, kBins2, kIn, kOut, kLast, kH, kH4, kBlocks };

// Dimensions; inside the encoder blocks kIn / kOut are the block's channels.
weights::Dims silero_dims(const HParams& hp, int block) {
    // A negative block stands for tensors outside the encoder and leaves kIn and kOut zero. Block
    // 0 takes the unpadded channel count, 129 in the standard geometry, because the file's kernels
    // have no padding bins.
    weights::Dims d{};
    d[kFft] = hp.n_fft, d[kBins2] = 2LL * (hp.n_fft / 2 + 1), d[kLast] = hp.encoder_channels[4];
    d[kH] = hp.lstm_hidden, d[kH4] = 4LL * hp.lstm_hidden, d[kBlocks] = 4;
    if (block >= 0) d[kIn] = hp.encoder_channels[static_cast<size_t>(block)], d[kOut] = hp.encoder_channels[static_cast<size_t>(block) + 1];
    return d;
}

// The -1 groups hold single tensors; the kBlocks group repeats per encoder block, whose index
// fills %d and picks the slot. Sizes run fastest first, so a kernel is {3, in, out}, the order
// that build_derived indexes.
weights::TensorTable<Weights, HParams> make_table() {
    weights::TensorTable<Weights, HParams> t{k_family, silero_dims, {}};
    t.groups.push_back({-1,
                        {Spec{"frontend.stft_basis", {dim(kFft), dim(kBins2)}, 2, Kinds::f32, Fill::matrix,
                              RAVLIN_SLOT(Weights, stft_basis)}}});
    t.groups.push_back({kBlocks,
                        {Spec{"enc.%d.conv.weight", {fixed(3), dim(kIn), dim(kOut)}, 3, Kinds::f32, Fill::kernel,
                              RAVLIN_SLOT(Weights, conv_w[static_cast<size_t>(block)])},
                         Spec{"enc.%d.conv.bias", {dim(kOut)}, 1, Kinds::f32, Fill::bias,
                              RAVLIN_SLOT(Weights, conv_b[static_cast<size_t>(block)])}}});
    t.groups.push_back({-1,
                        {Spec{"lstm.weight_ih", {dim(kLast), dim(kH4)}, 2, Kinds::f32, Fill::matrix,
                              RAVLIN_SLOT(Weights, lstm_w_ih)},
                         Spec{"lstm.weight_hh", {dim(kH), dim(kH4)}, 2, Kinds::f32, Fill::matrix,
                              RAVLIN_SLOT(Weights, lstm_w_hh)},
                         Spec{"lstm.bias_ih", {dim(kH4)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, lstm_b_ih)},
                         Spec{"lstm.bias_hh", {dim(kH4)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, lstm_b_hh)},
                         Spec{"head.weight", {dim(kH)}, 1, Kinds::f32, Fill::matrix, RAVLIN_SLOT(Weights, head_w)},
                         Spec{"head.bias", {fixed(1)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, head_b)}}});
    return t;
}

}  // namespace

const weights::TensorTable<Weights, HParams>& tensor_table() {
    static const weights::TensorTable<Weights, HParams> table = make_table();
    return table;
}

ravlin_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    return weights::bind_tensors(ctx, tensor_table(), hp, w);
}

// ---- derived weights ----------------------------------------------------------------

void Net::release_derived() {
    // Clearing the pointers in w matters because their descriptors die with the context; the null
    // checks allow repeated calls. A cached graph refers to these tensors, so it must not run
    // after this.
    if (derived_ctx) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    if (derived_buf) safe_buffer_free(derived_buf);
    derived_buf = nullptr;
    w.stft_basis_padded = nullptr;
    w.enc_dense = {};
    w.enc_bias = {};
    w.lstm_bias = nullptr;
}

namespace {

std::vector<float> read_tensor(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void upload(ggml_tensor* t, const std::vector<float>& v) {
    graph::upload(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

// Needs bound weights and hparams that passed check_hparams. Rearranges the weights on the host,
// uploads the graph's share to primary and keeps the recurrent matrix and head in host vectors for
// decode_block. An earlier set is released first, so this can run again; a null primary returns
// out of memory.
ravlin_status build_derived(Net& net, ggml_backend_t primary) {
    const HParams& hp = net.hp;
    Weights& w = net.w;
    net.release_derived();

    // Ten descriptors follow: the basis, four matrices, four biases and the LSTM bias. Raise the
    // count when adding more, as ggml cannot grow the context. The last argument keeps tensor data
    // out of it.
    ggml_init_params ip{11 * ggml_tensor_overhead(), nullptr, true};
    net.derived_ctx = ggml_init(ip);
    if (!net.derived_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    ggml_context* ctx = net.derived_ctx;
    const int64_t c0 = hp.n_bins_padded;
    w.stft_basis_padded = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, 2 * c0);
    ggml_set_name(w.stft_basis_padded, "stft_basis_padded");
    for (int l = 0; l < 4; ++l) {
        const int64_t in = int64_t(hp.steps(l)) * hp.channels(l);
        const int64_t out = int64_t(hp.steps(l + 1)) * hp.channels(l + 1);
        w.enc_dense[l] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, out);
        ggml_format_name(w.enc_dense[l], "enc_dense.%d", l);
        w.enc_bias[l] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out);
        ggml_format_name(w.enc_bias[l], "enc_bias.%d", l);
    }
    w.lstm_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4LL * hp.lstm_hidden);
    ggml_set_name(w.lstm_bias, "lstm_bias");
    net.derived_buf = primary ? ggml_backend_alloc_ctx_tensors(ctx, primary) : nullptr;
    if (!net.derived_buf) return RAVLIN_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(net.derived_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Basis: real rows, then imaginary rows, each half padded to c0 rows.
    {
        // With 129 bins padded to 136, source rows 0 to 128 stay in place and rows 129 to 257 move
        // to 136 to 264. The other rows remain zero, so the padding bins get zero magnitude.
        const std::vector<float> src = read_tensor(w.stft_basis);
        std::vector<float> dst(size_t(2 * c0) * hp.n_fft, 0.0f);
        for (int r = 0; r < hp.n_bins; ++r) {
            std::memcpy(&dst[size_t(r) * hp.n_fft], &src[size_t(r) * hp.n_fft], hp.n_fft * sizeof(float));
            std::memcpy(&dst[size_t(c0 + r) * hp.n_fft], &src[size_t(hp.n_bins + r) * hp.n_fft],
                        hp.n_fft * sizeof(float));
        }
        upload(w.stft_basis_padded, dst);
    }
    // Each convolution (kernel 3, one zero step each side) as one dense matrix over a
    // time-major frame, channels fastest.
    for (int l = 0; l < 4; ++l) {
        const int64_t cin = hp.channels(l), cout = hp.channels(l + 1);
        // The kernel's own input width; cin may be wider, as for the first convolution with 136
        // against 129, and the surplus columns stay zero.
        const int64_t real_in = hp.encoder_channels[l];
        const int64_t tin = hp.steps(l), tout = hp.steps(l + 1), stride = hp.encoder_strides[l];
        const int64_t cols = tin * cin;
        const std::vector<float> wt = read_tensor(w.conv_w[l]);  // [o][i][k]
        const std::vector<float> b = read_tensor(w.conv_b[l]);
        std::vector<float> dense(size_t(cols * tout * cout), 0.0f);
        std::vector<float> bias(size_t(tout * cout));
        for (int64_t t = 0; t < tout; ++t) {
            for (int64_t o = 0; o < cout; ++o) {
                float* row = &dense[size_t((t * cout + o) * cols)];
                bias[size_t(t * cout + o)] = b[size_t(o)];
                for (int64_t k = 0; k < 3; ++k) {
                    // Input step under kernel tap k. At stride 2, output step 1 reads steps 1, 2
                    // and 3, while output step 0 reads -1, 0 and 1; the -1 is zero padding and is
                    // skipped.
                    const int64_t u = t * stride + k - 1;
                    if (u < 0 || u >= tin) continue;
                    for (int64_t i = 0; i < real_in; ++i) row[u * cin + i] = wt[size_t((o * real_in + i) * 3 + k)];
                }
            }
        }
        upload(w.enc_dense[l], dense);
        upload(w.enc_bias[l], bias);
    }
    {
        std::vector<float> bi = read_tensor(w.lstm_b_ih);
        const std::vector<float> bh = read_tensor(w.lstm_b_hh);
        for (size_t g = 0; g < bi.size(); ++g) bi[g] += bh[g];
        upload(w.lstm_bias, bi);
    }
    const size_t h = size_t(hp.lstm_hidden), g4 = 4 * h;
    const std::vector<float> whh = read_tensor(w.lstm_w_hh);  // [g][j]
    // Transposed so that one hidden unit's weights to all gates lie side by side: entry (g, j)
    // moves from g * h + j to j * g4 + g, the order decode_block walks.
    net.lstm_whh_t.assign(h * g4, 0.0f);
    for (size_t g = 0; g < g4; ++g)
        for (size_t j = 0; j < h; ++j) net.lstm_whh_t[j * g4 + g] = whh[g * h + j];
    net.head_w = read_tensor(w.head_w);
    net.head_b = read_tensor(w.head_b)[0];
    return RAVLIN_OK;
}

// ---- scoring ------------------------------------------------------------------------

void DumpTrace::clear() {
    stft_mag.clear();
    for (auto& e : enc_out) e.clear();
    lstm_h.clear();
    lstm_c.clear();
    probs.clear();
    frames = 0;
}

// Starts a new stream with zero LSTM state and silent context. decode_block does not size lstm_h
// or lstm_c itself, so this must come before scoring. The cached graph stays, as it does not
// depend on the audio.
void ScoreState::reset(const HParams& hp) {
    lstm_h.assign(size_t(hp.lstm_hidden), 0.0f);
    lstm_c.assign(size_t(hp.lstm_hidden), 0.0f);
    audio_context.assign(size_t(hp.context_samples), 0.0f);
    padded_window.assign(size_t(hp.padded_samples), 0.0f);
    gates.assign(size_t(4 * hp.lstm_hidden), 0.0f);
}

// Drops the pointers only, since the tensors belong to the runner's context. Needed whenever that
// context is released or rebuilt, or the cache would point at dead tensors.
void forget_graph(ScoreState& st) { st.cached = CachedGraph{}; }

// Fills windows with m * n_stft_frames overlapping windows of n_fft samples. It also moves the
// audio context forward, so each frame must pass through once and in order.
void build_windows(ScoreState& st, const HParams& hp, const float* samples, int m, float* windows) {
    const size_t ctx = size_t(hp.context_samples), win = size_t(hp.window_samples);
    const size_t fft = size_t(hp.n_fft), hop = size_t(hp.hop_length), t0 = size_t(hp.n_stft_frames);
    st.padded_window.resize(size_t(hp.padded_samples));
    st.audio_context.resize(ctx);
    float* pw = st.padded_window.data();
    for (int i = 0; i < m; ++i) {
        std::copy(st.audio_context.begin(), st.audio_context.end(), pw);
        std::memcpy(pw + ctx, samples + size_t(i) * hp.frame_samples, size_t(hp.frame_samples) * sizeof(float));
        // Mirrors the end without repeating the last sample: with a window of 576 and a pad of 64,
        // index 576 takes 574 and index 639 takes 511.
        for (int k = 0; k < hp.reflect_pad; ++k) pw[win + k] = pw[win - 2 - k];
        float* out = windows + size_t(i) * t0 * fft;
        for (size_t j = 0; j < t0; ++j) std::memcpy(out + j * fft, pw + j * hop, fft * sizeof(float));
        std::copy(pw + win - ctx, pw + win, st.audio_context.begin());
    }
}

namespace {

// Builds the encoder graph for c frames into a fresh graph context.
ravlin_status build_graph(ScoreState& st, Scratch& scratch, const Net& net, int c) {
    // The graph ends at the part of the gates that depends on the current frame alone. The
    // recurrent part needs the previous frame and is left to decode_block, which is why c frames
    // can run together as independent columns.
    const HParams& hp = net.hp;
    const Weights& w = net.w;
    forget_graph(st);
    constexpr int k_nodes = 64;
    ggml_context* ctx = scratch.runner.begin(k_nodes);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    const int64_t t0 = hp.n_stft_frames, c0 = hp.n_bins_padded;

    CachedGraph& g = st.cached;
    g.windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, t0 * c);
    ggml_set_name(g.windows, "fe.windows");
    ggml_set_input(g.windows);
    ggml_tensor* spec = ggml_mul_mat(ctx, w.stft_basis_padded, g.windows);  // {2 c0, t0 c}
    ggml_tensor* sq = ggml_sqr(ctx, spec);
    ggml_tensor* re = ggml_view_2d(ctx, sq, c0, t0 * c, sq->nb[1], 0);
    ggml_tensor* im = ggml_view_2d(ctx, sq, c0, t0 * c, sq->nb[1], size_t(c0) * sizeof(float));
    g.stft_mag = ggml_sqrt(ctx, ggml_add(ctx, re, im));
    ggml_set_name(g.stft_mag, "fe.stft_mag");
    debug::mark_tensor_for_dump(g.stft_mag);
    // Joins a frame's spectra into one column, bins fastest, as the dense matrices expect: 4 * 136
    // = 544 values.
    ggml_tensor* x = ggml_reshape_2d(ctx, g.stft_mag, c0 * t0, c);
    for (int l = 0; l < 4; ++l) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.enc_dense[l], x), w.enc_bias[l]));
        ggml_format_name(x, "enc.%d.out", l);
        debug::mark_tensor_for_dump(x);
        g.enc_out[l] = x;
    }
    g.gates_in = ggml_add(ctx, ggml_mul_mat(ctx, w.lstm_w_ih, x), w.lstm_bias);
    ggml_set_name(g.gates_in, "dec.gates_in");
    // As an output, the tensor keeps its memory until encode_block has read it; otherwise the
    // allocator could reuse it.
    ggml_set_output(g.gates_in);
    g.graph = ggml_new_graph_custom(ctx, k_nodes, false);
    ggml_build_forward_expand(g.graph, g.gates_in);

    if (scratch.runner.ensure(scratch.backends, scratch.threads, k_family) != RAVLIN_OK) {
        forget_graph(st);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    if (scratch.runner.alloc(g.graph, "encoder") != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "%s: graph allocation failed (%d frames)", k_family, c);
        forget_graph(st);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    g.frames = c;
    return RAVLIN_OK;
}

// Appends the first m columns (of `col` floats each) of `t`.
void append_columns(std::vector<float>& dst, const ggml_tensor* t, int m, size_t col) {
    std::vector<float> v(size_t(m) * col);
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    dst.insert(dst.end(), v.begin(), v.end());
}

}  // namespace

// Runs c frames and returns gates for the first m, so m must not exceed c. windows must hold all c
// frames, since the upload fills the whole input tensor.
ravlin_status encode_block(ScoreState& st, Scratch& scratch, const Net& net, const float* windows, int c, int m,
                           float* gates) {
    const HParams& hp = net.hp;
    if (!st.cached.graph || st.cached.frames != c || !scratch.runner.ctx || !scratch.runner.sched) {
        if (ravlin_status s = build_graph(st, scratch, net, c)) return s;
    }
    scratch.runner.set_threads(c < k_single_thread_below ? 1 : std::max(1, scratch.threads));
    const CachedGraph& g = st.cached;
    graph::upload(g.windows, windows, 0, ggml_nbytes(g.windows));
    if (ravlin_status cs = scratch.runner.compute(g.graph, "graph")) return cs;
    const size_t g4 = 4 * size_t(hp.lstm_hidden);
    ggml_backend_tensor_get(g.gates_in, gates, 0, size_t(m) * g4 * sizeof(float));
    if (scratch.dump) {
        const size_t t0 = size_t(hp.n_stft_frames), c0 = size_t(hp.n_bins_padded), nb = size_t(hp.n_bins);
        std::vector<float> mag(size_t(m) * t0 * c0);
        ggml_backend_tensor_get(g.stft_mag, mag.data(), 0, mag.size() * sizeof(float));
        for (size_t r = 0; r < size_t(m) * t0; ++r)
            st.trace.stft_mag.insert(st.trace.stft_mag.end(), &mag[r * c0], &mag[r * c0] + nb);
        for (int l = 0; l < 4; ++l)
            append_columns(st.trace.enc_out[l], g.enc_out[l], m, size_t(hp.steps(l + 1)) * hp.channels(l + 1));
    }
    return RAVLIN_OK;
}

// ---- host LSTM and head ---------------------------------------------------------------

namespace {

// Branch-free and call-free, so that the loops over hidden units vectorise.
inline float exp_clamped(float x) {
    // The clamp keeps the exponent field valid: -87 gives n = -126 and a field of 1, 88 gives n =
    // 127 and a field of 254, both normal floats.
    x = std::min(88.0f, std::max(-87.0f, x));
    constexpr float k_round = 12582912.0f;  // 1.5 * 2^23: adding it rounds to the nearest integer
    // For x = 1 this rounds 1.4427 to 1. Compiler options that reassociate floating-point sums
    // would fold the pair away and lose the rounding.
    const float n = (x * 1.44269504088896341f + k_round) - k_round;
    // Subtracts n * ln 2 in two parts; the first has so few bits that its product with n is exact,
    // which preserves the precision of r.
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    const float p = ((((1.9875691e-4f * r + 1.3981999e-3f) * r + 8.3334520e-3f) * r + 4.1665796e-2f) * r +
                     1.6666666e-1f) * r + 0.5f;
    const float e = 1.0f + r + r * r * p;
    // Builds 2^n from its exponent bits and scales e^r by it: for x = 1, r is about 0.3069 and 2 *
    // 1.3591 gives about 2.7183.
    return std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23) * e;
}

inline float sigmoid_inline(float x) { return 1.0f / (1.0f + exp_clamped(-x)); }

inline float tanh_inline(float x) {
    // Using |x| keeps the exponential from overflowing, and copysign restores the sign. For x = 1,
    // e is about 0.1353 and the result 0.7616.
    const float e = exp_clamped(-2.0f * std::fabs(x));
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

}  // namespace

float fast_exp(float x) { return exp_clamped(x); }
float sigmoid(float x) { return sigmoid_inline(x); }
float tanh_approx(float x) { return tanh_inline(x); }

// The recurrence also gets an AVX2 build, chosen at load time where the CPU has it.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define RAVLIN_SILERO_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define RAVLIN_SILERO_CLONES
#endif

// Advances the LSTM state in st through m frames in order and writes one probability for each.
// gates_in must hold the input product plus both biases, as encode_block leaves it; only the
// recurrent product is added here.
RAVLIN_SILERO_CLONES
void decode_block(ScoreState& st, const Net& net, const float* gates_in, int m, float* probs, bool dump) {
    constexpr int kTile = 32;
    const int h = net.hp.lstm_hidden;
    const int G = 4 * h;
    GGML_ASSERT(G % kTile == 0);
    st.gates.resize(size_t(G));
    float* gates = st.gates.data();
    float* hs = st.lstm_h.data();
    float* cs = st.lstm_c.data();
    const float* whh = net.lstm_whh_t.data();
    const float* hw = net.head_w.data();
    for (int b = 0; b < m; ++b) {
        const float* gi = gates_in + size_t(b) * G;
        // Sums the gates 32 at a time so that the running totals stay in a small local array. hs
        // must not change until the last tile is done, since each tile reads the previous frame's
        // state.
        for (int t = 0; t < G; t += kTile) {
            float acc[kTile];
            for (int k = 0; k < kTile; ++k) acc[k] = gi[t + k];
            for (int j = 0; j < h; ++j) {
                const float hj = hs[j];
                const float* row = whh + size_t(j) * G + t;
                for (int k = 0; k < kTile; ++k) acc[k] += hj * row[k];
            }
            for (int k = 0; k < kTile; ++k) gates[t + k] = acc[k];
        }
        // Gate blocks: input, forget, cell candidate, output.
        for (int g = 0; g < 2 * h; ++g) gates[g] = sigmoid_inline(gates[g]);
        for (int g = 2 * h; g < 3 * h; ++g) gates[g] = tanh_inline(gates[g]);
        for (int g = 3 * h; g < G; ++g) gates[g] = sigmoid_inline(gates[g]);
        float sum = 0.0f;
        for (int j = 0; j < h; ++j) {
            // With 128 hidden units, unit j finds its gates at j, 128 + j, 256 + j and 384 + j.
            // The cell is updated first because the hidden value comes from the new cell.
            cs[j] = gates[h + j] * cs[j] + gates[j] * gates[2 * h + j];
            hs[j] = gates[3 * h + j] * tanh_inline(cs[j]);
            // The head clips negative hidden values to zero; the recurrence still gets them
            // unclipped.
            sum += std::max(hs[j], 0.0f) * hw[j];
        }
        const float p = sigmoid_inline(sum + net.head_b);
        probs[b] = p;
        if (dump) {
            st.trace.lstm_h.insert(st.trace.lstm_h.end(), hs, hs + h);
            st.trace.lstm_c.insert(st.trace.lstm_c.end(), cs, cs + h);
            st.trace.probs.push_back(p);
        }
    }
}

// Scores n whole frames in blocks; n of zero or less succeeds without work. After an abort or
// error, earlier blocks' probabilities are already in out and the state has moved past them. Times
// are added to the counters.
ravlin_status score_frames(ScoreState& st, Scratch& scratch, const Net& net, const float* pcm, int n, float* out,
                           const std::function<bool()>& should_abort, int64_t& encode_us, int64_t& decode_us) {
    using clock = std::chrono::steady_clock;
    const HParams& hp = net.hp;
    const size_t per_frame = size_t(hp.n_stft_frames) * hp.n_fft;
    const size_t g4 = 4 * size_t(hp.lstm_hidden);
    for (int first = 0; first < n; first += k_max_block_frames) {
        if (should_abort && should_abort()) return RAVLIN_ERR_ABORTED;
        const auto t_start = clock::now();
        const int m = std::min(n - first, k_max_block_frames);
        // A short block is filled up with zero frames to the minimum graph size, and only its m
        // real frames are decoded. With 300 frames and a limit of 256, the blocks take 256 and
        // then 44.
        const int c = std::max(m, k_min_graph_frames);
        st.windows.assign(size_t(c) * per_frame, 0.0f);
        st.gates_in.resize(size_t(c) * g4);
        build_windows(st, hp, pcm + size_t(first) * hp.frame_samples, m, st.windows.data());
        if (ravlin_status s = encode_block(st, scratch, net, st.windows.data(), c, m, st.gates_in.data())) return s;
        const auto t_enc = clock::now();
        decode_block(st, net, st.gates_in.data(), m, out + first, scratch.dump);
        const auto t_dec = clock::now();
        encode_us += std::chrono::duration_cast<std::chrono::microseconds>(t_enc - t_start).count();
        decode_us += std::chrono::duration_cast<std::chrono::microseconds>(t_dec - t_enc).count();
        if (scratch.dump) st.trace.frames += m;
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::silero_vad
