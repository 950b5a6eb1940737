// The attention encoder-decoder families (Cohere ASR, Canary) at real sizes with
// random weights on the CPU backend, 8 threads (each also at 2 threads, the
// figures a machine shared with other work gives):
//  - F16MatMul: ggml's F16 matrix product at width 1024, the practical limit the
//    other figures are read against (FLOP/s);
//  - Encoder: 30 s of audio through the FastConformer encoder of width 1024 with
//    24 blocks (ms per iteration; per second of audio in the counters);
//  - DecoderStep: one token of a decoder of width 1024, the graph rebuilt per
//    step (CPU-type path) or one fixed step graph (GPU-type path);
//  - SingleRun30s / Batch8x10s: whole runs through the C interface on a model
//    file whose end token never wins (head bias -100) and whose n_ctx fixes the
//    decoded length: encoder time per audio second, decode time per token,
//    realtime factor, and batched against serial throughput.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "cohere_bench_support.h"
#include "core/seams/test_family.h"
#include "encdec/encdec_graph.h"
#include "fixtures/cohere_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph/rel_pos_table.h"

namespace ed = ravlin::encdec;
namespace fx = ravlin::fixtures;

namespace {

// Value the shared backend starts with. BM_Encoder and BM_DecoderStep set their own thread count
// on that same backend and put this one back at their end, so that the next benchmark does not
// inherit theirs.
constexpr int kThreads = 8;
using namespace ravlin::bench::cohere_setup::sizes;

// Sizes for the weight table and for every graph built here. num_mels has to stay equal to the 128
// rows per frame that BM_Encoder allocates for its input.
ed::Geometry geometry() {
    ed::Geometry g;
    // These values bind to the fields by position, so a field added or moved in the encoder's
    // struct shifts the ones after it.
    g.encoder = {kEncLayers, kD, kHeads, kFF, kKernel, 8, kChannels, 5000, true};
    g.decoder.n_layers = kDecLayers;
    g.decoder.d_model = kD;
    g.decoder.n_heads = kDecHeads;
    g.decoder.d_ff = kInner;
    g.decoder.max_positions = kPositions;
    g.decoder.activation = "relu";
    g.num_mels = 128;
    g.vocab = kVocab;
    return g;
}

// Takes the work of one iteration. The invariant-rate flag multiplies it by the iteration count
// and divides by the measured time, so callers must not multiply by iterations themselves. For 512
// rows the matrix product reports 2 * 1024 * 4096 * 512, about 4.29 GFLOP.
void report(benchmark::State& state, double flops) {
    state.counters["GFLOP"] = flops * 1e-9;
    state.counters["FLOP/s"] =
        benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::OneK::kIs1000);
}

// The family's table at real sizes in one CPU buffer: F16 matrices and kernels,
// F32 vectors, small repeating values.
class Model {
public:
    Model() : geo(geometry()) {
        // The context holds tensor headers only (no_alloc is true), with room for 4096 of them.
        // The data gets its memory from the backend buffer allocated further down.
        ggml_init_params p{4096 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(p);
        using ravlin::weights::Kinds;
        ravlin::weights::make_tensors(
            ed::table_for(ravlin::cohere::tensor_table(), geo), geo, w,
            [&](const auto& spec, const std::string&, const std::vector<int64_t>& ne, int) -> ggml_tensor* {
                const ggml_type type = spec.kinds == Kinds::f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
                return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
            });
        // The batch-norm scale and shift of each block are made by hand here. They must exist
        // before the buffer is allocated, because that call gives memory to the tensors the
        // context holds at that moment.
        for (ed::EncoderBlock& b : w.enc) {
            b.bn_scale = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kD);
            b.bn_shift = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kD);
        }
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, kThreads);
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        // The odd length shares no factor with a row width of 1024, so successive rows start at
        // different places in the pattern and are not copies of one another.
        std::vector<float> pattern(4099);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = 0.02f * std::sin(0.37f * float(i));
        std::vector<ggml_fp16_t> half(pattern.size());
        ggml_fp32_to_fp16_row(pattern.data(), half.data(), static_cast<int64_t>(half.size()));
        for (ggml_tensor* x = ggml_get_first_tensor(ctx_); x; x = ggml_get_next_tensor(ctx_, x)) {
            const size_t n = static_cast<size_t>(ggml_nelements(x)), es = ggml_element_size(x);
            // Copies the pattern end to end, with a shorter last piece. A tensor of 10000 elements
            // gets 4099, 4099 and 1802. Offsets and sizes are in bytes, so both are scaled by the
            // element size, and the source must match the tensor's type: F16 from the converted
            // copy, F32 from the original.
            for (size_t at = 0; at < n; at += pattern.size()) {
                const size_t k = std::min(pattern.size(), n - at);
                ggml_backend_tensor_set(x,
                                        x->type == GGML_TYPE_F16 ? static_cast<const void*>(half.data())
                                                                 : static_cast<const void*>(pattern.data()),
                                        at * es, k * es);
            }
        }
    }
    // The buffer goes before the backend it was allocated from. The context owns just the headers
    // and can go last.
    ~Model() {
        ggml_backend_buffer_free(buf_);
        ggml_backend_free(backend);
        ggml_free(ctx_);
    }
    ed::Geometry geo;
    ed::Weights w;
    ggml_backend_t backend = nullptr;

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

