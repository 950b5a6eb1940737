// ggml's graph threads as this build sets them up: pools of the process taken by
// one compute at a time (one of each size, made when missing), barriers that
// sleep after a short spin, and nodes whose work is claimed in chunks by
// whichever graph thread is running. Results must not depend on which thread
// takes which chunk, nor on a thread that loses its CPU at any point: a hook
// makes graph threads sleep for 0-5 ms before some of their claims, and every
// graph must then give the values of the undisturbed run at the same thread
// count, bit for bit.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph/graph_ops.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

// One claim in this many sleeps.
std::atomic<unsigned> g_sleep_one_in{6};

// Sleeps a random 0-5 ms before about one claim in g_sleep_one_in.
void random_sleep() {
    thread_local std::minstd_rand rng(std::random_device{}());
    if (rng() % g_sleep_one_in.load(std::memory_order_relaxed) != 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
}

// Installs the sleeping hook for its lifetime, sleeping before one claim in `one_in`.
struct Disturbed {
    explicit Disturbed(unsigned one_in) {
        g_sleep_one_in = one_in;
        ggml_cpu_set_claim_hook(random_sleep);
    }
    ~Disturbed() { ggml_cpu_set_claim_hook(nullptr); }
    Disturbed(const Disturbed&) = delete;
    Disturbed& operator=(const Disturbed&) = delete;
};

// Fills an input deterministically from its index.
void fill(ggml_tensor* t, int seed) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.731f * static_cast<float>(i) + 0.37f * seed) * 0.8f;
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        return;
    }
    std::vector<char> q(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    ggml_backend_tensor_set(t, q.data(), 0, q.size());
}

// A graph built on a context of inputs (every leaf is filled); its output.
using Build = std::function<ggml_tensor*(ggml_context*)>;

// Sets the inputs of a graph once they are placed.
using Inputs = std::function<void()>;

// Computes a graph at `threads`; its leaves are filled from `seed` on unless
// `inputs` sets them.
std::vector<float> compute(ggml_backend_t cpu, const Build& build, int threads, int seed = 0,
                           const Inputs& inputs = nullptr) {
    ggml_init_params p{512 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* y = build(ctx);
    if (y->type != GGML_TYPE_F32) y = ggml_cast(ctx, y, GGML_TYPE_F32);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    if (inputs)
        inputs();
    else
        for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t))
            if (t->op == GGML_OP_NONE && t->data) fill(t, seed++);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return out;
}

std::vector<float> compute(const Build& build, int threads) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    std::vector<float> out = compute(cpu, build, threads);
    ggml_backend_free(cpu);
    return out;
}

// A chain of products and nonlinearities: a few hundred nodes.
ggml_tensor* chain(ggml_context* ctx) {
    constexpr int n = 96, depth = 48;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 7);
    ggml_tensor* y = x;
    for (int i = 0; i < depth; ++i) y = ggml_tanh(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w, y), x));
    return y;
}

std::vector<float> compute_chain(ggml_backend_t cpu, int threads, int seed) { return compute(cpu, chain, threads, seed); }

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    ggml_set_input(t);
    return t;
}

// Products of weights of a type with F32 activations of n columns: the second
// operand is converted to the weights' dot type first, then multiplied (by
// llamafile's kernels for several columns, by ggml's own for one); two products
// in a row, so that the second one's conversion follows the first one's chunks.
Build product(ggml_type type, int64_t n) {
    return [type, n](ggml_context* ctx) {
        ggml_tensor* w1 = input(ctx, type, 256, 256);
        ggml_tensor* w2 = input(ctx, type, 256, 96);
        ggml_tensor* x = input(ctx, GGML_TYPE_F32, 256, n);
        return ggml_mul_mat(ctx, w2, ggml_gelu(ctx, ggml_mul_mat(ctx, w1, x)));
    };
}

// Batched products, the first operand broadcast over the second's batch axes.
Build batched(ggml_type type) {
    return [type](ggml_context* ctx) {
        ggml_tensor* a = input(ctx, type, 64, 48, 2, 1);
        ggml_tensor* b = input(ctx, GGML_TYPE_F32, 64, 9, 4, 2);
        return ggml_mul_mat(ctx, a, b);
    };
}

