/*
 * Checks the transformer block builders, the KV cache, the weight packers and the batched step
 * loop on tiny random weights on the CPU. The block tests build a graph over shared Tensors,
 * compute it and compare the result either with a plain reference computation or with a second
 * form of the same block. Later graphs read what earlier ones left in the cache, so the order
 * prefill, step, chunk matters within a test. The packing tests place weights at chosen addresses
 * in one region to force aliasing or copying. The loop tests drive a one-block decoder and compare
 * batched rows with the same rows decoded alone.
 */
#include "causal_lm/causal_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "causal_lm/causal_lm_test_support.h"
#include "graph/block_test_support.h"

namespace ravlin::causal_lm {
namespace {

using block_test::Tensors;
using block_test::Vec;
namespace ref = block_test;

// The query width H * HD is 16, equal to E, while keys and values are HKV * HD = 8 wide. With two
// key heads for four query heads each key head serves two query heads, so the grouped case is
// exercised throughout.
constexpr int E = 16, H = 4, HKV = 2, HD = 4, INTER = 12;

// The rotary base and the RMS epsilon are repeated as literals in reference(); change both places
// together or the comparisons drift apart.
BlockParams params() {
    BlockParams p;
    p.n_head = H, p.n_head_kv = HKV, p.head_dim = HD, p.rope_n_ctx_orig = 4096;
    p.rms_eps = 1e-6f, p.rope_theta = 10000.0f;
    return p;
}

// Without `norms` the query and key norms stay null, which is how a view says that the model has
// none. `mat` applies to the projection matrices alone; w_qkv, qk_norm and ffn_scale are left
// unset here.
BlockView make_view(Tensors& w, bool norms, ggml_type mat = GGML_TYPE_F32) {
    BlockView v;
    v.attn_norm = w.rand({E});
    v.ffn_norm = w.rand({E});
    v.wq = w.rand({E, H * HD}, mat, 0.5f);
    v.wk = w.rand({E, HKV * HD}, mat, 0.5f);
    v.wv = w.rand({E, HKV * HD}, mat, 0.5f);
    v.wo = w.rand({H * HD, E}, mat, 0.5f);
    if (norms) v.q_norm = w.rand({HD}), v.k_norm = w.rand({HD});
    v.w_gate_up = w.rand({E, 2 * INTER}, mat, 0.5f);
    v.w_down = w.rand({INTER, E}, mat, 0.5f);
    return v;
}

using test::RefOut;

// The shared reference over this file's weights; the packed gate+up rows are
// the gate's, then the up's.
RefOut reference(const Tensors& w, const BlockView& v, const Vec& x, const std::vector<int>& pos) {
    // A row of the packed matrix is E = 16 contiguous floats, so the 12 gate rows are the first
    // 192 floats and the up rows the other 192. The two vectors must outlive the reference_block
    // call, because rw holds only their addresses.
    const std::vector<float>& gu = w.host(v.w_gate_up);
    const std::vector<float> gate(gu.begin(), gu.begin() + E * INTER), up(gu.begin() + E * INTER, gu.end());
    test::RefBlockWeights rw;
    rw.attn_norm = &w.host(v.attn_norm), rw.ffn_norm = &w.host(v.ffn_norm);
    rw.wq = &w.host(v.wq), rw.wk = &w.host(v.wk), rw.wv = &w.host(v.wv), rw.wo = &w.host(v.wo);
    rw.q_norm = w.host_opt(v.q_norm), rw.k_norm = w.host_opt(v.k_norm);
    rw.gate = &gate, rw.up = &up, rw.down = &w.host(v.w_down);
    return test::reference_block({E, H, HKV, HD, INTER, 10000.0, 1e-6}, rw, x, pos);
}

// No bounds are checked: from + n must not exceed v.size().
Vec slice(const Vec& v, size_t from, size_t n) { return Vec(v.begin() + from, v.begin() + from + n); }

// Runs the production mask filler and widens its half floats, so the block tests cover that filler
// too. For n_kv 8, T 3, n_past 3 row 0 is open at columns 0 ... 3 and row 2 at 0 ... 5, with -inf
// at 6 and 7. A geometry that the filler refuses would leave the zero-initialised buffer as it is,
// which means nothing is masked, so n_past + T must stay within n_kv.
std::vector<float> causal_mask(int n_kv, int T, int n_past) {
    std::vector<ggml_fp16_t> m(size_t(n_kv) * T);
    fill_prefill_chunk_mask(m.data(), n_kv, T, n_past);
    std::vector<float> f(m.size());
    for (size_t i = 0; i < m.size(); ++i) f[i] = ggml_fp16_to_fp32(m[i]);
    return f;
}

// Returns floats even for index tensors, since Tensors::input takes float data together with the
// target type. iota(3, 5) gives 3, 4, 5, 6, 7.
std::vector<float> iota(int from, int n) {
    std::vector<float> r(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) r[static_cast<size_t>(i)] = float(from + i);
    return r;
}

// Only F32 and F16 tensors may be passed: whatever is not F32 is read as two-byte halves, and a
// wider type would overrun the buffer.
std::vector<float> read_all(ggml_tensor* t) {
    std::vector<float> r(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, r.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<ggml_fp16_t> h(r.size());
        ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
        for (size_t i = 0; i < r.size(); ++i) r[i] = ggml_fp16_to_fp32(h[i]);
    }
    return r;
}

// Owns the backend and must not be copied, as both copies would free it. The tests declare it
// before the cache and free the cache by hand, so the backend is still alive when the cache's
// buffers go.
struct Cpu {
    Cpu() : backend(ggml_backend_cpu_init()) {}
    ~Cpu() { ggml_backend_free(backend); }
    ggml_backend_t backend;
};

// ---- block builders --------------------------------------------------------------

TEST(CausalLmBlock, PrefillMatchesReferenceAndFillsItsCacheBlock) {
    struct Case {
        const char* name;
        bool flash, norms, last_only;
        ggml_type cache;
    };
    const Case cases[] = {
        {"plain", false, false, false, GGML_TYPE_F32},
        {"flash", true, false, false, GGML_TYPE_F32},
        {"norms, F16 cache", false, true, false, GGML_TYPE_F16},
        {"flash, F16 cache, last only", true, true, true, GGML_TYPE_F16},
    };
    // T is below n_ctx, which leaves positions 5 ... 7 of each head unwritten and lets the check
    // below see a write that runs too far.
    const int T = 5, layers = 2, n_ctx = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cpu cpu;
        Tensors w;
        const BlockView v = make_view(w, c.norms);
        KvCache cache;
        ASSERT_TRUE(kv_init_batched(cache, cpu.backend, n_ctx, HKV, HD, layers, 2, c.cache));
        ggml_tensor* x = w.rand({E, T});
        ggml_tensor* mask = w.input({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16);
        // Rotary positions start at 3 although the prompt is written to cache positions 0 ... 4. A
        // builder that mixed up the two kinds of position would give different keys.
        ggml_tensor* pos = w.input({T}, iota(3, T), GGML_TYPE_I32);
        ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
        BlockOpts opts;
        // Row 1 of 2, together with layer 1 of 2 in the call below, selects the last of the four
        // cache blocks, so a wrong layer or row offset lands in a block that must stay zero.
        opts.flash = c.flash, opts.last_only = c.last_only, opts.row = 1, opts.n_rows = 2;
        ggml_tensor* out = block_prefill(w.ctx, gf, x, v, params(), cache, 1, T, mask, pos, opts);
        ASSERT_NE(out, nullptr);
        // The graph goes along with the output because the builder has put its cache writes there;
        // the cache check further down depends on those writes having run.
        const std::vector<float> got = w.compute(out, 2, gf);

        const RefOut r = reference(w, v, ref::to_vec(w.host(x)), {3, 4, 5, 6, 7});
        // Rounding to half precision in an F16 cache costs accuracy, so those cases and the flash
        // ones get the looser bound.
        const double tol = c.flash || c.cache == GGML_TYPE_F16 ? 5e-3 : 2e-4;
        // With last_only the output holds a single position, compared with the reference at
        // position 4, that is floats 64 ... 79.
        ref::expect_close(got, c.last_only ? slice(r.out, size_t(T - 1) * E, E) : r.out, tol);
        // Layer 1, sequence 1 holds the rotated keys, head by head ([HD, n_ctx,
        // HKV], positions T... zero); every other block stays zero.
        const std::vector<float> k = read_all(cache.k);
        // One block is 8 positions * 8 key components = 64 floats, and layer 1, sequence 1 starts
        // at (1 * 2 + 1) * 64 = 192.
        const size_t R = HKV * HD, block = size_t(n_ctx) * R, at = (1 * 2 + 1) * block;
        std::vector<float> want(block, 0.0f);
        // The reference lists keys position by position, the cache head by head. For p = 2, e = 5
        // the component is number 1 of head 1, so keys[2 * 8 + 5] = keys[21] belongs at (1 * 8 +
        // 2) * 4 + 1 = 41. Only keys are compared here; the cached values are covered by the tests
        // that continue a prefill.
        for (int p = 0; p < T; ++p)
            for (size_t e = 0; e < R; ++e) want[(e / HD * n_ctx + p) * HD + e % HD] = r.keys[p * R + e];
        ref::expect_close(std::vector<float>(k.begin() + at, k.begin() + at + block), want, 2e-3);
        for (size_t i = 0; i < k.size(); ++i) {
            if (i < at || i >= at + block) {
                ASSERT_EQ(k[i], 0.0f) << i;
            }
        }
        cache.free();
    }
}

// Three graphs run in turn over one cache: the prefill fills positions 0 and 1, the step position
// 2, the chunk positions 3 ... 5. Each later graph attends to what the earlier ones stored, so a
// wrong key or value in the cache shows up as a wrong output. The reference computes the six
// tokens in one go, which is what incremental decoding has to reproduce.
TEST(CausalLmBlock, StepsAndChunksContinueThePrefill) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        Cpu cpu;
        Tensors w;
        const BlockView v = make_view(w, true);
        KvCache cache;
        ASSERT_TRUE(kv_init(cache, cpu.backend, 8, HKV, HD, 1, GGML_TYPE_F32));
        const int N = 6;
        ggml_tensor* x = w.rand({E, N});
        const RefOut r = reference(w, v, ref::to_vec(w.host(x)), {0, 1, 2, 3, 4, 5});
        // Takes n token columns of x from column `from` on and copies them into a contiguous
        // tensor, so that each builder sees an input of just its own tokens.
        auto cols = [&](int from, int n) {
            return ggml_cont(w.ctx, ggml_view_2d(w.ctx, x, E, n, x->nb[1], from * x->nb[1]));
        };
        // Prefill of the first two tokens.
        {
            ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
            BlockOpts opts;
            opts.flash = flash;
            ggml_tensor* out = block_prefill(w.ctx, gf, cols(0, 2), v, params(), cache, 0, 2,
                                             w.input({2, 2}, causal_mask(2, 2, 0), GGML_TYPE_F16),
                                             w.input({2}, iota(0, 2), GGML_TYPE_I32), opts);
            ref::expect_close(w.compute(out, 2, gf), slice(r.out, 0, 2 * E), 2e-4);
        }
        // One step at position 2 reading three positions.
        {
            ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
            // The causal mask for three columns, one row and two past positions is all zeros: the
            // new token sees positions 0, 1 and itself. The rotary position and the cache position
            // are both 2 but travel as separate tensors, I32 and I64.
            ggml_tensor* out = block_step(w.ctx, gf, cols(2, 1), v, params(), cache, 0, 3,
                                          w.input({3, 1}, causal_mask(3, 1, 2), GGML_TYPE_F16),
                                          w.input({1}, {2.0f}, GGML_TYPE_I32), w.input({1}, {2.0f}, GGML_TYPE_I64),
                                          flash);
            ASSERT_NE(out, nullptr);
            ref::expect_close(w.compute(out, 2, gf), slice(r.out, 2 * E, E), flash ? 3e-3 : 2e-4);
        }
        // A chunk of three tokens at positions 3 ... 5, mask from the chunk filler, over 8 positions.
        {
            ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
            // The read width is the whole cache of 8, though just 6 positions are filled by the
            // end of this chunk. The mask hides the rest: its rows open columns 0 ... 3, 0 ... 4
            // and 0 ... 5, so columns 6 and 7 stay at -inf for each token.
            ggml_tensor* out = block_step_n(w.ctx, gf, cols(3, 3), v, params(), cache, 0, 3, 8,
                                            w.input({8, 3}, causal_mask(8, 3, 3), GGML_TYPE_F16),
                                            w.input({3}, iota(3, 3), GGML_TYPE_I32),
                                            w.input({3}, iota(3, 3), GGML_TYPE_I64), flash);
            ASSERT_NE(out, nullptr);
            ref::expect_close(w.compute(out, 2, gf), slice(r.out, 3 * E, 3 * E), flash ? 3e-3 : 2e-4);
        }
        cache.free();
    }
}

