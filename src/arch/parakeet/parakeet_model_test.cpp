// Parakeet models generated at test time, loaded and run through the C
// interface: weight refusals, decoding on zero weights with chosen biases
// (tokens worked out by hand), result entries and timestamp kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_test_support.h"

namespace fx = ravlin::fixtures;
namespace pk = ravlin::parakeet;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// Loads `g` written with `t`; returns the status and the last error line.
ravlin_status load_status(const fx::ParakeetGeometry& g, const fx::ParakeetTensors& t, std::string* error) {
    // The directory is declared before the model handle, so on return the handle is released first
    // and the file it was loaded from outlives it. The log capture has to exist before the load,
    // or the refusal line would be missed.
    TempDir dir;
    LogCapture log;
    ravlin_status st = RAVLIN_OK;
    pk::testing::ModelPtr m = pk::testing::load_fixture(dir, g, t, &st);
    // Later error lines overwrite earlier ones, so the last one is kept. A load that logs no error
    // leaves the caller's string as it was.
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) *error = text;
    return st;
}

// Writes the fixture with `name` replaced by a tensor of shape `ne` and type `type`.
struct Replace {
    std::string name;
    // Dimensions in ggml order, the row length first. An empty shape leaves the tensor out of the
    // file, which is how the missing-tensor cases are built.
    std::vector<int64_t> ne;
    ggml_type type = GGML_TYPE_F32;
};

// Writes the keys, then the fixture's tensors without the named ones, then the replacements that
// have a shape. The tensor options are taken by value because the skip list is extended here.
ravlin_status load_replaced(const fx::ParakeetGeometry& g, const std::vector<Replace>& rs, std::string* error,
                            fx::ParakeetTensors t = {}) {
    TempDir dir;
    fx::GgufWriter w;
    fx::parakeet_gguf_keys(w, g);
    // Every replaced name has to be skipped before the regular tensors are written; otherwise the
    // file would hold both the regular tensor and its replacement under one name.
    for (const Replace& r : rs) t.skip.push_back(r.name);
    fx::parakeet_gguf_tensors(w, g, t);
    for (const Replace& r : rs) {
        if (r.ne.empty()) continue;
        int64_t n = 1;
        for (int64_t e : r.ne) n *= e;
        // Quantized data is sized and encoded by rows of ne[0] values. For {32, 64} in Q8_0, n is
        // 2048, which makes 64 rows of 32 values at 34 bytes each, 2176 bytes in all. The row
        // length must be a multiple of the type's block size.
        if (ggml_is_quantized(r.type)) {
            const std::vector<float> v = fx::random_floats(static_cast<size_t>(n), 5, 0.1f);
            std::vector<uint8_t> bytes(ggml_row_size(r.type, r.ne[0]) * static_cast<size_t>(n / r.ne[0]));
            ggml_quantize_chunk(r.type, v.data(), bytes.data(), 0, n / r.ne[0], r.ne[0], nullptr);
            w.add_tensor_raw(r.name, r.type, r.ne, bytes.data(), bytes.size());
        } else {
            // The unquantized types F32, F16 and BF16 come through here: the values are passed as
            // floats together with the type the tensor is to have in the file.
            w.add_tensor_f32(r.name, r.ne, fx::random_floats(static_cast<size_t>(n), 5, 0.1f), r.type);
        }
    }
    w.write(dir.file("model.gguf"));
    LogCapture log;
    ravlin_status st = RAVLIN_OK;
    pk::testing::load_file(dir.file("model.gguf"), &st);
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) *error = text;
    return st;
}

fx::ParakeetGeometry ctc() {
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
    g.head = "ctc";
    return g;
}

}  // namespace

