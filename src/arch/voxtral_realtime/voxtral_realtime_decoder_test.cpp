// The Voxtral Realtime decoder graphs on a small in-memory decoder with random
// weights and random audio rows: prefill, step, verify and the batched forms
// against the double-precision causal-LM reference, and the builders' refusals.
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "audio_llm/audio_llm_test_support.h"
#include "audio_llm/session.h"
#include "causal_lm/decoder_reference.h"
#include "graph/block_test_support.h"

namespace ravlin::voxtral_realtime {
namespace {

namespace ref = block_test;
namespace lm_ref = causal_lm::reference;
using block_test::Vec;

// Checks the decoder graphs numerically against a double-precision reference, then checks tensor
// names and refusals. TinyDecoder owns the weights, the ada scales and a CPU session with a
// 64-cell cache, and its reference method computes the expected logits from the same host values.
// Each numeric test follows one path: take a context, build a graph, allocate it, fill its inputs,
// compute, and copy the results out. The order matters, since inputs have no storage before
// allocation. State passes between graphs only through the KV cache, so a prefill must run before
// the steps or the verify that continue it.
constexpr int L = 3, E = 16, I = 24, NH = 4, NKV = 2, HD = 4, V = 12;

// Decoder weights, ada scales and a session on the CPU.
class TinyDecoder {
public:
    // The kv_type values used below are 1 for the F32 cache and 2 for the F16 one, as the case
    // names state. `layers` can be lowered to look at the taps of a shallower model.
    explicit TinyDecoder(int32_t kv_type = 1, int32_t layers = L) {
        DecoderHParams& d = hp.decoder;
        d.n_layers = layers, d.hidden_size = E, d.intermediate_size = I, d.n_heads = NH, d.n_kv_heads = NKV;
        d.head_dim = HD, d.rms_norm_eps = 1e-6f, d.rope_theta = 10000.0f, d.max_position_embeddings = 4096;
        d.vocab_size = V;
        w.dec.token_embd = t.rand({E, V});
        w.dec.output_norm = ones_ish({E});
        for (int l = 0; l < layers; ++l) {
            audio_llm::DecoderBlock b;
            b.norm_attn = ones_ish({E});
            b.norm_ffn = ones_ish({E});
            // With 4 heads of 4 values, q maps 16 to 16. There are only 2 key/value heads, so k
            // and v map 16 to 8 and each of those heads serves two query heads.
            b.q = t.rand({E, NH * HD}, GGML_TYPE_F32, 0.5f);
            b.k = t.rand({E, NKV * HD}, GGML_TYPE_F32, 0.5f);
            b.v = t.rand({E, NKV * HD}, GGML_TYPE_F32, 0.5f);
            b.o = t.rand({NH * HD, E}, GGML_TYPE_F32, 0.5f);
            // The gate and up projections share one tensor, hence 2 * 24 = 48 outputs, while
            // `down` takes only 24 inputs.
            b.gate_up = t.rand({E, 2 * I}, GGML_TYPE_F32, 0.5f);
            b.down = t.rand({I, E}, GGML_TYPE_F32, 0.5f);
            w.dec.blocks.push_back(b);
        }
        // One column of 16 scales per layer, stored one after another: layer 1 owns values 16 to
        // 31. The range 0.5 to 1.5 is wider than that of the plain norms, so mixing up the two
        // kinds of norm changes the logits.
        std::vector<float> scales(size_t(E) * layers);
        std::uniform_real_distribution<float> u(0.5f, 1.5f);
        for (float& x : scales) x = u(rng);
        ada = t.input({E, layers}, scales);
        // Must follow the last rand or input call, so that every tensor created above has its data
        // before a graph reads it.
        t.upload();
        ggml_backend_t cpu = ggml_backend_cpu_init();
        model.plan.backends = {cpu};
        model.plan.primary = cpu;
        ravlin_session_params p;
        ravlin_session_params_init(&p);
        p.n_threads = 1;
        p.kv_type = kv_type;
        // 64 is the cache length that the refusal cases overstep with 65. EXPECT is used because
        // gtest's ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_EQ(audio_llm::init_session(s, &model, p, hp.decoder, 64, "test: cache"), RAVLIN_OK);
        EXPECT_EQ(audio_llm::ensure_scheduler(s, k_tag), RAVLIN_OK);
    }

