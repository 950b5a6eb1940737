// The audio-language-model decoders' token step at real sizes (random
// weights of each type asked for, F16, Q8_0 and Q4_K by default, placed as
// the engine places a model's weights and packed at load as the families pack
// them) against the machine's memory rate measured in the same process:
// per-token ms of the greedy loop (the families' `greedy_decode`, host work
// between steps included) over a cache holding
// `--ctx` positions, the bytes a step reads (weights and the visible cache),
// GB/s, the read rate of a parallel sum in 32-byte lanes over 1 GiB on the
// same thread count (best of 5 passes before the loops and 5 after, on 4 KiB
// and on huge pages where the system gives them: the best this machine
// reads) and the share.
//
//   audio_llm_decode_bench [--threads N (0: the engine's default)] [--runs N] [--steps N] [--ctx N] [--weights mapped|copied|plain]
//                          [--window N] [--only NAME] [--type f16|q8_0|q4_K|...] [--profile] [--top N]
//                          [--unpacked-qkv]
//
// --weights mapped (the default, as the engine loads a file) writes the
// weights to a temporary file, drops it from the page cache and maps it
// through the engine's file mapping, so that it is read back as a model on
// disk is; copied places them in the engine's copied-weight buffer (as with
// the load option that disables mapping); plain in a CPU buffer without
// huge-page advice (for comparison). The table prints how much of the
// weights and of the read probe's buffer the kernel holds in huge pages.
//
// The default shapes are Qwen3-ASR's (and Fun-ASR-Nano's) decoder, Moss's and
// Canary-Qwen's; Granite's and Voxtral's (5 and 8 GB of weights) run when
// --only names them. --profile runs one more loop node by node and prints the
// step's costs by ggml operation and by the shape of its nodes; the table also
// gives the nodes a step computes, the hand-offs among them (the pool runs a
// one-chunk node in the thread that completes the node before it, and a
// one-column product with the addition after it as one node) and the cost of
// one hand-off on this thread count (a chain of small additions cut in
// chunks), their product being the step's synchronisation floor. --window
// sets the positions the step graph attends to (masked beyond the filled
// ones; by default the smallest power of two that holds the loop);
// --unpacked-qkv keeps three q, k, v products; --type (repeatable) names the
// matrices' weight types, one row each per decoder (vectors stay F32, the
// cache F16).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>


#include "audio_llm/session.h"
#include "fixtures/temp_model_file.h"
#include "runtime/compute.h"
#include "runtime/huge_pages.h"
#include "runtime/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "op_profile.h"
#include "read_rate.h"

namespace al = ravlin::audio_llm;
using ravlin::Phase;
using ravlin::Stage;
using ravlin::bench::huge_mib;
using ravlin::bench::OpProfile;
using ravlin::bench::ReadRate;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Options {
    int threads = 8;
    int runs = 5;
    int steps = 64;
    int ctx = 400;
    int top = 12;
    bool profile = false;
    bool unpacked_qkv = false;
    enum class Placement { mapped, copied, plain } weights = Placement::mapped;
    int window = 0;
    std::vector<std::string> only;
    std::vector<ggml_type> types;
};

