/*
 * Checks how a MedASR model is set up, without running the network: key reading and refusals, the
 * model header with its capabilities, batch norm folding and the mel front end built from stored
 * tables. The key tests begin with the fixture's complete key set and change a few entries, so a
 * refusal can be traced to the changed key. Hyperparameters read that way also feed the front-end
 * test, while folding is tried on hand-made values. Several expectations quote log messages in
 * full, so rewording a message in the loader means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "arch/medasr/medasr.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/medasr_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace md = ravlin::medasr;
namespace ts = ravlin::test_seams;
using ts::set_u32;
using ts::set_str;
using ts::edit;

namespace {

const std::string E = "stt.medasr.encoder.";

// The lambda captures g by value because the writer is called later, when a default argument bound
// to the reference is already gone.
ts::KeyWrite keys(const fx::MedAsrGeometry& g = {}) {
    return [g](fx::GgufWriter& w) { fx::medasr_gguf_keys(w, g); };
}
// The values read are thrown away; the refusal table needs only the status and what was logged.
ravlin_status read_hparams(const ravlin::Loader& l) {
    md::MedAsrHParams hp;
    return md::read_medasr_hparams(l.gguf, hp);
}

using Header = ts::HeaderRead<md::MedAsrHParams, ravlin::Tokenizer>;
// An empty edit leaves the fixture's keys as they are. The callback receives hp before tok, but
// read_model_header takes tok first, so the two change places in the call.
std::unique_ptr<Header> header(const ts::KeyWrite& edit = {}) {
    return ts::read_header<md::MedAsrHParams, ravlin::Tokenizer>(
        keys(), edit, [](const ravlin::Loader& l, ravlin_model& m, md::MedAsrHParams& hp, ravlin::Tokenizer& tok) {
            return md::read_model_header(l, m, tok, hp);
        });
}

// Gives all n channels the same four values, which lets a fold be checked against one result
// worked out by hand.
md::RawBatchNorm channel(float weight, float bias, float mean, float var, size_t n = 1) {
    return {std::vector<float>(n, weight), std::vector<float>(n, bias), std::vector<float>(n, mean),
            std::vector<float>(n, var)};
}

}  // namespace

TEST(MedAsrHParams, ReadsEveryKey) {
    md::MedAsrHParams hp;
    const ts::KeyRead r =
        ts::read_keys(keys(), {}, [&](const ravlin::Loader& l) { return md::read_medasr_hparams(l.gguf, hp); });
    ASSERT_EQ(r.status, RAVLIN_OK) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.hidden, 16);
    EXPECT_EQ(hp.n_heads, 2);
    EXPECT_EQ(hp.n_kv_heads, 2);
    EXPECT_EQ(hp.head_dim, 8);
    EXPECT_EQ(hp.intermediate, 32);
    EXPECT_EQ(hp.hidden_act, "silu");
    EXPECT_EQ(hp.conv_kernel, 5);
    EXPECT_FLOAT_EQ(hp.conv_residual_w0, 1.0f);
    EXPECT_FLOAT_EQ(hp.conv_residual_w1, 0.5f);
    EXPECT_FLOAT_EQ(hp.ff_residual_w0, 1.0f);
    EXPECT_FLOAT_EQ(hp.ff_residual_w1, 0.5f);
    EXPECT_FLOAT_EQ(hp.layer_norm_eps, 1e-5f);
    EXPECT_EQ(hp.max_pos_emb, 5000);
    EXPECT_FLOAT_EQ(hp.batch_norm_momentum, 0.01f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_EQ(hp.rope_type, "default");
    EXPECT_EQ(hp.num_mel_bins, 128);
    EXPECT_EQ(hp.sub_kernel, 3);
    EXPECT_EQ(hp.sub_stride, 2);
    EXPECT_EQ(hp.sub_channels, 8);
    EXPECT_EQ(hp.sub_n_layers, 2);
    EXPECT_EQ(hp.vocab_size, 12);
    EXPECT_EQ(hp.blank_id, 0);
    EXPECT_EQ(hp.frontend_type, "mel");
    EXPECT_EQ(hp.sample_rate, 16000);
    EXPECT_EQ(hp.num_mels, 128);
    EXPECT_EQ(hp.n_fft, 512);
    EXPECT_EQ(hp.win_length, 400);
    EXPECT_EQ(hp.hop_length, 160);
    EXPECT_EQ(hp.window, "hann");
    EXPECT_EQ(hp.normalize, "none");
    EXPECT_EQ(hp.pad_mode, "constant");
    EXPECT_EQ(hp.mel_norm, "htk");
    EXPECT_FLOAT_EQ(hp.log_clamp_min, 1e-5f);
    EXPECT_FLOAT_EQ(hp.mel_lower_hz, 125.0f);
    EXPECT_FLOAT_EQ(hp.mel_upper_hz, 7600.0f);

    // A null key context is the caller's mistake and has its own status, apart from the load error
    // that a bad file gives.
    EXPECT_EQ(md::read_medasr_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(MedAsrHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    // Each row pairs an edit of the valid keys with the message it must cause. The n_heads = 0 row
    // needs a test for zero ahead of the modulo, since hidden % 0 is undefined. The nan row needs
    // a range check that fails on unordered values: nan <= 0 and nan > 1 are both false, so a
    // check made of those two comparisons would let it through.
    const std::vector<ts::Refusal> cases = {
        {edit(fx::KeyEdit::drop(E + "n_layers")), "medasr: required KV \"stt.medasr.encoder.n_layers\" missing or wrong type"},
        {edit(fx::KeyEdit::retype(E + "hidden_act")),
         "medasr: required KV \"stt.medasr.encoder.hidden_act\" missing or wrong type"},
        {edit(fx::KeyEdit::retype(E + "ff_residual_w1")),
         "medasr: required KV \"stt.medasr.encoder.ff_residual_w1\" missing or wrong type"},
        {edit(fx::KeyEdit::drop(E + "sub_n_layers")),
         "medasr: required KV \"stt.medasr.encoder.sub_n_layers\" missing or wrong type"},
        {[](fx::GgufWriter& w) {
             // 512 = 6 x 85 + 2, so six heads cannot share the width evenly.
             w.set_u32(E + "hidden", 512);
             w.set_u32(E + "n_heads", 6);
         },
         "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {set_u32(E + "n_heads", 0), "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        // No blocks, heads one channel wide or a norm epsilon that is not positive would abort in the graph.
        {set_u32(E + "n_layers", 0), "medasr: KV stt.medasr.encoder.n_layers = 0 lies outside [1, 256] (the layer ceiling)"},
        {set_u32(E + "n_heads", 16),
         "medasr: stt.medasr.encoder.hidden / n_heads (1) must be even and at least 2 (rotary positions turn pairs)"},
        {ts::set_f32(E + "layer_norm_eps", std::nanf("")),
         "medasr: KV stt.medasr.encoder.layer_norm_eps = nan lies outside (0, 1]"},
        {ts::set_f32(E + "layer_norm_eps", -std::numeric_limits<float>::infinity()),
         "medasr: KV stt.medasr.encoder.layer_norm_eps = -inf lies outside (0, 1]"},
        {set_u32("stt.medasr.ctc.blank_id", 12),
         "medasr: stt.medasr.ctc.blank_id = 12 lies outside the 12 rows of the CTC classes"},
        {set_u32(E + "sub_n_layers", 3),
         "medasr: unsupported subsampling shape (n_layers=3, stride=2) \xE2\x80\x94 only 2 stride-2 convs implemented"},
        {set_u32(E + "sub_stride", 1),
         "medasr: unsupported subsampling shape (n_layers=2, stride=1) \xE2\x80\x94 only 2 stride-2 convs implemented"},
        {set_str(E + "rope_type", "yarn"), "medasr: unsupported rope_type=yarn (expected default)"},
        {set_str(E + "rope_type", "Default"), "medasr: unsupported rope_type=Default (expected default)"},
        // The encoder checks run before the CTC and front-end keys are read.
        {[](fx::GgufWriter& w) {
             // The file has two faults at once, and the expected message shows which check comes
             // first.
             w.set_str(E + "rope_type", "yarn");
             fx::apply_key_edit(w, fx::KeyEdit::drop("stt.medasr.ctc.blank_id"));
         },
         "medasr: unsupported rope_type=yarn (expected default)"},
        {edit(fx::KeyEdit::drop("stt.medasr.ctc.blank_id")),
         "medasr: required KV \"stt.medasr.ctc.blank_id\" missing or wrong type"},
        {edit(fx::KeyEdit::retype("stt.frontend.pad_mode")),
         "medasr: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
        {edit(fx::KeyEdit::drop("stt.frontend.mel_upper_hz")),
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        // The first dense layer reads one row per mel band.
        {set_u32(E + "num_mel_bins", 80), "medasr: stt.medasr.encoder.num_mel_bins=80 differs from stt.frontend.num_mels=128"},
        {set_u32("stt.frontend.num_mels", 64),
         "medasr: stt.medasr.encoder.num_mel_bins=128 differs from stt.frontend.num_mels=64"},
    };
    ts::expect_refusals(keys(), cases, read_hparams);
}

TEST(MedAsrHParams, ModelHeaderAndCapabilities) {
    auto h = header();
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
    EXPECT_EQ(h->model.variant, "medasr");
    EXPECT_EQ(h->model.caps.sample_rate, 16000);
    EXPECT_EQ(h->model.caps.supports_lang_detect, 0);
    EXPECT_EQ(h->model.caps.supports_translate, 0);
    EXPECT_EQ(h->model.caps.supports_streaming, 0);
    EXPECT_EQ(h->model.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(h->model.features, uint64_t{1} << 3);
    EXPECT_EQ(h->model.caps.max_audio_ms, 200000);  // 5000 frames of 40 ms

    // The variant and the language detection flag follow the file's keys here, where the first
    // header showed the values they take without this edit. A position limit of 0 turns into
    // max_audio_ms = 0, as 0 frames x 40 ms.
    h = header([](fx::GgufWriter& w) {
        w.set_str("stt.variant", "medasr-v2");
        w.set_bool("stt.capability.lang_detect", true);
        w.set_u32(E + "max_pos_emb", 0);
    });
    ASSERT_EQ(h->status, RAVLIN_OK);
    EXPECT_EQ(h->model.variant, "medasr-v2");
    EXPECT_EQ(h->model.caps.supports_lang_detect, 1);
    EXPECT_EQ(h->model.caps.max_audio_ms, 0);

    // A refusal among the hyperparameters must come out as the status of the whole header read.
    h = header([](fx::GgufWriter& w) { w.set_str(E + "rope_type", "ntk"); });
    EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);

    // The frame length is the hop in ms times the stride once per layer, and the longest clip is
    // that times max_pos. With hop 160 at 16000 Hz a mel frame is 10 ms, two stride-2 layers make
    // it 40 ms, and 5000 frames make 200000 ms.
    struct Case {
        int32_t hop, sample_rate, stride, layers, max_pos;
        int32_t frame_ms;
        int64_t max_audio_ms;
    };
    // Three stride-2 layers give a factor of 8: 10 ms x 8 = 80 ms, and 10 positions give 800 ms. A
    // hop or a sample rate of 0 yields 0 for both results, and the latter must not reach a
    // division. With max_pos 0 the frame length is still known, but the clip limit is 0.
    const std::vector<Case> cases = {
        {160, 16000, 2, 2, 5000, 40, 200000}, {320, 16000, 2, 2, 5000, 80, 400000},
        {160, 16000, 0, 2, 5000, 40, 200000},  // no usable stride: a factor of 4
        {160, 16000, 2, 3, 10, 80, 800},       {0, 16000, 2, 2, 5000, 0, 0},
        {160, 0, 2, 2, 5000, 0, 0},            {160, 16000, 2, 2, 0, 40, 0},
    };
    for (const Case& c : cases) {
        md::MedAsrHParams hp;
        hp.hop_length = c.hop;
        hp.sample_rate = c.sample_rate;
        hp.sub_stride = c.stride;
        hp.sub_n_layers = c.layers;
        hp.max_pos_emb = c.max_pos;
        EXPECT_EQ(md::medasr_ms_per_encoder_frame(hp), c.frame_ms) << c.hop << " " << c.stride;
        EXPECT_EQ(md::medasr_max_audio_ms(hp), c.max_audio_ms) << c.hop << " " << c.max_pos;
    }
}

TEST(MedAsrHParams, BatchNormFolding) {
    // weight 2, bias 1, mean 0.5, variance 4 - 1e-5: scale 1, shift 0.5.
    md::FoldedBatchNorm f;
    // The scale is weight / sqrt(variance + 1e-5) = 2 / sqrt(4) = 1, and the shift is bias - mean
    // x scale = 1 - 0.5 x 1 = 0.5. Taking 1e-5 off the variance beforehand makes the root come out
    // even.
    ASSERT_EQ(md::fold_batch_norm({channel(2.0f, 1.0f, 0.5f, 4.0f - 1e-5f)}, 1, 1, f), RAVLIN_OK);
    EXPECT_FLOAT_EQ(f.scale[0], 1.0f);
    EXPECT_FLOAT_EQ(f.shift[0], 0.5f);

    // Blocks one after the other, each channel its own.
    md::RawBatchNorm second{{1.0f, -3.0f}, {0.0f, 2.0f}, {1.0f, 0.0f}, {1.0f - 1e-5f, 9.0f - 1e-5f}};
    // The second block lands at indices 2 and 3. Its first channel gives 1 / 1 = 1 and 0 - 1 x 1 =
    // -1, its second -3 / 3 = -1 and 2 - 0 = 2. f still holds the earlier fold, so a size of 4
    // also shows that old values are replaced and not added to.
    ASSERT_EQ(md::fold_batch_norm({channel(2.0f, 1.0f, 0.5f, 4.0f - 1e-5f, 2), second}, 2, 2, f), RAVLIN_OK);
    ASSERT_EQ(f.scale.size(), 4u);
    const float scale[] = {1.0f, 1.0f, 1.0f, -1.0f}, shift[] = {0.5f, 0.5f, -1.0f, 2.0f};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(f.scale[i], scale[i]) << i;
        EXPECT_FLOAT_EQ(f.shift[i], shift[i]) << i;
    }

    std::vector<std::string> errors;
    // One block of values for two layers must be refused before a second block is indexed.
    EXPECT_EQ(ts::logged([&] { return md::fold_batch_norm({channel(1, 0, 0, 1)}, 2, 1, f); }, errors),
              RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(errors, std::vector<std::string>{"medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2"});
    md::RawBatchNorm no_var = channel(1, 0, 0, 1);
    // Only one of the four vectors is emptied, and only in the second block, so the message must
    // name layer 1, counted from 0.
    no_var.running_var.clear();
    EXPECT_EQ(ts::logged([&] { return md::fold_batch_norm({channel(1, 0, 0, 1), no_var}, 2, 1, f); }, errors),
              RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(errors, std::vector<std::string>{"medasr fuse_batch_norm: missing raw BN tensor at layer 1"});
    // Zero layers or zero channels count as a wrong argument and not as a bad file.
    EXPECT_EQ(md::fold_batch_norm({}, 0, 1, f), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(md::fold_batch_norm({channel(1, 0, 0, 1)}, 1, 0, f), RAVLIN_ERR_INVALID_ARGUMENT);

    // Two loads folding at once each get their own model's values.
    md::FoldedBatchNorm a, b;
    // Thread a folds to scale 1 and shift 0.5, thread b to 3 / sqrt(9) = 1 and 0 - 1 x 1 = -1. The
    // scales agree, so the shifts are what would reveal a buffer shared between the folds. The
    // 4096 channels give the two calls more time to overlap.
    std::thread ta([&] { md::fold_batch_norm({channel(2.0f, 1.0f, 0.5f, 4.0f - 1e-5f, 4096)}, 1, 4096, a); });
    std::thread tb([&] { md::fold_batch_norm({channel(3.0f, 0.0f, 1.0f, 9.0f - 1e-5f, 4096)}, 1, 4096, b); });
    // Both joins come before the results are read. A std::thread that is destroyed while still
    // joinable ends the program.
    ta.join();
    tb.join();
    for (size_t c = 0; c < 4096; ++c) {
        ASSERT_FLOAT_EQ(a.scale[c], 1.0f);
        ASSERT_FLOAT_EQ(a.shift[c], 0.5f);
        ASSERT_FLOAT_EQ(b.scale[c], 1.0f);
        ASSERT_FLOAT_EQ(b.shift[c], -1.0f);
    }
}

TEST(MedAsrHParams, FrontEndFromTheStoredTables) {
    md::MedAsrHParams hp;
    ASSERT_EQ(ts::read_keys(keys(), {}, [&](const ravlin::Loader& l) { return md::read_medasr_hparams(l.gguf, hp); })
                  .status,
              RAVLIN_OK);
    // 257 bins are n_fft / 2 + 1 for an n_fft of 512.
    const size_t mels = 128, bins = 257;
    // Stored bin by bin: entry (bin b, mel m) at b x mels + m.
    std::vector<float> stored(mels * bins);
    // The value m x 1000 + b names its own place, since b stays below 1000. The largest, 127256,
    // is exact in a float, so the entries can be compared with EXPECT_EQ.
    for (size_t b = 0; b < bins; ++b)
        for (size_t m = 0; m < mels; ++m) stored[b * mels + m] = static_cast<float>(m * 1000 + b);
    // A flat 0.5 is not a Hann window, so finding it in the config proves that the stored table
    // was used and none was computed.
    std::vector<float> window(400, 0.5f);
    std::unique_ptr<ravlin::MelFrontend> fe;
    ASSERT_EQ(md::make_frontend(hp, window, stored, fe), RAVLIN_OK);
    const ravlin::MelConfig& c = fe->config();
    EXPECT_EQ(c.num_mels, 128);
    EXPECT_EQ(c.n_fft, 512);
    EXPECT_EQ(c.win_length, 400);
    EXPECT_EQ(c.hop_length, 160);
    EXPECT_FLOAT_EQ(c.pre_emphasis, 0.0f);
    EXPECT_FLOAT_EQ(c.f_min, 125.0f);
    EXPECT_FLOAT_EQ(c.f_max, 7600.0f);
    // The keys say "constant" and "hann", but the config must say "none" and "hann_symmetric": the
    // front end is given names of its own for these two settings.
    EXPECT_EQ(c.pad_mode, "none");
    EXPECT_EQ(c.window, "hann_symmetric");
    EXPECT_EQ(c.normalize, "none");
    EXPECT_FLOAT_EQ(c.log_clamp_min, 1e-5f);
    EXPECT_EQ(c.window_values, window);
    ASSERT_EQ(c.mel_filterbank.size(), mels * bins);
    // The config keeps the table mel by mel, so the stored order has to be transposed. Mel 5 at
    // bin 17 is stored at 17 x 128 + 5 = 2181, must move to 5 x 257 + 17 = 1302 and holds 5017.
    for (const auto& [m, b] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 256}, {127, 0}, {5, 17}, {127, 256}})
        EXPECT_EQ(c.mel_filterbank[m * bins + b], static_cast<float>(m * 1000 + b));

    std::vector<std::string> errors;
    // Ten values cannot fill 128 x 257 entries. fe still owns the front end made above, so this
    // also shows that a refusal empties it and leaves no old one behind.
    EXPECT_EQ(ts::logged([&] { return md::make_frontend(hp, window, std::vector<float>(10), fe); }, errors),
              RAVLIN_ERR_GGUF_LOAD);
    EXPECT_FALSE(fe);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason in
    // the brackets is left open.
    EXPECT_EQ(errors[0].rfind("medasr: front-end settings refused (", 0), 0u);
}
