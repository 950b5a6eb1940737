#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_reference.h"
#include "arch/voxtral/voxtral_test_support.h"
#include "arch/voxtral_realtime/voxtral_realtime_test_support.h"
#include "audio_llm/audio_llm_test_support.h"
#include "core/seams/test_files.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/voxtral_realtime_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;
using V = fx::VoxtralVocab;

namespace {

const ravlin::Tokenizer& vocab() { return ravlin::voxtral::test::fixture_vocab(); }

// The next id a model would choose after a whole history.
using Oracle = std::function<int32_t(const std::vector<int32_t>&)>;

// The greedy loop: one step per position after the prefill's id.
std::vector<int32_t> greedy(const Oracle& next, std::vector<int32_t> history, int32_t n_audio, int32_t eos) {
    std::vector<int32_t> generated = {next(history)};
    if (generated[0] == eos) return generated;
    history.push_back(generated[0]);
    for (int32_t pos = static_cast<int32_t>(history.size()) - 1;; ++pos) {
        const int32_t id = next(history);
        if (id == eos) break;
        generated.push_back(id);
        history.push_back(id);
        if (pos + 1 >= n_audio) break;
    }
    return generated;
}

struct SpecRun {
    std::vector<int32_t> generated;
    int32_t verify_runs = 0;
    std::vector<int32_t> commits;  // ids committed per run
};

// The verify loop over the same oracle: row r sees the history up to cur_pos
// followed by the first r drafts; rows past the last audio position see other
// keys (their outputs must never be committed), modelled by a junk id.
SpecRun speculate(const Oracle& next, const std::vector<int32_t>& prompt, int32_t n_audio, int32_t eos, int32_t k) {
    vr::Speculation s(prompt, next(prompt), n_audio, eos, k);
    SpecRun run;
    while (!s.done()) {
        const std::vector<int32_t> drafts = s.drafts();
        EXPECT_EQ(drafts.size(), static_cast<size_t>(k));
        std::vector<int32_t> seen(s.history().begin(), s.history().begin() + s.position() + 1);
        std::vector<int32_t> pred;
        for (int32_t r = 0; r <= k; ++r) {
            if (r > 0) seen.push_back(drafts[static_cast<size_t>(r - 1)]);
            pred.push_back(s.position() + r < n_audio ? next(seen) : 9999);
        }
        run.commits.push_back(s.commit(drafts, pred));
        ++run.verify_runs;
        EXPECT_LE(run.verify_runs, n_audio) << "no progress";
        if (run.verify_runs > n_audio) break;
    }
    run.generated = s.generated();
    return run;
}

std::vector<int32_t> prompt_of(int32_t n) { return vr::prompt_ids({V::k_bos, V::k_streaming_pad, V::k_eos, 32}, n - 33); }

}  // namespace

TEST(VoxtralRealtimeRun, PaddedClip) {
    const int64_t S = 1280;
    const struct {
        int64_t n;
        int32_t delay;
        int64_t length;
    } cases[] = {
        {1, 30, (32 + 1 + 41) * S},
        {S, 30, (32 + 1 + 41) * S},
        {S + 1, 30, (32 + 2 + 41) * S},
        {3 * S, 6, (32 + 3 + 17) * S},
        {0, 6, (32 + 17) * S},
    };
    for (const auto& c : cases) {
        std::vector<float> pcm(static_cast<size_t>(c.n));
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 1.0f + static_cast<float>(i);
        const std::vector<float> clip = vr::padded_clip(pcm.data(), c.n, S, c.delay);
        ASSERT_EQ(static_cast<int64_t>(clip.size()), c.length) << c.n;
        for (int64_t i = 0; i < c.length; ++i) {
            const int64_t at = i - 32 * S;
            const float want = at >= 0 && at < c.n ? pcm[static_cast<size_t>(at)] : 0.0f;
            ASSERT_EQ(clip[static_cast<size_t>(i)], want) << c.n << " sample " << i;
        }
    }
    EXPECT_TRUE(vr::padded_clip(nullptr, 10, 0, 30).empty());
}