// A weight type by its ggml name, any case ("q8_0", "Q4_K"); GGML_TYPE_COUNT when none.
ggml_type type_named(const std::string& name) {
    auto lower = [](std::string v) {
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v;
    };
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const char* n = ggml_type_name(static_cast<ggml_type>(t));
        if (n && lower(n) == lower(name)) return static_cast<ggml_type>(t);
    }
    return GGML_TYPE_COUNT;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--profile") o.profile = true;
        else if (a == "--unpacked-qkv") o.unpacked_qkv = true;
        else if (a == "--weights" && more) {
            const std::string v = argv[++i];
            if (v != "mapped" && v != "copied" && v != "plain") {
                std::fprintf(stderr, "--weights takes mapped, copied or plain\n");
                std::exit(2);
            }
            o.weights = v == "mapped" ? Options::Placement::mapped
                        : v == "copied" ? Options::Placement::copied
                                        : Options::Placement::plain;
        } else if (a == "--window" && more) o.window = std::max(1, std::atoi(argv[++i]));
        else if (a == "--threads" && more) o.threads = std::max(0, std::atoi(argv[++i]));
        else if (a == "--runs" && more) o.runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--steps" && more) o.steps = std::max(2, std::atoi(argv[++i]));
        else if (a == "--ctx" && more) o.ctx = std::max(1, std::atoi(argv[++i]));
        else if (a == "--top" && more) o.top = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && more) o.only.push_back(argv[++i]);
        else if (a == "--type" && more) {
            const ggml_type t = type_named(argv[++i]);
            if (t == GGML_TYPE_COUNT ||
                (t != GGML_TYPE_F16 && t != GGML_TYPE_BF16 && t != GGML_TYPE_F32 && !ggml_is_quantized(t))) {
                std::fprintf(stderr, "--type takes a weight type (f16, q8_0, q4_K ...)\n");
                std::exit(2);
            }
            o.types.push_back(t);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--threads N] [--runs N] [--steps N] [--ctx N] [--weights mapped|copied|plain] "
                         "[--window N] [--only NAME] [--type T] [--profile] "
                         "[--top N] [--unpacked-qkv]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    if (o.types.empty()) o.types = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K};
    if (o.threads == 0) o.threads = ravlin::compute_threads(0);  // the engine's default
    return o;
}

// ---- The machine's rates -----------------------------------------------------------------

// Microseconds handing one node to the threads of ggml's CPU backend costs on
// `threads`: a chain of 1000 additions of 64 x 65 values (just too many for
// one chunk: a one-chunk node runs in the thread that completed the one
// before) against one addition, best of 20.
double node_cost_us(int threads) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    auto time_chain = [&](int n) {
        ggml_init_params p{ggml_tensor_overhead() * (n + 8) + ggml_graph_overhead_custom(n + 8, false), nullptr, true};
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 65);
        ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 65);
        ggml_tensor* x = a;
        for (int i = 0; i < n; ++i) x = ggml_add(ctx, x, b);
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, n + 8, false);
        ggml_build_forward_expand(gf, x);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ggml_backend_buffer_clear(buf, 0);
        double best = 1e30;
        for (int r = 0; r < 20; ++r) {
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(cpu, gf);
            best = std::min(best, ms_since(t0));
        }
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        return best;
    };
    const double us = (time_chain(1001) - time_chain(1)) * 1e3 / 1000.0;
    ggml_backend_free(cpu);
    return us;
}

// ---- The decoders ------------------------------------------------------------------------------

struct Shape {
    const char* name;
    int32_t layers, hidden, inter, heads, kv_heads, head_dim, vocab;
    bool qk_norms, tied;
    bool by_default;
    // Granite's scaled decoder: embedding, attention, residual and logits factors.
    float embedding_scale = 1.0f, attention_scale = 0.0f, residual_scale = 1.0f, logits_scale = 1.0f;
};

const Shape k_shapes[] = {
    {"qwen3_asr", 28, 1024, 3072, 16, 8, 128, 151936, true, true, true},
    {"moss", 28, 1280, 3072, 16, 8, 128, 151936, true, true, true},
    {"canary_qwen", 28, 2048, 6144, 16, 8, 128, 151936, true, true, true},
    {"granite", 40, 2048, 8192, 32, 8, 64, 49160, false, true, false, 12.0f, 0.015625f, 0.22f, 1.0f / 8.0f},
    {"voxtral", 30, 3072, 8192, 32, 8, 128, 131072, false, false, false},
};

// The values of matrix `t` (rows of ne0) uniform in [-scale, scale) from a
// counter hash, stored in its type (quantized row by row) into `out`, written
// by `threads` threads.
void fill_matrix(const ggml_tensor* t, void* out, float scale, uint64_t seed, int threads) {
    const int64_t row = t->ne[0], rows = ggml_nrows(t);
    const size_t row_bytes = ggml_row_size(t->type, row);
    ggml_quantize_init(t->type);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([=] {
            const int64_t chunk = std::max<int64_t>(1, 16384 / row);
            std::vector<float> v(static_cast<size_t>(chunk * row));
            for (int64_t from = rows * k / threads, to = rows * (k + 1) / threads; from < to;) {
                const int64_t m = std::min<int64_t>(to - from, chunk);
                for (int64_t i = 0; i < m * row; ++i) {
                    uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(from * row + i);
                    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                    z ^= z >> 31;
                    v[static_cast<size_t>(i)] = scale * (static_cast<float>(z >> 40) / 8388608.0f - 1.0f);
                }
                char* dst = static_cast<char*>(out) + static_cast<size_t>(from) * row_bytes;
                if (t->type == GGML_TYPE_F16)
                    ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(dst), m * row);
                else
                    ggml_quantize_chunk(t->type, v.data(), dst, 0, m, row, nullptr);
                from += m;
            }
        });
    for (auto& th : pool) th.join();
}