TEST(CausalLmBlock, BatchedBuildersMatchEachSequenceAlone) {
    Cpu cpu;
    Tensors w;
    const BlockView v = make_view(w, false);
    const int B = 2, T = 3, n_ctx = 6;
    KvCache cache;
    ASSERT_TRUE(kv_init_batched(cache, cpu.backend, n_ctx, HKV, HD, 1, B, GGML_TYPE_F16));
    // The batched name is expected for two sequences; with a single one, kv_init_batched gives the
    // plain name, as the cache test below checks.
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
    // Each sequence has four tokens: the first three go through the batched prefill and the fourth
    // through the batched step. The prefill input is therefore a strided view that skips the
    // fourth column of each sequence, made contiguous by a copy.
    ggml_tensor* x = w.rand({E, T + 1, B});
    std::vector<RefOut> r;
    for (int b = 0; b < B; ++b) {
        const Vec xb = slice(ref::to_vec(w.host(x)), size_t(b) * (T + 1) * E, size_t(T + 1) * E);
        r.push_back(reference(w, v, xb, {0, 1, 2, 3}));
    }
    // Prefill of T tokens per sequence.
    ggml_tensor* xp = ggml_cont(w.ctx, ggml_view_3d(w.ctx, x, E, T, B, x->nb[1], x->nb[2], 0));
    // The cache positions are counted within each sequence, 0, 1, 2, 0, 1, 2, with no offset for
    // the sequence number; the builder has to place the rows itself.
    std::vector<float> masks, pos, idx;
    for (int b = 0; b < B; ++b) {
        const auto m = causal_mask(T, T, 0);
        masks.insert(masks.end(), m.begin(), m.end());
        for (int t = 0; t < T; ++t) pos.push_back(float(t)), idx.push_back(float(t));
    }
    // Positions and mask per sequence, or one set every sequence shares.
    ggml_cgraph* gf = nullptr;
    ggml_tensor* out = nullptr;
    // Both rounds write the same tokens to the same cache positions, so the second overwrites the
    // first with equal contents and the step after the loop can continue from either.
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared positions and mask" : "positions and mask per sequence");
        gf = ggml_new_graph_custom(w.ctx, 4096, false);
        ggml_tensor* mask = shared ? w.input({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16)
                                   : w.input({T, T, 1, B}, masks, GGML_TYPE_F16);
        ggml_tensor* positions = shared ? w.input({T}, iota(0, T), GGML_TYPE_I32) : w.input({T * B}, pos, GGML_TYPE_I32);
        out = block_prefill_batched(w.ctx, gf, xp, v, params(), cache, 0, T, B, mask, positions,
                                    w.input({T * B}, idx, GGML_TYPE_I64), true);
        ASSERT_NE(out, nullptr);
        const std::vector<float> got = w.compute(out, 2, gf);
        for (int b = 0; b < B; ++b)
            ref::expect_close(std::vector<float>(got.begin() + b * T * E, got.begin() + (b + 1) * T * E),
                              slice(r[b].out, 0, size_t(T) * E), 5e-3);
    }
    // One step per sequence at position T, mask n_kv = T + 1 per sequence.
    ggml_tensor* xs = ggml_cont(w.ctx, ggml_view_2d(w.ctx, x, E, B, x->nb[2], T * x->nb[1]));
    // Zeros throughout are enough: each sequence has positions 0 ... 2 from the prefill and writes
    // 3 in this step, so none of the four columns needs hiding.
    std::vector<float> step_mask(size_t(B) * (T + 1), 0.0f);
    gf = ggml_new_graph_custom(w.ctx, 4096, false);
    out = block_step_batched(w.ctx, gf, xs, v, params(), cache, 0, T + 1, B,
                             w.input({T + 1, B}, step_mask, GGML_TYPE_F16),
                             w.input({B}, {float(T), float(T)}, GGML_TYPE_I32),
                             w.input({B}, {float(T), float(T)}, GGML_TYPE_I64), true);
    ASSERT_NE(out, nullptr);
    const std::vector<float> step = w.compute(out, 2, gf);
    for (int b = 0; b < B; ++b)
        ref::expect_close(std::vector<float>(step.begin() + b * E, step.begin() + (b + 1) * E),
                          slice(r[b].out, size_t(T) * E, E), 5e-3);

    // The null mask, positions and indices show that the refusal has to come before any of these
    // inputs is used.
    test_seams::LogCapture log;
    EXPECT_EQ(block_step_batched(w.ctx, gf, xs, v, params(), cache, 0, T + 1, B, nullptr, nullptr, nullptr, false),
              nullptr);
    EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported"));
    EXPECT_EQ(block_prefill_batched(w.ctx, gf, xp, v, params(), cache, 0, T, B, nullptr, nullptr, nullptr, false),
              nullptr);
    EXPECT_TRUE(log.contains("causal_lm block_prefill_batched: non-flash unsupported"));
    cache.free();
}