// Norms, a fused norm with its weight, softmax with a mask and scale, rope and copies.
ggml_tensor* rows(ggml_context* ctx) {
    ggml_tensor* x = input(ctx, GGML_TYPE_F32, 96, 70, 3);
    ggml_tensor* w = input(ctx, GGML_TYPE_F32, 96);
    ggml_tensor* mask = input(ctx, GGML_TYPE_F32, 96, 70);
    ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w);
    y = ggml_norm(ctx, ggml_add(ctx, y, x), 1e-5f);
    y = ggml_soft_max_ext(ctx, y, mask, 0.7f, 0.0f);
    ggml_tensor* pos = ggml_arange(ctx, 0.0f, 3.0f, 1.0f);
    ggml_tensor* r = ggml_rope(ctx, ggml_reshape_4d(ctx, y, 96, 70, 3, 1), ggml_cast(ctx, pos, GGML_TYPE_I32), 32, 0);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_cpy(ctx, r, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 96, 70, 3, 1)), 0, 2, 1, 3));
}

// Flash attention over F16 keys and values, with a mask: a query block long
// enough for the tiled path, a few queries, or one query over enough keys for
// the path split over the keys.
Build flash(int64_t queries, int64_t keys = 200) {
    return [queries, keys](ggml_context* ctx) {
        ggml_tensor* q = input(ctx, GGML_TYPE_F32, 64, queries, 4);
        ggml_tensor* k = input(ctx, GGML_TYPE_F16, 64, keys, 2);
        ggml_tensor* v = input(ctx, GGML_TYPE_F16, 64, keys, 2);
        ggml_tensor* mask = input(ctx, GGML_TYPE_F16, keys, queries);
        ggml_tensor* a = ggml_flash_attn_ext(ctx, q, k, v, mask, 0.125f, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
        return a;
    };
}

// The engine's own nodes: a threaded sum over time and an argmax whose rows are
// split over the threads, after a product.
ggml_tensor* custom(ggml_context* ctx) {
    ggml_tensor* w = input(ctx, GGML_TYPE_F16, 128, 200);
    ggml_tensor* x = input(ctx, GGML_TYPE_F32, 128, 150);
    ggml_tensor* h = ggml_mul_mat(ctx, w, x);
    ggml_tensor* s = ravlin::graph::sum_over_time(ctx, h, 0.5f);
    ggml_tensor* m = ggml_cast(ctx, ravlin::graph::argmax(ctx, h), GGML_TYPE_F32);
    return ggml_concat(ctx, ggml_reshape_1d(ctx, s, 200), m, 0);
}

struct Case {
    const char* name;
    Build build;
};

}  // namespace

TEST(GraphThreads, EveryCountGivesTheSameValuesAcrossPoolResizes) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const std::vector<float> one = compute_chain(cpu, 1, 3);
    // Up and down again: each count takes a pool of its own size.
    for (int t : {2, 8, 8, 3, 5, 1, 4, 7, 2}) EXPECT_EQ(compute_chain(cpu, t, 3), one) << t << " threads";
    ggml_backend_free(cpu);
}