    // Logits rows [T][V] of the reference over ids with audio rows added.
    Vec reference(const std::vector<int32_t>& ids, const std::vector<float>& audio, bool with_ada) const {
        lm_ref::Shape sh;
        sh.hidden = E, sh.heads = NH, sh.kv_heads = NKV, sh.head_dim = HD, sh.inter = I, sh.vocab = V;
        const std::vector<float>& emb = t.host(w.dec.token_embd);
        // The input rows are summed in double before the reference sees them, the counterpart of
        // the graph's audio addition. For example, r = 2 with id 4 adds embedding values 64 to 79
        // to audio values 32 to 47.
        Vec x(ids.size() * E);
        for (size_t r = 0; r < ids.size(); ++r)
            for (int c = 0; c < E; ++c) x[r * E + c] = double(emb[size_t(ids[r]) * E + c]) + audio[r * E + c];
        // The columns are all filled before any address is taken. The blocks below point into this
        // vector, and a later emplace_back could move its elements.
        ada_columns_.clear();
        const std::vector<float>& a = t.host(ada);
        for (size_t l = 0; l < w.dec.blocks.size(); ++l)
            ada_columns_.emplace_back(a.begin() + long(l) * E, a.begin() + long(l + 1) * E);
        std::vector<lm_ref::Block> blocks;
        for (size_t l = 0; l < w.dec.blocks.size(); ++l) {
            const audio_llm::DecoderBlock& b = w.dec.blocks[l];
            lm_ref::Block r;
            r.attn_norm = &t.host(b.norm_attn);
            // Mirrors the graph's choice: the layer's ada column replaces norm_ffn, it does not
            // multiply it.
            r.ffn_norm = with_ada ? &ada_columns_[l] : &t.host(b.norm_ffn);
            r.wq = &t.host(b.q), r.wk = &t.host(b.k), r.wv = &t.host(b.v), r.wo = &t.host(b.o);
            r.gate_up = &t.host(b.gate_up), r.down = &t.host(b.down);
            blocks.push_back(r);
        }
        // The embedding goes in a second time as the output head, because the model's head is tied
        // to it.
        return lm_ref::logits(sh, blocks, t.host(w.dec.output_norm), emb, x);
    }

    // Each graph gets a new context, 16 << 20 = 16777216 bytes by default. The tests copy results
    // out with get before they ask for the next one.
    ggml_context* context(int mib = 16) { return s.runner.replace_context(size_t(mib) << 20); }
    // `inputs` runs between allocation and compute, the only point where the input tensors have
    // storage and the values are still to be read. A failing ASSERT leaves this function only, so
    // the calling test carries on.
    void run(ggml_cgraph* gf, const std::function<void()>& inputs) {
        ASSERT_TRUE(audio_llm::alloc_graph(s, gf, k_tag, 0));
        inputs();
        ASSERT_EQ(audio_llm::compute_graph(s, gf), GGML_STATUS_SUCCESS);
    }