TEST(VoxtralRealtimeRun, PromptOfPadTokens) {
    const vr::RealtimeSpecials s{V::k_bos, V::k_streaming_pad, V::k_eos, 32};
    for (const auto& [delay, length] : {std::pair{30, 63}, std::pair{6, 39}, std::pair{1, 34}}) {
        const std::vector<int32_t> ids = vr::prompt_ids(s, delay);
        ASSERT_EQ(static_cast<int32_t>(ids.size()), length) << delay;
        EXPECT_EQ(ids[0], V::k_bos);
        for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], V::k_streaming_pad) << i;
    }
}

TEST(VoxtralRealtimeRun, DraftCountOfTheRunParameters) {
    const struct {
        int32_t value;
        int32_t k;
    } cases[] = {{-1, 1}, {-7, 1}, {0, 0}, {1, 1}, {5, 5}, {7, 7}, {8, 8}, {100, 8}};
    for (const auto& c : cases) {
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        p.spec_k_drafts = c.value;
        EXPECT_EQ(vr::resolve_k_drafts(&p), c.k) << c.value;
        // A record too short to hold the count takes the family default.
        p.struct_size = 64;
        EXPECT_EQ(vr::resolve_k_drafts(&p), 1) << c.value;
    }
    EXPECT_EQ(vr::resolve_k_drafts(nullptr), 1);
}

TEST(VoxtralRealtimeRun, DecoderCacheHoldsEveryVerifiedSlot) {
    const struct {
        int32_t current, n_audio, k;
        int32_t want;
    } cases[] = {
        {2048, 3000, 1, 4096},  // a long clip on a fresh session
        {2048, 2047, 8, 4096},  // verify slots up to n_audio - 1 + 8 lie past 2048
        {2048, 2040, 8, 2048},  // the last slot, 2039 + 8, fits
        {2048, 2047, 1, 2048},  // greedy and one draft keep the old size
        {2048, 2047, 0, 2048},
        {2048, 2048, 0, 4096},
        {8192, 3000, 8, 8192},  // never shrinks
        {64, 100, 1, 2048},     // after a stream's smaller cache
        {2048, 16383, 4, 32768},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vr::decoder_cache_positions(c.current, c.n_audio, c.k), c.want)
            << c.current << " " << c.n_audio << " " << c.k;
}

TEST(VoxtralRealtimeBatch, RowsOfTheBatchedDecode) {
    // Utterances padded to the longest mel keep their own token counts.
    const struct {
        int32_t frames, n_audio, tokens;
    } tokens[] = {{1000, 125, 125}, {999, 125, 124}, {1001, 125, 125}, {2000, 125, 125}, {9, 125, 1}, {5, 125, 0}};
    for (const auto& t : tokens) EXPECT_EQ(vr::batch_audio_tokens(t.frames, 4, t.n_audio), t.tokens) << t.frames;
    EXPECT_EQ(vr::batch_audio_tokens(1000, 0, 125), 0);

    const struct {
        int32_t longest, cap, positions;
    } caches[] = {{3000, 131072, 4096}, {3000, 2500, 2500}, {1023, 0, 1024}, {1024, 0, 2048}, {64, 131072, 1024}};
    for (const auto& c : caches)
        EXPECT_EQ(vr::batch_cache_positions(c.longest, c.cap), c.positions) << c.longest << " " << c.cap;

    const struct {
        int32_t position, rows, row;
    } rows[] = {{5, 10, 5}, {9, 10, 9}, {10, 10, 9}, {40, 10, 9}, {3, 1, 0}, {3, 0, 0}};
    for (const auto& r : rows) EXPECT_EQ(vr::batch_audio_row(r.position, r.rows), r.row) << r.position << " " << r.rows;
}