TEST(GraphThreads, CallersOnSeveralThreadsComputeAtOnce) {
    std::vector<std::vector<float>> want(4);
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        for (int k = 0; k < 4; ++k) want[k] = compute_chain(cpu, 1, k);
        ggml_backend_free(cpu);
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([k, &want, &mismatches] {
            ggml_backend_t cpu = ggml_backend_cpu_init();
            for (int round = 0; round < 6; ++round)
                if (compute_chain(cpu, 2 + (k + round) % 3, k) != want[k]) ++mismatches[k];
            ggml_backend_free(cpu);
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(GraphClaims, ThreadsThatSleepAtRandomPointsLeaveEveryResultUnchanged) {
    const Case cases[] = {
        {"F16 product, 7 columns", product(GGML_TYPE_F16, 7)},
        {"F16 product, 1 column", product(GGML_TYPE_F16, 1)},
        {"Q8_0 product, 7 columns", product(GGML_TYPE_Q8_0, 7)},
        {"Q4_K product, 2 columns", product(GGML_TYPE_Q4_K, 2)},
        {"F32 product, 5 columns", product(GGML_TYPE_F32, 5)},
        {"batched F16 product", batched(GGML_TYPE_F16)},
        {"batched F32 product", batched(GGML_TYPE_F32)},
        {"norms, softmax, rope, copies", rows},
        {"flash attention, tiled", flash(80)},
        {"flash attention, 3 queries", flash(3)},
        {"flash attention, 1 query over 700 keys", flash(1, 700)},
        {"custom nodes", custom},
    };
    for (const Case& c : cases)
        for (int threads : {2, 5, 8}) {
            const std::vector<float> want = compute(c.build, threads);
            ASSERT_FALSE(want.empty());
            Disturbed d(6);
            for (int round = 0; round < 3; ++round)
                EXPECT_EQ(compute(c.build, threads), want) << c.name << ", " << threads << " threads, round " << round;
        }
}

// Threads that wait while one of them runs small nodes read the start of their
// share of the next one-column product's weights. Weights that end where an
// unreadable page begins (the last thread's share ends there), behind a long
// run of small nodes that gives the others time to read: no read may pass the
// end, and the product is the one computed from an ordinary buffer.
TEST(GraphThreads, ThreadsWaitingForSmallNodesReadNoFurtherThanTheNextWeights) {
    constexpr int64_t K = 1024, N = 192;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = ggml_row_size(GGML_TYPE_Q8_0, K) * N;
    const size_t span = (bytes + page - 1) / page * page;
    char* map = static_cast<char*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);
    char* weights = map + span - bytes;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(weights) % 64, 0u);
    {
        std::vector<float> v(static_cast<size_t>(K * N));
        for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), weights, 0, N, K, nullptr);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t guarded = ggml_backend_cpu_buffer_from_ptr(map, span);
    std::vector<float> x(static_cast<size_t>(K));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * static_cast<float>(i));
    // in_guard: the weights in the guarded pages, else in the graph's own buffer
    auto run = [&](bool in_guard, int threads) {
        ggml_init_params p{512 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, N);
        ggml_tensor* in = input(ctx, GGML_TYPE_F32, K);
        ggml_tensor* h = in;
        for (int i = 0; i < 200; ++i) h = ggml_scale(ctx, h, 1.0f - 1.0f / 1024);
        ggml_tensor* y = ggml_mul_mat(ctx, w, h);
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        ggml_backend_buffer_t own = nullptr;
        if (in_guard) {
            EXPECT_EQ(ggml_backend_tensor_alloc(guarded, w, weights), GGML_STATUS_SUCCESS);
            own = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        } else {
            own = ggml_backend_alloc_ctx_tensors(ctx, cpu);
            ggml_backend_tensor_set(w, weights, 0, bytes);
        }
        ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
        ggml_backend_cpu_set_n_threads(cpu, threads);
        std::vector<float> out(static_cast<size_t>(N));
        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
            ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        }
        ggml_gallocr_free(alloc);
        ggml_backend_buffer_free(own);
        ggml_free(ctx);
        return out;
    };
    for (int threads : {3, 8}) EXPECT_EQ(run(true, threads), run(false, threads)) << threads << " threads";
    ggml_backend_buffer_free(guarded);
    ggml_backend_free(cpu);
    munmap(map, span + page);
}