// Built on first use and kept until the program ends, so a run filtered to other benchmarks does
// not pay for filling the weights. Its backend, thread count included, is state that the encoder
// and decoder benchmarks share.
Model& model() {
    static Model m;
    return m;
}

// Graph memory of one benchmark: a header-only context for the graph and its tensors, and an
// allocator that places the tensor data in the backend's default buffer type. A graph built in ctx
// is usable only while this object lives.
struct Scratch {
    explicit Scratch(ggml_backend_t backend) : alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))) {
        ggml_init_params p{ggml_tensor_overhead() * 32768 + ggml_graph_overhead_custom(32768, false), nullptr, true};
        ctx = ggml_init(p);
    }
    ~Scratch() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }
    ggml_context* ctx;
    ggml_gallocr_t alloc;
};

// Arguments: rows, threads.
void BM_F16MatMul(benchmark::State& state) {
    // K is the shared inner width, N the rows of the weight and M the rows of the input, so the
    // result is N by M and costs 2 * K * N * M operations.
    const int64_t K = kD, N = 4 * kD, M = state.range(0);
    // Unlike the other contexts here, this one holds the tensor data too. With 512 rows the weight
    // takes 8 MiB, the input 2 MiB and the result 8 MiB, which leaves room in the 64 MiB; a much
    // larger row argument needs a larger pool.
    ggml_init_params p{size_t{64} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, N);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    std::memset(w->data, 0, ggml_nbytes(w));
    std::vector<float> xs(static_cast<size_t>(K * M));
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.1f * float(i));
    std::memcpy(x->data, xs.data(), ggml_nbytes(x));
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_cplan plan = ggml_graph_plan(gf, static_cast<int>(state.range(1)), nullptr);
    std::vector<uint8_t> work(plan.work_size);
    // The plan does not own its work memory. It must point at work_size bytes before the first
    // compute, and the vector has to outlive the loop.
    plan.work_data = work.data();
    for (auto _ : state) ggml_graph_compute(gf, &plan);
    report(state, 2.0 * K * N * M);
    ggml_free(ctx);
}

using ravlin::bench::cohere_setup::encoder_flops;

// Arguments: seconds of audio, threads.
void BM_Encoder(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    // Mel frames at 100 per second plus one: 30 s gives 3001.
    const int n = seconds * 100 + 1;
    Model& m = model();
    ggml_backend_cpu_set_n_threads(m.backend, static_cast<int>(state.range(1)));
    Scratch s(m.backend);
    const ed::EncoderBuild g =
        ed::build_encoder_graph(s.ctx, ravlin::cohere::family(), m.w, m.geo, n, ravlin::k_ggml_type_auto, true, "CPU");
    // The graph's inputs have no memory until the allocator has run, so this has to succeed before
    // any tensor is set below.
    if (!g.usable() || !ggml_gallocr_alloc_graph(s.alloc, g.graph)) {
        state.SkipWithError("encoder graph");
        return;
    }
    const int T = static_cast<int>(g.output->ne[1]);
    std::vector<float> mel(static_cast<size_t>(128) * n);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.013f * float(i));
    std::vector<float> table, inv;
    // Positions and mel are filled once, ahead of the loop, so the timed part is the graph's
    // compute alone.
    ed::fill_positions(g, kD, table, inv);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.pos_in, table.data(), 0, ggml_nbytes(g.pos_in));
    for (auto _ : state) ggml_backend_graph_compute(m.backend, g.graph);
    report(state, encoder_flops(n, T));
    // Seconds of compute per second of audio.
    state.counters["per_audio_s"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["T_enc"] = T;
    ggml_backend_cpu_set_n_threads(m.backend, kThreads);
}

// Work of one decoder token over n_kv self and t cross positions.
double step_flops(int n_kv, int t) {
    const double Hd = kD;
    // Per layer: six square products (four in self-attention, query and output in cross-attention)
    // make 12 * Hd * Hd, the two feed-forward matrices 4 * Hd * kInner, and scores plus weighted
    // sums 4 * Hd per attended position. With 376 cross positions that last part is 4 * 376 * 1024
    // = 1540096. The output head is added once, outside the layers.
    return kDecLayers * (12 * Hd * Hd + 4 * Hd * kInner + 4.0 * n_kv * Hd + 4.0 * t * Hd) + 2 * Hd * kVocab;
}