// Writes `n` bytes at `offset` of `fd`; false on a short write.
bool write_at(int fd, const void* data, size_t n, size_t offset) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w <= 0) return false;
        p += w, n -= static_cast<size_t>(w), offset += static_cast<size_t>(w);
    }
    return true;
}

al::DecoderTable decode_table() {
    al::DecoderTable t{};
    t.msg.step_graph = "decode bench: step graph";
    return t;
}

al::RunTable decode_run_table() {
    al::RunTable r;
    r.tag = "decode bench";
    r.run = "decode bench run";
    r.step_mib = 16;
    r.step_alloc = "decode bench: step allocation failed";
    r.step_compute = "decode bench: step compute failed (%d)";
    return r;
}

// One decoder of `Shape` in a CPU buffer (tensors in the order of a file's
// table: per block its norms, q, k, v, o, the q/k norms, gate, up, down), packed
// by the families' load step, with a session of `threads` and an F16 cache.
class BenchDecoder {
public:
    BenchDecoder(const Shape& sh, ggml_type type, int threads, int n_ctx, bool pack_qkv, Options::Placement placement)
        : threads(threads) {
        keys.n_layers = sh.layers;
        keys.hidden_size = sh.hidden;
        keys.intermediate_size = sh.inter;
        keys.n_heads = sh.heads;
        keys.n_kv_heads = sh.kv_heads;
        keys.head_dim = sh.head_dim;
        keys.rms_norm_eps = 1e-6f;
        keys.rope_theta = 1e6f;
        keys.max_position_embeddings = 65536;
        keys.tie_word_embeddings = sh.tied;
        keys.vocab_size = sh.vocab;
        const int64_t H = sh.hidden, I = sh.inter, Q = int64_t{sh.heads} * sh.head_dim,
                      KV = int64_t{sh.kv_heads} * sh.head_dim;
        ggml_init_params p{ggml_tensor_overhead() * (16 * static_cast<size_t>(sh.layers) + 16), nullptr, true};
        ctx_ = ggml_init(p);
        std::vector<std::pair<ggml_tensor*, float>> matrices;
        auto mat = [&](int64_t a, int64_t b, float scale) {
            ggml_tensor* t = ggml_new_tensor_2d(ctx_, type, a, b);
            matrices.push_back({t, scale});
            return t;
        };
        std::vector<ggml_tensor*> norms;
        auto vec = [&](int64_t a) {
            ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, a);
            norms.push_back(t);
            return t;
        };
        w.token_embd = mat(H, sh.vocab, 0.5f);
        for (int l = 0; l < sh.layers; ++l) {
            al::DecoderBlock b;
            b.norm_attn = vec(H);
            b.norm_ffn = vec(H);
            b.q = mat(H, Q, 0.05f);
            b.k = mat(H, KV, 0.05f);
            b.v = mat(H, KV, 0.05f);
            b.o = mat(Q, H, 0.05f);
            if (sh.qk_norms) b.q_norm = vec(sh.head_dim), b.k_norm = vec(sh.head_dim);
            b.gate = mat(H, I, 0.05f);
            b.up = mat(H, I, 0.05f);
            b.down = mat(I, H, 0.05f);
            w.blocks.push_back(b);
        }
        w.output_norm = vec(H);
        if (!sh.tied) w.output = mat(H, sh.vocab, 0.05f);
        cpu_ = ggml_backend_cpu_init();
        model.plan.backends = {cpu_};
        model.plan.primary = cpu_;
        model.weight_ctx = nullptr;
        if (!(placement == Options::Placement::mapped ? map_weights(matrices, norms, threads)
                                                      : copy_weights(matrices, norms, threads, placement)))
            return;
        if (al::pack_decoder(model, keys, w, "decode bench") != RAVLIN_OK) return;
        if (!pack_qkv)
            for (al::DecoderBlock& b : w.blocks) b.qkv = nullptr;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        sp.kv_type = 2;
        if (al::init_session(s, &model, sp, keys, n_ctx, "decode bench: cache") != RAVLIN_OK) return;
        if (al::ensure_scheduler(s, "decode bench run") != RAVLIN_OK) return;
        dec.table = &table;
        dec.keys = &keys;
        dec.w = &w;
        dec.embedding_scale = sh.embedding_scale;
        dec.attention_scale = sh.attention_scale;
        dec.residual_scale = sh.residual_scale;
        dec.logits_scale = sh.logits_scale;
        ok = true;
    }
    ~BenchDecoder() {
        s.kv.free();
        s.release_scratch();
        model.packed.free();
        storage_.reset();
        if (ctx_) ggml_free(ctx_);
        // The model's plan frees the backend.
    }
    BenchDecoder(const BenchDecoder&) = delete;
    BenchDecoder& operator=(const BenchDecoder&) = delete;

    // Bytes a step reads at `ctx` visible positions: every weight once (the
    // token embedding's one row unless it is the head) and the cache's keys
    // and values of those positions.
    double step_bytes(int ctx) const {
        double b = 0;
        auto add = [&](const ggml_tensor* t) {
            if (t) b += static_cast<double>(ggml_nbytes(t));
        };
        for (const al::DecoderBlock& blk : w.blocks)
            for (const ggml_tensor* t : {blk.norm_attn, blk.norm_ffn, blk.q_norm, blk.k_norm, blk.o, blk.down})
                add(t);
        for (const al::DecoderBlock& blk : w.blocks) {
            if (blk.qkv) {
                add(blk.qkv);
            } else {
                add(blk.q), add(blk.k), add(blk.v);
            }
            add(blk.gate_up);
        }
        add(w.output_norm);
        add(w.output ? w.output : w.token_embd);
        if (w.output) b += static_cast<double>(ggml_row_size(w.token_embd->type, w.token_embd->ne[0]));
        b += 2.0 * keys.n_layers * ctx * keys.n_kv_heads * keys.head_dim * static_cast<double>(ggml_element_size(s.kv.k));
        return b;
    }

    al::DecoderKeys keys;
    al::DecoderWeights w;
    al::DecoderTable table = decode_table();
    al::RunTable run = decode_run_table();
    al::Model model;
    al::Session s;
    al::Decoder dec;
    int threads;
    bool ok = false;

    // MiB of the weights, their packed copies and the cache.
    double placed_mib() const {
        double b = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t))
            b += static_cast<double>(ggml_nbytes(t));
        for (ggml_backend_buffer_t buf : {model.packed.buffer, model.packed_qkv.buffer, s.kv.buffer})
            if (buf) b += static_cast<double>(ggml_backend_buffer_get_size(buf));
        return b / (1024.0 * 1024.0);
    }