TEST(VoxtralRealtimeRun, TranscriptKeepsNoControlTokens) {
    const auto ids = [](const std::string& text, std::vector<int32_t> around) {
        std::vector<int32_t> out = {around[0]};
        for (char c : text) out.push_back(V::char_id(c));
        out.insert(out.end(), around.begin() + 1, around.end());
        return out;
    };
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {ids(" hello world\n", {V::k_streaming_pad, V::k_eos}), "hello world"},
        {ids("\t a  b \r\n", {V::k_bos, V::k_streaming_pad, V::k_streaming_pad}), "a  b"},
        {{V::k_eos}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vr::detok_generated(vocab(), c.ids), c.text);
}

TEST(VoxtralRealtimeSpeculation, EveryDraftCountGivesTheGreedyTokens) {
    const int32_t eos = V::k_eos;
    // A chain that cycles through five ids: drafts from the history are right.
    const Oracle cycle = [](const std::vector<int32_t>& h) { return 40 + (h.back() + 1) % 5; };
    // An id from the whole history: drafts are almost never right.
    const Oracle hashed = [](const std::vector<int32_t>& h) {
        uint32_t x = 2166136261u;
        for (int32_t id : h) x = (x ^ static_cast<uint32_t>(id)) * 16777619u;
        return static_cast<int32_t>(40 + x % 61);
    };
    // A repeated phrase, then the end of the sequence at a fixed length.
    const Oracle phrase_then_eos = [eos](const std::vector<int32_t>& h) {
        const int32_t phrase[] = {50, 51, 52, 50, 53};
        return h.size() >= 63 + 23 ? eos : phrase[h.size() % 5];
    };
    const Oracle eos_first = [eos](const std::vector<int32_t>&) { return eos; };
    // Pad tokens (the fallback draft) with a word now and then.
    const Oracle pads = [](const std::vector<int32_t>& h) { return h.size() % 7 == 0 ? 45 : V::k_streaming_pad; };
    const struct {
        const char* what;
        Oracle next;
        int32_t n_audio;
    } cases[] = {
        {"cycle", cycle, 100},      {"cycle to the last position", cycle, 64},
        {"hashed", hashed, 90},     {"phrase then EOS", phrase_then_eos, 200},
        {"EOS first", eos_first, 80},
        {"pads", pads, 150},
    };
    for (const auto& c : cases) {
        const std::vector<int32_t> prompt = prompt_of(63);
        const std::vector<int32_t> want = greedy(c.next, prompt, c.n_audio, eos);
        for (int32_t k = 1; k <= vr::k_max_drafts; ++k) {
            const SpecRun run = speculate(c.next, prompt, c.n_audio, eos, k);
            EXPECT_EQ(run.generated, want) << c.what << ", k = " << k;
        }
    }
    // Tokens come for history positions 63 ... n_audio at most.
    EXPECT_EQ(greedy(cycle, prompt_of(63), 64, eos).size(), 2u);
}

TEST(VoxtralRealtimeSpeculation, CommitsPerVerifyRun) {
    const int32_t eos = V::k_eos;
    // Mostly pad tokens, the fallback draft: whole runs of k + 1 are committed.
    const Oracle pads = [](const std::vector<int32_t>& h) { return h.size() % 20 == 0 ? 45 : V::k_streaming_pad; };
    const SpecRun many = speculate(pads, prompt_of(63), 400, eos, 8);
    EXPECT_EQ(*std::max_element(many.commits.begin(), many.commits.end()), 9);
    EXPECT_LT(many.verify_runs * 3, static_cast<int32_t>(many.generated.size()));
    // A draft that never matches commits exactly the first prediction.
    const Oracle fresh = [](const std::vector<int32_t>& h) { return static_cast<int32_t>(100 + h.size()); };
    const SpecRun one = speculate(fresh, prompt_of(63), 90, eos, 1);
    EXPECT_EQ(one.commits, std::vector<int32_t>(one.commits.size(), 1));
    EXPECT_EQ(one.verify_runs, 90 - 63);

    // A run whose first prediction is EOS ends decoding and commits nothing.
    vr::Speculation s(prompt_of(63), 41, 100, eos, 2);
    EXPECT_EQ(s.commit(s.drafts(), {eos, 42, 43}), 0);
    EXPECT_TRUE(s.done());
    EXPECT_EQ(s.generated(), std::vector<int32_t>{41});
    // The prefill's EOS is kept and nothing follows it.
    vr::Speculation e(prompt_of(63), eos, 100, eos, 2);
    EXPECT_TRUE(e.done());
    EXPECT_EQ(e.generated(), std::vector<int32_t>{eos});
    // Nothing is committed past the last audio position.
    vr::Speculation end(prompt_of(63), 41, 65, eos, 4);
    EXPECT_EQ(end.commit({50, 51, 52, 53}, {50, 51, 52, 53, 54}), 2);
    EXPECT_TRUE(end.done());
    EXPECT_EQ(end.generated(), (std::vector<int32_t>{41, 50, 51}));
}