// The view with q, k and v as one packed projection (and, with head norms,
// their per-head table), as the decoder's load packs them.
BlockView packed_view(Tensors& w, BlockView v) {
    // The packed rows are 16 for q, then 8 for k and 8 for v, 32 rows of 16 floats. Only qkv
    // starts as a copy of wq; `norms` is declared empty in the same statement.
    std::vector<float> qkv = w.host(v.wq), norms;
    for (const ggml_tensor* t : {v.wk, v.wv}) qkv.insert(qkv.end(), w.host(t).begin(), w.host(t).end());
    v.w_qkv = w.input({E, (H + 2 * HKV) * HD}, qkv, v.wq->type);
    if (v.q_norm) {
        // Six columns result: q_norm four times for the query heads, then k_norm twice for the key
        // heads. The order must match the row order of the packed projection, since query and key
        // heads are normalised in one operation.
        for (int h = 0; h < H + HKV; ++h) {
            const std::vector<float>& n = w.host(h < H ? v.q_norm : v.k_norm);
            norms.insert(norms.end(), n.begin(), n.end());
        }
        v.qk_norm = w.input({HD, H + HKV}, norms);
    }
    // The separate matrices are cleared last, after their data and type have been read. Clearing
    // them means that a builder cannot fall back on three products unnoticed. The view was passed
    // by value, so the caller's separate one keeps its matrices.
    v.wq = v.wk = v.wv = nullptr;
    return v;
}

