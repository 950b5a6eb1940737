// The decoder's prefill with the audio spliced in, on a loaded model with
// random weights, against the double-precision reference; and the decoder
// builders' refusals with this family's messages.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_llm/audio_llm_test_support.h"
#include "causal_lm/causal_lm_test_support.h"
#include "fixtures/funasr_nano_fixture.h"

namespace fn = ravlin::funasr_nano;
namespace fx = ravlin::fixtures;
namespace al = ravlin::audio_llm;
namespace ref = ravlin::block_test;
using ref::Vec;

namespace {

using Loaded = al::test::LoadedModel<fn::FunAsrNanoModel, fn::FunAsrNanoSession>;

// Gives the cache four-byte elements. Half precision rounds by up to about 5e-4 of a value, which
// could hide or exceed the 1e-4 tolerance of the comparison.
al::test::LoadOptions f32_cache() {
    al::test::LoadOptions o;
    o.kv_type = 1;
    return o;
}

// Copies through the backend, so the tensor need not lie in host memory. It must be F32 and
// contiguous: the vector is sized by element count but filled by byte count, and the two agree
// only at 4 bytes an element.
std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The host copies of the decoder's weights.
struct HostDecoder {
    // Copies the hyper-parameters and weights once, so the reference later runs without touching
    // the backend or the session.
    explicit HostDecoder(const fn::FunAsrNanoModel& m) : hp(m.hparams) {
        const al::DecoderWeights& w = m.weights.dec;
        embd = host(w.token_embd);
        out_norm = host(w.output_norm);
        for (const al::DecoderBlock& b : w.blocks)
            blocks.push_back({host(b.norm_attn), host(b.norm_ffn), host(b.q), host(b.k), host(b.v), host(b.o),
                              host(b.q_norm), host(b.k_norm), host(b.gate), host(b.up), host(b.down)});
    }

    // The last position's logits of `ids` with `frames` in place of the
    // rows [at, at + n_audio).
    Vec logits(const std::vector<int32_t>& ids, const std::vector<float>& frames, int at, int n_audio) const {
        const int E = hp.hidden_size, T = static_cast<int>(ids.size());
        Vec x;
        for (int t = 0; t < T; ++t) {
            const bool audio = t >= at && t < at + n_audio;
            // Audio rows count from the start of frames, not of the prompt: with at = 2 and
            // n_audio = 3, position 4 takes row 2. The ids at these positions are ignored, which
            // is why the cases can put 0 there.
            const float* row = audio ? &frames[size_t(t - at) * E] : &embd[size_t(ids[size_t(t)]) * E];
            x.insert(x.end(), row, row + E);
        }
        std::vector<int> pos(static_cast<size_t>(T));
        // Positions run on from 0 across text and audio alike, since a prefill starts at the head
        // of the cache.
        for (int t = 0; t < T; ++t) pos[size_t(t)] = t;
        const ravlin::causal_lm::test::RefBlockShape shape{E,          hp.dec_n_heads,    hp.n_kv_heads,
                                                           hp.head_dim, hp.intermediate_size, hp.rope_theta,
                                                           hp.rms_norm_eps};
        for (const Block& b : blocks) {
            ravlin::causal_lm::test::RefBlockWeights w;
            w.attn_norm = &b.attn_norm, w.ffn_norm = &b.ffn_norm, w.wq = &b.q, w.wk = &b.k, w.wv = &b.v, w.wo = &b.o;
            w.q_norm = &b.q_norm, w.k_norm = &b.k_norm, w.gate = &b.gate, w.up = &b.up, w.down = &b.down;
            // Each block's output is the next one's input, for all T positions, because later
            // blocks attend to the earlier rows too.
            x = ravlin::causal_lm::test::reference_block(shape, w, x, pos).out;
        }
        const Vec last(x.end() - E, x.end());
        // The token table serves as the output matrix as well, matching the tied embeddings that
        // the reader insists on.
        return ref::linear(ref::rms_norm(last, E, out_norm, hp.rms_norm_eps), E, embd, hp.vocab_size, nullptr);
    }

    struct Block {
        // The constructor fills these by position, so both orders must stay the same. All are
        // vectors of float, and the compiler would not notice a swap.
        std::vector<float> attn_norm, ffn_norm, q, k, v, o, q_norm, k_norm, gate, up, down;
    };
    fn::FunAsrNanoHParams hp;
    std::vector<float> embd, out_norm;
    std::vector<Block> blocks;
};

}  // namespace