// Each case changes as little as possible in a file that otherwise loads, so the error can only
// come from the named tensor. The accepting cases mark the edges of the rules: layer norm without
// running statistics, and pointwise weights in 2-D quantized or 3-D F16 form.
TEST(ParakeetWeights, RefusalsNameTheTensor) {
    const fx::ParakeetGeometry tdt = fx::ParakeetGeometry::tiny();
    fx::ParakeetGeometry layer_norm = tdt;
    layer_norm.conv_norm = "layer_norm";
    // A tensor of the second block, so the lookup has to get past block 0 before it fails.
    const std::string q = "enc.blocks.1.attn.linear_q.weight";
    struct Case {
        const char* name;
        fx::ParakeetGeometry g;
        std::vector<Replace> replace;
        std::string message;  // empty: the file loads
    };
    const Case cases[] = {
        {"missing block tensor", tdt, {{q, {}}}, "parakeet: missing tensor \"" + q + "\""},
        {"wrong shape", tdt, {{q, {32, 31}}}, "parakeet: tensor \"" + q + "\" shape mismatch: expected ne[1]=32, got 31"},
        {"norm of another type", tdt, {{"enc.blocks.0.norm_ff1.weight", {32}, GGML_TYPE_F16}},
         "parakeet: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch"},
        {"missing predictor layer", tdt, {{"pred.lstm.0.Wh", {}}}, "parakeet: missing tensor \"pred.lstm.0.Wh\""},
        {"missing joint output", tdt, {{"joint.out.weight", {}}}, "parakeet: missing tensor \"joint.out.weight\""},
        {"running statistics of batch norm", tdt, {{"enc.blocks.0.conv.bn.running_var", {}}},
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"layer norm needs no running statistics", layer_norm,
         {{"enc.blocks.0.conv.bn.running_var", {}}, {"enc.blocks.0.conv.bn.running_mean", {}}}, ""},
        {"2-D pointwise weights may be quantized", tdt,
         {{"enc.blocks.0.conv.pointwise1.weight", {32, 64}, GGML_TYPE_Q8_0}}, ""},
        {"3-D pointwise weights are F32 or F16", tdt,
         {{"enc.blocks.0.conv.pointwise1.weight", {1, 32, 64}, GGML_TYPE_F16}}, ""},
        {"3-D pointwise weights of another type", tdt,
         {{"enc.blocks.0.conv.pointwise1.weight", {1, 32, 64}, GGML_TYPE_BF16}},
         "parakeet: tensor \"enc.blocks.0.conv.pointwise1.weight\" type mismatch"},
        {"CTC head missing", ctc(), {{"head.ctc.weight", {}}}, "parakeet: missing tensor \"head.ctc.weight\""},
        {"CTC head of one class", ctc(), {{"head.ctc.weight", {1, 32, 1}}, {"head.ctc.bias", {1}}},
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"CTC head of another class count", ctc(), {{"head.ctc.bias", {15}}},
         "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=16, got 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const ravlin_status st = load_replaced(c.g, c.replace, &error);
        // The error text is passed as the failure message, so a file that is refused unexpectedly
        // shows its reason.
        if (c.message.empty()) {
            EXPECT_EQ(st, RAVLIN_OK) << error;
        } else {
            EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD);
            // Only the start of the line is compared, so a message may go on with details the case
            // does not spell out. A line shorter than the expected text still fails, because
            // substr then returns all of it.
            EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
        }
    }
}

