/*
 * Tests the helpers shared by the audio-language-model families, and the fixtures that write tiny
 * model files for them. The check and front-end tests capture log output and compare whole error
 * lines, so a changed wording fails them as much as a changed status. The run tests are tables of
 * inputs and results for the budget, size and result functions. The fixture tests write
 * vocabularies and decoders to files, read them back and confirm that the decoder's greedy choice
 * follows a given successor table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "audio_llm/audio_llm.h"
#include "audio_llm/audio_llm_test_support.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "core/session.h"
#include "fixtures/audio_llm_fixture.h"
#include "frontend/mel.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace al = ravlin::audio_llm;
namespace fx = ravlin::fixtures;
using namespace al::test;

namespace {

// Filled by position, so the lines must keep the member order of FamilyMessages. The placeholders
// matter too, as the tests below expect the fully formatted lines.
const al::FamilyMessages k_test_messages = {
    "fam",
    "fam: chat-template piece \"%s\" not in tokenizer",
    "fam: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "fam: GGUF tokenizer has no eos_token_id",
    "fam: %s (%d) is outside the vocabulary (%d)",
    "fam: frontend sample_rate and hop_length must be positive",
    "fam: frontend settings rejected: %s",
    "fam: \"%s\" has wrong type",
};

// Small enough to check by hand: an FFT of 16 has 9 bins, and with 4 mel bands the filterbank has
// 36 values. The window of 12 is shorter than the FFT, so its placement in the frame can be
// tested.
al::FrontendKeys tiny_frontend() {
    al::FrontendKeys f;
    f.type = "mel";
    f.num_mels = 4;
    f.sample_rate = 16000;
    f.n_fft = 16;
    f.win_length = 12;
    f.hop_length = 8;
    f.window = "hann_periodic";
    f.normalize = "none";
    f.f_max = 8000.0f;
    return f;
}

}  // namespace

TEST(AudioLlmChecks, TokenIdsAndVocabulary) {
    std::vector<al::TokenIdKey> ids = {{"k.audio", 3}};
    // Each array element is named by its index. With a vocabulary of 10, id 9 is the last valid
    // one and 10 the first refused, hence k.list[2]; the single expected line shows that 11 is not
    // reported as well.
    al::add_token_id_array(ids, "k.list", {0, 9, 10, 11});
    const Logged outside = logged([&] { return al::check_token_ids(k_test_messages, ids, 10); });
    EXPECT_EQ(outside.status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(outside.errors, std::vector<std::string>{"fam: k.list[2] (10) is outside the vocabulary (10)"});
    const Logged negative = logged([&] { return al::check_token_ids(k_test_messages, {{"k.neg", -1}}, 10); });
    EXPECT_EQ(negative.errors, std::vector<std::string>{"fam: k.neg (-1) is outside the vocabulary (10)"});
    // The two ends of the valid range, 0 and 9, both pass.
    EXPECT_EQ(al::check_token_ids(k_test_messages, {{"k.a", 0}, {"k.b", 9}}, 10), RAVLIN_OK);

    // Covers each fault alone and both together. In the last row the size mismatch is reported and
    // the missing end token is not, which fixes the order of the two checks.
    const struct {
        int32_t pieces, vocab, eos;
        std::vector<std::string> errors;
    } cases[] = {
        {10, 10, 3, {}},
        {11, 10, 3, {"fam: tokenizer vocab (11) != decoder vocab_size (10)"}},
        {10, 10, -1, {"fam: GGUF tokenizer has no eos_token_id"}},
        {11, 10, -1, {"fam: tokenizer vocab (11) != decoder vocab_size (10)"}},
    };
    for (const auto& c : cases) {
        const Logged l = logged([&] { return al::check_vocabulary(k_test_messages, c.pieces, c.vocab, c.eos); });
        EXPECT_EQ(l.status, c.errors.empty() ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD) << c.pieces << " " << c.eos;
        EXPECT_EQ(l.errors, c.errors);
    }
}

TEST(AudioLlmFrontend, BuiltFromTheKeysAndTheFilesTables) {
    const al::FrontendKeys keys = tiny_frontend();
    // 16 / 2 + 1 = 9 frequency bins, so a full filterbank has 9 * 4 = 36 values and the short one
    // below 8 * 4 = 32.
    const size_t bins = keys.n_fft / 2 + 1;
    const std::vector<float> bank = fx::random_floats(bins * keys.num_mels, 3, 1.0f);
    const std::vector<float> window = fx::random_floats(keys.win_length, 4, 1.0f);
    struct Case {
        const char* what;
        std::function<void(fx::GgufWriter&)> tensors;
        std::function<void(al::FrontendKeys&)> change;
        ravlin_status status;
        std::string error;  // exact line, or a prefix ending in "*"
    };
    // The writers that capture by reference use keys, bank and window from this scope, so those
    // must outlive the list. Each failing row breaks one thing, so its error line can be
    // attributed to it.
    const std::vector<Case> cases = {
        {"no tables: the front-end's own", [](fx::GgufWriter&) {}, {}, RAVLIN_OK, ""},
        {"both tables",
         [&](fx::GgufWriter& w) {
             w.add_tensor_f32("frontend.mel_filterbank", {int64_t(bins), keys.num_mels}, bank);
             w.add_tensor_f32("frontend.window", {keys.win_length}, window);
         },
         {}, RAVLIN_OK, ""},
        {"a filterbank of the wrong size",
         [&](fx::GgufWriter& w) {
             w.add_tensor_f32("frontend.mel_filterbank", {int64_t(bins) - 1, keys.num_mels},
                                          std::vector<float>((bins - 1) * keys.num_mels, 0.5f));
         },
         {}, RAVLIN_ERR_GGUF_LOAD, "fam: tensor \"frontend.mel_filterbank\" has 32 elements, expected 36"},
        {"a window that is not F32",
         [&](fx::GgufWriter& w) { w.add_tensor_f32("frontend.window", {keys.win_length}, window, GGML_TYPE_F16); },
         {}, RAVLIN_ERR_GGUF_LOAD, "fam: tensor \"frontend.window\" has type 1, expected F32 (0)"},
        {"sample rate 0", [](fx::GgufWriter&) {}, [](al::FrontendKeys& k) { k.sample_rate = 0; }, RAVLIN_ERR_GGUF_LOAD,
         "fam: frontend sample_rate and hop_length must be positive"},
        {"hop 0", [](fx::GgufWriter&) {}, [](al::FrontendKeys& k) { k.hop_length = 0; }, RAVLIN_ERR_GGUF_LOAD,
         "fam: frontend sample_rate and hop_length must be positive"},
        {"a window longer than the FFT", [](fx::GgufWriter&) {}, [](al::FrontendKeys& k) { k.win_length = 17; },
         RAVLIN_ERR_GGUF_LOAD, "fam: frontend settings rejected: MelFrontend: win_length (17) must lie in 0 .. n_fft (16)"},
    };
    for (const Case& c : cases) {
        // A fresh directory per case keeps one case's tables out of the next.
        ravlin::test_seams::TempDir dir;
        fx::GgufWriter w;
        w.set_str("general.architecture", "fam");
        c.tensors(w);
        w.write(dir.file("m.gguf"));
        ravlin::test_seams::GgufFile file(dir.file("m.gguf"), true);
        al::FrontendKeys k = keys;
        // An empty std::function throws when called, hence the test. The change goes to the copy
        // k, so keys stays valid for the following cases.
        if (c.change) c.change(k);
        std::optional<ravlin::MelFrontend> fe;
        fe.emplace(ravlin::MelConfig{});  // an earlier front-end is replaced or dropped
        const Logged l = logged([&] { return al::build_frontend(file.gguf, dir.file("m.gguf").c_str(), k, k_test_messages, fe); });
        // Stops the test on a wrong status, since the code below goes on to read the front end.
        ASSERT_EQ(l.status, c.status) << c.what;
        if (c.status != RAVLIN_OK) {
            // Compares the whole vector, so a second error line would fail as well.
            EXPECT_EQ(l.errors, std::vector<std::string>{c.error}) << c.what;
            continue;
        }
        EXPECT_TRUE(l.errors.empty()) << c.what;
        ASSERT_TRUE(fe.has_value());
        const ravlin::MelConfig& cfg = fe->config();
        EXPECT_EQ(cfg.num_mels, 4);
        EXPECT_EQ(cfg.hop_length, 8);
        EXPECT_EQ(cfg.window, "hann_periodic");
        EXPECT_EQ(cfg.normalize, "none");
        // Selects the row by its label: renaming it there but not here would send it to the other
        // branch, which expects computed filters instead of the random bank.
        if (std::string(c.what) == "both tables") {
            // Exact equality: the file's filterbank must come through without any rescaling.
            EXPECT_EQ(fe->filterbank(), bank);
            // The window table sits centred in the FFT frame: (16 - 12) / 2 = 2.
            for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(static_cast<float>(fe->window_table()[2 + i]), window[i]);
        } else {
            // Without a table in the file the filters are computed, here from 0 Hz up to 8000 Hz,
            // half the sample rate.
            EXPECT_EQ(fe->filterbank(), ravlin::slaney_mel_filterbank(4, 16, 16000, 0.0f, 8000.0f));
        }
    }
}

TEST(AudioLlmRun, BudgetsAndSizes) {
    // 12 tokens per second of audio at 80 ms a token, at least 256, within the room left.
    const struct {
        double ms;
        int32_t n, room, budget;
    } budgets[] = {
        {80.0, 100, 100000, 256},  // 96 from audio
        {80.0, 780, 100000, 748},  // 748.8
        {80.0, 780, 500, 500},
        {80.0, 125, 100000, 256},  // 10 s
        {80.0, 750, 100000, 720},  // 60 s
        {80.0, 0, 100000, 256},
        {0.0, 300, 100000, 300},   // no rate: one per audio token
        {80.0, 100, -5, 0},
        {1e12, 1000000, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
    };
    // The floor is 256 in every row. A room of -5 yields 0, and 1e12 ms over a million tokens
    // gives 1.2e16, which must saturate at the int32 maximum instead of overflowing.
    for (const auto& b : budgets)
        EXPECT_EQ(al::audio_generation_budget(b.ms, b.n, 256, b.room), b.budget) << b.ms << " " << b.n << " " << b.room;

    // The rows sit on both sides of a doubling: 1024 stays, 1025 goes to 2048. In the last one the
    // cap of 500 lies below the starting size of 1024 and still wins.
    const struct {
        int64_t needed;
        int32_t cap, out;
    } sizes[] = {{1, 1 << 20, 1024}, {1024, 1 << 20, 1024}, {1025, 1 << 20, 2048}, {1025, 1500, 1500},
                 {5000, 1 << 20, 8192}, {300, 500, 500}};
    for (const auto& s : sizes) EXPECT_EQ(al::pow2_positions(s.needed, s.cap), s.out) << s.needed << " " << s.cap;

    // A session value of 0 sets no limit of its own, so the model's 4096 holds; otherwise the
    // smaller of the two is used.
    EXPECT_EQ(al::context_limit(0, 4096), 4096);
    EXPECT_EQ(al::context_limit(1500, 4096), 1500);
    EXPECT_EQ(al::context_limit(5000, 4096), 4096);
    // 16001 samples at 16 kHz are 1000.06 ms, cut to 1000. A rate of 0 gives 0 instead of a
    // division by zero.
    EXPECT_EQ(al::duration_ms(16001, 16000), 1000);
    EXPECT_EQ(al::duration_ms(16001, 0), 0);
}

TEST(AudioLlmRun, OneSegmentResult) {
    const struct {
        bool repetition, truncated;
        ravlin_status status;
    } statuses[] = {{false, false, RAVLIN_OK},
                    {false, true, RAVLIN_ERR_OUTPUT_TRUNCATED},
                    {true, false, RAVLIN_ERR_OUTPUT_REPETITION},
                    {true, true, RAVLIN_ERR_OUTPUT_REPETITION}};
    // With both flags set, repetition is the expected status.
    for (const auto& s : statuses) EXPECT_EQ(al::one_segment_status(s.repetition, s.truncated), s.status);

    ravlin::RecognitionResult r;
    // Leftovers of an earlier result, put there so that the test fails if write_one_segment adds
    // to old entries or keeps the old timestamp kind.
    r.segments.resize(3);
    r.speaker_segments.resize(1);
    r.returned_timestamps = 2;
    al::write_one_segment(r, "hi there", "<x>hi there", 2500);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "hi there");
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    EXPECT_EQ(r.segments[0].t1_ms, 2500);
    // write_one_segment does not set the speaker, so this is the entry's default.
    EXPECT_EQ(r.segments[0].speaker, 0);
    EXPECT_TRUE(r.speaker_segments.empty());
    EXPECT_EQ(r.text, "hi there");
    EXPECT_EQ(r.raw_text, "<x>hi there");
    EXPECT_EQ(r.returned_timestamps, 0);
    EXPECT_TRUE(r.has_result);
}

// ---- Fixtures of the audio-language-model families --------------------------------

namespace {

// The tokenizer a model load reads from the vocabulary's keys.
std::unique_ptr<ravlin::Tokenizer> load_vocab(const fx::LmVocab& v) {
    fx::GgufWriter w;
    fx::write_lm_vocab(w, v);
    auto tok = std::make_unique<ravlin::Tokenizer>();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a pointer.
    EXPECT_EQ(ravlin::test::load_via_file(w, *tok), RAVLIN_OK);
    return tok;
}

}  // namespace

TEST(AudioLlmFixtures, VocabulariesLoadAsModelsRead) {
    fx::LmVocabSpec spec;
    spec.words = {"user", " the"};
    spec.pieces = {"[S1]"};
    spec.specials = {"<|im_start|>", "<|im_end|>"};
    spec.eos = "<|im_end|>";
    const fx::LmVocab v = fx::build_lm_vocab(spec);
    const auto tok = load_vocab(v);
    EXPECT_EQ(tok->eos_id, v.id("<|im_end|>"));
    EXPECT_TRUE(tok->is_control(v.id("<|im_start|>")));
    EXPECT_FALSE(tok->is_control(v.id("user")));
    // A byte's piece has the byte value as its id, which is why ' ' and 'x' can stand as ids in
    // the encoding below.
    EXPECT_EQ(tok->find("\xC4\x8A"), 10) << "the newline byte piece";
    std::vector<int32_t> ids;
    ASSERT_EQ(tok->encode("user the x", ids), RAVLIN_OK);
    // The space before "the" belongs to the word piece " the", while the one before "x" has no
    // such word and stays a piece of its own.
    EXPECT_EQ(ids, (std::vector<int32_t>{v.id("user"), v.id(" the"), ' ', 'x'}));
    const std::vector<int32_t> chain = {v.id("[S1]"), v.id(" the"), v.id("<|im_end|>")};
    // Decoding keeps the control token's text; it is not dropped from the output.
    EXPECT_EQ(tok->decode(chain.data(), 3), "[S1] the<|im_end|>");

    // Without merges the vocabulary still loads and can decode, but the tokenizer reports no
    // encoder.
    spec.merges = false;
    EXPECT_FALSE(load_vocab(fx::build_lm_vocab(spec))->has_encoder());

    // In this kind ids follow the listing, with no byte pieces ahead: the four pieces take 0 to 3
    // and the special token takes 4.
    fx::LmVocabSpec chars;
    chars.kind = fx::LmVocabKind::chars;
    chars.pieces = {"a", "b", "ab", "hello"};
    chars.specials = {"</s>"};
    chars.eos = "</s>";
    const fx::LmVocab cv = fx::build_lm_vocab(chars);
    EXPECT_EQ(cv.size(), 5);
    const auto ctok = load_vocab(cv);
    EXPECT_EQ(ctok->eos_id, 4);
    ASSERT_EQ(ctok->encode("abba", ids), RAVLIN_OK);
    // "abba" becomes "ab", "b", "a", so the joined piece is preferred over single letters. The
    // vector still held the previous encoding, so equality also shows that encode replaces its
    // contents.
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 1, 0}));
    const std::vector<int32_t> words = {3, 0};
    // The pieces are joined directly, with no space put between them.
    EXPECT_EQ(ctok->decode(words.data(), 2), "helloa");
}

TEST(AudioLlmFixtures, SuccessorChains) {
    const struct {
        int32_t n;
        std::vector<int32_t> chain;
        bool cycle;
    } cases[] = {{8, {3, 5, 1, 7}, false}, {8, {3, 5, 1, 7}, true}, {4, {2}, true}, {6, {}, false}, {5, {0, 1, 2, 3, 4}, true}};
    for (const auto& c : cases) {
        const std::vector<int32_t> next = fx::successor_chain(c.n, c.chain, c.cycle);
        ASSERT_EQ(next.size(), static_cast<size_t>(c.n));
        // As many distinct values as entries means that no two tokens share a successor.
        EXPECT_EQ(std::set<int32_t>(next.begin(), next.end()).size(), next.size()) << "a permutation";
        // Written as i + 1 < size because size() - 1 would wrap around for the empty chain.
        for (size_t i = 0; i + 1 < c.chain.size(); ++i) EXPECT_EQ(next[c.chain[i]], c.chain[i + 1]);
        if (c.cycle && !c.chain.empty()) {
            // For the one-token chain {2} this requires token 2 to follow itself.
            EXPECT_EQ(next[c.chain.back()], c.chain.front());
        }
    }
    // Refused inputs: a chain that visits token 1 twice, and an id equal to the vocabulary size of
    // 4.
    EXPECT_THROW(fx::successor_chain(4, {1, 2, 1}, false), std::invalid_argument);
    EXPECT_THROW(fx::successor_chain(4, {4}, false), std::invalid_argument);
}

namespace {

// Greedy next token of a one-token input through the decoder tensors on the
// host, in double precision. With a zero attention output the attention adds
// nothing, whatever q, k and v hold (checked).
int32_t host_next_token(const std::map<std::string, std::vector<float>>& t, const fx::LmDecoderTensors& g, int32_t token) {
    const int64_t H = g.hidden, I = g.intermediate, V = g.vocab;
    // Divides by the root mean square of x, then scales by the learned weights. The 1e-6 inside
    // the root keeps an all-zero input from dividing by zero.
    const auto rms = [&](const std::vector<double>& x, const std::vector<float>& w) {
        double ss = 0.0;
        for (double v : x) ss += v * v;
        const double inv = 1.0 / std::sqrt(ss / H + 1e-6);
        std::vector<double> y(x.size());
        for (int64_t i = 0; i < H; ++i) y[i] = x[i] * inv * w[i];
        return y;
    };
    // y = W x for a ggml [in, out] matrix.
    const auto apply = [](const std::vector<float>& W, const std::vector<double>& x, int64_t in, int64_t out) {
        std::vector<double> y(out, 0.0);
        // Row o starts at o * in, since the first ggml extent is the contiguous one.
        for (int64_t o = 0; o < out; ++o)
            for (int64_t i = 0; i < in; ++i) y[o] += W[o * in + i] * x[i];
        return y;
    };
    const std::vector<float>& E = t.at("dec.token_embd.weight");
    // One row of H values per token: with H = 16, token 2 takes elements 32 to 47.
    std::vector<double> x(E.begin() + token * H, E.begin() + (token + 1) * H);
    for (int32_t l = 0; l < g.n_layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        // Checking that the output matrix is zero is what allows the attention to be left out of
        // the sum below.
        for (float o : t.at(b + "attn.o.weight")) EXPECT_EQ(o, 0.0f);
        const std::vector<double> h = rms(x, t.at(b + "norm_ffn.weight"));
        const std::vector<double> gate = apply(t.at(b + "ffn.gate.weight"), h, H, I);
        const std::vector<double> up = apply(t.at(b + "ffn.up.weight"), h, H, I);
        std::vector<double> a(I);
        // The gate passes through SiLU, g / (1 + exp(-g)), and multiplies up: a gate of 2
        // contributes a factor of about 1.76.
        for (int64_t i = 0; i < I; ++i) a[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
        const std::vector<double> down = apply(t.at(b + "ffn.down.weight"), a, I, H);
        // Added to x rather than replacing it, so a block whose feed-forward output is zero leaves
        // x as it was.
        for (int64_t i = 0; i < H; ++i) x[i] += down[i];
    }
    const std::vector<double> h = rms(x, t.at("dec.output_norm.weight"));
    const std::vector<double> logits = apply(E, h, H, V);  // the tied head
    // max_element returns the first maximum, so a tie goes to the lowest id.
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

}  // namespace

TEST(AudioLlmFixtures, SuccessorDecoderFollowsItsChain) {
    struct Case {
        fx::LmDecoderTensors g;
        float c, s;
    };
    // The shapes vary the layer count, the ratio of query to key heads and the storage type, so
    // F16 rounding is covered as well as exact F32 values.
    const std::vector<Case> cases = {
        {{1, 16, 16, 2, 1, 8, 12, GGML_TYPE_F32}, 1.0f, 0.0f},
        {{2, 24, 32, 2, 2, 4, 24, GGML_TYPE_F32}, 1.0f, 0.0f},  // later blocks pass x through
        {{1, 16, 16, 4, 2, 4, 16, GGML_TYPE_F16}, 0.5f, 0.2f},
    };
    for (const Case& c : cases) {
        ravlin::test_seams::TempDir dir;
        // The chain contains id 11, so each vocabulary here needs at least 12 pieces; the first
        // case has exactly that.
        const std::vector<int32_t> next = fx::successor_chain(c.g.vocab, {4, 9, 2, 0, 11}, true);
        fx::GgufWriter w;
        fx::write_successor_decoder(w, c.g, next, c.c, c.s);
        w.write(dir.file("dec.gguf"));
        ravlin::test_seams::GgufFile file(dir.file("dec.gguf"));
        const auto tensors = file.values();
        // Widened before multiplying. In the first case q is 2 * 8 = 16 and kv is 1 * 8 = 8, which
        // gives 256 and 128 weights at hidden size 16.
        const int64_t q = int64_t{c.g.n_heads} * c.g.head_dim, kv = int64_t{c.g.n_kv_heads} * c.g.head_dim;
        EXPECT_EQ(tensors.at("dec.blocks.0.attn.q.weight").size(), static_cast<size_t>(c.g.hidden * q));
        EXPECT_EQ(tensors.at("dec.blocks.0.attn.k.weight").size(), static_cast<size_t>(c.g.hidden * kv));
        EXPECT_EQ(tensors.at("dec.blocks.0.attn.q_norm.weight").size(), static_cast<size_t>(c.g.head_dim));
        // Runs over the full vocabulary, so tokens outside the chain must follow the table too.
        for (int32_t t = 0; t < c.g.vocab; ++t)
            EXPECT_EQ(host_next_token(tensors, c.g, t), next[t]) << "token " << t << ", hidden " << c.g.hidden;
    }
    fx::GgufWriter w;
    // Shapes the writer must refuse: here a vocabulary of 9 beside widths of 8, then a width of 4
    // with a vocabulary of 8.
    EXPECT_THROW(fx::write_successor_decoder(w, {1, 8, 8, 2, 1, 4, 9}, fx::successor_chain(9, {}, false)),
                 std::invalid_argument);
    EXPECT_THROW(fx::write_successor_decoder(w, {1, 8, 4, 2, 1, 4, 8}, fx::successor_chain(8, {}, false)),
                 std::invalid_argument);
    // Not a permutation: 0 follows two tokens and 3 follows none.
    EXPECT_THROW(fx::write_successor_decoder(w, {1, 8, 8, 2, 1, 4, 4}, {0, 0, 1, 2}), std::invalid_argument);
}
