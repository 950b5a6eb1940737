// Geometry checks, weight binding, derived matrices and streaming scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/silero_vad/net.h"
#include "arch/silero_vad/test_fixtures.h"

namespace ravlin::silero_vad::testing {
namespace {

using fixtures::GgufWriter;

// ---- hyper-parameters --------------------------------------------------------------

struct HpCase {
    const char* what;
    // Null when the case leaves the geometry alone. An edit here goes through write_keys, so it
    // can only change values; a wrong type, a missing key or a wrong array length needs edit_keys.
    std::function<void(HParams&)> edit_geometry;     // applied before the keys are written
    std::function<void(GgufWriter&)> edit_keys;      // applied after
    // Matched as a substring of the captured log. An empty string also makes the loop check that
    // the encoder ends on one time step.
    std::string message;                             // expected log text; empty = accepted
};

// Reached only by values that pass the per-key ranges: n_fft 255 and hop 257 are each in range,
// and it is the parity or the relation between the two that is refused. A hop of 0 is stopped
// earlier with a range message.
const char* const k_fft_msg = "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft";
const char* const k_frame_msg =
    "silero_vad: invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
const char* const k_steps_msg = "silero_vad: invalid hparams: the encoder must end on a single time step";
// Builds the per-key range message, where key_value already holds "key = value". The value is part
// of the expected text, so the cases also pin which number gets logged.
std::string outside(const std::string& key_value, const char* bound) {
    return "silero_vad: KV " + key_value + " lies outside " + bound;
}
std::string entries(const char* key, int n, const char* bound) {
    return "silero_vad: KV " + std::string(key) + " has " + std::to_string(n) + " entries, outside " + bound;
}

// Each refusal breaks one rule and adjusts whatever else depends on the edited value, so that the
// expected message is the one reached. When adding a case, work the sizes through first: an
// earlier check that also fails would log a different text.
TEST(SileroHParams, KeysAndRulesTable) {
    // Expected for an array that is present but holds uint32 elements: a wrong element type is
    // reported with the same text as an absent key.
    const std::string channels_absent =
        "silero_vad: required KV \"stt.silero_vad.encoder_channels\" missing or wrong type";
    const std::vector<HpCase> cases = {
        {"standard", nullptr, nullptr, ""},
        {"sample rate missing", nullptr, [](GgufWriter& w) { gguf_remove_key(w.gguf(), "stt.frontend.sample_rate"); },
         "silero_vad: required KV \"stt.frontend.sample_rate\" missing or wrong type"},
        {"frame samples as int32", nullptr, [](GgufWriter& w) { w.set_i32("stt.vad.frame_samples", 512); },
         "silero_vad: required KV \"stt.vad.frame_samples\" missing or wrong type"},
        {"lstm hidden as float", nullptr, [](GgufWriter& w) { w.set_f32("stt.silero_vad.lstm_hidden", 128); },
         "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
        {"8 kHz", [](HParams& h) { h.sample_rate = 8000; }, nullptr,
         outside("stt.frontend.sample_rate = 8000", "[16000, 16000] (the only sample rate)")},
        {"n_fft 4096 accepted",
         [](HParams& h) {
             // The largest n_fft allowed. With no context and no padding the window is exactly
             // 4096 samples, giving one STFT frame, so strides of 1 already end on one step. The
             // first channel count must follow as 4096 / 2 + 1 = 2049.
             h.n_fft = 4096, h.hop_length = 4096, h.frame_samples = 4096, h.context_samples = 0, h.reflect_pad = 0;
             h.lstm_hidden = 8, h.encoder_channels = {2049, 8, 8, 8, 8}, h.encoder_strides = {1, 1, 1, 1};
         },
         nullptr, ""},
        {"n_fft 4098", [](HParams& h) { h.n_fft = 4098; }, nullptr,
         outside("stt.frontend.n_fft = 4098", "[2, 4096] (the FFT ceiling)")},
        {"odd n_fft", [](HParams& h) { h.n_fft = 255; }, nullptr, k_fft_msg},
        {"hop 0", [](HParams& h) { h.hop_length = 0; }, nullptr,
         outside("stt.frontend.hop_length = 0", "[1, 4096] (the FFT ceiling)")},
        {"hop above n_fft", [](HParams& h) { h.hop_length = 257; }, nullptr, k_fft_msg},
        {"frame 16000, context 16000 accepted",
         [](HParams& h) { h.frame_samples = 16000, h.context_samples = 16000, h.encoder_strides = {250, 1, 1, 1}; },
         nullptr, ""},
        {"frame 16001", [](HParams& h) { h.frame_samples = 16001; }, nullptr,
         outside("stt.vad.frame_samples = 16001", "[1, 16000] (one second)")},
        {"context above frame", [](HParams& h) { h.context_samples = 513; }, nullptr, k_frame_msg},
        {"context above 2^31 (unsigned compare)",
         nullptr, [](GgufWriter& w) { w.set_u32("stt.silero_vad.context_samples", 0x80000000u); },
         outside("stt.silero_vad.context_samples = 2147483648", "[0, 16000] (one second)")},
        {"reflect pad window - 1 accepted",
         [](HParams& h) { h.reflect_pad = 575, h.encoder_strides = {1, 2, 2, 2}; }, nullptr, ""},
        {"reflect pad = window", [](HParams& h) { h.reflect_pad = 576; }, nullptr,
         "silero_vad: invalid hparams: reflect_pad must be in [0, context + frame)"},
        {"padded frame shorter than n_fft", [](HParams& h) { h.n_fft = 1024, h.encoder_channels[0] = 513; }, nullptr,
         "silero_vad: invalid hparams: padded frame shorter than n_fft"},
        {"lstm hidden 12", [](HParams& h) { h.lstm_hidden = 12; }, nullptr,
         "silero_vad: invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"lstm hidden 4104", [](HParams& h) { h.lstm_hidden = 4104; }, nullptr,
         outside("stt.silero_vad.lstm_hidden = 4104", "[8, 4096] (the LSTM ceiling)")},
        {"first channel count not n_fft/2+1", [](HParams& h) { h.encoder_channels[0] = 128; }, nullptr,
         "silero_vad: invalid hparams: encoder_channels[0] must equal n_fft / 2 + 1"},
        {"channel count 0", [](HParams& h) { h.encoder_channels[2] = 0; }, nullptr,
         outside("stt.silero_vad.encoder_channels[2] = 0", "[1, 4096] (the channel ceiling)")},
        {"channel count 4097", [](HParams& h) { h.encoder_channels[4] = 4097; }, nullptr,
         outside("stt.silero_vad.encoder_channels[4] = 4097", "[1, 4096] (the channel ceiling)")},
        {"stride 0", [](HParams& h) { h.encoder_strides[1] = 0; }, nullptr,
         outside("stt.silero_vad.encoder_strides[1] = 0", "[1, 65536] (the stride ceiling)")},
        // One-sample hops of a 2-point transform over two seconds: 31999 transforms of 16 values.
        {"transform past its ceiling",
         [](HParams& h) {
             // The window is 16000 + 16000 = 32000 samples, giving (32000 - 2) / 1 + 1 = 31999
             // transforms. At 16 values each that is 511984, above the ceiling of 131072.
             h.n_fft = 2, h.hop_length = 1, h.frame_samples = 16000, h.context_samples = 16000, h.reflect_pad = 0;
             // Keeps the other rules satisfied: 2 / 2 + 1 = 2 channels, and a stride of 31999
             // takes the 31999 steps down to (31999 - 1) / 31999 + 1 = 1.
             h.encoder_channels[0] = 2, h.encoder_strides = {31999, 1, 1, 1};
         },
         nullptr,
         "silero_vad: invalid hparams: a frame's transform exceeds 131072 values (31999 windows of stt.frontend.n_fft 2 "
         "at stt.frontend.hop_length 1)"},
        // One-sample hops: a first matrix of 385 x 136 by 385 x 128 values.
        {"dense matrix past its ceiling", [](HParams& h) { h.hop_length = 1, h.encoder_strides = {1, 385, 1, 1}; },
         nullptr,
         "silero_vad: invalid hparams: an encoder convolution's dense matrix exceeds 16777216 values (convolution 0: "
         "52360 x 49280, from stt.silero_vad.encoder_channels and stt.silero_vad.encoder_strides)"},
        {"two steps left", [](HParams& h) { h.encoder_strides = {1, 2, 1, 1}; }, nullptr, k_steps_msg},
        {"channels array of 4",
         nullptr, [](GgufWriter& w) { w.set_arr_i32("stt.silero_vad.encoder_channels", {129, 128, 64, 64}); },
         entries("stt.silero_vad.encoder_channels", 4, "[5, 5] (the four convolutions' channels)")},
        {"channels array of 6",
         nullptr,
         [](GgufWriter& w) { w.set_arr_i32("stt.silero_vad.encoder_channels", {129, 128, 64, 64, 128, 1}); },
         entries("stt.silero_vad.encoder_channels", 6, "[5, 5] (the four convolutions' channels)")},
        {"channels array of uint32",
         nullptr,
         [](GgufWriter& w) { w.set_arr_u32("stt.silero_vad.encoder_channels", {129, 128, 64, 64, 128}); },
         channels_absent},
        {"strides missing", nullptr,
         [](GgufWriter& w) { gguf_remove_key(w.gguf(), "stt.silero_vad.encoder_strides"); },
         "silero_vad: required KV \"stt.silero_vad.encoder_strides\" missing or wrong type"},
    };
    for (const HpCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the standard geometry for every case, so edits never accumulate from one
        // case to the next.
        HParams geometry = standard_hparams();
        if (c.edit_geometry) c.edit_geometry(geometry);
        GgufWriter w;
        write_keys(w, geometry);
        // Must run after write_keys, because these edits remove or overwrite keys that write_keys
        // has just put there.
        if (c.edit_keys) c.edit_keys(w);
        LogCapture log;
        // A fresh HParams rather than the edited one, so that the derived sizes can only come from
        // read_hparams.
        HParams hp;
        const ravlin_status st = read_hparams(w.gguf(), hp);
        if (c.message.empty()) {
            EXPECT_EQ(st, RAVLIN_OK) << all_lines(log);
            EXPECT_EQ(hp.enc_steps[3], 1);
        } else {
            EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.contains(c.message)) << all_lines(log);
        }
    }
}

// Pins the derived sizes of the standard model by number, so a change to the derivation formulas
// shows up here even if scoring stays consistent with itself.
TEST(SileroHParams, StandardGeometryDerivesItsSizes) {
    GgufWriter w;
    write_keys(w, standard_hparams());
    HParams hp;
    ASSERT_EQ(read_hparams(w.gguf(), hp), RAVLIN_OK);
    EXPECT_EQ(hp.n_bins, 129);
    // 129 bins padded up to 136, the next multiple of 8.
    EXPECT_EQ(hp.n_bins_padded, 136);
    // 64 context samples plus 512 new ones; the 64 samples of reflect padding then give 640.
    EXPECT_EQ(hp.window_samples, 576);
    EXPECT_EQ(hp.padded_samples, 640);
    // (640 - 256) / 128 + 1 = 4 transforms fit in the padded window.
    EXPECT_EQ(hp.n_stft_frames, 4);
    // Steps after each convolution, from (steps - 1) / stride + 1: 4 stays 4 at stride 1, then
    // becomes 2 and 1 at stride 2, and stays 1.
    EXPECT_EQ(hp.enc_steps, (std::array<int32_t, 4>{4, 2, 1, 1}));
}

// ---- weight binding ----------------------------------------------------------------

TEST(SileroWeights, BindingRefusalsTable) {
    struct Case {
        const char* what;
        // Null leaves the model complete, which is the accepted case.
        const char* tensor;  // replaced or dropped
        // Lists the innermost dimension first, as ggml does. The type below is used only when this
        // is not empty.
        std::vector<int64_t> ne;  // empty: dropped
        ggml_type type;
        const char* message;
    };
    // Each replacement is wrong in one respect. The F16 basis keeps its right shape of 256 x 258,
    // and the transposed recurrent weight has the same 65536 values as the right one, so only a
    // check of each dimension can tell it apart.
    const std::vector<Case> cases = {
        {"all present", nullptr, {}, GGML_TYPE_F32, nullptr},
        {"basis missing", "frontend.stft_basis", {}, GGML_TYPE_F32, "silero_vad: missing tensor \"frontend.stft_basis\""},
        {"basis as F16", "frontend.stft_basis", {256, 258}, GGML_TYPE_F16,
         "silero_vad: tensor \"frontend.stft_basis\" type mismatch: expected one of {f32}, got f16"},
        {"conv 1 weight with 65 inputs", "enc.1.conv.weight", {3, 65, 64}, GGML_TYPE_F32,
         "silero_vad: tensor \"enc.1.conv.weight\" shape mismatch: expected ne[1]=128, got 65"},
        {"head weight of rank 2", "head.weight", {128, 2}, GGML_TYPE_F32,
         "silero_vad: tensor \"head.weight\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"lstm recurrent weight transposed", "lstm.weight_hh", {512, 128}, GGML_TYPE_F32,
         "silero_vad: tensor \"lstm.weight_hh\" shape mismatch: expected ne[0]=128, got 512"},
        {"head bias missing", "head.bias", {}, GGML_TYPE_F32, "silero_vad: missing tensor \"head.bias\""},
    };
    const HParams hp = standard_hparams();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A complete model, written out and read back so that its tensors can be copied one by one
        // into the edited file.
        GgufWriter good;
        write_tensors(good, hp);
        GgufWriter w;
        write_keys(w, hp);
        // Copy every tensor but the edited one, then add its replacement.
        ggml_context* src_ctx = nullptr;
        TempDir dir;
        good.write(dir.file("good.gguf"));
        // The false is no_alloc: tensor data is loaded too, because the copy loop below reads
        // t->data.
        gguf_init_params gp{false, &src_ctx};
        gguf_context* g = gguf_init_from_file(dir.file("good.gguf").c_str(), gp);
        ASSERT_NE(g, nullptr);
        for (ggml_tensor* t = ggml_get_first_tensor(src_ctx); t; t = ggml_get_next_tensor(src_ctx, t)) {
            if (c.tensor && std::string(t->name) == c.tensor) continue;
            // ggml_n_dims leaves out trailing dimensions of size 1, so the copy is declared with
            // the tensor's effective rank.
            std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
            w.add_tensor_raw(t->name, t->type, ne, t->data, ggml_nbytes(t));
        }
        gguf_free(g);
        ggml_free(src_ctx);
        if (c.tensor && !c.ne.empty()) {
            // Element count of the replacement, for example 3 * 65 * 64 = 12480 for the
            // convolution weight. The fill value is irrelevant, since the expected outcomes
            // concern only names, types and shapes.
            size_t n = 1;
            for (int64_t e : c.ne) n *= size_t(e);
            w.add_tensor_f32(c.tensor, c.ne, std::vector<float>(n, 0.5f), c.type);
        }
        w.write(dir.file("m.gguf"));
        ggml_context* ctx = nullptr;
        // Here no_alloc is true: the context holds tensor descriptions without data, which is all
        // that binding by name, type and shape needs.
        gguf_init_params mp{true, &ctx};
        gguf_context* mg = gguf_init_from_file(dir.file("m.gguf").c_str(), mp);
        ASSERT_NE(mg, nullptr);
        LogCapture log;
        Weights weights;
        const ravlin_status st = bind_weights(ctx, hp, weights);
        if (!c.message) {
            EXPECT_EQ(st, RAVLIN_OK) << all_lines(log);
        } else {
            EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.contains(c.message)) << all_lines(log);
        }
        // Freeing the gguf context does not free the ggml context that was created through it, so
        // each is released separately.
        gguf_free(mg);
        ggml_free(ctx);
    }
}