TEST(VoxtralRealtimeSpeculation, DraftTableUpdateOrder) {
    // The table first holds the prompt (BOS at 0, the last pad at 62); then each
    // committed id at its position, and after the commits the run's own last id
    // at the run's position.
    vr::Speculation s(prompt_of(63), 41, 200, V::k_eos, 3);
    const std::vector<int32_t> fallback(3, vr::k_draft_fallback);
    EXPECT_EQ(s.drafts(), fallback);  // 41 is not in the table yet
    EXPECT_EQ(s.commit(s.drafts(), {42, 7, 7, 7}), 1);
    EXPECT_EQ(s.commit(s.drafts(), {43, 7, 7, 7}), 1);
    EXPECT_EQ(s.commit(s.drafts(), {41, 7, 7, 7}), 1);
    // 41 was just committed at 66, the end of the history: no continuation.
    EXPECT_EQ(s.position(), 66);
    EXPECT_EQ(s.drafts(), fallback);
    // Committing the run's own last id again leaves it at the run's position
    // (66), followed by the new 41 (67).
    EXPECT_EQ(s.commit(s.drafts(), {41, 7, 7, 7}), 1);
    EXPECT_EQ(s.drafts(), (std::vector<int32_t>{41, vr::k_draft_fallback, vr::k_draft_fallback}));
    // A pad drafts what followed the prompt's last pad: the prefill's id.
    vr::Speculation p(prompt_of(63), V::k_streaming_pad, 200, V::k_eos, 2);
    EXPECT_EQ(p.drafts(), (std::vector<int32_t>{V::k_streaming_pad, vr::k_draft_fallback}));
}

