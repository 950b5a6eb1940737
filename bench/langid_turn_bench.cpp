// Host-side work of the language-identification and end-of-turn clip models at
// their published sizes: widening the ECAPA-TDNN products from Q8_0 to F16 at
// load (next to a plain copy of the same bytes, the memory-bound limit), the
// first layer's im2col windows of 3 s and 30 s clips, and the Smart Turn clip
// preparation of an 8 s clip.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/smart_turn/smart_turn.h"
#include "fixtures/ecapa_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/smart_turn_fixture.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace {

namespace ec = ravlin::ecapa_tdnn;
namespace fx = ravlin::fixtures;

// The Q8_0 products of a random model of the published size, read back from
// a GGUF file as a load reads them.
class RealQ8Model {
public:
    RealQ8Model() {
        const fx::EcapaGeometry g = fx::EcapaGeometry::real();
        path_ = (std::filesystem::temp_directory_path() / "ravlin_bench_ecapa_q8.gguf").string();
        {
            fx::GgufWriter w;
            fx::ecapa_gguf_keys(w, g);
            fx::EcapaWeights o;
            o.matrix_type = GGML_TYPE_F16;
            o.conv_type = GGML_TYPE_F16;
            o.blk0_type = GGML_TYPE_F16;
            o.q8_0 = true;
            fx::ecapa_gguf_tensors(w, g, o);
            w.write(path_);
        }
        gguf_init_params p{};
        p.no_alloc = false;
        p.ctx = &ctx_;
        gguf_ = gguf_init_from_file(path_.c_str(), p);
        for (ggml_tensor* t = ctx_ ? ggml_get_first_tensor(ctx_) : nullptr; t; t = ggml_get_next_tensor(ctx_, t))
            if (t->type == GGML_TYPE_Q8_0) {
                q8_.push_back(t);
                values_ += ggml_nelements(t);
                bytes_ += ggml_nbytes(t);
            }
    }
    ~RealQ8Model() {
        if (ctx_) ggml_free(ctx_);
        if (gguf_) gguf_free(gguf_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::vector<ggml_tensor*>& q8() const { return q8_; }
    int64_t values() const { return values_; }
    size_t bytes() const { return bytes_; }

private:
    std::string path_;
    gguf_context* gguf_ = nullptr;
    ggml_context* ctx_ = nullptr;
    std::vector<ggml_tensor*> q8_;
    int64_t values_ = 0;
    size_t bytes_ = 0;
};

const RealQ8Model& real_model() {
    static const RealQ8Model m;
    return m;
}

// Every Q8_0 product of the model widened in turn, on up to `range(0)` threads.
void BM_EcapaWidenQ8_0(benchmark::State& state) {
    const RealQ8Model& m = real_model();
    std::vector<float> floats;
    std::vector<ggml_fp16_t> halves;
    for (auto _ : state)
        for (const ggml_tensor* t : m.q8()) {
            ec::widen_q8_0_to_f16(t->data, ggml_nelements(t), floats, halves, static_cast<int>(state.range(0)));
            benchmark::DoNotOptimize(halves.data());
        }
    state.counters["tensors"] = static_cast<double>(m.q8().size());
    state.counters["Mvalues"] = static_cast<double>(m.values()) / 1e6;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.bytes()));
}
BENCHMARK(BM_EcapaWidenQ8_0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: copying the file's Q8_0 bytes once, tensor by tensor.
void BM_EcapaCopyQ8_0Bytes(benchmark::State& state) {
    const RealQ8Model& m = real_model();
    std::vector<uint8_t> out;
    for (auto _ : state)
        for (const ggml_tensor* t : m.q8()) {
            out.resize(ggml_nbytes(t));
            std::memcpy(out.data(), t->data, out.size());
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.bytes()));
}
BENCHMARK(BM_EcapaCopyQ8_0Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first layer's windows and the three reflect gathers of one clip
// (range(0) seconds: 100 frames a second).
void BM_EcapaHostInputs(benchmark::State& state) {
    ec::HParams hp;
    hp.num_mels = 60;
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    hp.dilations = {1, 2, 3, 4, 1};
    const int32_t T = static_cast<int32_t>(state.range(0)) * 100 + 1;
    const std::vector<float> mel = fx::random_floats(static_cast<size_t>(T) * 60, 5);
    std::vector<float> cols;
    std::vector<int32_t> idx;
    for (auto _ : state) {
        ec::build_blk0_im2col(hp, mel, T, cols);
        for (int b = 1; b <= 3; ++b) ec::build_reflect_indices(T, ec::stage_padding(hp, b), idx);
        benchmark::DoNotOptimize(cols.data());
        benchmark::DoNotOptimize(idx.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cols.size() * sizeof(float)));
}
BENCHMARK(BM_EcapaHostInputs)->Arg(3)->Arg(30)->Unit(benchmark::kMicrosecond);

// Left padding and normalisation of a 2 s utterance into the 8 s clip.
void BM_SmartTurnPrepareClip(benchmark::State& state) {
    ravlin::smart_turn::HParams hp;
    hp.max_audio_samples = fx::SmartTurnGeometry::real().max_audio_samples;
    hp.waveform_normalize_eps = 1e-7f;
    const std::vector<float> pcm = fx::random_floats(32000, 9, 0.3f);
    std::vector<float> clip;
    for (auto _ : state) {
        ravlin::smart_turn::prepare_clip(hp, pcm.data(), static_cast<int64_t>(pcm.size()), clip);
        benchmark::DoNotOptimize(clip.data());
    }
}
BENCHMARK(BM_SmartTurnPrepareClip)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