// Arguments: fixed (1) or rebuilt (0), the position decoded, threads.
void BM_DecoderStep(benchmark::State& state) {
    const bool fixed = state.range(0) != 0;
    const int pos = static_cast<int>(state.range(1)), t_enc = 376;
    Model& m = model();
    ggml_backend_cpu_set_n_threads(m.backend, static_cast<int>(state.range(2)));
    const ravlin::encdec::Family& fam = ravlin::cohere::family();
    ravlin::graph::KvCache kv;
    // Room for kPositions self-attention entries and t_enc cross-attention entries per layer. Both
    // step paths below work on this cache.
    ed::kv_cache_init(kv, fam, m.backend, kPositions, t_enc, kD, kDecLayers, GGML_TYPE_F16);
    Scratch s(m.backend);
    const int32_t tok = 7;
    // The cache index is a 64-bit input, set with 8 bytes below, while token and position are
    // 32-bit and set with 4.
    const int64_t row = pos;
    if (fixed) {
        // The fixed path builds and allocates its graph once, outside the timed loop. An iteration
        // then only writes inputs, computes and reads the winning token back.
        const ed::StepBuild g = ed::build_step_graph(s.ctx, fam, m.w, m.geo, kv, kPositions, t_enc, true);
        ggml_gallocr_alloc_graph(s.alloc, g.graph);
        // Every cache position starts closed at minus infinity, then the first pos + 1 are opened
        // with zero. For position 100 that is entries 0 to 100. pos must stay below kPositions, or
        // the fill runs past the vector.
        std::vector<ggml_fp16_t> mask(kPositions, ggml_fp32_to_fp16(-INFINITY));
        std::fill_n(mask.begin(), pos + 1, ggml_fp32_to_fp16(0.0f));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        int32_t next = 0;
        for (auto _ : state) {
            ggml_backend_tensor_set(g.token_id, &tok, 0, 4);
            ggml_backend_tensor_set(g.pos_id, &pos, 0, 4);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, 8);
            ggml_backend_graph_compute(m.backend, g.graph);
            ggml_backend_tensor_get(g.argmax, &next, 0, 4);
            benchmark::DoNotOptimize(next);
        }
        // The fixed graph attends over the whole cache and hides unused entries by the mask, so
        // its work counts kPositions whatever the position decoded.
        report(state, step_flops(kPositions, t_enc));
    } else {
        for (auto _ : state) {
            // Empties the header context so that each step is rebuilt in the same memory; without
            // it the headers of successive steps would pile up until the context is full. The new
            // tensors have no data memory, hence the allocation inside the loop as well.
            ggml_reset(s.ctx);
            const ed::DecoderBuild g =
                ed::build_decoder_graph_kv(s.ctx, fam, m.w, m.geo, kv, 1, pos, t_enc, true, true);
            ggml_gallocr_alloc_graph(s.alloc, g.graph);
            ggml_backend_tensor_set(g.token_ids, &tok, 0, 4);
            ggml_backend_tensor_set(g.pos_ids, &pos, 0, 4);
            ggml_backend_graph_compute(m.backend, g.graph);
            int32_t next = 0;
            ggml_backend_tensor_get(g.argmax, &next, 0, 4);
            benchmark::DoNotOptimize(next);
        }
        // This graph covers just the positions filled so far, 101 for position 100, so its work is
        // smaller than that of the fixed path.
        report(state, step_flops(pos + 1, t_enc));
    }
    kv.free();
    ggml_backend_cpu_set_n_threads(m.backend, kThreads);
}

// ---- whole runs through the C interface ----------------------------------------

constexpr int kPrompt = 10, kDecoded = 100;

// The static initializer writes the file on the first call and registers its removal at exit. The
// exit handler must be a plain function and so cannot capture the path; it spells the name again,
// and the two spellings have to stay equal.
const std::string& model_file() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "ravlin_encdec_bench.gguf").string();
        fx::GgufWriter w;
        ravlin::bench::cohere_setup::write_model(w);
        w.write(p);
        std::atexit(
            [] { std::filesystem::remove(std::filesystem::temp_directory_path() / "ravlin_encdec_bench.gguf"); });
        return p;
    }();
    return path;
}