// Every builder with packed q/k/v gives what it gives with three products:
// a prefill, a step and a chunk over the cache they fill, the batched forms
// (shared positions) and the cache-free block.
TEST(CausalLmBlock, PackedProjectionsGiveTheSeparateResults) {
    struct Case {
        const char* name;
        bool flash, norms;
        ggml_type cache;
    };
    const Case cases[] = {
        {"plain", false, false, GGML_TYPE_F32},
        {"norms", false, true, GGML_TYPE_F32},
        {"flash, F16 cache", true, false, GGML_TYPE_F16},
        {"flash, norms, F16 cache", true, true, GGML_TYPE_F16},
    };
    const int T = 3, B = 2, n_ctx = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cpu cpu;
        Tensors w;
        const BlockView separate = make_view(w, c.norms);
        const BlockView packed = packed_view(w, separate);
        ASSERT_EQ(check_block_view(packed, params(), E, "lm test"), RAVLIN_OK);
        ggml_tensor* x = w.rand({E, T + 2, B});
        auto cols = [&](int from, int n, int b) {
            return ggml_cont(w.ctx, ggml_view_2d(w.ctx, x, E, n, x->nb[1], from * x->nb[1] + b * x->nb[2]));
        };
        // Runs the builders in a fixed order on fresh caches and strings their outputs together,
        // so that two views can be compared element by element. Without flash this is 3 + 1 + 1 +
        // 3 = 8 positions of 16 values, 128 floats; with flash the batched prefill and step add 6
        // + 2 positions and make it 256.
        auto outputs = [&](const BlockView& v) {
            std::vector<float> all;
            // ASSERT_NE can be used here because the lambda returns nothing; it leaves only this
            // lambda, and `outputs` goes on with the next builder. `outputs` itself returns a
            // vector, hence EXPECT_TRUE for the cache creation.
            auto keep = [&](ggml_cgraph* gf, ggml_tensor* out) {
                ASSERT_NE(out, nullptr);
                const std::vector<float> got = w.compute(out, 2, gf);
                all.insert(all.end(), got.begin(), got.end());
            };
            KvCache cache;
            EXPECT_TRUE(kv_init(cache, cpu.backend, n_ctx, HKV, HD, 1, c.cache));
            BlockOpts opts;
            opts.flash = c.flash;
            ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
            keep(gf, block_prefill(w.ctx, gf, cols(0, T, 0), v, params(), cache, 0, T,
                                   w.input({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16),
                                   w.input({T}, iota(0, T), GGML_TYPE_I32), opts));
            gf = ggml_new_graph_custom(w.ctx, 4096, false);
            keep(gf, block_step(w.ctx, gf, cols(T, 1, 0), v, params(), cache, 0, T + 1,
                                w.input({T + 1, 1}, causal_mask(T + 1, 1, T), GGML_TYPE_F16),
                                w.input({1}, {float(T)}, GGML_TYPE_I32), w.input({1}, {float(T)}, GGML_TYPE_I64),
                                c.flash));
            gf = ggml_new_graph_custom(w.ctx, 4096, false);
            // The chunk has length 1 and position 4, read over the full cache width of 8, so the
            // masked tail is covered with packed projections as well.
            keep(gf, block_step_n(w.ctx, gf, cols(T + 1, 1, 0), v, params(), cache, 0, 1, n_ctx,
                                  w.input({n_ctx, 1}, causal_mask(n_ctx, 1, T + 1), GGML_TYPE_F16),
                                  w.input({1}, {float(T + 1)}, GGML_TYPE_I32),
                                  w.input({1}, {float(T + 1)}, GGML_TYPE_I64), c.flash));
            cache.free();
            // No graph is passed because block_full has no cache and hence no cache writes to run.
            // It takes the tokens of sequence 1, which the builders above have not used.
            keep(nullptr, block_full(w.ctx, cols(0, T, 1), v, params(), T,
                                     w.input({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16),
                                     w.input({T}, iota(0, T), GGML_TYPE_I32), c.flash));
            // The batched builders refuse to work without flash attention, so the other cases end
            // here.
            if (!c.flash) return all;
            KvCache rows;
            EXPECT_TRUE(kv_init_batched(rows, cpu.backend, n_ctx, HKV, HD, 1, B, c.cache));
            ggml_tensor* xp = ggml_cont(w.ctx, ggml_view_3d(w.ctx, x, E, T, B, x->nb[1], x->nb[2], 0));
            std::vector<float> idx;
            for (int b = 0; b < B; ++b)
                for (int t = 0; t < T; ++t) idx.push_back(float(t));
            gf = ggml_new_graph_custom(w.ctx, 4096, false);
            keep(gf, block_prefill_batched(w.ctx, gf, xp, v, params(), rows, 0, T, B,
                                           w.input({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16),
                                           w.input({T}, iota(0, T), GGML_TYPE_I32),
                                           w.input({T * B}, idx, GGML_TYPE_I64), true));
            ggml_tensor* xs = ggml_cont(w.ctx, ggml_view_2d(w.ctx, x, E, B, x->nb[2], T * x->nb[1]));
            gf = ggml_new_graph_custom(w.ctx, 4096, false);
            keep(gf, block_step_batched(w.ctx, gf, xs, v, params(), rows, 0, T + 1, B,
                                        w.input({T + 1, B}, std::vector<float>(size_t(B) * (T + 1), 0.0f),
                                                GGML_TYPE_F16),
                                        w.input({B}, {float(T), float(T)}, GGML_TYPE_I32),
                                        w.input({B}, {float(T), float(T)}, GGML_TYPE_I64), true));
            rows.free();
            return all;
        };
        // The bound is far tighter than against the reference: both runs use the same inputs,
        // cache type and attention path, so their half-precision rounding is shared and only the
        // way of projecting differs.
        const std::vector<float> want = outputs(separate), got = outputs(packed);
        ASSERT_EQ(got.size(), want.size());
        ref::expect_close(got, want, 1e-5);
    }
}

// Each case starts from a valid view and spoils one thing, so the expected message names the check
// that must catch it. The builder has to return null while building; none of these graphs is
// computed.
TEST(CausalLmBlock, MalformedWeightsAndInputsAreRefused) {
    Cpu cpu;
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, cpu.backend, 4, HKV, HD, 1, GGML_TYPE_F32));
    struct Case {
        const char* name;
        std::function<ggml_tensor*(Tensors&, BlockView&, BlockParams&)> build;
        const char* message;
    };
    // The width of x is a parameter because the builder takes the model width from its input: a
    // width of 18 makes the 16-wide attn_norm the first weight that does not fit.
    auto step = [&](Tensors& w, const BlockView& v, const BlockParams& p, int n_kv, int64_t x_width) {
        ggml_cgraph* gf = ggml_new_graph(w.ctx);
        return block_step(w.ctx, gf, w.rand({x_width, 1}), v, p, cache, 0, n_kv, nullptr,
                          w.input({1}, {0.0f}, GGML_TYPE_I32), w.input({1}, {0.0f}, GGML_TYPE_I64), false);
    };
    const Case cases[] = {
        {"key projection",
         [&](Tensors& w, BlockView& v, BlockParams& p) {
             v.wk = w.rand({E, H * HD});
             return step(w, v, p, 1, E);
         },
         "wk has extents [16, 16], expected [16, 8]"},
        {"down projection",
         [&](Tensors& w, BlockView& v, BlockParams& p) {
             v.w_down = w.rand({INTER + 1, E});
             return step(w, v, p, 1, E);
         },
         "w_down has extents [13, 16], expected [12, 16]"},
        {"heads", [&](Tensors& w, BlockView& v, BlockParams& p) { p.n_head_kv = 3; return step(w, v, p, 1, E); },
         "n_head 4 must be a positive multiple of n_head_kv 3"},
        {"model width", [&](Tensors& w, BlockView& v, BlockParams& p) { return step(w, v, p, 1, E + 2); },
         "attn_norm has extents [16], expected [18]"},
        {"read beyond the cache", [&](Tensors& w, BlockView& v, BlockParams& p) { return step(w, v, p, 5, E); },
         "5 positions do not fit a cache of 4"},
        {"layer outside the cache",
         [&](Tensors& w, BlockView& v, BlockParams& p) {
             ggml_cgraph* gf = ggml_new_graph(w.ctx);
             return block_step(w.ctx, gf, w.rand({E, 1}), v, p, cache, 1, 1, nullptr,
                               w.input({1}, {0.0f}, GGML_TYPE_I32), w.input({1}, {0.0f}, GGML_TYPE_I64), false);
         },
         "layer 1, sequences 0 ... 0 of 1 lie outside the cache"},
        {"F32 mask for flash",
         [&](Tensors& w, BlockView& v, BlockParams& p) {
             ggml_cgraph* gf = ggml_new_graph(w.ctx);
             // Two columns match n_kv = 2, so the extents are right and only the F32 type is left
             // to refuse for flash attention.
             return block_step(w.ctx, gf, w.rand({E, 1}), v, p, cache, 0, 2, w.rand({2, 1}),
                               w.input({1}, {0.0f}, GGML_TYPE_I32), w.input({1}, {0.0f}, GGML_TYPE_I64), true);
         },
         "must hold 2 values per position in F16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors w;
        BlockView v = make_view(w, false);
        BlockParams p = params();
        test_seams::LogCapture log;
        EXPECT_EQ(c.build(w, v, p), nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
    Tensors w;
    BlockView v = make_view(w, false);
    // 25 rows cannot be split into 12 gate and 12 up rows. The check is called directly here, as a
    // loader would, and reports a load error instead of a null tensor.
    v.w_gate_up = w.rand({E, 2 * INTER + 1});
    EXPECT_EQ(check_block_view(v, params(), E, "lm test"), RAVLIN_ERR_GGUF_LOAD);
    cache.free();
}

// ---- cache, capacity, chunks ------------------------------------------------------

TEST(CausalLmCache, CreationGrowthAndFree) {
    Cpu cpu;
    test_seams::LogCapture log;
    KvCache cache;
    // The numbers 8 and 30 in the messages are the ggml_type values of Q8_0 and BF16. A refused
    // creation must leave the cache empty, because the same object is used for the real creation
    // further down.
    EXPECT_FALSE(kv_init(cache, cpu.backend, 4, HKV, HD, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=8"));
    EXPECT_FALSE(kv_init_batched(cache, cpu.backend, 4, HKV, HD, 2, 3, GGML_TYPE_BF16));
    EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=30"));
    EXPECT_EQ(cache.k, nullptr);

    const int layers = 2, R = HKV * HD;
    ASSERT_TRUE(kv_init_batched(cache, cpu.backend, 4, HKV, HD, layers, 1, GGML_TYPE_F32));
    EXPECT_EQ(cache.n_rows, 1);
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
    EXPECT_EQ(ggml_nelements(cache.k), layers * 4 * R);
    // Head-major: position p of head h in layer l holds 1000 h + 100 l + p (+ 0.5
    // in the values) in each of its HD components.
    EXPECT_EQ(cache.head_dim, HD);
    // The capacity is a parameter since it is part of the stride: layer 1, head 1, position 2
    // starts at ((1 * 2 + 1) * 4 + 2) * 4 = 56 with 4 positions and at 128 with 10. Growing
    // therefore has to move each head's positions separately; one straight copy would scatter
    // them.
    auto at = [&](int n_ctx, int l, int h, int p, int d) { return ((size_t(l) * HKV + h) * n_ctx + p) * HD + d; };
    std::vector<float> kv(size_t(layers) * 4 * R), vv(kv.size());
    for (int l = 0; l < layers; ++l)
        for (int h = 0; h < HKV; ++h)
            for (int p = 0; p < 4; ++p)
                for (int d = 0; d < HD; ++d) {
                    kv[at(4, l, h, p, d)] = float(1000 * h + 100 * l + p);
                    vv[at(4, l, h, p, d)] = float(1000 * h + 100 * l + p) + 0.5f;
                }
    ggml_backend_tensor_set(cache.k, kv.data(), 0, ggml_nbytes(cache.k));
    ggml_backend_tensor_set(cache.v, vv.data(), 0, ggml_nbytes(cache.v));
    // Four positions have been written but only three are declared filled, so the growth must drop
    // the fourth. n_pos gets a different number to show that the two counters are carried over
    // independently.
    cache.n_filled = 3;
    cache.n_pos = 7;
    // Growing to the present capacity counts as a failure and must leave the cache untouched.
    EXPECT_FALSE(kv_grow(cache, cpu.backend, 4, HKV, HD, layers));  // not larger
    EXPECT_EQ(cache.n_ctx, 4);
    ASSERT_TRUE(kv_grow(cache, cpu.backend, 10, HKV, HD, layers));
    EXPECT_EQ(cache.n_ctx, 10);
    EXPECT_EQ(cache.head_dim, HD);
    EXPECT_EQ(cache.n_filled, 3);
    EXPECT_EQ(cache.n_pos, 7);
    const std::vector<float> k = read_all(cache.k), v = read_all(cache.v);
    for (int l = 0; l < layers; ++l)
        for (int h = 0; h < HKV; ++h)
            for (int p = 0; p < 10; ++p) {
                // The first key expected is 0 (head 0, layer 0, position 0) and looks like an
                // empty slot; the 0.5 added to the values makes even that position
                // distinguishable. Keys are checked at the first component and values at the last,
                // covering both ends of a position.
                const float want = p < 3 ? float(1000 * h + 100 * l + p) : 0.0f;
                EXPECT_EQ(k[at(10, l, h, p, 0)], want) << l << " " << h << " " << p;
                EXPECT_EQ(v[at(10, l, h, p, HD - 1)], p < 3 ? want + 0.5f : 0.0f);
            }
    cache.free();
    EXPECT_EQ(cache.k, nullptr);
    EXPECT_EQ(cache.n_filled, 0);

    KvCache batched;
    ASSERT_TRUE(kv_init_batched(batched, cpu.backend, 4, HKV, HD, 1, 3, GGML_TYPE_F16));
    EXPECT_EQ(batched.n_rows, 3);
    EXPECT_EQ(ggml_nelements(batched.v), 3 * 4 * R);
    // Growth is for single-sequence caches; with three rows it is refused and the capacity stays
    // at 4.
    EXPECT_FALSE(kv_grow(batched, cpu.backend, 8, HKV, HD, 1));
    EXPECT_EQ(batched.n_ctx, 4);
    batched.free();
}

TEST(CausalLmCache, CapacityChunkLengthAndChunkMask) {
    struct Pick {
        int needed, maximum, want;
    };
    // The choice is made first and capped afterwards: 10000 rounds up to 3 * 4096 = 12288, while
    // 5000 would give 8192 but is cut to the maximum of 6000, and 10 would give 1024 but is cut to
    // 512. The cap need not be one of the usual sizes.
    for (const Pick& c : {Pick{1, 1 << 20, 1024}, Pick{1024, 1 << 20, 1024}, Pick{1025, 1 << 20, 2048},
                          Pick{4096, 1 << 20, 4096}, Pick{4097, 1 << 20, 8192}, Pick{10000, 1 << 20, 12288},
                          Pick{5000, 6000, 6000}, Pick{10, 0, 0}, Pick{10, 512, 512}})
        EXPECT_EQ(pick_kv_cache_context(c.needed, c.maximum), c.want) << c.needed << " " << c.maximum;

    struct Chunk {
        const char* value;
        int want;
        bool warns;
    };
    // An unset and an empty variable both mean the default without a warning. Leading digits are
    // enough ("64tokens" gives 64), whereas text without digits is treated like 0 and warned
    // about.
    for (const Chunk& c : {Chunk{nullptr, 2048, false}, Chunk{"", 2048, false}, Chunk{"512", 512, false},
                           Chunk{"64tokens", 64, false}, Chunk{"0", 2048, true}, Chunk{"40000", 2048, true},
                           Chunk{"many", 2048, true}}) {
        block_test::ScopedEnv env("RAVLIN_PREFILL_CHUNK", c.value);
        test_seams::LogCapture log;
        EXPECT_EQ(prefill_chunk_size(), c.want) << (c.value ? c.value : "unset");
        EXPECT_EQ(log.contains("out of range (1..32768) — using 2048"), c.warns);
    }

    const std::vector<float> m = causal_mask(8, 3, 2);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(m[size_t(i) * 8 + j], j <= 2 + i ? 0.0f : -INFINITY) << i << j;
    // 7 is a value that the filler does not write, and half precision holds it exactly. Six past
    // positions plus a chunk of three need nine columns, one more than the eight available, so the
    // filler must log and leave the buffer alone.
    std::vector<ggml_fp16_t> untouched(8 * 3, ggml_fp32_to_fp16(7.0f));
    test_seams::LogCapture log;
    fill_prefill_chunk_mask(untouched.data(), 8, 3, 6);
    EXPECT_TRUE(log.contains("causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=6)"));
    for (ggml_fp16_t h : untouched) EXPECT_EQ(ggml_fp16_to_fp32(h), 7.0f);
}

// ---- gate/up packing --------------------------------------------------------------

TEST(CausalLmGateUp, AliasesAdjacentWeightsAndCopiesTheRest) {
    Cpu cpu;
    const int hidden = 8, inter = 4, blocks = 3;
    // One projection is 8 * 4 floats = 128 bytes, so an aliased pair is a single run of 256 bytes.
    const size_t bytes = size_t(hidden) * inter * sizeof(float);
    // One mapped region holding gate 0, up 0, gate 1, up 1, ... as a weights file would.
    // CPU buffers over host memory need aligned memory.
    const size_t n_region = size_t(2 * blocks) * hidden * inter + 64;
    // The region holds 6 * 32 + 64 = 256 floats, 1024 bytes, a multiple of the 64-byte alignment
    // as aligned_alloc requires. The extra 64 floats make room for the displaced up projection of
    // the last block.
    std::unique_ptr<float, decltype(&std::free)> memory(
        static_cast<float*>(std::aligned_alloc(64, n_region * sizeof(float))), &std::free);
    float* region = memory.get();
    for (size_t i = 0; i < n_region; ++i) region[i] = float(i);
    ggml_init_params ip{};
    ip.mem_size = 32 * ggml_tensor_overhead();
    // The context holds tensor descriptions only; their data pointers are set below to addresses
    // inside the mapped region.
    ip.no_alloc = true;
    ggml_context* wctx = ggml_init(ip);
    ggml_backend_buffer_t mapped = ggml_backend_cpu_buffer_from_ptr(region, n_region * sizeof(float));
    std::vector<GateUpEntry> entries(blocks);
    std::vector<ggml_tensor*> packed(blocks, nullptr);
    for (int b = 0; b < blocks; ++b) {
        entries[b].gate = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, inter);
        entries[b].up = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, inter);
        entries[b].packed = &packed[b];
        // Blocks start 256 bytes apart. The last gate lies at 512 and ends at 640; its up
        // projection is put at 512 + 128 + 256 - 16 = 880 and ends at 1008, still inside the
        // region.
        char* at = reinterpret_cast<char*>(region) + size_t(2 * b) * bytes;
        // The last block's up projection does not follow its gate.
        char* up_at = b == blocks - 1 ? at + bytes + 64 * sizeof(float) - 4 * sizeof(float) : at + bytes;
        ASSERT_EQ(ggml_backend_tensor_alloc(mapped, entries[b].gate, at), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_backend_tensor_alloc(mapped, entries[b].up, up_at), GGML_STATUS_SUCCESS);
    }
    // Compares contents without asking whether a block was aliased or copied: either way the
    // packed tensor must read as the gate rows followed by the up rows.
    auto check_values = [&](const std::vector<ggml_tensor*>& p) {
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> got(size_t(2) * hidden * inter), gate(size_t(hidden) * inter), up(gate.size());
            ggml_backend_tensor_get(p[b], got.data(), 0, ggml_nbytes(p[b]));
            ggml_backend_tensor_get(entries[b].gate, gate.data(), 0, bytes);
            ggml_backend_tensor_get(entries[b].up, up.data(), 0, bytes);
            gate.insert(gate.end(), up.begin(), up.end());
            EXPECT_EQ(got, gate) << "block " << b;
            EXPECT_EQ(p[b]->ne[0], hidden);
            EXPECT_EQ(p[b]->ne[1], 2 * inter);
        }
    };
    {
        test_seams::LogCapture log;
        PackedGateUpHandles handles;
        ASSERT_EQ(pack_gate_up(cpu.backend, hidden, inter, entries, handles, "lm"), RAVLIN_OK);
        // Equal data pointers prove the aliasing of the first two blocks. The third has a gap, so
        // it needs a copy, and that copy is why the handles own a buffer.
        EXPECT_EQ(packed[0]->data, entries[0].gate->data);
        EXPECT_EQ(packed[1]->data, entries[1].gate->data);
        EXPECT_NE(packed[2]->data, entries[2].gate->data);
        EXPECT_NE(handles.buffer, nullptr);
        check_values(packed);
        EXPECT_TRUE(log.contains("lm: gate+up aliased for 2/3 blocks (0.0 MiB not duplicated); copied up does not "
                                 "follow gate x1"));
        // The copied tensor lives in this buffer, so the values have to be compared before the
        // handles are freed.
        handles.free();
        EXPECT_EQ(handles.ctx, nullptr);
    }
    {
        // With the variable set, even the blocks that lie back to back must be copied. The
        // contents stay the same and only the addresses differ.
        block_test::ScopedEnv env("RAVLIN_NO_GATE_UP_ALIAS", "1");
        test_seams::LogCapture log;
        PackedGateUpHandles handles;
        ASSERT_EQ(pack_gate_up(cpu.backend, hidden, inter, entries, handles, "lm"), RAVLIN_OK);
        for (int b = 0; b < blocks; ++b) EXPECT_NE(packed[b]->data, entries[b].gate->data);
        check_values(packed);
        EXPECT_TRUE(log.contains("lm: gate+up packed by copying (3 blocks; disabled by RAVLIN_NO_GATE_UP_ALIAS x3)"));
        handles.free();
    }
    // Refusals.
    struct Bad {
        int hidden, inter;
        std::vector<GateUpEntry> entries;
        ravlin_status status;
        const char* message;
    };
    // Neither tensor is given any data, so a refusal must rest on type and extents alone. `wide`
    // has 16 * 2 = 32 elements, as many bytes as the expected 8 * 4, and so passes the size check
    // and is caught only by the comparison of extents. Asking for inter + 1 rows instead expects 2
    // * 5 * 32 = 320 bytes against 256.
    ggml_tensor* half = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, hidden, inter);
    ggml_tensor* wide = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 2 * hidden, inter / 2);
    const Bad bad[] = {
        {0, inter, entries, RAVLIN_ERR_GGUF_LOAD, "lm: pack_gate_up invalid args (hidden=0 intermediate=4 n=3)"},
        {hidden, inter, {}, RAVLIN_ERR_GGUF_LOAD, "invalid args (hidden=8 intermediate=4 n=0)"},
        {hidden, inter, {GateUpEntry{entries[0].gate, nullptr, &packed[0]}}, RAVLIN_ERR_GGUF_LOAD,
         "lm: pack_gate_up entry 0 has null member"},
        {hidden, inter, {GateUpEntry{entries[0].gate, half, &packed[0]}}, RAVLIN_ERR_GGUF_LOAD,
         "lm: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
        {hidden, inter + 1, {entries[0]}, RAVLIN_ERR_GGUF_LOAD, "lm: pack_gate_up entry 0 size mismatch (320 vs 128 + 128)"},
        {hidden, inter, {GateUpEntry{entries[0].gate, wide, &packed[0]}}, RAVLIN_ERR_GGUF_LOAD,
         "lm: pack_gate_up entry 0 up is [16, 2, 1, 1], expected [8, 4]"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.message);
        test_seams::LogCapture log;
        PackedGateUpHandles handles;
        EXPECT_EQ(pack_gate_up(c.hidden ? cpu.backend : cpu.backend, c.hidden, c.inter, c.entries, handles, "lm"),
                  c.status);
        EXPECT_TRUE(log.contains(c.message));
        handles.free();
    }
    // The buffer merely wraps the region, which the unique_ptr releases when the test ends, after
    // the buffer is gone.
    ggml_backend_buffer_free(mapped);
    ggml_free(wctx);
}

TEST(CausalLmQkv, AliasesAdjacentProjectionsAndCopiesTheRest) {
    Cpu cpu;
    const int hidden = 8, q_rows = 4, kv_rows = 2;
    const size_t row = size_t(hidden) * sizeof(float);
    // Block 0: q, k, v back to back; block 1: a gap before its v.
    const size_t n_region = size_t(2 * (q_rows + 2 * kv_rows) + 4) * hidden;
    // 20 rows of 8 floats are 640 bytes, again a multiple of 64; the region ends exactly where the
    // v of block 1 ends.
    std::unique_ptr<float, decltype(&std::free)> memory(
        static_cast<float*>(std::aligned_alloc(64, n_region * sizeof(float))), &std::free);
    for (size_t i = 0; i < n_region; ++i) memory.get()[i] = float(i);
    ggml_init_params ip{32 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* wctx = ggml_init(ip);
    ggml_backend_buffer_t mapped = ggml_backend_cpu_buffer_from_ptr(memory.get(), n_region * sizeof(float));
    std::vector<QkvEntry> entries(2);
    std::vector<ggml_tensor*> packed(2, nullptr);
    char* at = reinterpret_cast<char*>(memory.get());
    for (int b = 0; b < 2; ++b) {
        QkvEntry& e = entries[b];
        e.q = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, q_rows);
        e.k = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, kv_rows);
        e.v = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, kv_rows);
        e.packed = &packed[b];
        for (ggml_tensor* t : {e.q, e.k, e.v}) {
            // In block 1, q covers bytes 256 ... 383 and k follows up to 447; skipping four rows
            // moves v from 448 to 576. One gap is enough to have the whole trio copied, even
            // though k still follows q.
            if (b == 1 && t == e.v) at += 4 * row;
            ASSERT_EQ(ggml_backend_tensor_alloc(mapped, t, at), GGML_STATUS_SUCCESS);
            at += ggml_nbytes(t);
        }
    }
    test_seams::LogCapture log;
    PackedGateUpHandles handles;
    ASSERT_EQ(pack_qkv(cpu.backend, hidden, q_rows, kv_rows, entries, handles, "lm"), RAVLIN_OK);
    EXPECT_EQ(packed[0]->data, entries[0].q->data);
    EXPECT_NE(packed[1]->data, entries[1].q->data);
    EXPECT_TRUE(log.contains("lm: q+k+v aliased for 1/2 blocks (0.0 MiB not duplicated); copied k and v do not "
                             "follow q x1"));
    for (int b = 0; b < 2; ++b) {
        std::vector<float> got(size_t(hidden) * (q_rows + 2 * kv_rows)), want;
        ggml_backend_tensor_get(packed[b], got.data(), 0, ggml_nbytes(packed[b]));
        // Reading through the data pointer works because these weights lie in host memory.
        for (ggml_tensor* t : {entries[b].q, entries[b].k, entries[b].v}) {
            const float* p = static_cast<const float*>(t->data);
            want.insert(want.end(), p, p + ggml_nelements(t));
        }
        EXPECT_EQ(got, want) << "block " << b;
        EXPECT_EQ(packed[b]->ne[1], q_rows + 2 * kv_rows);
    }
    handles.free();

    // `tall` has a third row and makes the sizes 128 + 64 + 96 instead of 256. `narrow` has 4 * 4
    // elements, the same 64 bytes as the expected 8 * 2, so only the check of extents can refuse
    // it.
    ggml_tensor* half = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, hidden, kv_rows);
    ggml_tensor* tall = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, kv_rows + 1);
    ggml_tensor* narrow = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden / 2, kv_rows * 2);
    struct Bad {
        QkvEntry entry;
        const char* message;
    };
    const Bad bad[] = {
        {{entries[0].q, half, entries[0].v, &packed[0]}, "lm: pack_qkv entry 0 q/k/v type mismatch (0 vs 1)"},
        {{entries[0].q, entries[0].k, tall, &packed[0]}, "lm: pack_qkv entry 0 size mismatch (256 vs 128 + 64 + 96)"},
        {{entries[0].q, narrow, entries[0].v, &packed[0]}, "lm: pack_qkv entry 0 k is [4, 4, 1, 1], expected [8, 2]"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.message);
        test_seams::LogCapture refusal;
        PackedGateUpHandles h;
        EXPECT_EQ(pack_qkv(cpu.backend, hidden, q_rows, kv_rows, {c.entry}, h, "lm"), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_TRUE(refusal.contains(c.message));
        h.free();
    }
    ggml_backend_buffer_free(mapped);
    ggml_free(wctx);
}

