/*
 * Exercises the ECAPA-TDNN loader on small key and tensor files generated on the fly. The header
 * tests write a geometry, optionally spoil one key, read it back through `read_model_header` and
 * compare fields or the exact error text. The widening tests hold the Q8_0 conversion against a
 * scalar reference and against a file stored as F16 from the start. The last group checks the
 * rounded row width and the element order of the first layer's rearranged weight.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/ecapa_fixture.h"
#include "ggml-cpu.h"

namespace fx = ravlin::fixtures;
namespace ec = ravlin::ecapa_tdnn;
using ravlin::test_seams::GgufFile;
using ravlin::test_seams::logged;
using ravlin::test_seams::TempDir;

namespace {

using Edit = std::function<void(fx::GgufWriter&)>;
using Header = ravlin::test_seams::HeaderRead<ec::HParams, ravlin::LangidLabels>;

// The header of a key file of `g`, edited.
std::unique_ptr<Header> header(const fx::EcapaGeometry& g, const Edit& edit = {}) {
    // The geometry's keys are written first and `edit` is applied to them afterwards, so an edit
    // can remove or overwrite any key. An empty `edit` leaves the file as the geometry describes
    // it.
    return ravlin::test_seams::read_header<ec::HParams, ravlin::LangidLabels>(
        [&](fx::GgufWriter& w) { fx::ecapa_gguf_keys(w, g); }, edit, ec::read_model_header);
}

// Leaves the other keys in place, so the reader's complaint can be traced to this one.
void remove_key(fx::GgufWriter& w, const char* key) { gguf_remove_key(w.gguf(), key); }

// Starts from the default geometry and changes just what `f` touches, which keeps each refusal
// case down to the field at fault.
fx::EcapaGeometry with(const std::function<void(fx::EcapaGeometry&)>& f) {
    fx::EcapaGeometry g;
    f(g);
    return g;
}

}  // namespace

// Checks each hyper-parameter of the tiny geometry, so a key stored into the wrong field shows up
// as a wrong value.
TEST(EcapaHeader, ReadsTheKeysAndLabels) {
    const auto h = header(fx::EcapaGeometry::tiny());
    // Asserted rather than expected: after a failed read the field comparisons below would only
    // add noise.
    ASSERT_EQ(h->status, RAVLIN_OK);
    EXPECT_TRUE(h->errors.empty());
    EXPECT_EQ(h->model.variant, "lang-id-voxlingua107-ecapa");
    EXPECT_EQ(h->model.roles, uint32_t{RAVLIN_ROLE_LANGUAGE_ID});
    EXPECT_EQ(h->model.features, uint64_t{1} << 3);
    const ec::HParams& hp = h->hp;
    EXPECT_EQ(hp.sample_rate, 16000);
    EXPECT_EQ(hp.n_fft, 16);
    EXPECT_EQ(hp.hop_length, 8);
    EXPECT_EQ(hp.win_length, 16);
    EXPECT_EQ(hp.num_mels, 4);
    EXPECT_EQ(hp.window, "hamming_periodic");
    EXPECT_EQ(hp.pad_mode, "constant");
    EXPECT_EQ(hp.normalize, "sentence_mean");
    EXPECT_FLOAT_EQ(hp.log_clamp_min, 1e-10f);
    EXPECT_FLOAT_EQ(hp.top_db, 80.0f);
    EXPECT_EQ(hp.channels, (std::array<int32_t, 5>{8, 8, 8, 8, 24}));
    EXPECT_EQ(hp.kernel_sizes, (std::array<int32_t, 5>{5, 3, 3, 3, 1}));
    EXPECT_EQ(hp.dilations, (std::array<int32_t, 5>{1, 2, 3, 4, 1}));
    EXPECT_EQ(hp.res2net_scale, 8);
    // Eight channels over eight Res2Net groups leave one channel per group, the smallest width the
    // divisibility rule lets through.
    EXPECT_EQ(hp.group_width(), 1);
    EXPECT_EQ(hp.mfa_channels(), 24);
    EXPECT_EQ(hp.se_channels, 4);
    EXPECT_EQ(hp.attention_channels, 32);
    EXPECT_FLOAT_EQ(hp.asp_eps, 1e-12f);
    EXPECT_EQ(hp.embedding_dim, 32);
    EXPECT_EQ(hp.classifier_hidden, 32);
    EXPECT_FLOAT_EQ(hp.classifier_leaky_slope, 0.01f);
    // Not stored as a key; it is the number of label codes, listed just below.
    EXPECT_EQ(hp.n_labels, 3);
    EXPECT_EQ(h->extra.codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(h->extra.names, (std::vector<std::string>{"English", "German", "French"}));
    // Codes and aliases share one map to the label's position, so "de" and "deu" both lead to 1.
    // The English names are not keys of it.
    const std::map<std::string, int32_t> index = {{"en", 0}, {"de", 1}, {"fr", 2},
                                                  {"eng", 0}, {"deu", 1}, {"fra", 2}};
    EXPECT_EQ(h->extra.index, index);

    // A null context is an invalid argument, distinct from the load error that a bad file gives.
    ec::HParams hp2;
    EXPECT_EQ(ec::read_hparams(nullptr, hp2), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(EcapaHeader, WhatTheFileDecides) {
    // The published model's geometry; a variant of the file's own.
    const auto real = header(fx::EcapaGeometry::real(), [](fx::GgufWriter& w) { w.set_str("stt.variant", "v2"); });
    ASSERT_EQ(real->status, RAVLIN_OK);
    // The variant key in the file takes precedence over the built-in default that the tiny header
    // shows.
    EXPECT_EQ(real->model.variant, "v2");
    EXPECT_EQ(real->hp.channels, (std::array<int32_t, 5>{1024, 1024, 1024, 1024, 3072}));
    EXPECT_EQ(real->hp.num_mels, 60);
    EXPECT_EQ(real->hp.n_labels, 107);
    // 1024 channels divided into 8 groups.
    EXPECT_EQ(real->hp.group_width(), 128);

    // Without aliases only the codes index the labels.
    const auto plain = header(with([](auto& g) { g.aliases.clear(); }));
    ASSERT_EQ(plain->status, RAVLIN_OK);
    // Three codes and no aliases give three entries, which also shows that names are not indexed.
    EXPECT_EQ(plain->extra.index.size(), 3u);
    EXPECT_EQ(plain->extra.index.at("fr"), 2);
}

// Pins the exact text of each refusal. A changed message, range or order of checks in the loader
// has to be matched here.
TEST(EcapaHeader, RefusalsInTheirOrder) {
    // One refusal. An empty `g` stands for the default geometry and an empty `edit` for no change;
    // most cases use one of the two to plant the fault.
    struct Case {
        const char* what;
        fx::EcapaGeometry g;
        Edit edit;
        std::string error;
    };
    // Builds the message for a value out of range. The caller supplies key and value as printed,
    // and the bound with its description.
    const auto outside = [](const std::string& key_value, const char* bound) {
        return "ecapa_tdnn: KV " + key_value + " lies outside " + bound;
    };
    const auto not_one_of = [](const std::string& key_value, const char* allowed) {
        return "ecapa_tdnn: KV " + key_value + " is not one of: " + allowed;
    };
    // The rows roughly follow the loader: single keys, rules between keys, then labels. The inputs
    // are chosen to reach one particular check. Widths of 12 and 36 satisfy the factor of three
    // and fail only on divisibility by 8, and a kernel of 2 at the last stage meets the odd-kernel
    // rule before the aggregation rule. The NaN case shows that the range test refuses a value for
    // which ordinary comparisons are false.
    const std::vector<Case> cases = {
        {"missing key", {}, [](auto& w) { remove_key(w, "stt.ecapa_tdnn.se_channels"); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.se_channels\" missing or wrong type"},
        {"float key of another type", {}, [](auto& w) { w.set_u32("stt.ecapa_tdnn.asp_eps", 1); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
        {"array of 4 entries", with([](auto& g) { g.channels = {8, 8, 8, 24}; }), {},
         "ecapa_tdnn: KV stt.ecapa_tdnn.channels has 4 entries, outside [5, 5] (the five stages)"},
        {"array of another element type", {},
         [](auto& w) { w.set_arr_u32("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 1}); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.kernel_sizes\" missing or wrong type"},
        {"array missing", {}, [](auto& w) { remove_key(w, "stt.ecapa_tdnn.dilations"); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.dilations\" missing or wrong type"},
        {"sample rate", with([](auto& g) { g.sample_rate = 8000; }), {},
         outside("stt.frontend.sample_rate = 8000", "[16000, 16000] (the only sample rate)")},
        {"first fault wins", with([](auto& g) { g.sample_rate = 22050; g.window = "hann"; }), {},
         outside("stt.frontend.sample_rate = 22050", "[16000, 16000] (the only sample rate)")},
        {"zero hop", with([](auto& g) { g.hop_length = 0; }), {},
         outside("stt.frontend.hop_length = 0", "[1, 65536] (the front-end ceiling)")},
        {"no mels", with([](auto& g) { g.num_mels = 0; }), {},
         outside("stt.frontend.num_mels = 0", "[1, 1024] (the mel-bin ceiling)")},
        {"window longer than the transform", with([](auto& g) { g.win_length = 32; }), {},
         "ecapa_tdnn: frontend win_length (32) > n_fft (16)"},
        {"window", with([](auto& g) { g.window = "hann"; }), {},
         not_one_of("stt.frontend.window = \"hann\"", "hamming_periodic")},
        {"padding", with([](auto& g) { g.pad_mode = "reflect"; }), {},
         not_one_of("stt.frontend.pad_mode = \"reflect\"", "constant")},
        {"normalisation", with([](auto& g) { g.normalize = "per_feature"; }), {},
         not_one_of("stt.frontend.normalize = \"per_feature\"", "sentence_mean")},
        {"even first kernel", with([](auto& g) { g.kernel_sizes = {4, 3, 3, 3, 1}; }), {},
         "ecapa_tdnn: stage 0 needs an odd kernel and positive dilation (k=4 d=1): "
         "stt.ecapa_tdnn.kernel_sizes[0]"},
        {"even block kernel", with([](auto& g) { g.kernel_sizes = {5, 3, 2, 3, 1}; }), {},
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=2 d=3): "
         "stt.ecapa_tdnn.kernel_sizes[2]"},
        {"zero dilation", with([](auto& g) { g.dilations = {1, 2, 3, 0, 1}; }), {},
         outside("stt.ecapa_tdnn.dilations[3] = 0", "[1, 1024] (the dilation ceiling)")},
        {"negative kernel", with([](auto& g) { g.kernel_sizes = {5, -3, 3, 3, 1}; }), {},
         outside("stt.ecapa_tdnn.kernel_sizes[1] = -3", "[1, 1023] (the kernel ceiling)")},
        {"even aggregation kernel", with([](auto& g) { g.kernel_sizes = {5, 3, 3, 3, 2}; }), {},
         "ecapa_tdnn: stage 4 needs an odd kernel and positive dilation (k=2 d=1): "
         "stt.ecapa_tdnn.kernel_sizes[4]"},
        {"wide aggregation kernel", with([](auto& g) { g.kernel_sizes = {5, 3, 3, 3, 3}; }), {},
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1: stt.ecapa_tdnn.kernel_sizes[4] and "
         "stt.ecapa_tdnn.dilations[4]"},
        {"dilated aggregation", with([](auto& g) { g.dilations = {1, 2, 3, 4, 2}; }), {},
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=1 d=2: stt.ecapa_tdnn.kernel_sizes[4] and "
         "stt.ecapa_tdnn.dilations[4]"},
        {"block widths differ", with([](auto& g) { g.channels = {8, 8, 16, 8, 24}; }), {},
         "ecapa_tdnn: channels[2] = 16 differs from channels[0] = 8"},
        {"aggregation width", with([](auto& g) { g.channels = {8, 8, 8, 8, 16}; }), {},
         "ecapa_tdnn: MFA channels 16 must equal 3 x block channels 8"},
        {"res2net scale 4", with([](auto& g) { g.res2net_scale = 4; }), {},
         outside("stt.ecapa_tdnn.res2net_scale = 4", "[8, 8] (the Res2Net groups)")},
        {"width not a multiple of 8", with([](auto& g) { g.channels = {12, 12, 12, 12, 36}; }), {},
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
        {"no width", with([](auto& g) { g.channels = {0, 0, 0, 0, 0}; }), {},
         outside("stt.ecapa_tdnn.channels[0] = 0", "[1, 49152] (three times the width ceiling)")},
        {"NaN variance floor", {}, [](auto& w) { w.set_f32("stt.ecapa_tdnn.asp_eps", std::nanf("")); },
         outside("stt.ecapa_tdnn.asp_eps = nan", "(0, 1]")},
        {"no label codes", {}, [](auto& w) { remove_key(w, "stt.langid.labels.codes"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"names of another type", {}, [](auto& w) { w.set_arr_i32("stt.langid.labels.names", {1, 2, 3}); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases of another type", {}, [](auto& w) { w.set_arr_i32("stt.langid.labels.aliases", {1}); },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"alias of an unknown code", with([](auto& g) { g.aliases = {"ita=it"}; }), {},
         "ecapa_tdnn: label table: alias names an unknown code 'ita=it'"},
        {"codes and names differ in count", with([](auto& g) { g.names = {"English"}; }), {},
         "ecapa_tdnn: KV stt.langid.labels.names has 1 entries, outside [3, 3] (the length of "
         "stt.langid.labels.codes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a header of its own, so no edit carries over to the next.
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
        // Compares the whole list, so a second message after the first fault would fail the case
        // too.
        EXPECT_EQ(h->errors, std::vector<std::string>{c.error});
    }
}

TEST(EcapaHeader, FrontEndSettings) {
    const auto h = header(fx::EcapaGeometry::tiny());
    ASSERT_EQ(h->status, RAVLIN_OK);
    // One weight for each of 4 bands and 16 / 2 + 1 = 9 spectrum bins.
    const std::vector<float> fb(4 * 9, 0.25f);
    const ravlin::MelConfig c = ec::mel_config(h->hp, fb);
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.num_mels, 4);
    EXPECT_EQ(c.n_fft, 16);
    EXPECT_EQ(c.win_length, 16);
    EXPECT_EQ(c.hop_length, 8);
    EXPECT_EQ(c.window, "hamming_periodic");
    EXPECT_EQ(c.pad_mode, "constant");
    EXPECT_EQ(c.normalize, "sentence_mean");
    EXPECT_FLOAT_EQ(c.log_clamp_min, 1e-10f);
    EXPECT_FLOAT_EQ(c.top_db, 80.0f);
    // Has no key in the file; `mel_config` sets it to zero itself.
    EXPECT_EQ(c.pre_emphasis, 0.0f);
    EXPECT_EQ(c.mel_filterbank, fb);
    // The settings build a working front end: 24 samples at hop 8 give 4 frames.
    ravlin::MelFrontend fe(c);
    // The expected 4 frames are 24 / 8 + 1, so the count depends on the hop having been passed on
    // correctly.
    std::vector<float> pcm(24, 0.1f), out;
    int mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), out, mels, frames, 1), 0);
    EXPECT_EQ(mels, 4);
    EXPECT_EQ(frames, 4);
}

// ---- Q8_0 widening ------------------------------------------------------------

namespace {

// Q8_0 bytes of `values` (whole blocks of 32).
std::vector<uint8_t> quantize(const std::vector<float>& values) {
    // The number of values must be a multiple of 32, as `ggml_row_size` works in whole blocks. The
    // data is quantized as a single row, without an importance matrix.
    const auto n = static_cast<int64_t>(values.size());
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, n));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q.data(), 0, 1, n, nullptr);
    return q;
}

// Each block: an F16 scale, then 32 signed bytes; the value is scale * byte.
std::vector<ggml_fp16_t> widen_by_hand(const std::vector<uint8_t>& q, size_t n) {
    // A reference that does not use ggml's Q8_0 decoder. It goes value by value and relies on ggml
    // only for single conversions between F16 and float.
    std::vector<ggml_fp16_t> out(n);
    // 2 bytes of scale and 32 bytes of values, 34 in all. Value 40 is therefore found in the block
    // starting at byte 34, at byte 2 + 8 within it.
    const size_t block = sizeof(ggml_fp16_t) + 32;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* b = q.data() + (i / 32) * block;
        ggml_fp16_t d;
        // Copied out because the scale lies in a plain byte array, where reading it through a
        // typed pointer would break the aliasing rules.
        std::memcpy(&d, b, sizeof d);
        // The stored byte is signed; without the cast, -1 would be read as 255.
        const auto qv = static_cast<int8_t>(b[sizeof d + i % 32]);
        out[i] = ggml_fp32_to_fp16(ggml_fp16_to_fp32(d) * static_cast<float>(qv));
    }
    return out;
}

}  // namespace

TEST(EcapaWidening, ThreadSplit) {
    struct Case {
        int64_t blocks;
        int max_threads;
        int threads;
    };
    // Pairs on both sides of each step: 127 and 128 where a second thread starts, 511 and 512
    // where the eighth does. 100000 blocks would want 1562 threads and run into the cap, and a cap
    // of 0 is raised to 1.
    const std::vector<Case> cases = {{0, 8, 1},    {1, 8, 1},     {127, 8, 1},  {128, 8, 2}, {200, 8, 3},
                                     {511, 8, 7},  {512, 8, 8},   {100000, 8, 8}, {100000, 1, 1},
                                     {100000, 3, 3}, {128, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(ec::widen_threads(c.blocks, c.max_threads), c.threads) << c.blocks << " blocks, cap " << c.max_threads;
}

TEST(EcapaWidening, EveryBlockOnEveryThreadCount) {
    // Kept across sizes and thread counts, so the test also covers reused buffers that have to
    // grow.
    std::vector<float> floats;
    std::vector<ggml_fp16_t> halves;
    // Single-threaded sizes, a split that is even and ones that are not.
    for (int64_t blocks : {1, 127, 128, 515, 1031}) {
        // With up to 8 threads, 128 blocks split into two halves of 64, while 515 and 1031 split
        // into 8 parts that differ by one block. A wrong boundary would leave part of the output
        // stale or misplaced.
        const size_t n = static_cast<size_t>(blocks) * 32;
        std::vector<float> v = fx::random_floats(n, static_cast<uint32_t>(blocks), 3.0f);
        // Puts an exact zero among the random values, so that input is present at every size.
        v[n / 2] = 0.0f;
        const std::vector<uint8_t> q = quantize(v);
        const std::vector<ggml_fp16_t> want = widen_by_hand(q, n);
        for (int threads : {1, 8, 0}) {
            ec::widen_q8_0_to_f16(q.data(), static_cast<int64_t>(n), floats, halves, threads);
            ASSERT_EQ(halves.size(), n);
            // Compared bit by bit: the vectorised path has to round exactly as the scalar
            // reference does, without a tolerance.
            EXPECT_EQ(std::memcmp(halves.data(), want.data(), n * sizeof(ggml_fp16_t)), 0)
                << blocks << " blocks on up to " << threads << " threads";
        }
    }
    // 33 values are one more than a block. The count is rejected before the source is read, which
    // is why a null pointer will do here.
    EXPECT_THROW(ec::widen_q8_0_to_f16(nullptr, 33, floats, halves, 1), std::invalid_argument);
}

// Two files are written from the same geometry, one with Q8_0 tensors and one holding their F16
// equivalents. First the data conversion is compared, then the descriptor change, which together
// give what the loader produces.
TEST(EcapaWidening, Q8FileWidensToItsF16Twin) {
    const fx::EcapaGeometry g = fx::EcapaGeometry::tiny();
    const std::vector<std::string> q8_names = {"asp.attn.weight", "cls.l1.weight", "cls.out.weight"};
    // Guards the premise of the test: if the fixture quantized other tensors, the loop over these
    // names would no longer cover them all.
    ASSERT_EQ(fx::ecapa_q8_0_tensor_names(g), q8_names);
    TempDir dir;
    const auto write = [&](const std::string& name, bool twin) {
        fx::GgufWriter w;
        fx::ecapa_gguf_keys(w, g);
        fx::EcapaWeights o;
        // The other matrices are F16 in both files, so only the three named tensors differ in
        // type.
        o.matrix_type = GGML_TYPE_F16;
        (twin ? o.q8_0_twin : o.q8_0) = true;
        fx::ecapa_gguf_tensors(w, g, o);
        w.write(dir.file(name));
        return dir.file(name);
    };
    const GgufFile q8(write("q8.gguf", false)), twin(write("twin.gguf", true));
    ASSERT_TRUE(q8.gguf && twin.gguf);

    // The conversion of the file's Q8_0 bytes is the twin's F16 data, byte for byte.
    std::vector<float> floats;
    std::vector<ggml_fp16_t> halves;
    for (const std::string& name : q8_names) {
        SCOPED_TRACE(name);
        const ggml_tensor* a = ggml_get_tensor(q8.ctx, name.c_str());
        const ggml_tensor* b = ggml_get_tensor(twin.ctx, name.c_str());
        ASSERT_EQ(a->type, GGML_TYPE_Q8_0);
        ASSERT_EQ(b->type, GGML_TYPE_F16);
        ec::widen_q8_0_to_f16(a->data, ggml_nelements(a), floats, halves, 8);
        // Checked ahead of the byte comparison, which reads as many bytes as the twin's tensor
        // has.
        ASSERT_EQ(halves.size() * sizeof(ggml_fp16_t), ggml_nbytes(b));
        EXPECT_EQ(std::memcmp(halves.data(), b->data, ggml_nbytes(b)), 0);
    }

    // Descriptors: the Q8_0 ones become F16 with F16 strides, counted once.
    GgufFile reopened(dir.file("q8.gguf"), true);
    ASSERT_TRUE(reopened.gguf);
    // A second opening of the same file, since the call below rewrites descriptors in place and
    // `q8` should keep its stored types.
    ggml_context* meta = reopened.ctx;
    std::vector<std::string> info;
    int widened = 0;
    // The lambda returns a status to suit `logged` and passes the count out through the captured
    // variable.
    logged([&] { widened = ec::widen_q8_0_descriptors(meta); return RAVLIN_OK; }, info, RAVLIN_LOG_INFO);
    EXPECT_EQ(widened, 3);
    EXPECT_EQ(info, std::vector<std::string>{"ecapa_tdnn: 3 Q8_0 weights widened to F16 at load"});
    // Walks all tensors, so it also proves that those which were not Q8_0 kept their type and
    // strides.
    for (ggml_tensor* t = ggml_get_first_tensor(meta); t; t = ggml_get_next_tensor(meta, t)) {
        SCOPED_TRACE(ggml_get_name(t));
        const ggml_tensor* b = ggml_get_tensor(twin.ctx, ggml_get_name(t));
        ASSERT_TRUE(b);
        EXPECT_EQ(t->type, b->type);
        // Compares every dimension: correcting the first stride alone would still leave rows at
        // their Q8_0 spacing.
        for (int d = 0; d < GGML_MAX_DIMS; ++d) EXPECT_EQ(t->nb[d], b->nb[d]);
        EXPECT_EQ(ggml_nbytes(t), ggml_nbytes(b));
    }
    // Nothing left to widen: no count is logged.
    logged([&] { widened = ec::widen_q8_0_descriptors(meta); return RAVLIN_OK; }, info, RAVLIN_LOG_INFO);
    // The first call turned all Q8_0 descriptors into F16, so repeating it is harmless and silent.
    EXPECT_EQ(widened, 0);
    EXPECT_TRUE(info.empty());
}

// ---- The first layer's rearranged weight ----------------------------------------

TEST(EcapaBlk0Weight, Im2colWidth) {
    struct Case {
        int32_t mels, kernel;
        int64_t width;
    };
    // 32 x 1 and 64 x 3 are already multiples of 32 and must not grow, 33 goes up to 64, and 80 x
    // 7 = 560 goes up to 576.
    for (const Case& c : std::vector<Case>{{60, 5, 320}, {4, 5, 32}, {32, 1, 32}, {33, 1, 64}, {64, 3, 192},
                                           {80, 7, 576}, {1, 1, 32}})
        EXPECT_EQ(ec::im2col_width(c.mels, c.kernel), c.width) << c.mels << " x " << c.kernel;
}

// Runs one weight through the rearrangement as F32 and as F16 and checks every column, padding
// included. Each row uses 4 * 5 = 20 of its 32 columns.
TEST(EcapaBlk0Weight, TapsAndBandsAlongEachOutputRow) {
    const int32_t M = 4, C = 3, k = 5;
    const int64_t R = ec::im2col_width(M, k);
    // Stored value of (band m, output o, tap i) encodes its own place.
    std::vector<float> w(static_cast<size_t>(M * C * k));
    // The added 1 keeps real weights apart from zero padding. The largest value is 400 + 20 + 3 +
    // 1 = 424, and whole numbers of that size are exact in F16, so both formats can be compared
    // for equality.
    for (int i = 0; i < k; ++i)
        for (int o = 0; o < C; ++o)
            for (int m = 0; m < M; ++m) w[static_cast<size_t>((i * C + o) * M + m)] = 100.0f * i + 10.0f * o + m + 1;
    std::vector<ggml_fp16_t> h(w.size());
    ggml_fp32_to_fp16_row(w.data(), h.data(), static_cast<int64_t>(w.size()));

    const std::vector<uint8_t> f32 = ec::rearrange_blk0_weight(w.data(), sizeof(float), M, C, k, R);
    const std::vector<uint8_t> f16 = ec::rearrange_blk0_weight(h.data(), sizeof(ggml_fp16_t), M, C, k, R);
    ASSERT_EQ(f32.size(), static_cast<size_t>(R * C) * sizeof(float));
    ASSERT_EQ(f16.size(), static_cast<size_t>(R * C) * sizeof(ggml_fp16_t));
    const auto* a = reinterpret_cast<const float*>(f32.data());
    const auto* b = reinterpret_cast<const ggml_fp16_t*>(f16.data());
    for (int o = 0; o < C; ++o)
        for (int64_t col = 0; col < R; ++col) {
            // Recovers tap and band from the column: in row 1, column 9 is tap 2 and band 1, so
            // 200 + 10 + 1 + 1 = 212 is expected. From column 20 on there is only padding.
            const float want = col < M * k ? 100.0f * (col / M) + 10.0f * o + col % M + 1 : 0.0f;
            EXPECT_EQ(a[o * R + col], want) << "row " << o << " column " << col;
            EXPECT_EQ(ggml_fp16_to_fp32(b[o * R + col]), want) << "row " << o << " column " << col;
        }
    // One column short of the 20 that the taps need, the narrowest miss the width check has to
    // catch.
    EXPECT_THROW(ec::rearrange_blk0_weight(w.data(), sizeof(float), M, C, k, M * k - 1), std::invalid_argument);
}