TEST(ParakeetWeights, WhatAHeadBinds) {
    // A CTC file carries no prediction or joint network; biases are looked up only with use_bias.
    std::string error;
    fx::ParakeetTensors t;
    EXPECT_EQ(load_status(ctc(), t, &error), RAVLIN_OK) << error;
    fx::ParakeetGeometry biased = fx::ParakeetGeometry::tiny();
    biased.use_bias = true;
    // The file is written with use_bias set and just this one bias left out, so the lookup fails
    // on it. The CTC model below has use_bias off and its bias pointer stays null instead.
    EXPECT_EQ(load_replaced(biased, {{"enc.blocks.0.ff1.linear1.bias", {}}}, &error), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(error, "parakeet: missing tensor \"enc.blocks.0.ff1.linear1.bias\"");

    TempDir dir;
    pk::testing::ModelPtr m = pk::testing::load_fixture(dir, ctc());
    ASSERT_NE(m, nullptr);
    const pk::ParakeetModel& pm = pk::testing::model_of(m.get());
    // The class count includes the blank, hence 16 for the tiny geometry.
    EXPECT_EQ(pm.hparams.ctc_n_classes, 16);
    EXPECT_EQ(pm.tensors.predictor.embed, nullptr);
    EXPECT_TRUE(pm.tensors.predictor.layers.empty());
    EXPECT_EQ(pm.tensors.joint_out_w, nullptr);
    EXPECT_EQ(pm.tensors.blocks[0].ff1_linear1_b, nullptr);
}

TEST(ParakeetWeights, BatchNormIsFoldedAndPointwiseWeightsWidenedOnTheCpu) {
    TempDir dir;
    fx::ParakeetTensors t;
    // The matrices are stored as F16 so that the widening is visible: the pointwise weights must
    // be F32 after loading, which would prove nothing had the file held F32 already.
    t.matrix_type = GGML_TYPE_F16;
    t.pointwise_3d = true;
    t.values["enc.blocks.0.conv.bn.weight"] = std::vector<float>(32, 2.0f);
    t.values["enc.blocks.0.conv.bn.bias"] = std::vector<float>(32, 0.5f);
    t.values["enc.blocks.0.conv.bn.running_mean"] = std::vector<float>(32, 1.0f);
    t.values["enc.blocks.0.conv.bn.running_var"] = std::vector<float>(32, 3.0f);
    pk::testing::ModelPtr m = pk::testing::load_fixture(dir, fx::ParakeetGeometry::tiny(), t);
    ASSERT_NE(m, nullptr);
    const pk::ParakeetBlock& b = pk::testing::model_of(m.get()).tensors.blocks[0];
    pk::testing::BackendValues w;
    // Batch norm computes (x - mean) / sqrt(var + eps) * weight + bias, which is x * scale + shift
    // with scale = weight / sqrt(var + eps) and shift = bias - mean * scale. Here scale is about
    // 1.1547 and shift about -0.6547. The epsilon must match the one used by the loader.
    const float scale = 2.0f / std::sqrt(3.0f + 1e-5f);
    // All 32 channels were given the same values, so one index stands for the rest.
    EXPECT_FLOAT_EQ(w.host(b.bn_scale)[7], scale);
    EXPECT_FLOAT_EQ(w.host(b.bn_shift)[7], 0.5f - 1.0f * scale);
    EXPECT_EQ(b.pointwise1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(b.pointwise2_w->type, GGML_TYPE_F32);
}

// ---- runs on zero weights -----------------------------------------------------------
//
// With every weight 0 the encoder frames are 0 and every joint (or CTC) step
// gives the output bias: the tiny geometry has 16 tokens (15 is the blank,
// token k > 0 reads "▁" + the k-th letter) and durations {0, 1, 2, 3, 4}.
// One second of audio gives T = 13 encoder frames of 80 ms.

namespace {

constexpr int k_blank = 15;

// The output bias that makes every step choose the same token and duration. The 16 token scores
// come first and the duration scores follow: joint_bias(3, 2) has 21 values with 2 at index 3 and
// 1 at index 18. With n_durations 0, as for RNN-T and CTC, there are 16 values and duration_index
// is ignored.
std::vector<float> joint_bias(int token, int duration_index, int n_durations = 5) {
    std::vector<float> b(static_cast<size_t>(16 + n_durations), 0.0f);
    b[static_cast<size_t>(token)] = 2.0f;
    if (n_durations > 0) b[static_cast<size_t>(16 + duration_index)] = 1.0f;
    return b;
}

// Zeroes all weights except the one named bias, so the audio has no influence on the decoded
// tokens beyond the number of frames it gives.
fx::ParakeetTensors scripted(const std::string& bias_name, std::vector<float> bias) {
    fx::ParakeetTensors t;
    t.zero = true;
    t.values[bias_name] = std::move(bias);
    return t;
}

struct Opened {
    TempDir dir;
    ravlin_session* s = nullptr;
    // The destructor body runs before the members are destroyed, so the session is closed while
    // its model file still exists. Pass this struct by reference, since a copy would close the
    // same session a second time.
    ~Opened() { ravlin_close(s); }
};

// Writes the model into the holder's own directory and opens it there. Use a fresh holder for each
// call: the session pointer is overwritten, and only the last one is closed.
ravlin_status open_fixture(Opened& o, const fx::ParakeetGeometry& g, const fx::ParakeetTensors& t) {
    fx::GgufWriter w;
    fx::parakeet_gguf_model(w, g, t);
    w.write(o.dir.file("model.gguf"));
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.backend = RAVLIN_BACKEND_CPU;
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = 2;
    return ravlin_open(o.dir.file("model.gguf").c_str(), &lp, &sp, &o.s);
}

struct Token {
    // Times are in milliseconds, narrowed from the 64-bit fields of the C interface; the
    // recordings here last a few seconds at most.
    int id, t0, t1;
};

// Copies the tokens out of the session, so they can still be compared after a later run has
// replaced the session's result.
std::vector<Token> tokens_of(const ravlin_session* s) {
    std::vector<Token> out;
    for (int i = 0; i < ravlin_n_tokens(s); ++i) {
        ravlin_token t;
        ravlin_token_init(&t);
        EXPECT_EQ(ravlin_get_token(s, i, &t), RAVLIN_OK);
        out.push_back({t.id, static_cast<int>(t.t0_ms), static_cast<int>(t.t1_ms)});
    }
    return out;
}

// A null rp means default parameters. The status is returned unchecked because some callers expect
// the run to fail.
ravlin_status run_seconds(ravlin_session* s, double seconds, ravlin_run_params* rp = nullptr) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    const std::vector<float> a = pk::testing::test_audio(seconds);
    return ravlin_run(s, a.data(), static_cast<int>(a.size()), rp ? rp : &p);
}

}  // namespace

TEST(ParakeetDecoding, TokensWorkedOutByHand) {
    struct Case {
        const char* name;
        std::string head = "tdt";
        int max_symbols = -1;  // the file's key; -1: not written
        std::string budget;
        std::vector<float> bias;
        ravlin_status status;
        int n_tokens;
        // Left null in the cases without tokens, where the comparison loop has no iterations;
        // calling an empty std::function would throw.
        std::function<Token(int i)> token;  // the i-th token
    };
    // Turns frames into milliseconds at 80 ms each: at(3, 12, 2) runs from 960 to 1120. That end
    // lies past the 13 frames (1040 ms), since a single run does not cut token ends at the audio's
    // end.
    const auto at = [](int id, int frame, int dur) { return Token{id, frame * 80, (frame + dur) * 80}; };
    // Counts for T = 13: duration 2 visits frames 0, 2, ..., 12, so 7 tokens, and duration 3
    // visits 0, 3, 6, 9, 12, so 5. With duration 0 and a limit of 3, each frame gives 3 tokens
    // before the forced advance, 39 in all; the global budget is also 13 x 3 = 39 but is spent
    // entirely on frame 0. RNN-T gives 10 x 13 = 130. CTC picks the same class on all 13 frames,
    // which collapses to one token of one frame.
    const Case cases[] = {
        {"TDT token, duration 2: every second frame", "tdt", -1, "", joint_bias(3, 2), RAVLIN_OK, 7,
         [&](int i) { return at(3, 2 * i, 2); }},
        {"TDT token, duration 3", "tdt", -1, "", joint_bias(5, 3), RAVLIN_OK, 5, [&](int i) { return at(5, 3 * i, 3); }},
        {"TDT duration 0: forced advance after max_symbols per frame", "tdt", 3, "", joint_bias(3, 0), RAVLIN_OK, 39,
         [&](int i) { return at(3, i / 3, 0); }},
        {"TDT duration 0, global budget T x max_symbols on frame 0", "tdt", 3, "global", joint_bias(3, 0), RAVLIN_OK,
         39, [&](int) { return at(3, 0, 0); }},
        {"TDT blank of duration 0 skips the frame", "tdt", -1, "", joint_bias(k_blank, 0), RAVLIN_OK, 0, nullptr},
        {"TDT blank of duration 0, global budget", "tdt", 3, "global", joint_bias(k_blank, 0), RAVLIN_OK, 0, nullptr},
        {"TDT without a symbol limit stays until the iteration cap", "tdt", 0, "", joint_bias(3, 0), RAVLIN_ERR_BACKEND,
         0, nullptr},
        {"RNN-T: ten symbols per frame", "rnnt", -1, "", joint_bias(4, 0, 0), RAVLIN_OK, 130,
         [&](int i) { return at(4, i / 10, 1); }},
        {"RNN-T blank", "rnnt", -1, "", joint_bias(k_blank, 0, 0), RAVLIN_OK, 0, nullptr},
        {"CTC repeats collapse into one token", "ctc", -1, "", joint_bias(6, 0, 0), RAVLIN_OK, 1,
         [&](int) { return at(6, 0, 1); }},
        {"CTC blank", "ctc", -1, "", joint_bias(k_blank, 0, 0), RAVLIN_OK, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
        g.head = c.head;
        g.max_symbols = c.max_symbols;
        g.symbol_budget = c.budget;
        // Only TDT scores durations. Clearing them keeps the joint output at 16 values, the size
        // of the bias these cases supply.
        if (c.head != "tdt") g.durations.clear();
        Opened o;
        ASSERT_EQ(open_fixture(o, g, scripted(c.head == "ctc" ? "head.ctc.bias" : "joint.out.bias", c.bias)),
                  RAVLIN_OK);
        // The status is compared rather than required to be OK, because the iteration-cap case
        // must fail. It then goes through the checks below as well, so a failed run must leave no
        // tokens and no text.
        ASSERT_EQ(run_seconds(o.s, 1.0), c.status);
        const std::vector<Token> got = tokens_of(o.s);
        // Has to stop the test on a mismatch, since the loop below indexes the tokens up to the
        // expected count.
        ASSERT_EQ(static_cast<int>(got.size()), c.n_tokens);
        std::string text;
        for (int i = 0; i < c.n_tokens; ++i) {
            const Token want = c.token(i);
            EXPECT_EQ(got[size_t(i)].id, want.id) << i;
            EXPECT_EQ(got[size_t(i)].t0, want.t0) << i;
            EXPECT_EQ(got[size_t(i)].t1, want.t1) << i;
            // Token 3 reads "c", as 'a' + 3 - 1. Each token starts a word of its own, and the text
            // has no blank before the first one.
            text += std::string(i ? " " : "") + static_cast<char>('a' + want.id - 1);
        }
        EXPECT_EQ(ravlin_full_text(o.s), text);
    }
}

TEST(ParakeetDecoding, Confidence) {
    // Token logits: 2 for the chosen token, 0 for the other 15.
    const double e2 = std::exp(2.0), z = e2 + 15.0;
    // The entropy of the token distribution: one probability of e2 / z, about 0.330, and fifteen
    // of 1 / z, about 0.045, giving H of about 2.449.
    const double H = -(e2 / z * std::log(e2 / z) + 15.0 / z * std::log(1.0 / z));
    // The transducer's confidence is one minus the entropy divided by its maximum, log(16): 0 for
    // a uniform distribution and 1 for a certain one, here about 0.117. The CTC head reports the
    // plain softmax probability, about 0.330. The duration scores take no part in either value.
    const double transducer = 1.0 - H / std::log(16.0), ctc_p = e2 / z;
    for (const std::string head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
        g.head = head;
        Opened o;
        // For CTC the bias is built without durations, so the duration index 2 matters only to the
        // TDT case.
        ASSERT_EQ(open_fixture(o, g, scripted(head == "ctc" ? "head.ctc.bias" : "joint.out.bias",
                                              joint_bias(3, 2, head == "ctc" ? 0 : 5))),
                  RAVLIN_OK);
        ASSERT_EQ(run_seconds(o.s, 1.0), RAVLIN_OK);
        ravlin_token t;
        ravlin_token_init(&t);
        ASSERT_EQ(ravlin_get_token(o.s, 0, &t), RAVLIN_OK);
        EXPECT_NEAR(t.p, head == "ctc" ? ctc_p : transducer, 1e-5);
    }
}

// The kinds are run one after another on one session, so each run must also replace the entries of
// the one before. The text and the single segment are present for every kind; the kind decides the
// segment's times and whether words and tokens are returned.
TEST(ParakeetDecoding, TimestampKinds) {
    Opened o;
    ASSERT_EQ(open_fixture(o, fx::ParakeetGeometry::tiny(), scripted("joint.out.bias", joint_bias(3, 2))), RAVLIN_OK);
    struct Case {
        int kind, returned, tokens, words;
        int64_t t0, t1;
    };
    // The 7 tokens have duration 2 and the last starts at frame 12, so the segment ends at (12 +
    // 2) x 80 = 1120 ms. Without timestamps the segment remains but its times are 0. The automatic
    // kind behaves like the token kind.
    const Case cases[] = {
        {RAVLIN_TIMESTAMPS_NONE, 0, 0, 0, 0, 0},
        {RAVLIN_TIMESTAMPS_SEGMENT, 2, 0, 0, 0, 1120},
        {RAVLIN_TIMESTAMPS_WORD, 3, 0, 7, 0, 1120},
        {RAVLIN_TIMESTAMPS_TOKEN, 4, 7, 7, 0, 1120},
        {RAVLIN_TIMESTAMPS_AUTO, 4, 7, 7, 0, 1120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        p.timestamps = c.kind;
        ASSERT_EQ(run_seconds(o.s, 1.0, &p), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(o.s), "c c c c c c c");
        EXPECT_EQ(ravlin_returned_timestamp_kind(o.s), c.returned);
        EXPECT_EQ(ravlin_n_tokens(o.s), c.tokens);
        EXPECT_EQ(ravlin_n_words(o.s), c.words);
        ASSERT_EQ(ravlin_n_segments(o.s), 1);
        ravlin_segment seg;
        ravlin_segment_init(&seg);
        ASSERT_EQ(ravlin_get_segment(o.s, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, c.t0);
        EXPECT_EQ(seg.t1_ms, c.t1);
        if (c.words) {
            ravlin_word w;
            ravlin_word_init(&w);
            // Index 6 is the last of the seven words, the one starting at frame 12, or 960 ms.
            ASSERT_EQ(ravlin_get_word(o.s, 6, &w), RAVLIN_OK);
            EXPECT_STREQ(w.text, "c");
            EXPECT_EQ(w.t0_ms, 960);
            EXPECT_EQ(w.t1_ms, 1120);
        }
    }
}

// ---- batches ----------------------------------------------------------------------

namespace {

std::vector<Token> batch_tokens(const ravlin_session* s, int index) {
    std::vector<Token> out;
    for (int i = 0; i < ravlin_batch_n_tokens(s, index); ++i) {
        ravlin_token t;
        ravlin_token_init(&t);
        EXPECT_EQ(ravlin_batch_get_token(s, index, i, &t), RAVLIN_OK);
        out.push_back({t.id, static_cast<int>(t.t0_ms), static_cast<int>(t.t1_ms)});
    }
    return out;
}

void expect_same(const std::vector<Token>& got, const std::vector<Token>& want) {
    // An ASSERT in a helper leaves only the helper, so the calling test goes on with its next
    // utterance. It is needed here to keep the indexing below within both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].t0, want[i].t0) << i;
        EXPECT_EQ(got[i].t1, want[i].t1) << i;
    }
}

}  // namespace

TEST(ParakeetBatch, EachUtteranceGetsTheSerialRunsTokens) {
    // Random weights: the padded pass must give every utterance its own tokens.
    struct Case {
        const char* name;
        std::function<void(fx::ParakeetGeometry&)> geometry;
    };
    const Case cases[] = {
        {"TDT, full attention", [](fx::ParakeetGeometry&) {}},
        {"RNN-T, blocked windows", [](fx::ParakeetGeometry& g) {
             g.head = "rnnt", g.durations.clear(), g.att_left = 4, g.att_right = 3;
         }},
        {"CTC, kestrel length masking", [](fx::ParakeetGeometry& g) { g.head = "ctc", g.length_masking = "kestrel"; }},
    };
    // Four different lengths, not in sorted order, so a result handed to the wrong utterance or
    // affected by the padding of a shorter one shows up as a difference.
    const std::vector<double> seconds = {1.0, 0.55, 2.3, 1.4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
        c.geometry(g);
        Opened o;
        ASSERT_EQ(open_fixture(o, g, {}), RAVLIN_OK);
        std::vector<std::vector<float>> audio;
        std::vector<std::vector<Token>> serial;
        for (size_t i = 0; i < seconds.size(); ++i) {
            // A seed per utterance gives each one different audio, not just a different length.
            audio.push_back(pk::testing::test_audio(seconds[i], static_cast<unsigned>(i + 1)));
            ravlin_run_params p;
            ravlin_run_params_init(&p);
            ASSERT_EQ(ravlin_run(o.s, audio.back().data(), static_cast<int>(audio.back().size()), &p), RAVLIN_OK);
            // Must be copied before the next run, which replaces the session's result.
            serial.push_back(tokens_of(o.s));
        }
        // Guards against a comparison that passes because nothing was decoded at all.
        ASSERT_FALSE(serial[0].empty());
        // The pointers refer into the audio vectors, so they are collected once all utterances are
        // in place, and the audio must stay unchanged until the last batch has run.
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (const auto& a : audio) ptrs.push_back(a.data()), counts.push_back(static_cast<int>(a.size()));
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        ASSERT_EQ(ravlin_run_batch(o.s, ptrs.data(), counts.data(), 4, &p), RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(o.s), 4);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ravlin_batch_status(o.s, i), RAVLIN_OK);
            expect_same(batch_tokens(o.s, i), serial[size_t(i)]);
        }

        // An empty utterance sends the batch through the single runs; it alone fails.
        counts[1] = 0;
        ASSERT_EQ(ravlin_run_batch(o.s, ptrs.data(), counts.data(), 4, &p), RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(o.s), 4);
        // The batch call itself still returns OK; the failure is reported only in this utterance's
        // own status, and the results keep their positions.
        EXPECT_EQ(ravlin_batch_status(o.s, 1), RAVLIN_ERR_INVALID_ARGUMENT);
        for (int i : {0, 2, 3}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ravlin_batch_status(o.s, i), RAVLIN_OK);
            expect_same(batch_tokens(o.s, i), serial[size_t(i)]);
        }
    }
}