private:
    using Matrices = std::vector<std::pair<ggml_tensor*, float>>;

    // The engine's copied-weight buffer (or a plain CPU buffer), filled in place.
    bool copy_weights(const Matrices& matrices, const std::vector<ggml_tensor*>& norms, int threads,
                      Options::Placement placement) {
        if (placement == Options::Placement::plain) {
            storage_.copied_buffer = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
            if (!storage_.copied_buffer) return false;
        } else if (ravlin::load_common::allocate_copied_weights(ctx_, model.plan, "decode bench", storage_) != RAVLIN_OK) {
            return false;
        }
        uint64_t seed = 1;
        for (auto [t, scale] : matrices) fill_matrix(t, t->data, scale, seed++, threads);
        for (ggml_tensor* t : norms) std::fill_n(static_cast<float*>(t->data), ggml_nelements(t), 1.0f);
        return true;
    }

    // The weights written to a file in the context's order, the file dropped
    // from the page cache and mapped as the engine maps a model.
    bool map_weights(const Matrices& matrices, const std::vector<ggml_tensor*>& norms, int threads) {
        constexpr size_t k_align = 64;
        std::vector<std::pair<ggml_tensor*, size_t>> at;
        size_t size = 0, largest = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t)) {
            at.push_back({t, size});
            size += (ggml_nbytes(t) + k_align - 1) / k_align * k_align;
            largest = std::max(largest, ggml_nbytes(t));
        }
        const std::string path = ravlin::fixtures::temp_model_path("decode_bench_weights.bin");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        std::vector<char> staging;
        uint64_t seed = 1;
        for (auto [t, scale] : matrices) {
            staging.resize(ggml_nbytes(t));
            fill_matrix(t, staging.data(), scale, seed++, threads);
            for (auto [u, offset] : at)
                if (u == t) ok = ok && write_at(fd, staging.data(), ggml_nbytes(t), offset);
        }
        for (ggml_tensor* t : norms) {
            const std::vector<float> ones(static_cast<size_t>(ggml_nelements(t)), 1.0f);
            for (auto [u, offset] : at)
                if (u == t) ok = ok && write_at(fd, ones.data(), ggml_nbytes(t), offset);
        }
        ok = ok && ::fdatasync(fd) == 0;
        if (ok) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        std::string err;
        ok = ok && storage_.file.open(path.c_str(), &err);
        ::unlink(path.c_str());  // the mapping keeps the data
        if (!ok) return false;
        storage_.mapped_buffer = ggml_backend_dev_buffer_from_host_ptr(ggml_backend_get_device(cpu_), storage_.file.data,
                                                                       storage_.file.size, largest);
        if (!storage_.mapped_buffer) return false;
        ggml_backend_buffer_set_usage(storage_.mapped_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (auto [t, offset] : at)
            if (ggml_backend_tensor_alloc(storage_.mapped_buffer, t, static_cast<char*>(storage_.file.data) + offset) !=
                GGML_STATUS_SUCCESS)
                return false;
        return true;
    }

    ggml_context* ctx_ = nullptr;
    ggml_backend_t cpu_ = nullptr;
    ravlin::load_common::WeightStorage storage_;
};