TEST(SileroWeights, StandardDerivedMatrices) {
    TempDir dir;
    Loaded cn;
    ASSERT_EQ(cn.open(write_model(dir.file("m.gguf"), standard_hparams())), RAVLIN_OK);
    // Each dense matrix maps all channels at all input steps to all channels at all output steps:
    // 136 * 4 = 544 by 128 * 4 = 512, then 128 * 4 = 512 by 64 * 2 = 128, then 64 * 2 = 128 by 64,
    // then 64 by 128.
    const std::array<std::array<int64_t, 2>, 4> want = {{{544, 512}, {512, 128}, {128, 64}, {64, 128}}};
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(cn.net().w.enc_dense[l]->ne[0], want[l][0]);
        EXPECT_EQ(cn.net().w.enc_dense[l]->ne[1], want[l][1]);
    }
    int n = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(cn.net().derived_ctx); t; t = ggml_get_next_tensor(cn.net().derived_ctx, t))
        ++n;
    // One padded basis, four dense matrices, four encoder biases and one LSTM bias. A new derived
    // tensor has to be counted here.
    EXPECT_EQ(n, 10);
    // Real and imaginary rows for each padded bin: 2 * 136.
    EXPECT_EQ(cn.net().w.stft_basis_padded->ne[1], 272);
}