// ---- long form -----------------------------------------------------------------------

TEST(ParakeetLongformRun, PiecesMergeOntoTheRecordingClock) {
    // The voice-activity head of a zero-weight model scores sigmoid(vad.out.bias)
    // on every frame. All speech and no pause: 5 s with 2 s segments cut at 2 s and
    // 4 s, pieces of 2, 2 and 1 s. A 2 s piece has 25 encoder frames, so 13 TDT
    // tokens every 160 ms; the last one's end (2080 ms) is clamped to its piece's end.
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
    g.vad = true;
    // The scan blocks are 4 s and 1 s long. With no pause to cut in, each cut falls at the maximum
    // segment length, so the minimum length and the block edge at 4 s do not shape the pieces.
    g.max_segment_seconds = 2.0f, g.min_segment_seconds = 1.0f, g.scan_block_seconds = 4.0f;
    struct Case {
        const char* name;
        float vad_bias;
        int n_tokens;
    };
    // The sigmoid of 5 is about 0.993 and that of -5 about 0.007, far on either side of the speech
    // threshold. The count of 33 is 13 + 13 + 7: the last piece of 1 s has 13 frames and so 7
    // tokens.
    for (const Case c : {Case{"speech throughout", 5.0f, 33}, Case{"silence throughout", -5.0f, 0}}) {
        SCOPED_TRACE(c.name);
        fx::ParakeetTensors t = scripted("joint.out.bias", joint_bias(3, 2));
        t.values["vad.out.bias"] = {c.vad_bias};
        Opened o;
        ASSERT_EQ(open_fixture(o, g, t), RAVLIN_OK);
        ASSERT_EQ(run_seconds(o.s, 5.0), RAVLIN_OK);
        const std::vector<Token> got = tokens_of(o.s);
        ASSERT_EQ(static_cast<int>(got.size()), c.n_tokens);
        // Silence is a successful run with an empty result, not an error: no piece is decoded, so
        // there is neither a segment nor text.
        if (!c.n_tokens) {
            EXPECT_STREQ(ravlin_full_text(o.s), "");
            EXPECT_EQ(ravlin_n_segments(o.s), 0);
            continue;
        }
        const auto expect_token = [&](int i, int t0, int t1) {
            EXPECT_EQ(got[size_t(i)].t0, t0) << i;
            EXPECT_EQ(got[size_t(i)].t1, t1) << i;
        };
        // The checked indices are the first and last token of each piece: 0 and 12, 13 and 25, 26
        // and 32. An error in the offset or in the clamping shows at one of these edges.
        expect_token(0, 0, 160);
        expect_token(12, 1920, 2000);
        expect_token(13, 2000, 2160);
        expect_token(25, 3920, 4000);
        expect_token(26, 4000, 4160);
        // The seventh token of the last piece starts at frame 12, so at 4000 + 960 = 4960 ms. Its
        // end would be 5120 ms and is clamped to the piece's end at 5000 ms.
        expect_token(32, 4960, 5000);
        ASSERT_EQ(ravlin_n_segments(o.s), 3);
        const int64_t bounds[3][2] = {{0, 2000}, {2000, 4000}, {4000, 5000}};
        for (int i = 0; i < 3; ++i) {
            ravlin_segment seg;
            ravlin_segment_init(&seg);
            ASSERT_EQ(ravlin_get_segment(o.s, i, &seg), RAVLIN_OK);
            EXPECT_EQ(seg.t0_ms, bounds[i][0]) << i;
            EXPECT_EQ(seg.t1_ms, bounds[i][1]) << i;
            // The two full pieces before have 13 tokens each, giving 0, 13 and 26. Every token is
            // a word of its own, so the word indices are the same.
            EXPECT_EQ(seg.first_token, i * 13) << i;
            EXPECT_EQ(seg.first_word, i * 13) << i;
        }
        std::string text = "c";
        for (int i = 1; i < 33; ++i) text += " c";
        EXPECT_EQ(ravlin_full_text(o.s), text);
    }
}