TEST(VoxtralRealtimeAda, TimeEmbeddingCosinesThenSines) {
    const std::vector<float> inv_freq = {1.0f, 0.5f, 0.0f};
    const std::vector<float> t = vr::time_embedding(30, inv_freq, 6);
    const double want[] = {std::cos(30.0), std::cos(15.0), 1.0, std::sin(30.0), std::sin(15.0), 0.0};
    ASSERT_EQ(t.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(t[i], static_cast<float>(want[i])) << i;
    // An odd width leaves its last value 0; a width below 2 is all zeros.
    const std::vector<float> odd = vr::time_embedding(2, {1.0f, 1.0f}, 5);
    EXPECT_FLOAT_EQ(odd[2], static_cast<float>(std::sin(2.0)));
    EXPECT_EQ(odd[4], 0.0f);
    EXPECT_EQ(vr::time_embedding(3, {1.0f}, 1), std::vector<float>{0.0f});
}

TEST(VoxtralRealtimeAda, ScalesFoldIntoTheFeedForwardNorm) {
    // Delay 0: t = (cos 0, sin 0) = (1, 0); h = GELU(1 * 1 + 5 * 0) = 0.8413447;
    // a = (1, -2) h; scales = (1 + a) x norm_ffn.
    const std::vector<vr::reference::AdaLayer> layers = {{{1.0f, 5.0f}, {1.0f, -2.0f}, {2.0f, 3.0f}}};
    const double g = 0.5 * (1.0 + std::erf(1.0 / std::sqrt(2.0)));
    const auto ref = vr::reference::ada_scales(0, {0.25f}, layers, 2, 1);
    ASSERT_EQ(ref.size(), 2u);
    EXPECT_NEAR(ref[0], (1.0 + g) * 2.0, 1e-12);
    EXPECT_NEAR(ref[1], (1.0 - 2.0 * g) * 3.0, 1e-12);

    // The fold of raw outputs (per layer, hidden values each).
    std::vector<float> raw = {static_cast<float>(g), static_cast<float>(-2.0 * g), 0.5f, -1.0f};
    vr::fold_ada_scales(raw, {{2.0f, 3.0f}, {4.0f, 5.0f}}, 2);
    EXPECT_NEAR(raw[0], ref[0], 1e-6);
    EXPECT_NEAR(raw[1], ref[1], 1e-6);
    EXPECT_FLOAT_EQ(raw[2], 6.0f);
    EXPECT_FLOAT_EQ(raw[3], 0.0f);

    // A zero second projection leaves every layer's own norm weight.
    const std::vector<vr::reference::AdaLayer> zero = {{{0.3f, -0.7f}, {0.0f, 0.0f}, {1.5f, -0.25f}},
                                                       {{0.9f, 0.1f}, {0.0f, 0.0f}, {0.5f, 2.0f}}};
    const auto plain = vr::reference::ada_scales(30, {0.01f}, zero, 2, 1);
    EXPECT_EQ(plain, (ravlin::block_test::Vec{1.5, -0.25, 0.5, 2.0}));
}

// ---- Offline decoding on crafted decoders ------------------------------------------

namespace {

using ravlin::voxtral_realtime::test::RealtimeLoaded;
using ravlin::voxtral_realtime::test::RealtimeOptions;

std::unique_ptr<RealtimeLoaded> crafted(const fx::VoxtralRealtimeTensors& t, const ravlin::voxtral::test::Edit& keys = {}) {
    RealtimeOptions o;
    o.tensors = t;
    o.keys = keys;
    auto l = std::make_unique<RealtimeLoaded>(fx::voxtral_realtime_successor_geometry(), o);
    EXPECT_EQ(l->status, RAVLIN_OK) << (l->errors.empty() ? "" : l->errors.back());
    return l;
}

ravlin_run_params drafts(int32_t k) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.spec_k_drafts = k;
    return p;
}

// The decoder over n_audio silent audio rows (the crafted decoders ignore audio).
ravlin_status decode_silence(RealtimeLoaded& l, int32_t n_audio, int32_t k, std::vector<int32_t>& ids) {
    vr::Session& s = l.s();
    s.enc_out.assign(static_cast<size_t>(n_audio) * static_cast<size_t>(l.m().hparams.decoder.hidden_size), 0.0f);
    return vr::decode_audio(s, l.m(), n_audio, vr::k_offline_delay, k, false, ids);
}

// Pad, a, b, pad, a, b, ...: the ids after the prompt for positions P ... n_audio - 1.
std::vector<int32_t> cycle_ids(const std::string& text, int32_t n) {
    std::vector<int32_t> cycle;
    for (char c : text) cycle.push_back(V::char_id(c));
    cycle.push_back(V::k_streaming_pad);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(cycle[static_cast<size_t>(i) % cycle.size()]);
    return out;
}

}  // namespace