// ---- scoring against a direct host computation ------------------------------------------

// The network computed directly: STFT by definition, convolutions with padding, LSTM.
struct NaiveNet {
    // The reference keeps the file's own layout and works from the original tensors, never the
    // derived ones, so an error in padding or in building the dense matrices shows up as a
    // difference in the scores.
    HParams hp;
    std::vector<float> basis, wih, whh, bih, bhh, hw;
    std::array<std::vector<float>, 4> cw, cb;
    float hb = 0;
    // State carried from one frame to the next: LSTM output, LSTM cell and the last
    // context_samples of audio. All start at zero.
    std::vector<float> h, c, ctx;

    explicit NaiveNet(const Net& net) : hp(net.hp) {
        // Reads through the backend interface because the weights may live in a backend buffer.
        // The vector holds exactly ggml_nbytes only for contiguous F32 tensors.
        auto get = [](const ggml_tensor* t) {
            std::vector<float> v(size_t(ggml_nelements(t)));
            ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
            return v;
        };
        const Weights& w = net.w;
        basis = get(w.stft_basis), wih = get(w.lstm_w_ih), whh = get(w.lstm_w_hh);
        bih = get(w.lstm_b_ih), bhh = get(w.lstm_b_hh), hw = get(w.head_w), hb = get(w.head_b)[0];
        for (int l = 0; l < 4; ++l) cw[l] = get(w.conv_w[l]), cb[l] = get(w.conv_b[l]);
        h.assign(size_t(hp.lstm_hidden), 0), c = h, ctx.assign(size_t(hp.context_samples), 0);
    }