TEST(ParakeetWeights, EncoderGroupsBindUnderAPrefix) {
    // The diarizer's copy of the encoder: the same table, every name behind its prefix.
    const fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
    const pk::ParakeetHParams hp = fx::parakeet_hparams_of(g);
    // The last field turns data allocation off: the context holds only tensor headers, with room
    // for 4096 of them, which is enough because binding is checked by name, shape and type.
    ggml_init_params ip{4096 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    size_t n = 0;
    ravlin::weights::for_each_tensor_in(
        pk::parakeet_tensor_table(), hp, 0, pk::k_encoder_groups,
        [&](const auto& spec, const std::string& name, const std::vector<int64_t>& ne, int) {
            std::vector<int64_t> e = ne;
            // Missing dimensions become 1, as ggml describes every tensor by four.
            e.resize(4, 1);
            // Tensors whose table entry allows only F32 must have that type or binding would
            // refuse them; the others are given F16.
            const ggml_type type = spec.kinds == ravlin::weights::Kinds::f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
            ggml_tensor* t = ggml_new_tensor_4d(ctx, type, e[0], e[1], e[2], e[3]);
            // ggml copies the name into the tensor, so the temporary string may go away after the
            // call.
            ggml_set_name(t, ("sortformer." + name).c_str());
            ++n;
        });
    EXPECT_EQ(n, 12u + 2 * 28u);  // the front, and 28 tensors a block without biases
    pk::ParakeetWeights w;
    ASSERT_EQ(pk::bind_encoder_weights(ctx, hp, w, "sortformer."), RAVLIN_OK);
    ASSERT_EQ(w.blocks.size(), 2u);
    EXPECT_STREQ(ggml_get_name(w.blocks[1].linear_pos_w), "sortformer.enc.blocks.1.attn.linear_pos.weight");
    EXPECT_STREQ(ggml_get_name(w.pre_encode.out_w), "sortformer.enc.pre_encode.out.weight");
    // Only the encoder groups are bound, so the prediction network's pointers stay null.
    EXPECT_EQ(w.predictor.embed, nullptr);

    LogCapture log;
    pk::ParakeetWeights unprefixed;
    // The same context without the prefix: the first lookup already fails, which shows that the
    // prefix is part of the name and not optional.
    EXPECT_EQ(pk::bind_encoder_weights(ctx, hp, unprefixed), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("parakeet: missing tensor \"enc.pre_encode.conv.0.weight\""));
    // The bound weights are pointers into this context, so it is freed only after the last check
    // that reads them.
    ggml_free(ctx);
}

TEST(ParakeetWeights, OneInfoLineForAFullAttentionCheckpoint) {
    TempDir dir;
    fx::GgufWriter w;
    fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny());
    w.write(dir.file("model.gguf"));
    LogCapture log;
    ravlin_status st = RAVLIN_OK;
    const pk::testing::ModelPtr m = pk::testing::load_file(dir.file("model.gguf"), &st);
    ASSERT_EQ(st, RAVLIN_OK);
    // Counts the lines instead of only looking for one, so a message repeated per block or per
    // load step would fail the test.
    int lines = 0;
    for (const auto& [level, text] : log.lines())
        if (text == "parakeet: full-attention checkpoint; using local attention [256, 256]") {
            EXPECT_EQ(level, RAVLIN_LOG_INFO);
            ++lines;
        }
    EXPECT_EQ(lines, 1);
    EXPECT_STREQ(ravlin_model_arch_string(m.get()), "parakeet");
    EXPECT_STREQ(ravlin_model_variant_string(m.get()), "tdt-0.6b-v2");
}

