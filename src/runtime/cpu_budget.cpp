#include "runtime/cpu_budget.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/fork_guard.h"

namespace ravlin::cpu_budget {

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The CPUs of this process's affinity mask (empty when it cannot be read).
std::vector<int> affinity_cpus() {
    std::vector<int> cpus;
    for (int n = 1024; n <= 1 << 16; n *= 4) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return cpus;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            for (int c = 0; c < n; ++c)
                if (CPU_ISSET_S(c, size, set)) cpus.push_back(c);
            CPU_FREE(set);
            return cpus;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return cpus;
    }
    return cpus;
}

// The smallest quota on this process's cgroup path and its ancestors; 0 = none.
int cgroup_quota_cpus() {
    const std::string self = read_file("/proc/self/cgroup");
    int best = 0;
    auto take = [&](int q) {
        if (q > 0 && (best == 0 || q < best)) best = q;
    };
    std::istringstream lines(self);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        bool v1 = false;
        if (!controllers.empty()) {
            std::istringstream names(controllers);
            std::string name;
            while (std::getline(names, name, ','))
                if (name == "cpu") v1 = true;
            if (!v1) continue;
        }
        for (;;) {
            if (v1) {
                for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                    const std::string dir = std::string(root) + path;
                    const std::string q = read_file(dir + "/cpu.cfs_quota_us"), p = read_file(dir + "/cpu.cfs_period_us");
                    if (!q.empty() && !p.empty()) take(quota_cpus_v1(std::atoll(q.c_str()), std::atoll(p.c_str())));
                }
            } else {
                take(quota_cpus_v2(read_file("/sys/fs/cgroup" + path + "/cpu.max")));
            }
            if (path.empty() || path == "/") break;
            const size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return best;
}

struct Sample {
    Clock::time_point at{};
    std::vector<CpuTimes> cpus;  // the allowed CPUs only
    double own_cpu_s = 0;        // this process's CPU time
};

double own_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

Sample take_sample(const std::vector<int>& allowed) {
    Sample s;
    s.at = Clock::now();
    s.own_cpu_s = own_cpu_seconds();
    for (const CpuTimes& t : parse_proc_stat(read_file("/proc/stat")))
        if (std::binary_search(allowed.begin(), allowed.end(), t.cpu)) s.cpus.push_back(t);
    return s;
}

// Runnable tasks other than the caller, from /proc/loadavg ("0.1 0.2 0.3 3/412 99").
double runnable_others() {
    const std::string s = read_file("/proc/loadavg");
    int running = 0, total = 0;
    double l1 = 0, l5 = 0, l15 = 0;
    if (std::sscanf(s.c_str(), "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) != 5) return 0;
    return std::max(0, running - 1);
}

constexpr auto k_min_window = std::chrono::milliseconds(50);
constexpr auto k_reuse = std::chrono::milliseconds(100);
constexpr auto k_allowed_reuse = std::chrono::seconds(1);

struct State {
    std::mutex mutex;
    Sample last;
    bool have_estimate = false;
    Clock::time_point estimate_at{};
    double estimate = 0;
    Clock::time_point allowed_at{};
    int allowed = 0;
    std::vector<int> mask;

    // The allowed count and mask, read again after a while (affinity can change).
    void refresh_allowed(Clock::time_point now) {
        if (allowed > 0 && now - allowed_at < k_allowed_reuse) return;
        mask = affinity_cpus();
        int n = mask.empty() ? static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) : static_cast<int>(mask.size());
        if (const int q = cgroup_quota_cpus(); q > 0) n = std::min(n, q);
        allowed = std::max(1, n);
        allowed_at = now;
    }
};

State& state() {
    static State* s = [] {
        auto* st = new State;
        hold_across_fork(st->mutex);
        st->refresh_allowed(Clock::now());
        st->last = take_sample(st->mask);
        return st;
    }();
    return *s;
}

// The first window starts when the library loads, so that a model load lies in it.
[[maybe_unused]] const bool k_primed = (state(), true);

}  // namespace

int quota_cpus_v2(const std::string& cpu_max) {
    char quota[32] = {0};
    long long period = 0;
    if (std::sscanf(cpu_max.c_str(), "%31s %lld", quota, &period) != 2 || period <= 0) return 0;
    if (std::string(quota) == "max") return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    if (!end || *end || q <= 0) return 0;
    return quota_cpus_v1(q, period);
}

int quota_cpus_v1(long long quota_us, long long period_us) {
    if (quota_us <= 0 || period_us <= 0) return 0;
    return static_cast<int>((quota_us + period_us - 1) / period_us);
}

std::vector<CpuTimes> parse_proc_stat(const std::string& text) {
    std::vector<CpuTimes> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream f(line.substr(3));
        CpuTimes t;
        f >> t.cpu;
        unsigned long long v[8] = {0};
        int got = 0;
        while (got < 8 && f >> v[got]) ++got;
        if (got < 4) continue;
        t.idle = v[3] + (got > 4 ? v[4] : 0);
        for (int i = 0; i < got; ++i) t.total += v[i];
        out.push_back(t);
    }
    return out;
}

int allowed_cpus() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refresh_allowed(Clock::now());
    return s.allowed;
}

double others_load() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Clock::time_point now = Clock::now();
    if (s.have_estimate && now - s.estimate_at < k_reuse) return s.estimate;
    s.refresh_allowed(now);
    double others = 0;
    if (now - s.last.at >= k_min_window) {
        Sample cur = take_sample(s.mask);
        double busy = 0;
        for (const CpuTimes& c : cur.cpus) {
            auto it = std::find_if(s.last.cpus.begin(), s.last.cpus.end(), [&](const CpuTimes& p) { return p.cpu == c.cpu; });
            if (it == s.last.cpus.end() || c.total <= it->total) continue;
            const double total = static_cast<double>(c.total - it->total);
            const double idle = static_cast<double>(std::min(c.idle - std::min(c.idle, it->idle), c.total - it->total));
            busy += 1.0 - idle / total;
        }
        const double window = std::chrono::duration<double>(cur.at - s.last.at).count();
        others = busy - (cur.own_cpu_s - s.last.own_cpu_s) / window;
        s.last = std::move(cur);
    } else {
        // No window yet: the tasks runnable now, when they may run where we do. Under
        // a narrower mask the count says nothing about our CPUs: take them as free.
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        others = online > 0 && static_cast<long>(s.mask.size()) < online ? 0.0 : runnable_others();
    }
    others = std::clamp(others, 0.0, static_cast<double>(s.allowed) * 4);
    s.estimate = others;
    s.estimate_at = now;
    s.have_estimate = true;
    return others;
}

int pick_threads(int allowed, double others, int cap) {
    allowed = std::max(1, allowed);
    cap = std::max(1, std::min(cap, allowed));
    // A fair share: our threads and each CPU's worth of other work (counted once it
    // holds a CPU half the time) share the CPUs alike, and a run takes the threads
    // its share pays for. Graph threads claim their nodes' work in chunks, so a
    // thread whose CPU is shared holds back one chunk, not every node: taking more
    // threads than the CPUs left free costs little, where many more than the share
    // (and more than 8) cost more than they bring, busy or not.
    const double taken = std::round(std::max(0.0, others));
    const double fair = static_cast<double>(allowed) * allowed / (allowed + taken);
    return std::clamp(static_cast<int>(fair), 1, cap);
}

int share_threads(int allowed, double others, int busy, int cap) {
    return pick_threads(allowed, std::max(0.0, others) + std::max(0, busy), cap);
}

}  // namespace ravlin::cpu_budget