TEST(VoxtralRealtimeOffline, GreedyAndEveryDraftCountDecodeTheCraftedChains) {
    // One second: 32 + 13 + 41 audio tokens, the prompt 63, so 86 - 63 + 1 ids.
    const std::vector<float> pcm = ravlin::audio_llm::test::tone(1.0);
    const int32_t n_ids = 32 + 13 + 41 - 63 + 1;
    const struct {
        const char* name;
        fx::VoxtralRealtimeTensors tensors;
        std::vector<int32_t> ids;
        bool multi_commit;  // some verify run commits a draft
    } cases[] = {
        {"answering: every draft wrong", fx::voxtral_realtime_answering(fx::voxtral_realtime_successor_geometry(), "hey"),
         {V::char_id('h'), V::char_id('e'), V::char_id('y')}, false},
        {"cycling through the pad: drafts right",
         fx::voxtral_realtime_cycling(fx::voxtral_realtime_successor_geometry(), "ab"), cycle_ids("ab", n_ids), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto l = crafted(c.tensors);
        std::string want;  // the characters; the pad is a control piece
        for (int32_t id : c.ids)
            if (id != V::k_streaming_pad) want += static_cast<char>(' ' + (id - V::char_id(' ')));
        for (int32_t k = 0; k <= vr::k_max_drafts; ++k) {
            SCOPED_TRACE(k);
            const ravlin_run_params p = drafts(k);
            ASSERT_EQ(ravlin_run(l->session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_OK);
            EXPECT_EQ(std::string(ravlin_full_text(l->session)), want);
            const vr::Session& s = l->s();
            ASSERT_EQ(s.segments.size(), 1u);
            EXPECT_EQ(s.segments[0].t1_ms, 1000);
            EXPECT_EQ(s.decode_committed + 1, static_cast<int32_t>(c.ids.size()));
            const ravlin::SessionCore& core = s;
            EXPECT_GT(core.mel_us, 0);
            EXPECT_GT(core.encode_us, 0);
            EXPECT_GT(core.decode_us, 0);
            if (k == 0) continue;
            // Each verify run commits its first prediction, more only with right drafts.
            if (c.multi_commit)
                EXPECT_LT(s.decode_runs, s.decode_committed);
            else
                EXPECT_EQ(s.decode_runs, s.decode_committed + 1);  // the last run predicts the end
        }
    }
}

TEST(VoxtralRealtimeOffline, DecoderCacheAndLengthLimits) {
    const auto g = fx::voxtral_realtime_successor_geometry();
    const auto cycling = crafted(fx::voxtral_realtime_cycling(g, "ab"));
    const auto answering = crafted(fx::voxtral_realtime_answering(g, "hey"));
    // A position cap of 100: three seconds need 32 + 38 + 41 = 111 positions.
    const auto capped = crafted(fx::voxtral_realtime_answering(g, "hey"),
                                ravlin::voxtral::test::set_u32("stt.voxtral_realtime.decoder.max_position_embeddings", 100));
    const int32_t P = 63;
    std::vector<int32_t> ids;
    {
        // n_audio just below the cache with 8 drafts: verify runs write up to
        // n_audio - 1 + 8, so the cache regrows before them. (A 128-position
        // cache keeps the run short.)
        vr::Session& s = cycling->s();
        const ravlin::audio_llm::DecoderKeys& d = cycling->m().hparams.decoder;
        s.kv.free();
        ASSERT_TRUE(ravlin::causal_lm::kv_init(s.kv, cycling->m().plan.primary, 128, d.n_kv_heads, d.head_dim,
                                               d.n_layers, GGML_TYPE_F16));
        const int32_t n_audio = 127;
        ASSERT_EQ(decode_silence(*cycling, n_audio, 8, ids), RAVLIN_OK);
        EXPECT_EQ(s.kv.n_ctx, vr::k_first_decoder_positions);
        EXPECT_EQ(ids, cycle_ids("ab", n_audio - P + 1));
    }
    ASSERT_EQ(decode_silence(*answering, 3000, 1, ids), RAVLIN_OK);
    EXPECT_EQ(answering->s().kv.n_ctx, 4096);

    ravlin::test_seams::LogCapture log;
    const auto last_error = [&log] {
        std::string e;
        for (const auto& [level, text] : log.lines())
            if (level == RAVLIN_LOG_ERROR) e = text;
        return e;
    };
    EXPECT_EQ(decode_silence(*answering, P, 1, ids), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "voxtral_realtime run: prompt 63 >= n_audio 63 (clip too short)");

    const std::vector<float> pcm = ravlin::audio_llm::test::tone(3.0);
    EXPECT_EQ(ravlin_run(capped->session, pcm.data(), static_cast<int>(pcm.size()), nullptr), RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(last_error(),
              "voxtral_realtime run: clip needs 112 positions > model max 100 (dec_max_position, ~2.9 h). See "
              "ravlin_capabilities.max_audio_ms.");
    EXPECT_STREQ(ravlin_full_text(capped->session), "");
    EXPECT_EQ(ravlin_run(capped->session, pcm.data(), 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(VoxtralRealtimeOffline, EndTokenFirstLeavesAnEmptyTranscript) {
    const auto l = crafted(fx::voxtral_realtime_answering(fx::voxtral_realtime_successor_geometry(), ""));
    const std::vector<float> pcm = ravlin::audio_llm::test::tone(0.5);
    for (int32_t k : {0, 3}) {
        const ravlin_run_params p = drafts(k);
        ASSERT_EQ(ravlin_run(l->session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(l->session), "");
        EXPECT_EQ(l->s().decode_runs, 0);
    }
}

// ---- Batch run ----------------------------------------------------------------------

namespace {

struct BatchOut {
    ravlin_status status;
    std::vector<ravlin_session::ResultSet> results;
};

BatchOut batch(RealtimeLoaded& l, const std::vector<const std::vector<float>*>& utterances) {
    const ravlin::audio_llm::test::BatchInput in = ravlin::audio_llm::test::batch_input(utterances);
    l.s().batch_results.clear();
    BatchOut out;
    out.status = ravlin::voxtral_realtime::run_batch(l.session, in.pcm.data(), in.n_samples.data(),
                                                      static_cast<int>(utterances.size()), ravlin::audio_llm::test::run_params(nullptr));
    out.results = l.s().batch_results;
    return out;
}

}  // namespace

TEST(VoxtralRealtimeBatch, RowsDecodeAsSingleRuns) {
    const std::vector<float> a = ravlin::audio_llm::test::tone(0.5, 300.0), b = ravlin::audio_llm::test::tone(1.3, 500.0),
                             c = ravlin::audio_llm::test::tone(2.0, 700.0);
    const std::vector<const std::vector<float>*> utterances = {&a, nullptr, &b, &c};
    const ravlin_run_params greedy = drafts(0);
    const auto single = [&](RealtimeLoaded& l, const std::vector<float>& pcm) {
        EXPECT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &greedy), RAVLIN_OK);
        return std::string(l.s().raw_text);
    };
    {
        // The cycling decoder: each row's ids run to its own audio length,
        // 32 + ceil(n / 1280) + 41 tokens: 0.5 s 80, 1.3 s 90, 2 s 98.
        const auto l = crafted(fx::voxtral_realtime_cycling(fx::voxtral_realtime_successor_geometry(), "ab"));
        const BatchOut out = batch(*l, utterances);
        ASSERT_EQ(out.status, RAVLIN_OK);
        ASSERT_EQ(out.results.size(), 4u);
        EXPECT_EQ(out.results[1].status, RAVLIN_ERR_INVALID_ARGUMENT);
        const int32_t n_audio[] = {80, 0, 90, 98};
        for (size_t i : {0u, 2u, 3u}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out.results[i].status, RAVLIN_OK);
            std::string want;
            for (int32_t id : cycle_ids("ab", n_audio[i] - 63 + 1))
                if (id != V::k_streaming_pad) want += static_cast<char>(' ' + (id - V::char_id(' ')));
            EXPECT_EQ(out.results[i].text, want);
            ASSERT_EQ(out.results[i].segments.size(), 1u);
            EXPECT_EQ(out.results[i].segments[0].t1_ms, static_cast<int64_t>(utterances[i]->size()) / 16);
        }
        // The batched cache stays for a batch of the same size.
        const ggml_tensor* cache = l->s().kv_batched.k;
        EXPECT_EQ(l->s().batched_rows, 4);
        EXPECT_EQ(l->s().batched_n_ctx, 1024);
        ASSERT_EQ(batch(*l, utterances).status, RAVLIN_OK);
        EXPECT_EQ(l->s().kv_batched.k, cache);
    }
    {
        // Random weights: the audio rows decide the ids, row by row as alone.
        RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
        ASSERT_EQ(l.status, RAVLIN_OK);
        const BatchOut out = batch(l, utterances);
        ASSERT_EQ(out.status, RAVLIN_OK);
        ASSERT_EQ(out.results.size(), 4u);
        for (size_t i : {0u, 2u, 3u}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out.results[i].status, RAVLIN_OK);
            EXPECT_GT(out.results[i].raw_text.size(), 8u);  // ids decoded past the first few
            EXPECT_EQ(out.results[i].raw_text, single(l, *utterances[i]));
            EXPECT_EQ(out.results[i].encode_us, out.results[0].encode_us);
        }
    }
}

TEST(VoxtralRealtimeBatch, PerUtteranceStatusesAndSerialFallback) {
    // A position cap of 95: 2 s need 98 positions, 1 s 86.
    const auto l = crafted(fx::voxtral_realtime_answering(fx::voxtral_realtime_successor_geometry(), "hey"),
                           ravlin::voxtral::test::set_u32("stt.voxtral_realtime.decoder.max_position_embeddings", 95));
    const std::vector<float> one = ravlin::audio_llm::test::tone(1.0), two = ravlin::audio_llm::test::tone(2.0);
    {
        ravlin::test_seams::LogCapture log;
        const BatchOut out = batch(*l, {&one, &two});
        ASSERT_EQ(out.status, RAVLIN_OK);
        ASSERT_EQ(out.results.size(), 2u);
        EXPECT_EQ(out.results[0].status, RAVLIN_OK);
        EXPECT_EQ(out.results[0].text, "hey");
        EXPECT_EQ(out.results[1].status, RAVLIN_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(out.results[1].text, "");
        bool logged = false;
        for (const auto& [level, text] : log.lines())
            logged |= text == "voxtral_realtime run_batch: utterance 1 input too long \xE2\x80\x94 98 audio tokens "
                              "exceed the model's 95-token absolute position cap (dec_max_position, ~2.9 h). "
                              "Shorten the audio. See ravlin_capabilities.max_audio_ms.";
        EXPECT_TRUE(logged);
    }
    // One utterance, or flash attention off: the serial runner.
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        l->s().dec_use_flash = flash;
        const BatchOut out = flash ? batch(*l, {&one}) : batch(*l, {&one, &one});
        ASSERT_EQ(out.status, RAVLIN_OK);
        ASSERT_EQ(out.results.size(), flash ? 1u : 2u);
        for (const auto& r : out.results) {
            EXPECT_EQ(r.status, RAVLIN_OK);
            EXPECT_EQ(r.text, "hey");
        }
    }
}

TEST(VoxtralRealtimeOffline, DumpsTheStagesAndTheTeacherForcedLogits) {
    ravlin::test_seams::TempDir dir;
    setenv("RAVLIN_DUMP_DIR", dir.path().c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        const auto l = crafted(fx::voxtral_realtime_answering(fx::voxtral_realtime_successor_geometry(), "hey"));
        const std::vector<float> pcm = ravlin::audio_llm::test::tone(1.0);
        const ravlin_run_params p = drafts(2);
        ASSERT_EQ(ravlin_run(l->session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(l->session), "hey");
        // With dumps a batch runs serially and decodes the same.
        const BatchOut out = batch(*l, {&pcm, &pcm});
        ASSERT_EQ(out.results.size(), 2u);
        for (const auto& r : out.results) EXPECT_EQ(r.text, "hey");
        testing::internal::GetCapturedStderr();
        for (const char* name : {"enc.mel.in", "proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out",
                                 "dec.block.1.out", "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"})
            EXPECT_TRUE(std::ifstream(dir.path() / (std::string(name) + ".f32")).good()) << name;
    });
    unsetenv("RAVLIN_DUMP_DIR");
}