// ---- batched step loop -----------------------------------------------------------

// A one-block decoder: embeddings, one batched step block, logits with a bias
// that keeps the end token out of reach, argmax.
class TinyDecoder {
public:
    static constexpr int V = 24, EOS = 23;

    // run_loop makes a new decoder for each call, and its results are compared across calls, so
    // each construction must yield the same weights. Changes to the arguments or to the order of
    // the draws have to keep that property.
    TinyDecoder() : w_(64, true, 11) {
        view_ = make_view(w_, true);
        emb_ = w_.rand({E, V});
        out_ = w_.rand({E, V});
        // With the end token out of reach, how long a row runs follows from its budget and its
        // cache space, which lets the loop test state exact lengths.
        std::vector<float> bias(V, 0.0f);
        bias[EOS] = -1e4f;
        bias_ = w_.input({V}, bias);
        // The upload follows the last weight, and the backend it returns also holds the cache and
        // runs the scheduler.
        backend_ = w_.upload();
    }
    // This body runs before the members are destroyed, so the cache and the scheduler are released
    // while the weights still exist. Scheduler and context are null if build was not called.
    ~TinyDecoder() {
        cache_.free();
        if (sched_) ggml_backend_sched_free(sched_);
        if (gctx_) ggml_free(gctx_);
    }