    // Scores one frame of frame_samples values and advances the state, so frames must be passed in
    // stream order, each exactly once.
    float step(const float* frame) {
        std::vector<float> win(ctx);
        win.insert(win.end(), frame, frame + hp.frame_samples);
        // Saves the tail for the next frame before the padding is appended; done later, it would
        // pick up mirrored samples instead of audio.
        ctx.assign(win.end() - hp.context_samples, win.end());
        // Taken before the loop below makes win grow, as the mirror indices refer to the unpadded
        // length.
        const int W = int(win.size());
        // Mirrors around the last sample without repeating it: with 144 samples and a pad of 16 it
        // appends samples 142 down to 127. The index stays at or above 0 because reflect_pad is
        // smaller than the window.
        for (int k = 0; k < hp.reflect_pad; ++k) win.push_back(win[size_t(W - 2 - k)]);
        const int nb = hp.n_bins, T0 = hp.n_stft_frames;
        std::vector<std::vector<float>> x(static_cast<size_t>(nb), std::vector<float>(static_cast<size_t>(T0)));  // [channel][time]
        for (int t = 0; t < T0; ++t)
            for (int b = 0; b < nb; ++b) {
                double re = 0, im = 0;
                for (int k = 0; k < hp.n_fft; ++k) {
                    // The first nb rows of the basis give the real parts and the next nb rows the
                    // imaginary parts, each row n_fft long.
                    re += basis[size_t(b * hp.n_fft + k)] * win[size_t(t * hp.hop_length + k)];
                    im += basis[size_t((nb + b) * hp.n_fft + k)] * win[size_t(t * hp.hop_length + k)];
                }
                x[size_t(b)][size_t(t)] = float(std::sqrt(re * re + im * im));
            }
        for (int l = 0; l < 4; ++l) {
            const int cin = hp.encoder_channels[l], cout = hp.encoder_channels[l + 1], s = hp.encoder_strides[l];
            // Output length for a kernel of 3 with one step of padding on each side: 4 steps at
            // stride 2 give (4 - 1) / 2 + 1 = 2.
            const int tin = int(x[0].size()), tout = (tin - 1) / s + 1;
            std::vector<std::vector<float>> y(static_cast<size_t>(cout), std::vector<float>(static_cast<size_t>(tout)));
            for (int o = 0; o < cout; ++o)
                for (int t = 0; t < tout; ++t) {
                    double acc = cb[l][size_t(o)];
                    for (int i = 0; i < cin; ++i)
                        for (int k = 0; k < 3; ++k) {
                            // The kernel is centred on t * s. At t = 0, k = 0 this is -1, and the
                            // test below skips it, which equals padding with zeros.
                            const int u = t * s + k - 1;
                            if (u >= 0 && u < tin) acc += cw[l][size_t((o * cin + i) * 3 + k)] * x[size_t(i)][size_t(u)];
                        }
                    // Negative sums are cut to zero, the activation after each convolution.
                    y[size_t(o)][size_t(t)] = float(std::max(acc, 0.0));
                }
            x = std::move(y);
        }
        const int H = hp.lstm_hidden, C4 = hp.encoder_channels[4];
        std::vector<double> g(size_t(4 * H));
        for (int r = 0; r < 4 * H; ++r) {
            double acc = bih[size_t(r)] + bhh[size_t(r)];
            // Reads time step 0 alone, which covers the encoder's whole output because the checked
            // geometry ends on a single step.
            for (int i = 0; i < C4; ++i) acc += wih[size_t(r * C4 + i)] * x[size_t(i)][0];
            // Uses h of the previous frame, so all 4H sums have to be finished before the loop
            // below starts to overwrite h.
            for (int j = 0; j < H; ++j) acc += whh[size_t(r * H + j)] * h[size_t(j)];
            g[size_t(r)] = acc;
        }
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        double head = hb;
        for (int j = 0; j < H; ++j) {
            // The 4H values are four runs of H in the order input gate, forget gate, cell
            // candidate, output gate. Swapping runs would still compute, with wrong scores.
            const double i = sig(g[size_t(j)]), f = sig(g[size_t(H + j)]), gg = std::tanh(g[size_t(2 * H + j)]),
                         o = sig(g[size_t(3 * H + j)]);
            // The cell is updated first, because the output on the next line is taken from the new
            // cell value.
            c[size_t(j)] = float(f * c[size_t(j)] + i * gg);
            h[size_t(j)] = float(o * std::tanh(double(c[size_t(j)])));
            head += std::max(double(h[size_t(j)]), 0.0) * hw[size_t(j)];
        }
        return float(sig(head));
    }
};