    ref::Tensors t{16, true};
    HParams hp;
    Weights w;
    ggml_tensor* ada = nullptr;
    audio_llm::Model model;
    audio_llm::Session s;

private:
    // Only ne[0] sizes the data, so this is for one-dimensional tensors. Values between 0.8 and
    // 1.2 keep a norm close to neutral but still different in each channel.
    ggml_tensor* ones_ish(std::vector<int64_t> ne) {
        std::vector<float> v(static_cast<size_t>(ne[0]));
        std::uniform_real_distribution<float> u(0.8f, 1.2f);
        for (float& x : v) x = u(rng);
        return t.input(ne, v);
    }
    // The fixed seed gives each TinyDecoder of the same depth the same norms and ada scales.
    std::mt19937 rng{11};
    // Mutable because the const reference method rebuilds it; as a member it outlives the pointers
    // handed to the reference blocks.
    mutable std::vector<std::vector<float>> ada_columns_;
};

// The seed alone decides the values, so different seeds give batch rows different audio.
std::vector<float> random_rows(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(size_t(n) * E);
    for (float& x : v) x = u(rng);
    return v;
}

template <class T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    // Comparing bytes catches a wrong element type as well as a wrong count: four I64 slots need
    // 32 bytes, and four int32 values would bring only 16.
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
std::vector<float> get(const ggml_tensor* t) {
    // Sized by element count but filled by byte count, so the tensor must be F32; get_i32 below
    // has the same rule for I32.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}
std::vector<int32_t> get_i32(const ggml_tensor* t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}
std::vector<int32_t> iota(int from, int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = from + i;
    return v;
}
std::vector<int64_t> iota64(int from, int n) {
    // Cache slots are I64 tensors, unlike the I32 positions, so they need this wider form.
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = from + i;
    return v;
}
// Rows [from, from + n) of rows of `width`.
template <class T>
std::vector<T> rows(const std::vector<T>& v, int width, int from, int n) {
    // With width 12, from 7 and n 1, this copies elements 84 to 95, the last logits row of an
    // eight-token sequence. Width 1 slices plain id lists.
    return std::vector<T>(v.begin() + long(from) * width, v.begin() + long(from + n) * width);
}
int first_max(const std::vector<float>& v) {
    // max_element returns the first of equal maxima, so a tie resolves to the lowest id.
    return int(std::max_element(v.begin(), v.end()) - v.begin());
}

// Prefill of ids[0, P) with their audio rows into the session cache; its logits.
std::vector<float> prefill(TinyDecoder& d, const std::vector<int32_t>& ids, const std::vector<float>& audio, int P,
                           bool flash, bool with_ada, bool all_logits) {
    PrefillBuild b = build_prefill_graph(d.context(), d.w, d.hp, d.s.kv, with_ada ? d.ada : nullptr, P, flash,
                                         all_logits);
    EXPECT_TRUE(b.graph && b.logits);
    // A function that returns a value cannot use ASSERT, so a failed build gives an empty vector
    // after the EXPECT has recorded it.
    if (!b.graph) return {};
    d.run(b.graph, [&] {
        set(b.ids, rows(ids, 1, 0, P));
        set(b.audio, rows(audio, E, 0, P));
        set(b.positions, iota(0, P));
        set(b.mask, audio_llm::causal_mask(P, P, 0));
    });
    return get(b.logits);
}

TEST(VoxtralRealtimeDecoder, PrefillStepAndVerifyMatchTheReference) {
    const std::vector<int32_t> ids = {1, 4, 4, 7, 2, 9, 0, 11};
    // Eight tokens split in the middle: cells 0 to 3 come from the prefill, and 4 to 7 from the
    // steps or the verify.
    const int T = static_cast<int>(ids.size()), P = 4;
    const struct {
        const char* name;
        bool flash;
        int32_t kv_type;
        bool ada;
        double tol;
    } cases[] = {
        {"F32 cache, ada scales", false, 1, true, 1e-4},
        {"F32 cache, flash, ada scales", true, 1, true, 1e-4},
        {"F32 cache, plain FFN norms", false, 1, false, 1e-4},
        {"F16 cache, flash, ada scales", true, 2, true, 3e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, because the cache type is fixed when the session is
        // created.
        TinyDecoder d(c.kv_type);
        const std::vector<float> audio = random_rows(T, 3);
        // One reference run covers the whole sequence. Attention is causal, so its row r also
        // holds for a run that stops at r, and the shorter prefills can be compared with it.
        const Vec want = d.reference(ids, audio, c.ada);

        // The whole sequence at once: every row, then the last alone.
        EXPECT_LT(ref::relative_error(prefill(d, ids, audio, T, c.flash, c.ada, true), want), c.tol);
        EXPECT_LT(ref::relative_error(prefill(d, ids, audio, T, c.flash, c.ada, false), rows(want, V, T - 1, 1)),
                  c.tol);

        // Prefill P rows, then one step per later position.
        EXPECT_LT(ref::relative_error(prefill(d, ids, audio, P, c.flash, c.ada, false), rows(want, V, P - 1, 1)),
                  c.tol);
        // The window is the full T = 8 cells from the start, so one graph fits every position and
        // only the mask changes.
        StepBuild st = build_step_graph(d.context(), d.w, d.hp, d.s.kv, c.ada ? d.ada : nullptr, T, c.flash);
        ASSERT_TRUE(st.graph && st.argmax && st.audio);
        // Allocated once, outside the loop, which is why this does not go through d.run: the same
        // graph is computed four times with new inputs.
        ASSERT_TRUE(audio_llm::alloc_graph(d.s, st.graph, k_tag, 0));
        for (int pos = P; pos < T; ++pos) {
            SCOPED_TRACE(pos);
            set(st.ids, rows(ids, 1, pos, 1));
            set(st.audio, rows(audio, E, pos, 1));
            set(st.positions, iota(pos, 1));
            set(st.kv_idx, iota64(pos, 1));
            set(st.mask, audio_llm::causal_mask(T, 1, pos));
            ASSERT_EQ(audio_llm::compute_graph(d.s, st.graph), GGML_STATUS_SUCCESS);
            const std::vector<float> logits = get(st.logits);
            EXPECT_LT(ref::relative_error(logits, rows(want, V, pos, 1)), c.tol);
            // The argmax is held against this graph's own logits and not the reference, so
            // rounding between two close values cannot fail it.
            EXPECT_EQ(get_i32(st.argmax)[0], first_max(logits));
        }

        // Prefill P rows again, then verify the rest in one run.
        prefill(d, ids, audio, P, c.flash, c.ada, false);
        // Four positions, written to cells 4 to 7 in one run. The causal mask has 4 rows of 8
        // columns and starts at P, so the first row may see cells 0 to 4 and the last all eight.
        const int n = T - P;
        VerifyBuild vb =
            build_verify_graph(d.context(), d.w, d.hp, d.s.kv, c.ada ? d.ada : nullptr, n, T, c.flash);
        ASSERT_TRUE(vb.graph && vb.argmax);
        d.run(vb.graph, [&] {
            set(vb.ids, rows(ids, 1, P, n));
            set(vb.audio, rows(audio, E, P, n));
            set(vb.positions, iota(P, n));
            set(vb.kv_idx, iota64(P, n));
            set(vb.mask, audio_llm::causal_mask(T, n, P));
        });
        const std::vector<float> logits = get(vb.logits);
        EXPECT_LT(ref::relative_error(logits, rows(want, V, P, n)), c.tol);
        const std::vector<int32_t> am = get_i32(vb.argmax);
        // The argmax has one id per verified position, each checked against its own row of 12
        // logits.
        for (int r = 0; r < n; ++r) EXPECT_EQ(am[size_t(r)], first_max(rows(logits, V, r, 1))) << r;
    }
}

TEST(VoxtralRealtimeDecoder, BatchedPrefillAndStepsMatchEachRowAlone) {
    TinyDecoder d(1);
    const int B = 2, P = 4, steps = 3, T = P + steps;
    // The prompts have the same four ids and differ only from position 4 on. During the prefill
    // the audio alone tells the rows apart, so swapped audio rows would show in the logits.
    const std::vector<std::vector<int32_t>> ids = {{1, 4, 4, 4, 7, 2, 9}, {1, 4, 4, 4, 3, 3, 10}};
    const std::vector<std::vector<float>> audio = {random_rows(T, 5), random_rows(T, 6)};
    std::vector<Vec> want;
    // The reference has no batch: each row is computed alone, so any leak between rows appears as
    // an error.
    for (int b = 0; b < B; ++b) want.push_back(d.reference(ids[size_t(b)], audio[size_t(b)], true));

    KvCache kv;
    // The batched builders demand a cache with exactly B rows, so this test makes its own instead
    // of using the session's. Its 16 cells are enough for the 7 positions.
    ASSERT_TRUE(causal_lm::kv_init_batched(kv, d.model.plan.primary, 16, NKV, HD, L, B, GGML_TYPE_F32));
    PrefillBuildBatched pb = build_prefill_graph_batched(d.context(), d.w, d.hp, kv, d.ada, P, B, true);
    ASSERT_TRUE(pb.graph && pb.argmax);
    d.run(pb.graph, [&] {
        std::vector<int32_t> in;
        std::vector<float> dense;
        std::vector<int64_t> slots;
        // The rows are laid end to end, all of row 0 before row 1. The slots restart for each row,
        // giving 0 1 2 3 0 1 2 3, while positions and mask are set once and shared.
        for (int b = 0; b < B; ++b) {
            const std::vector<int32_t> r = rows(ids[size_t(b)], 1, 0, P);
            in.insert(in.end(), r.begin(), r.end());
            const std::vector<float> a = rows(audio[size_t(b)], E, 0, P);
            dense.insert(dense.end(), a.begin(), a.end());
            const std::vector<int64_t> s = iota64(0, P);
            slots.insert(slots.end(), s.begin(), s.end());
        }
        set(pb.ids, in);
        set(pb.audio, dense);
        set(pb.positions, iota(0, P));
        set(pb.mask, audio_llm::causal_mask(P, P, 0));
        set(pb.kv_idx, slots);
        set(pb.last_idx, std::vector<int32_t>(size_t(B), P - 1));
    });
    // One logits row per batch row, taken at prompt index 3, so batch row b is compared with
    // reference row P - 1.
    const std::vector<float> first = get(pb.logits);
    for (int b = 0; b < B; ++b)
        EXPECT_LT(ref::relative_error(rows(first, V, b, 1), rows(want[size_t(b)], V, P - 1, 1)), 1e-4) << b;

    StepBuildBatched sb = build_step_graph_batched(d.context(), d.w, d.hp, kv, d.ada, T, B, true);
    ASSERT_TRUE(sb.graph && sb.argmax && sb.audio);
    ASSERT_TRUE(audio_llm::alloc_graph(d.s, sb.graph, k_tag, 0));
    // Runs for positions 4, 5 and 6, each step reading the cells left by the prefill and the steps
    // before it.
    for (int pos = P; pos < T; ++pos) {
        std::vector<int32_t> in, at;
        std::vector<float> a, mask;
        std::vector<int64_t> slots;
        std::vector<ggml_fp16_t> m;
        for (int b = 0; b < B; ++b) {
            in.push_back(ids[size_t(b)][size_t(pos)]);
            const std::vector<float> r = rows(audio[size_t(b)], E, pos, 1);
            a.insert(a.end(), r.begin(), r.end());
            at.push_back(pos);
            slots.push_back(pos);
            // Unlike the prefill, the step takes a mask for each batch row, so the same 7-column
            // row is appended twice.
            const std::vector<ggml_fp16_t> row = audio_llm::causal_mask(T, 1, pos);
            m.insert(m.end(), row.begin(), row.end());
        }
        set(sb.ids, in);
        set(sb.audio, a);
        set(sb.positions, at);
        set(sb.kv_idx, slots);
        set(sb.mask, m);
        ASSERT_EQ(audio_llm::compute_graph(d.s, sb.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> logits = get(sb.logits);
        const std::vector<int32_t> am = get_i32(sb.argmax);
        for (int b = 0; b < B; ++b) {
            EXPECT_LT(ref::relative_error(rows(logits, V, b, 1), rows(want[size_t(b)], V, pos, 1)), 1e-4) << b;
            EXPECT_EQ(am[size_t(b)], first_max(rows(logits, V, b, 1)));
        }
    }
    // This cache belongs to the test and not to the session, so it is released here by hand.
    kv.free();
}

TEST(VoxtralRealtimeDecoder, TapsAndRefusals) {
    {
        // Two layers: the middle tap is block 1 and there is no separate last one.
        TinyDecoder d(1, 2);
        // Only the build is examined; nothing is allocated or computed, as names and shapes are
        // already set on the record.
        PrefillBuild b = build_prefill_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 4, true, false);
        ASSERT_TRUE(b.graph);
        EXPECT_STREQ(ggml_get_name(b.dumps.block_first), "dec.block.0.out");
        ASSERT_TRUE(b.dumps.block_middle);
        EXPECT_STREQ(ggml_get_name(b.dumps.block_middle), "dec.block.1.out");
        EXPECT_EQ(b.dumps.block_last, nullptr);
        EXPECT_STREQ(ggml_get_name(b.dumps.injected), "dec.audio_injected");
        EXPECT_STREQ(ggml_get_name(b.logits), "dec.logits_raw");
        EXPECT_EQ(b.logits->ne[0], V);
        EXPECT_STREQ(ggml_get_name(b.audio), "dec.audio_in");
    }
    TinyDecoder d(1);
    // Left at its defaults, without k and v tensors, to reach the missing-cache refusal with an
    // otherwise valid T of 4.
    KvCache none;
    // Turns "a graph came back" into a status for the log helper. A build that wrongly succeeds
    // yields RAVLIN_OK and fails the status check below.
    const auto refused = [](bool built) { return built ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT; };
    const struct {
        const char* name;
        std::function<bool()> build;
        const char* message;
    } cases[] = {
        {"prefill T 0", [&] { return build_prefill_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 0, true, false).graph != nullptr; },
         "voxtral_realtime prefill: invalid arg (T=0)"},
        {"prefill past the cache", [&] { return build_prefill_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 65, true, true).graph != nullptr; },
         "voxtral_realtime prefill: invalid arg (T=65)"},
        {"prefill without a cache", [&] { return build_prefill_graph(d.context(), d.w, d.hp, none, d.ada, 4, true, false).graph != nullptr; },
         "voxtral_realtime prefill: invalid arg (T=4)"},
        {"step max_n_kv 0", [&] { return build_step_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 0, true).graph != nullptr; },
         "voxtral_realtime step: invalid arg (max_n_kv=0)"},
        {"step past the cache", [&] { return build_step_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 65, true).graph != nullptr; },
         "voxtral_realtime step: invalid arg (max_n_kv=65)"},
        {"verify T 0", [&] { return build_verify_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 0, 8, true).graph != nullptr; },
         "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=8)"},
        {"verify past the cache", [&] { return build_verify_graph(d.context(), d.w, d.hp, d.s.kv, d.ada, 2, 65, true).graph != nullptr; },
         "voxtral_realtime verify: invalid arg (T_verify=2 max_n_kv=65)"},
        {"batched prefill, flash off", [&] { return build_prefill_graph_batched(d.context(), d.w, d.hp, d.s.kv, d.ada, 4, 1, false).graph != nullptr; },
         "voxtral_realtime prefill(batched): invalid arg (T_prompt=4, n_batch=1)"},
        {"batched prefill, other rows", [&] { return build_prefill_graph_batched(d.context(), d.w, d.hp, d.s.kv, d.ada, 4, 2, true).graph != nullptr; },
         "voxtral_realtime prefill(batched): invalid arg (T_prompt=4, n_batch=2)"},
        {"batched step, flash off", [&] { return build_step_graph_batched(d.context(), d.w, d.hp, d.s.kv, d.ada, 8, 1, false).graph != nullptr; },
         "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=1)"},
        {"batched step, other rows", [&] { return build_step_graph_batched(d.context(), d.w, d.hp, d.s.kv, d.ada, 8, 3, true).graph != nullptr; },
         "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=3)"},
    };
    // Each case breaks one condition and keeps the others valid, so the message can be tied to
    // that condition. The flash-off cases ask for one row, and the row-count cases keep flash on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const audio_llm::test::Logged got = audio_llm::test::logged([&] { return refused(c.build()); });
        EXPECT_EQ(got.status, RAVLIN_ERR_INVALID_ARGUMENT);
        // Exactly one error shows that the skeleton did not add a message of its own. ASSERT also
        // guards the errors[0] access that follows.
        ASSERT_EQ(got.errors.size(), 1u);
        EXPECT_EQ(got.errors[0], c.message);
    }
}

}  // namespace
}  // namespace ravlin::voxtral_realtime