    // Builds the step graph for B rows over n_kv positions.
    StepBatchedIO build(int B, int n_kv) {
        // Call build once per decoder: the cache must be empty on creation, and a second call
        // would overwrite the context and scheduler pointers. The method returns a value, so it
        // reports with ADD_FAILURE where an ASSERT would not compile.
        if (!kv_init_batched(cache_, backend_, n_kv, HKV, HD, 1, B, GGML_TYPE_F32)) ADD_FAILURE();
        ggml_init_params ip{};
        ip.mem_size = 2048 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false);
        ip.no_alloc = true;
        gctx_ = ggml_init(ip);
        StepBatchedIO io;
        io.tokens = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I32, B));
        io.positions = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I32, B));
        io.kv_idx = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I64, B));
        io.mask = input(ggml_new_tensor_2d(gctx_, GGML_TYPE_F16, n_kv, B));
        // The graph has to exist before the block is built, because block_step_batched adds its
        // cache writes to it; the expansion at the end then adds what argmax depends on.
        io.graph = ggml_new_graph_custom(gctx_, 4096, false);
        ggml_tensor* x = ggml_get_rows(gctx_, emb_, io.tokens);
        ggml_tensor* h = block_step_batched(gctx_, io.graph, x, view_, params(), cache_, 0, n_kv, B, io.mask,
                                            io.positions, io.kv_idx, true);
        EXPECT_NE(h, nullptr);
        // The product gives [V, B] logits, the bias of V values is broadcast over the B rows, and
        // argmax then picks one token per row.
        ggml_tensor* logits = ggml_add(gctx_, ggml_mul_mat(gctx_, out_, h), bias_);
        io.argmax = ggml_argmax(gctx_, logits);
        // Marking the tensor as an output keeps the allocator from reusing its memory before the
        // loop has read the tokens.
        ggml_set_output(io.argmax);
        ggml_build_forward_expand(io.graph, io.argmax);
        ggml_backend_t backends[1] = {backend_};
        sched_ = ggml_backend_sched_new(backends, nullptr, 1, 4096, false, false);
        // Allocates the graph ahead of the loop, one of the two ways in which
        // run_batched_step_loop accepts it.
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, io.graph));
        return io;
    }
    ggml_backend_sched_t sched() const { return sched_; }

