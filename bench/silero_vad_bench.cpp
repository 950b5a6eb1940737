// Silero VAD on the published weights against ONNX Runtime: the same 10 minutes
// of audio (espeak-ng speech with pauses), one thread each, frames per second.
//
// Needs scripts/deps.sh (the ONNX model, ONNX Runtime for Node.js, espeak-ng, sox).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"

namespace fs = std::filesystem;
namespace sv = ravlin::silero_vad;

namespace {

constexpr double k_seconds = 600.0;
constexpr int k_rate = 16000;

std::string repo_root() { return fs::path(__FILE__).parent_path().parent_path().string(); }

// A single quote can't be escaped inside a single-quoted shell string, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. run() passes its command
// to a shell, so paths and text go through here first.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command line; true when it exits with 0. Its standard output goes to `out`.
bool run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[512];
    std::string text;
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // The loop above has read to end of file, so the child can't be left blocked on a full pipe.
    // pclose gives the wait status, which is nonzero for a failing exit code and for death by
    // signal. The text read so far is handed over even then.
    const int rc = pclose(p);
    if (out) *out = text;
    return rc == 0;
}

// The first variable that is set and not empty wins; an empty one counts as unset.
std::string deps_dir() {
    if (const char* d = std::getenv("RAVLIN_DEPS_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/ravlin-deps";
    return std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/ravlin-deps";
}

std::vector<float> read_f32(const std::string& path) {
    // Opening at the end makes tellg the file size. A file that can't be opened gives an empty
    // vector, and trailing bytes short of a whole float are dropped.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(in ? size_t(in.tellg()) / sizeof(float) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

// Ten minutes of sentences, each followed by a second of silence.
std::vector<float> ten_minutes(const std::string& dir) {
    const std::string wav = dir + "/s.wav", raw = dir + "/s.f32";
    const std::string text =
        "The quick brown fox jumps over the lazy dog. Voice activity detection finds where people speak.";
    // The raw format asked of sox (16 kHz, mono, 32-bit float) must match k_rate and what read_f32
    // reads; pad 0 1 appends the second of silence.
    if (!run("espeak-ng -w " + quote(wav) + " " + quote(text)) ||
        !run("sox " + quote(wav) + " -t raw -r 16000 -c 1 -e floating-point -b 32 " + quote(raw) +
             " vol 0.8 pad 0 1"))
        return {};
    const std::vector<float> piece = read_f32(raw);
    // An empty piece would keep the loop below from ever reaching its total.
    if (piece.empty()) return {};
    std::vector<float> pcm;
    // 600 s at 16000 Hz is 9,600,000 samples. The loop overshoots by part of a piece and the
    // resize cuts it, so the last sentence may end midway.
    const size_t total = size_t(k_seconds * k_rate);
    while (pcm.size() < total) pcm.insert(pcm.end(), piece.begin(), piece.end());
    pcm.resize(total);
    return pcm;
}

// main fills this before the benchmarks run, and BM_SileroVad and our_fps read it. ort_fps stays 0
// when there is no ONNX Runtime figure.
struct Setup {
    ravlin_model* model = nullptr;
    std::vector<float> pcm;
    int frames = 0;
    double ort_fps = 0;
    std::string error;
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_SileroVad(benchmark::State& state) {
    Setup& s = setup();
    // The cast relies on k_vad_ops belonging to this same family. The session only borrows the
    // model, which main frees.
    std::unique_ptr<sv::Session> session(static_cast<sv::Session*>(sv::k_vad_ops.new_session()));
    session->model = s.model;
    session->threads = int(state.range(0));
    std::vector<float> probs(size_t(s.frames));
    for (auto _ : state) {
        // Each pass starts from a reset session, so no pass continues from the state the last one
        // left.
        sv::k_vad_ops.reset(session.get());
        if (sv::k_vad_ops.score(session.get(), s.pcm.data(), s.frames, probs.data()) != RAVLIN_OK) {
            state.SkipWithError("scoring failed");
            break;
        }
        benchmark::DoNotOptimize(probs.data());
    }
    // kIsRate divides the total by the measured time: 18750 frames over 10 iterations count as
    // 187500 frames.
    state.counters["frames_per_s"] =
        benchmark::Counter(double(s.frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Our best rate over three timed passes, for the summary line.
double our_fps() {
    Setup& s = setup();
    std::unique_ptr<sv::Session> session(static_cast<sv::Session*>(sv::k_vad_ops.new_session()));
    session->model = s.model;
    session->threads = 1;
    std::vector<float> probs(size_t(s.frames));
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        sv::k_vad_ops.reset(session.get());
        // The clock starts after the reset, so only scoring is timed here, while the benchmark
        // loop above includes the reset.
        const auto start = std::chrono::steady_clock::now();
        if (sv::k_vad_ops.score(session.get(), s.pcm.data(), s.frames, probs.data()) != RAVLIN_OK) return 0;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, s.frames / secs);
    }
    return best;
}

}  // namespace

// Engine messages below warning level stay quiet.
void quiet_log(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_WARN || level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

int main(int argc, char** argv) {
    ravlin_log_set(quiet_log, nullptr);
    Setup& s = setup();
    // The process id keeps runs started at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("ravlin-silero-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string gguf;
    // The script's standard output is taken as the model path, so its line end is stripped below
    // before the path is used.
    if (!run("bash " + quote(repo_root() + "/tools/silero/prepare_model.sh"), &gguf)) {
        std::fprintf(stderr, "silero_vad_bench: model preparation failed (run scripts/deps.sh)\n");
        return 1;
    }
    while (!gguf.empty() && (gguf.back() == '\n' || gguf.back() == '\r')) gguf.pop_back();
    s.pcm = ten_minutes(dir.string());
    if (s.pcm.empty()) {
        std::fprintf(stderr, "silero_vad_bench: could not make the audio (espeak-ng, sox)\n");
        return 1;
    }
    // 9,600,000 / 512 is exactly 18750, so no partial frame is left over.
    s.frames = int(s.pcm.size() / 512);
    {
        // The enclosing block closes the stream, which flushes the samples to disk before the
        // Node.js run reads them.
        std::ofstream out(dir / "audio.f32", std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.pcm.data()), std::streamsize(s.pcm.size() * sizeof(float)));
    }
    std::string ort;
    const std::string ort_cmd = "node " + quote(repo_root() + "/tools/silero/reference/run_reference.js") + " " +
                                quote(deps_dir() + "/silero_vad_v5.onnx") + " " + quote((dir / "audio.f32").string()) +
                                " " + quote((dir / "probs.f32").string()) + " --threads 1";
    if (run(ort_cmd, &ort)) {
        const size_t at = ort.find("fps=");
        // Skips the four characters of the marker; atof then stops at the first character that
        // isn't part of the number, so "fps=1234.5 x" gives 1234.5.
        if (at != std::string::npos) s.ort_fps = std::atof(ort.c_str() + at + 4);
    } else {
        std::fprintf(stderr, "silero_vad_bench: the ONNX Runtime run failed; only this family is timed\n");
    }
    fs::remove_all(dir);

    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    if (ravlin_model_load_file(gguf.c_str(), &p, &s.model) != RAVLIN_OK) {
        std::fprintf(stderr, "silero_vad_bench: cannot load %s\n", gguf.c_str());
        return 1;
    }
    // Registered here at run time, once the model and audio it reads are in place.
    benchmark::RegisterBenchmark("silero_vad/10min", BM_SileroVad)
        ->Arg(1)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    // The flags are parsed only now, so a benchmark filter doesn't skip the preparation above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Measured afresh on one thread to match the reference run, not taken from the benchmark's own
    // counter.
    const double ours = our_fps();
    std::printf("\n10 minutes of audio, %d frames of 512 samples, one thread each\n", s.frames);
    std::printf("  silero_vad (ravlin):   %10.1f frames/s\n", ours);
    if (s.ort_fps > 0) {
        std::printf("  ONNX Runtime 1.30.0:   %10.1f frames/s (frame by frame, Node.js)\n", s.ort_fps);
        std::printf("  ratio ravlin / ORT:    %10.2f\n", ours / s.ort_fps);
    }
    ravlin_model_free(s.model);
    return 0;
}