struct Loop {
    double wall_ms = 0;     // per step, the whole greedy loop
    double compute_ms = 0;  // per step, the graph computations alone
    int steps = 0;
    int nodes = 0;      // nodes of the step graph that compute (views and reshapes left out)
    int hand_offs = 0;  // of them, the nodes handed to the threads together
};

bool is_view_op(ggml_op op) {
    return op == GGML_OP_NONE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE ||
           op == GGML_OP_TRANSPOSE;
}

// One greedy loop of `steps` tokens after `ctx` cached positions.
Loop greedy_loop(BenchDecoder& d, int ctx, int steps, int window) {
    Loop r;
    d.s.kv.n_filled = d.s.kv.n_pos = ctx;
    d.s.runner.clock.reset();
    al::GreedyArgs a;
    a.T_prompt = ctx;
    a.first = 11;
    a.eos = -1;
    a.budget = steps + 1;
    a.max_n_kv = window;
    a.flash = d.s.dec_use_flash;
    al::GreedyHooks h;
    h.after_step = [&](const std::vector<int32_t>&, const al::StepGraph& g) -> ravlin_status {
        if (r.nodes == 0) {
            for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i)
                r.nodes += is_view_op(ggml_graph_node(g.graph, i)->op) ? 0 : 1;
            r.hand_offs = ggml_cpu_graph_hand_offs(g.graph, d.threads);
        }
        return RAVLIN_OK;
    };
    al::GreedyResult gr;
    const auto t0 = Clock::now();
    if (al::greedy_decode(d.s, d.dec, d.run, a, gr, h) != RAVLIN_OK) return r;
    const double wall = ms_since(t0);
    r.steps = gr.steps;
    if (r.steps > 0) {
        r.wall_ms = wall / r.steps;
        r.compute_ms = d.s.runner.clock.at(Stage::step, Phase::compute).ms() / r.steps;
    }
    return r;
}