TEST(ParakeetRunChecks, AbortAndBadArguments) {
    fx::ParakeetGeometry vad = fx::ParakeetGeometry::tiny();
    vad.vad = true;
    vad.max_segment_seconds = 2.0f, vad.min_segment_seconds = 1.0f, vad.scan_block_seconds = 4.0f;
    struct Case {
        const char* name;
        fx::ParakeetGeometry g;
        double seconds;
    };
    // The two cases take different paths through the run: 1 s is decoded in one go, while 5 s with
    // a maximum segment of 2 s goes through the voice-activity scan and the pieces.
    for (const Case& c : {Case{"one-shot", fx::ParakeetGeometry::tiny(), 1.0}, Case{"long form", vad, 5.0}}) {
        SCOPED_TRACE(c.name);
        Opened o;
        ASSERT_EQ(open_fixture(o, c.g, scripted("joint.out.bias", joint_bias(3, 2))), RAVLIN_OK);
        // The callback asks for an abort at the first poll, so the run must stop with the abort
        // status and leave no partial tokens behind.
        ravlin_set_abort_callback(o.s, [](void*) { return true; }, nullptr);
        EXPECT_EQ(run_seconds(o.s, c.seconds), RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(ravlin_was_aborted(o.s));
        EXPECT_EQ(ravlin_n_tokens(o.s), 0);
        // With the callback removed, the same session must run normally again, and that run must
        // clear the aborted flag.
        ravlin_set_abort_callback(o.s, nullptr, nullptr);
        EXPECT_EQ(run_seconds(o.s, c.seconds), RAVLIN_OK);
        EXPECT_FALSE(ravlin_was_aborted(o.s));
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        // Provides a non-null address, so that the first call is refused for its count of 0 alone
        // and the second for its null pointer alone.
        const float one = 0.0f;
        EXPECT_EQ(ravlin_run(o.s, &one, 0, &p), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(ravlin_run(o.s, nullptr, 16000, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    }
}