// A small model whose 33 bins are not a multiple of 8, so the padded bin count differs from the
// real one. Its steps run 4, 4, 2, 1, 1: a padded window of 16 + 128 + 16 = 160 samples gives (160
// - 64) / 32 + 1 = 4 transforms.
HParams small_geometry() {
    HParams hp;
    hp.n_fft = 64, hp.hop_length = 32, hp.frame_samples = 128, hp.context_samples = 16, hp.reflect_pad = 16;
    hp.encoder_channels = {33, 16, 8, 8, 16};
    hp.encoder_strides = {1, 2, 2, 1};
    hp.lstm_hidden = 16;
    return hp;
}

class SileroScore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cn_.open(write_model(dir_.file("small.gguf"), small_geometry(), 3)), RAVLIN_OK);
        // Audio for 1000 frames. The size comes from the loaded geometry, so the model has to be
        // open first.
        pcm_ = fixtures::random_floats(size_t(cn_.net().hp.frame_samples) * 1000, 5, 0.5f);
    }
    // Declared before cn_, so the loaded model is destroyed before the directory that holds its
    // file.
    TempDir dir_;
    Loaded cn_;
    std::vector<float> pcm_;
};

TEST_F(SileroScore, MatchesDirectComputationOnAnUnalignedGeometry) {
    // Starts from zero state, like the session that has not scored anything yet; the loop then
    // steps it through the same 300 frames in order.
    NaiveNet naive(cn_.net());
    std::vector<float> got(300);
    ASSERT_EQ(cn_.score(pcm_.data(), 300, got.data(), 2), RAVLIN_OK);
    float worst = 0;
    for (int f = 0; f < 300; ++f)
        worst = std::max(worst, std::fabs(got[size_t(f)] - naive.step(&pcm_[size_t(f) * 128])));
    EXPECT_LT(worst, 1e-4f);
    EXPECT_EQ(cn_.state().cached.frames, 44);  // 256 + 44: the second block rebuilt the graph
}

