// Helpers of the Silero VAD tests (no tests here).
#include "arch/silero_vad/test_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "arch/silero_vad/legacy.h"

// Passed to posix_spawnp so that child programs inherit the environment of the test process.
extern char** environ;

namespace ravlin::silero_vad::testing {

namespace fs = std::filesystem;

std::string all_lines(LogCapture& log) {
    std::string out;
    for (const auto& l : log.lines()) out += l.second + "\n";
    return out;
}

int run_program(const std::vector<std::string>& argv, const std::string& stdout_path) {
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn. argv needs at least the program
    // name, since args[0] is what gets looked up; the null added below ends the list.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The redirection applies to the child only; an existing file is truncated.
    if (!stdout_path.empty())
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Searches PATH for a bare name such as "node", and returns an error number instead of setting
    // errno.
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // A child ended by a signal also gives -1, so callers can't tell it from a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Not from __FILE__: a compiler cache may record source paths relative to the build folder.
std::string repo_root() { return RAVLIN_SOURCE_DIR; }

// The first non-empty setting wins: RAVLIN_DEPS_DIR is used as it is, while XDG_CACHE_HOME=/x
// gives /x/ravlin-deps. Without either, the folder lies under HOME.
std::string deps_dir() {
    if (const char* d = std::getenv("RAVLIN_DEPS_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/ravlin-deps";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/ravlin-deps";
}

std::string onnx_model_path() { return deps_dir() + "/silero_vad_v5.onnx"; }

// The bare name relies on the PATH search in run_program.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

const RealModel& real_model() {
    static RealModel model;
    static std::once_flag once;
    // Preparation runs once per process and its failure is remembered too. Test `error` before
    // using the paths: they are filled in even when the script fails, but stay empty when the ONNX
    // file is missing.
    std::call_once(once, [] {
        if (!fs::exists(onnx_model_path())) {
            model.error = "missing " + onnx_model_path() + " (run scripts/deps.sh)";
            return;
        }
        const int rc = run_program({"bash", repo_root() + "/tools/silero/prepare_model.sh"}, "/dev/null");
        model.gguf = deps_dir() + "/silero_vad_v5.gguf";
        model.legacy = deps_dir() + "/silero_vad_v5.bin";
        if (rc != 0) model.error = "model preparation failed with status " + std::to_string(rc);
    });
    return model;
}

// Opening at the end makes tellg() the file size. Trailing bytes that don't fill a float are
// dropped, so 10 bytes give 2 values. A file that can't be opened gives an empty vector, just like
// an empty file.
std::vector<float> read_f32_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff n = in.tellg();
    in.seekg(0);
    std::vector<float> v(size_t(n) / sizeof(float));
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

// Raw floats in host byte order without a header, the layout read_f32_file expects.
void write_f32_file(const std::string& path, const std::vector<float>& v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
}

std::vector<float> reference_probs(const std::vector<float>& samples, std::string* error) {
    if (!fs::exists(deps_dir() + "/onnxruntime-node-1.30.0/node_modules/onnxruntime-node")) {
        if (error) *error = "ONNX Runtime for Node.js is missing: run scripts/deps.sh";
        return {};
    }
    TempDir dir;
    write_f32_file(dir.file("in.f32"), samples);
    const int rc = run_program({"node", repo_root() + "/tools/silero/reference/run_reference.js", onnx_model_path(),
                                dir.file("in.f32"), dir.file("out.f32")},
                               dir.file("stdout.txt"));
    if (rc != 0) {
        if (error) *error = "reference runner failed with status " + std::to_string(rc);
        return {};
    }
    // The output is read into memory before `dir` goes out of scope.
    return read_f32_file(dir.file("out.f32"));
}

Loaded::~Loaded() {
    // The session goes first because it points at the model.
    delete session;
    ravlin_model_free(model);
}

// Takes ownership of m, which the destructor frees. The session's model must be set before the
// reset, because vad_reset reads the hyper-parameters through it.
void Loaded::adopt(ravlin_model* m) {
    model = m;
    session = static_cast<Session*>(k_vad_ops.new_session());
    session->model = model;
    k_vad_ops.reset(session);
}

ravlin_status Loaded::open(const std::string& path, bool metadata_only) {
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.metadata_only = metadata_only;
    ravlin_model* m = nullptr;
    const ravlin_status st = ravlin_model_load_file(path.c_str(), &p, &m);
    if (st != RAVLIN_OK) return st;
    // A metadata-only model gets no session, so state() and score() can't be used on it.
    if (metadata_only) {
        model = m;
        return st;
    }
    adopt(m);
    return st;
}

ravlin_status Loaded::score(const float* pcm, int n, float* out, int threads) {
    // Kept in the session, where vad_score picks it up for this and later calls.
    session->threads = threads;
    return k_vad_ops.score(session, pcm, n, out);
}

ravlin_status load_legacy(const std::string& path, ravlin_model** out) {
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    ravlin_status st = load_from_bin_header(path.c_str(), out);
    if (st == RAVLIN_OK) st = load_from_bin_weights(p, *out);
    // A failed header phase leaves *out null, so there is nothing to free; a failed weight phase
    // leaves the header's model, which is freed here so that the caller never receives a
    // half-loaded one.
    if (st != RAVLIN_OK && *out) {
        ravlin_model_free(*out);
        *out = nullptr;
    }
    return st;
}

}  // namespace ravlin::silero_vad::testing
