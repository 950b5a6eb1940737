// Generated Granite Speech 5 CTC models through the C interface: the encoder
// graph against a double-precision host implementation (with and without
// subsampling, one utterance and a ragged batch), and runs on scripted heads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "arch/granite/granite_reference.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "ggml-backend.h"
#include "graph/block_test_support.h"

namespace g5 = ravlin::granite5_ctc;
namespace fx = ravlin::fixtures;
namespace ref = ravlin::block_test;
namespace gct = ravlin::granite_conformer::test;
using ref::Vec;

namespace {

// Generates small GGUF models, loads them through the C interface and checks what they compute.
// Loaded writes the fixture, loads it and opens a session. The graph test then reaches the C++
// model and session behind those handles, runs the encoder graph directly and compares it with
// reference_encode, which recomputes the result on the host from the tensors of the same file. The
// run tests feed PCM and read text, tokens and segments back. Inputs come from fixed seeds or
// formulas, so a failure repeats. A test must check status before it uses the session or the
// accessors, because a refused load leaves the handles null.
struct Loaded {
    explicit Loaded(const fx::Granite5CtcGeometry& g, const fx::Granite5CtcTensors& t = {}) {
        fx::GgufWriter w;
        fx::granite5_ctc_gguf_model(w, g, t);
        path = dir.file("g5.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        {
            // The capture lives only in this inner scope, so errors holds the error lines of the
            // load alone and nothing from opening the session.
            ravlin::test_seams::LogCapture log;
            status = ravlin_model_load_file(path.c_str(), &lp, &model);
            for (const auto& [level, text] : log.lines())
                if (level == RAVLIN_LOG_ERROR) errors.push_back(text);
        }
        // After a refused load the session stays null and status keeps the load's own code, which
        // TensorRefusals compares.
        if (status != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 2;
        status = ravlin_session_init(model, &sp, &session);
    }
    // The session goes before the model it was opened on, and either may be null after a failure.
    // Members are destroyed after this body, so dir outlasts the model loaded from it.
    ~Loaded() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    // The pointer cast gives null for a null or foreign handle and is dereferenced at once, so
    // this needs a load that returned RAVLIN_OK.
    g5::Granite5CtcModel& m() const { return *dynamic_cast<g5::Granite5CtcModel*>(model); }
    g5::Granite5CtcSession& s() const { return *dynamic_cast<g5::Granite5CtcSession*>(session); }

    ravlin::test_seams::TempDir dir;
    std::string path;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::string> errors;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

using Tensors = std::map<std::string, std::vector<float>>;

// The encoder of one utterance of T rows: enc.out [T_out][d].
Vec reference_encode(const Tensors& tensors, const g5::Granite5CtcHParams& hp, const std::vector<float>& rows, int T) {
    // The spelled-out return type keeps this a reference: a deduced one would return a copy, and
    // the addresses taken of the bias tensors below would not compile. An unknown name throws from
    // at() instead of reading as zeros.
    const gct::TensorOf t = [&](const std::string& n) -> const std::vector<float>& { return tensors.at(n); };
    const int d = hp.hidden, C = d * hp.conv_expansion;
    const gct::BlockShape shape{d, hp.n_heads, hp.head_dim, hp.context_size, hp.max_pos_emb};
    Vec x = ref::linear(ref::to_vec(rows), hp.input_dim, t("enc.input_linear.weight"), d, &t("enc.input_linear.bias"));
    for (int i = 0; i < hp.n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        // binary_search is valid only on an ascending list, so hp.subsample_layers must be sorted
        // here, although one case below writes its blocks as {3, 1}.
        const bool sub = std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), i);
        x = gct::half_ff(t, b + "norm_ff1", b + "ff1.linear1", b + "ff1.linear2", x, d, hp.intermediate);
        x = ref::add(x, gct::shaw_attention(t, b, x, T, T, shape));
        // The convolution reads x at the old length T. With stride 2 its output already has the
        // halved length, so x and T may change only after this call.
        const Vec P = gct::conv_module(t, b, x, T, d, C, hp.conv_kernel_size, sub ? 2 : 1);
        if (sub) {
            // Integer division drops the last row of an odd length: 11 rows become 5 at the first
            // subsampling block and 2 at the second.
            const int half = T / 2;
            Vec y(static_cast<size_t>(half) * d);
            // The residual path has no stride, so it is halved by averaging neighbours: output row
            // j takes the mean of rows 2j and 2j + 1 plus row j of the convolution. With T = 11
            // the last j is 4 and reads rows 8 and 9, leaving row 10 out.
            for (int j = 0; j < half; ++j)
                for (int k = 0; k < d; ++k)
                    y[size_t(j) * d + k] = (x[size_t(2 * j) * d + k] + x[size_t(2 * j + 1) * d + k]) * 0.5 +
                                           P[size_t(j) * d + k];
            x = y;
            // The second feed-forward, self-conditioning and all later blocks work on the shorter
            // sequence, so T follows x here.
            T = half;
        } else {
            x = ref::add(x, P);
        }
        x = gct::half_ff(t, b + "norm_ff2", b + "ff2.linear1", b + "ff2.linear2", x, d, hp.intermediate);
        x = ref::layer_norm(x, d, t(b + "norm_out.weight"), &t(b + "norm_out.bias"), 1e-5);
        // self_cond_layer counts blocks from 1: a value of 2 applies after the block with i == 1,
        // and 0 or less turns the step off. It comes after norm_out, so the next block reads the
        // conditioned rows.
        if (hp.self_cond_layer > 0 && i + 1 == hp.self_cond_layer) x = gct::self_condition(t, x, T, d, hp.output_dim);
    }
    return x;
}

// The generator is local and seeded by the caller, so the same seed and size give the same rows
// whatever ran before.
std::vector<float> random_rows(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Random weights scaled so that every stage matters.
fx::Granite5CtcTensors scaled() {
    fx::Granite5CtcTensors t;
    // The fixture hands each tensor to this function before it is stored. Returning true keeps the
    // tensor; false leaves it out, which TensorRefusals uses.
    t.change = [](fx::FixtureTensor& f) {
        // Normalization weights, batch-norm statistics and front-end tensors keep their scale;
        // only the remaining weights are multiplied by 4.
        const bool norm = f.name.find("norm") != std::string::npos || f.name.find(".bn.") != std::string::npos ||
                          f.name.rfind("frontend.", 0) == 0;
        if (!norm)
            for (float& v : f.values) v *= 4.0f;
        // A variance has to be positive before its root is divided by, so random values are moved
        // to 0.5 or more: -0.3 becomes 0.8.
        if (f.name.find("running_var") != std::string::npos)
            for (float& v : f.values) v = 0.5f + std::fabs(v);
        return true;
    };
    return t;
}

// A sine of peak 0.3 at 16000 samples per second, so tone(0.5) has 8000 samples. The phase is
// computed in double and narrowed only at the end.
std::vector<float> tone(double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(std::sin(0.17 * static_cast<double>(i)));
    return x;
}

}  // namespace

TEST(Granite5CtcGraph, EncoderMatchesTheHostReference) {
    // T is the padded row count of the pass. Non-empty lengths give each utterance's real rows,
    // set the batch size and make the graph carry frame masks.
    const struct Case {
        const char* name;
        std::vector<int32_t> subsample;
        int32_t self_cond;
        int T;
        std::vector<int32_t> lengths;  // empty: one utterance
    } cases[] = {
        {"no subsampling: one stage", {}, 2, 7, {}},
        {"blocks 1 and 3 halve an odd length", {3, 1}, 2, 11, {}},
        {"three frames at a subsampling block", {0}, 4, 3, {}},
        {"self-conditioning after the last block", {1}, 4, 9, {}},
        {"ragged batch: each utterance alone", {1, 3}, 2, 13, {13, 6, 9}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fx::Granite5CtcGeometry g = fx::Granite5CtcGeometry::tiny();
        g.subsample_layers = k.subsample;
        g.self_cond_layer = k.self_cond;
        Loaded l(g, scaled());
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        // The reference reads the tensors back from the file, not from the loaded model. The load
        // folds the batch norms into other values, so the comparison covers that folding too.
        const ravlin::test_seams::GgufFile file(l.path);
        const Tensors tensors = file.values();
        const g5::Granite5CtcHParams& hp = l.m().hp;
        const int B = std::max<int>(1, static_cast<int>(k.lengths.size()));
        const size_t row = static_cast<size_t>(hp.input_dim);
        // Features hold B blocks of T rows each, zeroed first. Utterance b starts at row b * T,
        // and a shorter one leaves its tail at zero as padding.
        l.s().features.assign(static_cast<size_t>(B) * k.T * row, 0.0f);
        std::vector<std::vector<float>> utt(static_cast<size_t>(B));
        for (int b = 0; b < B; ++b) {
            const int len = k.lengths.empty() ? k.T : k.lengths[size_t(b)];
            // Each utterance has its own seed, so a result taken from the wrong batch entry would
            // not match.
            utt[size_t(b)] = random_rows(static_cast<size_t>(len) * row, 5 + b);
            std::copy(utt[size_t(b)].begin(), utt[size_t(b)].end(),
                      l.s().features.begin() + static_cast<ptrdiff_t>(size_t(b) * k.T * row));
        }
        g5::EncoderBuild e;
        std::vector<float> out;
        // The runner needs its backends before a pass can run; run_encoder keeps the same order.
        ASSERT_EQ(l.s().runner.ensure(l.m().plan.backends, 2, "granite5_ctc encoder"), RAVLIN_OK);
        ravlin::graph::GraphRunner::Pass pass;
        pass.n_nodes = 16384;
        // e is filled when the runner calls build, and the inputs and read callbacks then use its
        // tensors. All three capture by reference, so e and out must outlive the run call.
        pass.build = [&](ggml_context* ctx) {
            e = g5::build_encoder_graph(ctx, l.m().w, hp, k.T, k.lengths);
            return e.graph;
        };
        pass.inputs = [&] { g5::set_encoder_inputs(e, hp, l.s().features.data()); };
        pass.read = [&] {
            out.resize(static_cast<size_t>(ggml_nelements(e.out)));
            ggml_backend_tensor_get(e.out, out.data(), 0, out.size() * sizeof(float));
        };
        ASSERT_EQ(l.s().runner.run(pass), RAVLIN_OK);
        EXPECT_EQ(e.B, B);
        // Masks must be present exactly when lengths were passed; a single utterance has no
        // padding to hide.
        for (const g5::AttnStage& s : e.stages) EXPECT_EQ(s.frame_mask != nullptr, !k.lengths.empty());
        const size_t d = static_cast<size_t>(hp.hidden);
        for (int b = 0; b < B; ++b) {
            SCOPED_TRACE(b);
            const int len = k.lengths.empty() ? k.T : k.lengths[size_t(b)];
            const Vec want = reference_encode(tensors, hp, utt[size_t(b)], len);
            const size_t n_valid = want.size() / d;
            // The graph's own count of valid frames must agree with the halving in the reference:
            // 6 rows through two subsampling blocks leave 3, then 1.
            ASSERT_EQ(n_valid, static_cast<size_t>(e.out_lengths[size_t(b)]));
            // Utterances lie e.T_out frames apart in the output whatever their own length. With
            // T_out = 3, utterance 1 with one valid frame is read from frame 3 up to frame 4.
            // Frames after the valid ones are padding and are not compared.
            const std::vector<float> got(out.begin() + static_cast<ptrdiff_t>(size_t(b) * e.T_out * d),
                                         out.begin() + static_cast<ptrdiff_t>((size_t(b) * e.T_out + n_valid) * d));
            EXPECT_LT(ref::relative_error(got, want), 1e-4);
        }
    }
}

// The favoured id makes the head give the same class on every frame. Greedy CTC collapses the
// repeated h into a single token, and a run of blanks into no token, while both count as
// successful runs.
TEST(Granite5CtcRun, ScriptedHeadsTranscribe) {
    const fx::SpVocab v = fx::granite5_ctc_vocab();
    const struct {
        const char* name;
        const char* favoured;
        const char* text;
    } cases[] = {{"every frame says h", "h", "h"}, {"every frame blank", "<blank>", ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fx::Granite5CtcTensors t;
        t.favoured = v.id(k.favoured);
        Loaded l(fx::Granite5CtcGeometry::tiny(), t);
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        ravlin_capabilities caps{};
        caps.struct_size = sizeof caps;
        ASSERT_EQ(ravlin_model_get_capabilities(l.model, &caps), RAVLIN_OK);
        EXPECT_EQ(caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
        EXPECT_EQ(caps.max_audio_ms, 0);
        const std::vector<float> pcm = tone(1.0);
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        // A second run: the session's stage times hold that run alone.
        for (int r = 0; r < 2; ++r)
            ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &rp), RAVLIN_OK);
        // The count would be 2 here if run did not reset the clock before its stages.
        EXPECT_EQ(l.s().runner.clock.at(ravlin::Stage::encoder, ravlin::Phase::compute).count, 1);
        EXPECT_STREQ(ravlin_full_text(l.session), k.text);
        EXPECT_EQ(ravlin_returned_timestamp_kind(l.session), RAVLIN_TIMESTAMPS_NONE);
        EXPECT_EQ(ravlin_n_tokens(l.session), *k.text ? 1 : 0);
        ASSERT_EQ(ravlin_n_segments(l.session), *k.text ? 1 : 0);
        // An empty transcript has no segment and no token, so there is nothing more to read for
        // the blank case.
        if (!*k.text) continue;
        ravlin_segment seg{};
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
        // One second is 16000 samples, and 16000 * 1000 / 16000 gives 1000 ms: the segment spans
        // the whole input, not just the frames that carried h.
        EXPECT_EQ(seg.t1_ms, 1000);
        ravlin_token tok{};
        tok.struct_size = sizeof tok;
        ASSERT_EQ(ravlin_get_token(l.session, 0, &tok), RAVLIN_OK);
        EXPECT_EQ(tok.id, v.id("h"));
        // The probability is filled because decode_and_populate asks the greedy decoder for it.
        EXPECT_GT(tok.p, 0.5f);
    }
}

TEST(Granite5CtcRun, ShortClipAndAbortFailBeforeTheEncoder) {
    fx::Granite5CtcTensors t;
    t.favoured = fx::granite5_ctc_vocab().id("h");
    Loaded l(fx::Granite5CtcGeometry::tiny(), t);
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    const std::vector<float> pcm = tone(0.5);
    {
        ravlin::test_seams::LogCapture log;
        // Only the first 100 of the 8000 samples are passed. At 16000 per second that is 0.00625
        // s, which the message rounds to 0.01 s.
        EXPECT_EQ(ravlin_run(l.session, pcm.data(), 100, &rp), RAVLIN_ERR_INVALID_ARGUMENT);
        bool said = false;
        for (const auto& [level, text] : log.lines())
            said |= text.find("granite5_ctc run: frontend failed on 100 samples (0.01 s)") != std::string::npos;
        EXPECT_TRUE(said);
    }
    // The callback is installed after the short clip because run asks for an abort before it
    // starts the front end; set earlier, it would hide the argument error.
    ravlin_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
    EXPECT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &rp), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(l.session));
}

