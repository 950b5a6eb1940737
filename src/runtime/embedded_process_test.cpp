// The engine inside other programs: a process that forks after a run (from the
// thread that ran or from another one), sessions on many threads of one process
// at once, and the graph threads a process keeps after its requests end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ravlin.h"
#include "runtime/cpu_budget.h"

namespace fx = ravlin::fixtures;

namespace {

// A small generated Whisper model whose token embeddings are widened, so that
// the best token leads by far more than rounding differences between graphs.
const std::string& model_path() {
    static const std::string path = [] {
        const std::string p = ::testing::TempDir() + "ravlin_embedded_" + std::to_string(::getpid()) + ".gguf";
        const auto g = fx::WhisperGeometry::small();
        fx::TensorEdit edit = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
            if (name == "dec.token_embd.weight")
                for (float& x : v) x *= 4.0f;
            return false;
        };
        fx::GgufWriter w;
        fx::whisper_gguf_model(w, g, GGML_TYPE_F16, 1, edit);
        w.write(p);
        return p;
    }();
    return path;
}

struct ModelFree {
    void operator()(ravlin_model* m) const { ravlin_model_free(m); }
};
struct SessionFree {
    void operator()(ravlin_session* s) const { ravlin_session_free(s); }
};
using Model = std::unique_ptr<ravlin_model, ModelFree>;
using Session = std::unique_ptr<ravlin_session, SessionFree>;

Model load() {
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.backend = RAVLIN_BACKEND_CPU;
    ravlin_model* m = nullptr;
    EXPECT_EQ(ravlin_model_load_file(model_path().c_str(), &p, &m), RAVLIN_OK);
    return Model(m);
}

Session session(ravlin_model* m, int threads) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = 24;  // a few decoding steps are enough
    ravlin_session* s = nullptr;
    EXPECT_EQ(ravlin_session_init(m, &sp, &s), RAVLIN_OK);
    return Session(s);
}

// The requests the sessions run: tasks, lengths, a set language or detection.
struct Request {
    int task;
    const char* language;
    double seconds, hz;
};
const Request k_requests[] = {
    {RAVLIN_TASK_TRANSCRIBE, "en", 1.0, 440},  {RAVLIN_TASK_TRANSLATE, "de", 2.5, 300},
    {RAVLIN_TASK_TRANSCRIBE, nullptr, 0.6, 900}, {RAVLIN_TASK_TRANSCRIBE, "fr", 4.0, 150},
};
constexpr int k_n_requests = sizeof(k_requests) / sizeof(k_requests[0]);

// The text of a request (status and language in front), "" when the session is null.
std::string run(ravlin_session* s, const Request& r) {
    if (!s) return "";
    const std::vector<float> pcm = fx::sine(r.seconds, r.hz);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.task = r.task;
    rp.language = r.language;
    ravlin_whisper_run_ext ext;  // greedy, no sampled fallback
    ravlin_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    ext.seed = 1;
    rp.ext = &ext;
    const ravlin_status st = ravlin_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
    const char* lang = ravlin_detected_language(s);
    const char* text = ravlin_full_text(s);
    return std::to_string(st) + "|" + (lang ? lang : "") + "|" + (text ? text : "");
}

// Every request's result on one thread: the reference.
const std::vector<std::string>& reference() {
    static const std::vector<std::string> want = [] {
        Model m = load();
        Session s = session(m.get(), 1);
        std::vector<std::string> r;
        for (const Request& q : k_requests) r.push_back(run(s.get(), q));
        return r;
    }();
    return want;
}

// Waits for a child, at most `limit`; a child still running then is killed.
// The child's exit code, or -1 for a hang, -2 for a signal.
int wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0) return -3;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFSIGNALED(status)) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// In a child: exit code 0 when every check passed, else the first failing check's number.
[[noreturn]] void child_exit(const std::vector<bool>& checks) {
    for (size_t i = 0; i < checks.size(); ++i)
        if (!checks[i]) _exit(static_cast<int>(i) + 1);
    _exit(0);
}

// ThreadSanitizer's runtime cannot start threads in a child of a process with threads.
#if defined(__SANITIZE_THREAD__)
constexpr bool k_forks = false;
#else
constexpr bool k_forks = true;
#endif

std::string describe(int code) {
    return code == -1 ? "hung (killed)" : code == -2 ? "died on a signal" : "exit code " + std::to_string(code);
}

// Threads of this process now.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Polls until the thread count is at most `want`; the last count seen.
int wait_threads_down_to(int want, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int n = thread_count();
    while (n > want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        n = thread_count();
    }
    return n;
}

}  // namespace