// One query over 900 cached keys, the last 260 masked out (a cache not yet
// full): the path split over the keys, whose chunks of the tail hold no key at
// all, against attention in double precision over the same F16 values; the
// chunks do not follow the thread count, so neither do the values.
TEST(GraphClaims, AttentionSplitOverTheKeysMatchesPlainAttention) {
    constexpr int64_t d = 64, keys = 900, used = 640, heads = 4, kv_heads = 2;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto draw = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(u(rng)));
        return v;
    };
    const std::vector<float> q = draw(d * heads), k = draw(d * keys * kv_heads), v = draw(d * keys * kv_heads);
    const float scale = 0.3f;

    std::vector<double> want(d * heads, 0.0);
    for (int64_t h = 0; h < heads; ++h) {
        const int64_t g = h / (heads / kv_heads);
        std::vector<double> s(used);
        double top = -INFINITY, sum = 0.0;
        for (int64_t j = 0; j < used; ++j) {
            double dot = 0.0;
            for (int64_t i = 0; i < d; ++i) dot += static_cast<double>(q[h * d + i]) * k[(g * keys + j) * d + i];
            s[j] = scale * dot;
            top = std::max(top, s[j]);
        }
        for (int64_t j = 0; j < used; ++j) sum += s[j] = std::exp(s[j] - top);
        for (int64_t j = 0; j < used; ++j)
            for (int64_t i = 0; i < d; ++i) want[h * d + i] += s[j] / sum * v[(g * keys + j) * d + i];
    }

    auto half = [](const std::vector<float>& x) {
        std::vector<ggml_fp16_t> h(x.size());
        for (size_t i = 0; i < x.size(); ++i) h[i] = ggml_fp32_to_fp16(x[i]);
        return h;
    };
    std::vector<float> mask(keys, 0.0f);
    std::fill(mask.begin() + used, mask.end(), -INFINITY);
    ggml_tensor *tq = nullptr, *tk = nullptr, *tv = nullptr, *tm = nullptr;
    const Build attention = [&](ggml_context* ctx) {
        tq = input(ctx, GGML_TYPE_F32, d, 1, heads);
        tk = input(ctx, GGML_TYPE_F16, d, keys, kv_heads);
        tv = input(ctx, GGML_TYPE_F16, d, keys, kv_heads);
        tm = input(ctx, GGML_TYPE_F16, keys, 1);
        ggml_tensor* a = ggml_flash_attn_ext(ctx, tq, tk, tv, tm, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
        return a;
    };
    const Inputs set = [&] {
        ggml_backend_tensor_set(tq, q.data(), 0, ggml_nbytes(tq));
        ggml_backend_tensor_set(tk, half(k).data(), 0, ggml_nbytes(tk));
        ggml_backend_tensor_set(tv, half(v).data(), 0, ggml_nbytes(tv));
        ggml_backend_tensor_set(tm, half(mask).data(), 0, ggml_nbytes(tm));
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const std::vector<float> one = compute(cpu, attention, 1, 0, set);
    ASSERT_EQ(one.size(), want.size());
    // the query is rounded to F16 for its dot products
    for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(one[i], want[i], 2e-3) << "value " << i;
    for (int threads : {3, 8, 13}) EXPECT_EQ(compute(cpu, attention, threads, 0, set), one) << threads << " threads";
    ggml_backend_free(cpu);
}

namespace {

const std::string& model_path() {
    static const std::string path = [] {
        const std::string p = ::testing::TempDir() + "ravlin_claims_" + std::to_string(::getpid()) + ".gguf";
        fx::GgufWriter w;
        fx::whisper_gguf_model(w, fx::WhisperGeometry::small(), GGML_TYPE_F16, 1, nullptr);
        w.write(p);
        return p;
    }();
    return path;
}

// The status, the text and every token with its probability (exact) of one run on `threads` threads.
std::string transcribe(int threads) {
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.backend = RAVLIN_BACKEND_CPU;
    ravlin_model* m = nullptr;
    EXPECT_EQ(ravlin_model_load_file(model_path().c_str(), &lp, &m), RAVLIN_OK);
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = 24;
    ravlin_session* s = nullptr;
    EXPECT_EQ(ravlin_session_init(m, &sp, &s), RAVLIN_OK);
    const std::vector<float> pcm = fx::sine(1.5, 440);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.language = "en";
    ravlin_whisper_run_ext ext;  // greedy, no sampled fallback
    ravlin_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    ext.seed = 1;
    rp.ext = &ext;
    std::string out = std::to_string(ravlin_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp));
    const char* text = ravlin_full_text(s);
    out += std::string("|") + (text ? text : "");
    for (int32_t i = 0; i < ravlin_n_tokens(s); ++i) {
        ravlin_token t;
        ravlin_token_init(&t);
        EXPECT_EQ(ravlin_get_token(s, i, &t), RAVLIN_OK);
        char p[32];
        std::snprintf(p, sizeof p, " %d:%a", t.id, static_cast<double>(t.p));
        out += p;
    }
    ravlin_session_free(s);
    ravlin_model_free(m);
    return out;
}

}  // namespace

TEST(GraphClaims, ARunThroughTheCInterfaceIsUnchangedBySleepingThreads) {
    for (int threads : {3, 6}) {
        const std::string want = transcribe(threads);
        Disturbed d(400);  // a run has thousands of claims
        EXPECT_EQ(transcribe(threads), want) << threads << " threads";
    }
}
