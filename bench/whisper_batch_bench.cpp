// Whisper batched against serial decoding of 4 utterances of 10 s on a generated
// model at the real base size (random weights), greedy without temperature
// fallback or timestamps, 8 threads. Prints the decoder time per token of each
// way and, in the batched case, the ratio batched / serial.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "arch/whisper/whisper.h"
#include "core/seams/test_family.h"
#include "fixtures/temp_model_file.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;
namespace wh = ravlin::whisper;

namespace {

// Every special token but end of text is suppressed, so that no row stops
// inside its window on a stray timestamp and every row decodes its full tier.
const std::string& model_path() {
    static std::string p;
    // The path is held in a function-local static, so the model is generated on first use and both
    // benchmarks load the same file.
    if (p.empty()) {
        p = fx::process_model_file("ravlin_bench_batch_base.gguf", [](fx::GgufWriter& w) {
            const auto g = fx::WhisperGeometry::base();
            fx::whisper_gguf_model(w, g);
            std::vector<int32_t> ids;
            // The list starts at 50258, one past Whisper's end of text token 50257, which stays
            // allowed, and runs to the last id of the vocabulary.
            for (int32_t id = 50258; id < g.n_vocab; ++id) ids.push_back(id);
            w.set_arr_i32("stt.whisper.suppress_tokens", ids);
        });
    }
    return p;
}

// Everything one benchmark needs. ptrs[i] and counts[i] describe clips[i], and rp.ext points at
// the ext member, so clips must stay unchanged after open(). The unique_ptr member and the
// declared destructor keep a Setup from being copied or moved, which would leave those pointers
// aimed at the old object.
struct Setup {
    ravlin_model* model = nullptr;
    std::unique_ptr<wh::WhisperSession> session;
    std::vector<std::vector<float>> clips;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    ravlin_run_params rp{};
    ravlin_whisper_run_ext ext{};

    // Call it once: a second call would overwrite the model pointer and append the clips again. On
    // failure it returns at once and leaves what was already loaded to the destructor.
    bool open() {
        ravlin_log_set(nullptr, nullptr);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        if (ravlin_model_load_file(model_path().c_str(), &lp, &model) != RAVLIN_OK) return false;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 8;
        ravlin_session* raw = nullptr;
        if (wh::arch.init_context(model, sp, &raw) != RAVLIN_OK) return false;
        // The cast is unchecked; it holds because the session was created through the Whisper
        // family's own arch.
        session.reset(static_cast<wh::WhisperSession*>(raw));
        for (double hz : {220.0, 330.0, 440.0, 550.0}) clips.push_back(fx::sine(10.0, hz));
        for (auto& c : clips) {
            ptrs.push_back(c.data());
            counts.push_back(static_cast<int>(c.size()));
        }
        ravlin_run_params_init(&rp);
        rp.language = "en";
        rp.timestamps = RAVLIN_TIMESTAMPS_NONE;
        ravlin_whisper_run_ext_init(&ext);
        ext.temperature_inc = 0.0f;
        ext.seed = 1;
        rp.ext = &ext;
        return true;
    }
    ~Setup() {
        // Members are destroyed only after this body, so without the explicit reset the session
        // would outlive the model it was created from.
        session.reset();
        ravlin_model_free(model);
    }
};

// Written by serial() and read by batched(); it stays 0 when the serial case did not run, and then
// no ratio is reported.
double g_serial_ms_per_token = 0.0;

void serial(benchmark::State& state) {
    Setup s;
    if (!s.open()) {
        state.SkipWithError("model load failed");
        return;
    }
    double decode_ms = 0.0;
    int64_t tokens = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < s.clips.size(); ++i) {
            wh::whisper_run(s.session.get(), s.ptrs[i], s.counts[i], s.rp);
            decode_ms += static_cast<double>(s.session->decode_us) / 1e3;
            const ravlin::StageClock& c = s.session->runner.clock;
            // Prompt and step computes both count as tokens, so a clip with 1 prompt compute and
            // 50 steps adds 51.
            tokens += c.at(ravlin::Stage::prompt, ravlin::Phase::compute).count +
                      c.at(ravlin::Stage::step, ravlin::Phase::compute).count;
        }
    }
    g_serial_ms_per_token = tokens ? decode_ms / static_cast<double>(tokens) : 0.0;
    state.counters["decode_ms_per_token"] = g_serial_ms_per_token;
    state.counters["tokens"] = static_cast<double>(tokens);
}

void batched(benchmark::State& state) {
    Setup s;
    if (!s.open()) {
        state.SkipWithError("model load failed");
        return;
    }
    wh::WhisperBatchStats stats;
    wh::WhisperBatchOptions o;
    o.stats = &stats;
    ravlin::test_seams::ScopedGpuKind gpu(1);  // the CPU backend is serial by default
    double decode_ms = 0.0;
    int64_t tokens = 0;
    for (auto _ : state) {
        // Drops the previous iteration's results so that each batch starts with an empty list.
        s.session->batch_results.clear();
        wh::whisper_run_batch_with(s.session.get(), s.ptrs.data(), s.counts.data(), static_cast<int>(s.clips.size()),
                                   s.rp, o);
        decode_ms += static_cast<double>(stats.decode_us) / 1e3;
        tokens += stats.tokens;
        // Rows decoded serially would blend the two ways into one time per token, so the result is
        // marked as an error.
        if (stats.serial) state.SkipWithError("rows left the batch");
    }
    const double per_token = tokens ? decode_ms / static_cast<double>(tokens) : 0.0;
    state.counters["decode_ms_per_token"] = per_token;
    state.counters["tokens"] = static_cast<double>(tokens);
    // Below 1 the batch is cheaper per token: 8 ms against 20 ms serial gives 0.4.
    if (g_serial_ms_per_token > 0.0) state.counters["ratio_to_serial"] = per_token / g_serial_ms_per_token;
}

}  // namespace

// Registered before the batched case, because that one divides by the figure this one leaves
// behind.
BENCHMARK(serial)->Name("whisper_base_4x10s/serial")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(batched)->Name("whisper_base_4x10s/batched")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