private:
    // The input flag gives the tensor memory of its own from the start of the graph, so that the
    // loop can fill it before each computation.
    static ggml_tensor* input(ggml_tensor* t) {
        ggml_set_input(t);
        return t;
    }
    Tensors w_;
    BlockView view_;
    ggml_tensor *emb_ = nullptr, *out_ = nullptr, *bias_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    KvCache cache_;
    ggml_context* gctx_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
};

struct LoopResult {
    ravlin_status status;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    StepLoopStats stats;
};

// The decoder is a local that owns the graph behind `io` and must live until the loop returns. A
// new one per call also means a new cache: a row with n_past = 5 attends to five positions that
// hold no prompt, alike in a batch and alone. Without a session argument a default one is used.
LoopResult run_loop(const StepBatchedState& state, int B, int n_kv, int budget, SessionCore* session = nullptr) {
    TinyDecoder dec;
    const StepBatchedIO io = dec.build(B, n_kv);
    SessionCore own;
    LoopResult r;
    r.status = run_batched_step_loop(session ? session : &own, dec.sched(), io, B, n_kv, TinyDecoder::EOS, budget,
                                     state, r.tokens, &r.stats, &r.reasons);
    return r;
}

TEST(CausalLmStepLoop, BatchedRowsDecodeAsEachRowAlone) {
    const int B = 4, n_kv = 8, budget = 5;
    StepBatchedState state;
    // The four rows cover the ways a row can end or not take part: budget, full cache, inactive,
    // and starting on the end token.
    state.active = {1, 1, 0, 1};
    state.last_token = {3, 7, 5, TinyDecoder::EOS};
    state.n_past = {0, 5, 0, 2};
    const LoopResult all = run_loop(state, B, n_kv, budget);
    ASSERT_EQ(all.status, RAVLIN_OK);
    ASSERT_EQ(all.tokens.size(), size_t(B));
    for (int b = 0; b < B; ++b) {
        SCOPED_TRACE(b);
        StepBatchedState one;
        one.active = {state.active[b]};
        one.last_token = {state.last_token[b]};
        one.n_past = {state.n_past[b]};
        const LoopResult alone = run_loop(one, 1, n_kv, budget);
        ASSERT_EQ(alone.status, RAVLIN_OK);
        // Tokens are compared exactly, so neither the neighbouring rows nor rows that have already
        // stopped may influence another row's choice.
        EXPECT_EQ(alone.tokens[0], all.tokens[b]);
        EXPECT_EQ(alone.reasons[0], all.reasons[b]);
    }
    // Row 0 runs to the budget; row 1 starts at 5 and fills the cache after three
    // tokens; row 2 takes no part; row 3 starts at the end token and never steps.
    EXPECT_EQ(all.reasons, (std::vector<uint8_t>{1, 1, 0, 0}));
    EXPECT_EQ(all.tokens[0].size(), size_t(budget));
    EXPECT_EQ(all.tokens[1].size(), 3u);
    EXPECT_TRUE(all.tokens[2].empty());
    EXPECT_TRUE(all.tokens[3].empty());
    // The step count is that of the longest row: row 1 stops after positions 5, 6 and 7, but the
    // loop goes on until row 0 has its five tokens.
    EXPECT_EQ(all.stats.steps, budget);
}

TEST(CausalLmStepLoop, AbortAndBadInputs) {
    StepBatchedState state;
    state.active = {1};
    state.last_token = {1};
    state.n_past = {0};
    SessionCore session;
    // The callback asks for an abort whenever it is polled, so the loop must stop before a token
    // is appended. The outer vector must have its entry for the row even then, as tokens[0] is
    // read below.
    session.abort_cb = [](void*) { return true; };
    const LoopResult r = run_loop(state, 1, 4, 3, &session);
    EXPECT_EQ(r.status, RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_TRUE(r.tokens[0].empty());

    TinyDecoder dec;
    // The graph and the state are made for one sequence while the call claims two; the loop must
    // notice this from the sizes and refuse before computing.
    const StepBatchedIO io = dec.build(1, 4);
    std::vector<std::vector<int32_t>> tokens;
    test_seams::LogCapture log;
    SessionCore s;
    EXPECT_EQ(run_batched_step_loop(&s, dec.sched(), io, 2, 4, 0, 3, state, tokens, nullptr, nullptr),
              RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("does not fit 2 sequences"));
}

}  // namespace
}  // namespace ravlin::causal_lm