// Random weights, so that frames differ: each utterance of a ragged batch
// (one padded pass) gives the tokens of its own single run; a null utterance
// sends the batch through single runs with status 1 for that one.
TEST(Granite5CtcRun, BatchesGiveEachUtterancesSingleRun) {
    Loaded l(fx::Granite5CtcGeometry::tiny(), scaled());
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    std::vector<std::vector<float>> clips = {tone(1.0), tone(0.45), tone(0.7)};
    // The slow gain between 0.5 and 1.5 has a different rate for each clip. Without it the shorter
    // clips would be mere prefixes of the longest, and a mix-up would be harder to notice.
    for (size_t i = 0; i < clips.size(); ++i)
        for (size_t j = 0; j < clips[i].size(); ++j) clips[i][j] *= 1.0f + 0.5f * std::sin(0.003 * j * (i + 1));
    struct Single {
        std::string text;
        std::vector<int32_t> ids;
    };
    // Reads token ids from either the batch or the single-run interface; index is ignored for a
    // single run. The check inside is an EXPECT because an ASSERT cannot be used in a function
    // that returns a value.
    const auto ids_of = [](const ravlin_session* s, bool batch, int index) {
        std::vector<int32_t> ids;
        const int n = batch ? ravlin_batch_n_tokens(s, index) : ravlin_n_tokens(s);
        for (int k = 0; k < n; ++k) {
            ravlin_token t{};
            t.struct_size = sizeof t;
            EXPECT_EQ(batch ? ravlin_batch_get_token(s, index, k, &t) : ravlin_get_token(s, k, &t), RAVLIN_OK);
            ids.push_back(t.id);
        }
        return ids;
    };
    std::vector<Single> single;
    // The single runs come first and their text and ids are copied out, since each later run on
    // this session replaces its result.
    for (const auto& c : clips) {
        ASSERT_EQ(ravlin_run(l.session, c.data(), static_cast<int>(c.size()), &rp), RAVLIN_OK);
        single.push_back({ravlin_full_text(l.session), ids_of(l.session, false, 0)});
    }
    // Guards against an empty comparison: if no clip gave tokens, every batch result would match
    // trivially.
    EXPECT_FALSE(single[0].ids.empty());
    std::vector<const float*> ptr;
    std::vector<int> n;
    for (const auto& c : clips) ptr.push_back(c.data()), n.push_back(static_cast<int>(c.size()));
    for (bool with_null : {false, true}) {
        SCOPED_TRACE(with_null ? "a null utterance: single runs" : "one padded pass");
        std::vector<const float*> p = ptr;
        // The sample count stays positive, so it is the null pointer alone that makes the
        // front-end step fail. The call as a whole still returns RAVLIN_OK.
        if (with_null) p[1] = nullptr;
        ASSERT_EQ(ravlin_run_batch(l.session, p.data(), n.data(), static_cast<int>(n.size()), &rp), RAVLIN_OK);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (with_null && i == 1) {
                EXPECT_EQ(ravlin_batch_status(l.session, i), RAVLIN_ERR_INVALID_ARGUMENT);
                continue;
            }
            EXPECT_EQ(ravlin_batch_status(l.session, i), RAVLIN_OK);
            EXPECT_EQ(ravlin_batch_full_text(l.session, i), single[size_t(i)].text);
            EXPECT_EQ(ids_of(l.session, true, i), single[size_t(i)].ids);
        }
    }
}

// A missing or mistyped tensor refuses the load with status 4 and its name.
TEST(Granite5CtcModel, TensorRefusals) {
    const struct {
        const char* name;
        bool drop;  // else stored as F16
        const char* message;
    } cases[] = {
        {"enc.blocks.1.conv.depthwise.weight", true, "granite5_ctc: missing tensor \"enc.blocks.1.conv.depthwise.weight\""},
        {"enc.ctc_bypass.bias", false, "enc.ctc_bypass.bias"},
        {"frontend.window", true, "frontend.window"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fx::Granite5CtcTensors t;
        // Only the named tensor is touched: it is left out, or kept under its name with a type the
        // table does not accept.
        t.change = [&](fx::FixtureTensor& f) {
            if (f.name != k.name) return true;
            if (k.drop) return false;
            f.type = GGML_TYPE_F16;
            return true;
        };
        Loaded l(fx::Granite5CtcGeometry::tiny(), t);
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        // A refused load must hand out no model, so the destructor of Loaded has nothing to free.
        EXPECT_EQ(l.model, nullptr);
        bool said = false;
        for (const std::string& e : l.errors) said |= e.find(k.message) != std::string::npos;
        EXPECT_TRUE(said) << ::testing::PrintToString(l.errors);
    }
}