TEST_F(SileroScore, BlockEdges) {
    // Filled with -1, which a sigmoid cannot return, so an entry that was not written can be
    // recognised.
    std::vector<float> out(3, -1.0f);
    EXPECT_EQ(cn_.score(pcm_.data(), 0, out.data()), RAVLIN_OK);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(cn_.score(pcm_.data(), 1, out.data()), RAVLIN_OK);
    // One frame is scored on a graph of the minimum size of 4, yet only one probability may reach
    // the output; out[1] below confirms it.
    EXPECT_EQ(cn_.state().cached.frames, 4);
    EXPECT_GE(out[0], 0.0f);
    EXPECT_LE(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
}

TEST_F(SileroScore, StateCarriesAcrossCallsAndScratchRelease) {
    std::vector<float> whole(1000), split(1000);
    ASSERT_EQ(cn_.score(pcm_.data(), 1000, whole.data(), 2), RAVLIN_OK);
    // Clears the streaming state left by the first run, so both runs begin alike.
    k_vad_ops.reset(cn_.session);
    // Four calls of 250 frames place the block limits at 250, 500 and 750, whereas the single call
    // has them at 256, 512 and 768. Equal scores therefore show that the state does not depend on
    // how the audio is cut.
    for (int k = 0; k < 4; ++k) {
        if (k == 2) {  // the engine may free the compute scratch between calls
            cn_.session->release_scratch();
            // The cached handles point into the released context, so they must be dropped with it,
            // while the recurrent state has to survive for the comparison below.
            EXPECT_EQ(cn_.state().cached.graph, nullptr);
        }
        ASSERT_EQ(cn_.score(&pcm_[size_t(k) * 250 * 128], 250, &split[size_t(k) * 250], 2), RAVLIN_OK);
    }
    for (int f = 0; f < 1000; ++f) ASSERT_NEAR(whole[size_t(f)], split[size_t(f)], 1e-6f) << "frame " << f;
}

// Returns true on the poll whose number is in *ud (counting down).
bool abort_on_poll(void* ud) { return --*static_cast<int*>(ud) == 0; }

TEST_F(SileroScore, AbortIsPolledBeforeEveryBlock) {
    // The first poll counts down to 1 and lets block one run; the second reaches 0 and stops
    // before frame 256.
    int polls = 2;  // stop before the second block
    cn_.session->abort_cb = abort_on_poll;
    cn_.session->abort_ud = &polls;
    std::vector<float> out(300, -1.0f);
    EXPECT_EQ(cn_.score(pcm_.data(), 300, out.data()), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(cn_.session->aborted);
    // Scores of the finished block stay in the output even though the call reports an abort.
    EXPECT_GE(out[255], 0.0f);
    EXPECT_EQ(out[256], -1.0f);
    // abort_ud still points at this variable, so the next poll stops before anything is scored.
    polls = 1;  // at once
    std::vector<float> none(2, -1.0f);
    EXPECT_EQ(cn_.score(pcm_.data(), 2, none.data()), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(none[0], -1.0f);
}

TEST(SileroMath, ExpSigmoidTanh) {
    for (float x : {-100.0f, -87.0f, -10.0f, -1.0f, 0.0f, 0.5f, 3.0f, 20.0f, 88.0f, 100.0f}) {
        // Applies the same clamp as fast_exp. Without it the reference for 100 would be about
        // 2.7e43, beyond the range of a float.
        const double want = std::exp(double(std::min(88.0f, std::max(-87.0f, x))));
        // The ratio checks relative error, since the results span some 76 orders of magnitude; the
        // two bounded functions below are compared by absolute error.
        EXPECT_NEAR(fast_exp(x) / want, 1.0, 1e-6) << x;
        EXPECT_NEAR(sigmoid(x), 1.0 / (1.0 + std::exp(-double(x))), 1e-6) << x;
        EXPECT_NEAR(tanh_approx(x), std::tanh(double(x)), 1e-6) << x;
    }
}

}  // namespace
}  // namespace ravlin::silero_vad::testing