void print_costs(const char* what, const OpProfile& p, const std::map<std::string, OpProfile::Cost>& costs, int top,
                 int steps) {
    const double total = p.total_us();
    std::printf("  by %s (ms per step):\n", what);
    for (const auto& [name, cost] : OpProfile::top(costs, static_cast<size_t>(top)))
        std::printf("    %8.3f %5.1f%%  x%-5lld %s\n", cost.us * 1e-3 / steps, total > 0 ? 100 * cost.us / total : 0.0,
                    static_cast<long long>(cost.count / std::max(steps, 1)), name.c_str());
}

bool wanted(const Shape& sh, const Options& o) {
    if (o.only.empty()) return sh.by_default;
    for (const std::string& n : o.only)
        if (std::string(sh.name).find(n) != std::string::npos) return true;
    return false;
}

void quiet(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    ravlin_log_set(quiet, nullptr);
    const double node_us = node_cost_us(o.threads);
    std::printf("threads %d, %d cached positions, %d steps, fastest of %d loops, weights %s; one pool hand-off %.2f us\n",
                o.threads, o.ctx, o.steps, o.runs, o.weights == Options::Placement::mapped   ? "memory-mapped from a file"
                : o.weights == Options::Placement::copied ? "copied"
                                                          : "in a plain CPU buffer", node_us);
    std::printf("read GB/s: the best of the read probe on 4 KiB and on huge pages (4k / huge, share of the probe in huge "
                "pages); huge%%: share of the weights and the cache in huge pages\n");
    std::printf("%-12s %-5s %6s %9s %9s %8s %8s %8s %7s %6s %9s %8s %6s %16s\n", "decoder", "type", "window",
                "ms/token", "compute", "MB/token", "GB/s", "read GB/s", "share", "nodes", "hand-offs", "sync ms", "huge%",
                "4k / huge GB/s");
    for (const Shape& sh : k_shapes) {
        if (!wanted(sh, o)) continue;
        for (const ggml_type type : o.types) {
            const int window =
                o.window >= o.ctx + o.steps + 1 ? o.window : al::pow2_positions(int64_t{o.ctx} + o.steps + 1, 65536);
            const double huge_before = huge_mib();
            BenchDecoder d(sh, type, o.threads, window, !o.unpacked_qkv, o.weights);
            if (!d.ok) {
                std::printf("%-12s %-5s setup failed\n", sh.name, ggml_type_name(type));
                continue;
            }
            greedy_loop(d, o.ctx, 4, window);  // warm-up
            const double weights_huge = std::clamp((huge_mib() - huge_before) / d.placed_mib(), 0.0, 1.0);
            // The memory rate next to each decoder, before and after its loops: the
            // machine's load moves both.
            ReadRate rate;
            rate.update(o.threads);
            Loop best;
            for (int i = 0; i < o.runs; ++i) {
                const Loop l = greedy_loop(d, o.ctx, o.steps, window);
                if (l.steps > 0 && (best.steps == 0 || l.wall_ms < best.wall_ms)) best = l;
            }
            rate.update(o.threads);
            const double bw = rate.best();
            const double bytes = d.step_bytes(o.ctx + o.steps / 2);
            const double gbs = best.wall_ms > 0 ? bytes / (best.wall_ms * 1e-3) * 1e-9 : 0;
            std::printf(
                "%-12s %-5s %6d %9.2f %9.2f %8.0f %8.1f %8.1f %6.0f%% %6d %9d %8.2f %5.0f%% %6.1f / %4.1f (%3.0f%%)\n",
                sh.name, ggml_type_name(type), window, best.wall_ms, best.compute_ms, bytes * 1e-6, gbs, bw,
                bw > 0 ? 100 * gbs / bw : 0.0, best.nodes, best.hand_offs, best.hand_offs * node_us * 1e-3,
                100 * weights_huge, rate.small, rate.huge, 100 * rate.huge_share);
            std::fflush(stdout);
            if (o.profile) {
                OpProfile prof;
                prof.install(d.s.runner.sched);
                const Loop l = greedy_loop(d, o.ctx, o.steps, window);
                prof.remove(d.s.runner.sched);
                print_costs("operation", prof, prof.by_op(), o.top, l.steps);
                print_costs("node", prof, prof.by_node(), o.top, l.steps);
            }
        }
    }
    return 0;
}