// Owns a model and one session on it. When loading fails both pointers stay null, which open()
// detects by testing the session.
struct Loaded {
    explicit Loaded(int threads) {
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        if (ravlin_model_load_file(model_file().c_str(), &lp, &model) != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        // Ten prompt tokens plus 100 decoded ones fill the context exactly. This is what fixes the
        // decoded length, and BM_SingleRun30s divides by the same kDecoded.
        sp.n_ctx = kPrompt + kDecoded;
        ravlin_session_init(model, &sp, &session);
    }
    ~Loaded() {
        // Undoes the override that open() set, so the forced path does not leak into benchmarks
        // that run later.
        ravlin::test_seams::set_gpu_kind_override(-1);
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

// A tone whose frequency sways by 300 Hz either side of f0. Adding up the phase sample by sample
// keeps the wave continuous while the frequency moves; computing it from the time directly would
// give a different sweep.
std::vector<float> speechlike(double seconds, double f0) {
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    double phase = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        phase += 2 * M_PI * (f0 + 300 * std::sin(i / 3000.0)) / 16000;
        v[i] = static_cast<float>(0.3 * std::sin(phase));
    }
    return v;
}

// A loaded model with the chosen step path (argument 0: 1 forces the GPU-type
// path, 0 the CPU-type one) and thread count (argument 1); null after an error.
std::unique_ptr<Loaded> open(benchmark::State& state) {
    ::setenv("RAVLIN_NO_REPETITION_GUARD", "1", 1);
    // Set before the model and session are created, so that both are set up under the chosen path.
    // After a failed load the destructor of Loaded resets it again.
    ravlin::test_seams::set_gpu_kind_override(state.range(0) ? 1 : 0);
    auto l = std::make_unique<Loaded>(static_cast<int>(state.range(1)));
    if (l->session) return l;
    state.SkipWithError("model");
    return nullptr;
}

// Per-step graphs (0) or the fixed step graph (1).
void BM_SingleRun30s(benchmark::State& state) {
    const auto loaded = open(state);
    if (!loaded) return;
    Loaded& l = *loaded;
    const auto audio = speechlike(30.0, 220.0);
    // The first field carries the struct's own size, which the timing call expects to be filled in
    // by the caller.
    ravlin_timings t{sizeof(ravlin_timings), 0, 0, 0, 0};
    double enc = 0, dec = 0, total = 0;
    for (auto _ : state) {
        const ravlin_status st = ravlin_run(l.session, audio.data(), static_cast<int>(audio.size()), nullptr);
        // Truncation is the wanted outcome: the context filled up before an end token. Any other
        // status, success included, would mean that the token count is not kDecoded and the time
        // per token is wrong.
        if (st != RAVLIN_ERR_OUTPUT_TRUNCATED) state.SkipWithError("decoded length");
        ravlin_get_timings(l.session, &t);
        enc += t.encode_ms, dec += t.decode_ms, total += t.mel_ms + t.encode_ms + t.decode_ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["enc_ms_per_audio_s"] = enc / n / 30.0;
    state.counters["dec_ms_per_token"] = dec / n / kDecoded;
    // Audio time over mean processing time. If mel, encoder and decoder together take 1500 ms per
    // run, this is 30000 / 1500 = 20.
    state.counters["realtime_x"] = 30.0 * 1000.0 / (total / n);
}

// Serial (0) or batched (1).
void BM_Batch8x10s(benchmark::State& state) {
    // The first argument acts only through open(), as the choice of step path. The timed call is
    // ravlin_run_batch for both of its values.
    const auto loaded = open(state);
    if (!loaded) return;
    Loaded& l = *loaded;
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptr;
    std::vector<int> counts;
    for (int i = 0; i < 8; ++i) audio.push_back(speechlike(10.0, 150.0 + 40 * i));
    // The pointers refer to the buffers inside audio, so that vector must be complete before this
    // line and stay unchanged while batches run.
    for (const auto& a : audio) ptr.push_back(a.data()), counts.push_back(static_cast<int>(a.size()));
    for (auto _ : state) {
        // The batch as a whole reports success while the utterances in it report truncation. The
        // last one, index 7, is tested as the sample for all eight.
        if (ravlin_run_batch(l.session, ptr.data(), counts.data(), 8, nullptr) != RAVLIN_OK ||
            ravlin_batch_status(l.session, 7) != RAVLIN_ERR_OUTPUT_TRUNCATED)
            state.SkipWithError("batch");
    }
    // Eight clips of 10 s are 80 s of audio per iteration; an iteration of 4 s therefore shows 20.
    state.counters["audio_s_per_s"] =
        benchmark::Counter(80.0, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::OneK::kIs1000);
}

}  // namespace

// Wall time is used because the work runs on several threads, and the CPU time of the calling
// thread alone would not describe it. The rate counters divide by the same time.
BENCHMARK(BM_F16MatMul)->Args({512, 8})->Args({512, 2})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encoder)->Args({30, 8})->Args({30, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// Both step paths and both run paths, at 8 and at 2 threads.
BENCHMARK(BM_DecoderStep)->ArgsProduct({{0, 1}, {100}, {8, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
// The product of the lists gives four runs, each path with each thread count. One iteration is
// fixed, since a single one already decodes 100 tokens.
BENCHMARK(BM_SingleRun30s)->ArgsProduct({{0, 1}, {8, 2}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Batch8x10s)->ArgsProduct({{0, 1}, {8, 2}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