// The audio in the middle, at the start (prefix_len 0), at the end, and none
// (the token embeddings unchanged); every position through the head or only
// the last; flash attention on and off.
TEST(FunAsrNanoPrefill, SpliceMatchesTheReference) {
    const Loaded l([](fx::GgufWriter& w) { fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny(), 3); },
                   "nano.gguf", f32_cache());
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const HostDecoder ref_dec(l.m());
    const al::Decoder dec = fn::decoder_of(l.m());
    fn::FunAsrNanoSession& s = l.s();
    // Needed once, before the first prefill; the cases then share this session and its scheduler.
    ASSERT_EQ(al::ensure_scheduler(s, "funasr_nano run"), RAVLIN_OK);
    const int E = l.m().hparams.hidden_size;
    // A fixed seed, so that a failure can be repeated with the same frames.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Four rows, as many as the largest case uses; the others read from the first row on.
    std::vector<float> frames(size_t(4) * E);
    for (float& f : frames) f = u(rng);

    const struct {
        const char* name;
        std::vector<int32_t> ids;
        int at, n_audio;
    } cases[] = {
        {"audio between the turns", {5, 9, 0, 0, 0, 12, 7}, 2, 3},
        {"audio first", {0, 0, 0, 0, 30, 31}, 0, 4},
        {"audio last", {40, 41, 0}, 2, 1},
        {"no audio", {3, 4, 5, 6}, 0, 0},
    };
    for (const auto& c : cases)
        for (bool flash : {true, false})
            for (bool last_only : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (flash ? ", flash" : "") + (last_only ? ", last only" : ""));
                const int T = static_cast<int>(c.ids.size());
                al::PrefillInput in;
                in.prompt = &c.ids;
                in.args.T_prompt = T;
                in.args.T_audio = c.n_audio;
                in.args.prefix_len = c.at;
                // Whatever follows the audio: 7 - 2 - 3 = 2 in the first case, 0 when the audio
                // comes last. The builder refuses parts that do not add up to T_prompt.
                in.args.suffix_len = T - c.at - c.n_audio;
                in.args.audio = al::Audio::concat;
                in.args.flash = flash;
                in.args.last_only = last_only;
                // Null goes with a graph that has no audio input, as the builder test below
                // checks.
                in.audio = c.n_audio > 0 ? frames.data() : nullptr;
                // Comes before the prefill, which writes its keys and values into this cache. 64
                // positions leave ample room for the longest prompt of 7.
                ASSERT_EQ(al::ensure_cache(s, dec, fn::run_table(), l.m().plan.primary, 64), RAVLIN_OK);
                std::vector<float> logits;
                ASSERT_EQ(al::prefill(s, dec, fn::run_table(), in, logits), RAVLIN_OK);
                // The reference gives one row, the last position's. Both settings of last_only
                // must therefore return the same logits, whether the head ran over all positions
                // or one.
                EXPECT_LT(ref::relative_error(logits, ref_dec.logits(c.ids, frames, c.at, c.n_audio)), 1e-4);
            }
}

TEST(FunAsrNanoPrefill, BuildersRefuseWithTheFamilysMessages) {
    const Loaded l([](fx::GgufWriter& w) { fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny(), 3); },
                   "nano.gguf", {});
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const al::Decoder dec = fn::decoder_of(l.m());
    fn::FunAsrNanoSession& s = l.s();  // its cache: 2048 positions
    ASSERT_EQ(ravlin::moss::reset_compute_ctx(&s, 16), RAVLIN_OK);
    // Fetched after the reset, so the builders below work in the context it has set up.
    ggml_context* ctx = s.runner.ctx;

    // Passed to each call of logged and compared as a whole, so a second or leftover line fails
    // the test as well as a wrong one.
    std::vector<std::string> errors;
    al::PrefillArgs a;
    a.T_prompt = 6, a.T_audio = 2, a.prefix_len = 2, a.suffix_len = 1;  // one row short
    // A builder reports refusal through a null graph; the lambda turns that into the nonzero
    // status of a failed call.
    ravlin::test_seams::logged([&] { return al::build_prefill_graph(ctx, dec, s.kv, a).graph ? 0 : 1; }, errors);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "funasr_nano decoder: prefix_len(2) + T_audio(2) + suffix_len(1) != T_prompt(6)"});
    // Now 2 + 0 + 4 = 6, so the same arguments pass the check that has just refused them.
    a.T_audio = 0, a.suffix_len = 4;  // no audio: no audio input
    const al::PrefillGraph g = al::build_prefill_graph(ctx, dec, s.kv, a);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.audio, nullptr);
    // Looked up by name as well, so an audio input left in the graph without being returned would
    // be found.
    EXPECT_EQ(ggml_graph_get_tensor(g.graph, "dec.audio_in"), nullptr);

    // Asks for 4096 positions where the cache has 2048; the builder must refuse before any view
    // reaches past the cache's end.
    ravlin::test_seams::logged([&] { return al::build_step_graph(ctx, dec, s.kv, 4096, true).graph ? 0 : 1; },
                               errors);
    EXPECT_EQ(errors, std::vector<std::string>{"funasr_nano step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"});

    // The batched builders need flash attention, whatever else they are given.
    ravlin::test_seams::logged(
        [&] { return al::build_prefill_graph_batched(ctx, dec, s.kv, 8, 2, 1, al::Audio::keep, false).graph ? 0 : 1; },
        errors);
    EXPECT_EQ(errors, std::vector<std::string>{"funasr_nano prefill(batched): invalid arg"});
    // The closing false is the flash flag here too.
    ravlin::test_seams::logged(
        [&] { return al::build_step_graph_batched(ctx, dec, s.kv, 16, 1, false).graph ? 0 : 1; }, errors);
    EXPECT_EQ(errors, std::vector<std::string>{"funasr_nano step(batched): invalid arg"});
}