// A session computes on 4 threads, the process forks, and the child runs the
// same request on 4 threads and on 3 (its own pools, made anew); the parent
// runs again after the child.
TEST(EmbeddedProcess, ForkedChildRunsOnAnyThreadCount) {
    if (!k_forks) GTEST_SKIP() << "no threads after fork under ThreadSanitizer";
    const std::vector<std::string>& want = reference();
    Model m = load();
    Session s4 = session(m.get(), 4);
    ASSERT_EQ(run(s4.get(), k_requests[0]), want[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool same4 = run(s4.get(), k_requests[0]) == want[0];
        Session s3 = session(m.get(), 3);
        const bool same3 = run(s3.get(), k_requests[1]) == want[1];
        const bool again4 = run(s4.get(), k_requests[2]) == want[2];
        child_exit({same4, same3, again4});
    }
    const int code = wait_child(pid);
    EXPECT_EQ(code, 0) << "child " << describe(code);
    EXPECT_EQ(run(s4.get(), k_requests[1]), want[1]);
}

// Another thread forks while the one that computed is idle: the child (that
// thread alone) computes on 4 threads.
TEST(EmbeddedProcess, ForkFromASecondThread) {
    if (!k_forks) GTEST_SKIP() << "no threads after fork under ThreadSanitizer";
    const std::vector<std::string>& want = reference();
    Model m = load();
    Session s = session(m.get(), 4);
    ASSERT_EQ(run(s.get(), k_requests[0]), want[0]);
    int code = -4;
    std::thread forker([&] {
        const pid_t pid = fork();
        if (pid == 0) {
            Session own = session(m.get(), 4);
            child_exit({run(own.get(), k_requests[3]) == want[3], run(s.get(), k_requests[0]) == want[0]});
        }
        code = pid < 0 ? -5 : wait_child(pid);
    });
    forker.join();
    EXPECT_EQ(code, 0) << "child " << describe(code);
    EXPECT_EQ(run(s.get(), k_requests[3]), want[3]);
}

// Eight threads of one process, each with its own session, run the requests
// in turn with different thread counts (the default among them) for a few
// seconds, while the main thread forks once in the middle and the child runs
// a request of its own: every result is the single-threaded one.
TEST(EmbeddedProcess, SessionsOnEightThreadsAndAForkGiveTheSingleThreadResults) {
    const std::vector<std::string>& want = reference();
    Model m = load();
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::vector<std::vector<std::string>> wrong(8);
    std::vector<std::thread> workers;
    for (int k = 0; k < 8; ++k)
        workers.emplace_back([&, k] {
            Session s = session(m.get(), k % 4 == 0 ? 0 : 1 + k % 5);
            for (int i = k; !stop.load() || i < k + k_n_requests; ++i) {
                const int q = i % k_n_requests;
                const std::string got = run(s.get(), k_requests[q]);
                if (got != want[q]) wrong[k].push_back("request " + std::to_string(q) + ": " + got);
                runs.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const pid_t pid = k_forks ? fork() : 1;
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Session s = session(m.get(), 4);
        Session d = session(m.get(), 0);
        child_exit({run(s.get(), k_requests[1]) == want[1], run(d.get(), k_requests[2]) == want[2]});
    }
    const int code = k_forks ? wait_child(pid) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& w : workers) w.join();
    EXPECT_EQ(code, 0) << "child " << describe(code);
    EXPECT_GE(runs.load(), 8 * k_n_requests);
    for (int k = 0; k < 8; ++k)
        for (const std::string& w : wrong[k]) ADD_FAILURE() << "thread " << k << " " << w;
}

namespace {

// A small graph of products on `threads` graph threads.
void compute_once(int threads) {
    constexpr int n = 64;
    ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_tensor* y = w;
    for (int i = 0; i < 4; ++i) y = ggml_tanh(ctx, ggml_mul_mat(ctx, w, y));
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    std::vector<float> wv(n * n, 0.01f);
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

}  // namespace

// 32 request threads of a server compute at once on 4 graph threads each and
// then wait for more work: once their pools have been idle for the idle time
// (2 s) the process holds the request threads and no graph threads.
TEST(EmbeddedProcess, PoolsOfIdleRequestThreadsAreReleased) {
    const int before = thread_count();
    std::atomic<int> ready{0}, done{0};
    std::atomic<bool> finish{false};
    std::vector<std::thread> requests;
    for (int k = 0; k < 32; ++k)
        requests.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < 32) std::this_thread::yield();  // all at once: 32 pools
            for (int i = 0; i < 3; ++i) compute_once(4);
            done.fetch_add(1);
            while (!finish.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    while (done.load() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int idle = wait_threads_down_to(before + 32, std::chrono::seconds(30));
    finish = true;
    for (auto& r : requests) r.join();
    EXPECT_LE(idle, before + 32) << "threads before the requests " << before;
    EXPECT_EQ(ggml_cpu_graph_threads_busy(), 0);
    // A later compute makes a pool again.
    compute_once(4);
}

// Runs of one process started together count each other's threads once, as
// runs of separate processes would: on a quiet machine of 15 CPUs two take 8
// each and four take 28 threads, not 4 x 8.
TEST(EmbeddedProcess, RunsStartedTogetherShareTheCpus) {
    namespace cb = ravlin::cpu_budget;
    struct Case {
        int allowed;
        double others;
        int runs;
        std::vector<int> want;  // the picks of the runs in the order they start
    };
    const Case cases[] = {
        {15, 0.0, 2, {8, 8}},
        {15, 0.0, 4, {8, 8, 7, 5}},
        {4, 0.0, 2, {4, 2}},
        {15, 7.0, 2, {8, 7}},
        {15, 30.0, 2, {5, 4}},  // a busy machine: fair shares
        {64, 0.0, 4, {8, 8, 8, 8}},
    };
    for (const Case& c : cases) {
        int busy = 0;
        std::vector<int> got;
        for (int r = 0; r < c.runs; ++r) {
            got.push_back(cb::share_threads(c.allowed, c.others, busy, 8));
            busy += got.back();
        }
        EXPECT_EQ(got, c.want) << c.allowed << " CPUs, others " << c.others;
    }
    // Alone, a run takes what pick_threads gives.
    for (int allowed : {1, 3, 8, 15, 64})
        for (double others : {0.0, 2.4, 9.0, 40.0})
            EXPECT_EQ(cb::share_threads(allowed, others, 0, 8), cb::pick_threads(allowed, others, 8));
}
