// Every family's encoder at real size (generated models, random F16 weights)
// in one process on one thread count, as one table: audio seconds, encoder ms
// per audio second, GFLOP/s over the encoder's compute, ggml's F16 product
// rate at the family's main product shape measured in the same run, and the
// share of that rate. The encoder time is the session clock's encoder stage
// (build, allocation, compute, read) of the fastest of the timed runs after a
// warm-up run (the session's own encoder time where a family keeps no stage
// clock); each run stops once a stage after the encoder begins.
//
//   encoders_bench [--threads N] [--runs N] [--only NAME] [--profile] [--top N]
//
// --profile runs each encoder once more node by node and prints its top costs
// by ggml operation, by graph part (the dump-named stage a node leads to) and
// by the pair. --only keeps the families whose name contains NAME.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/run.h"
#include "core/session.h"
#include "encoder_families.h"
#include "f16_rate.h"
#include "op_profile.h"
#include "ravlin.h"

namespace {

using ravlin::Phase;
using ravlin::Stage;
using ravlin::bench::EncoderCase;
using ravlin::bench::OpProfile;

struct Options {
    int threads = 8;
    int runs = 3;
    int top = 8;
    bool profile = false;
    std::vector<std::string> only;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--profile") o.profile = true;
        else if (a == "--threads" && more) o.threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && more) o.runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--top" && more) o.top = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && more) o.only.push_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--threads N] [--runs N] [--only NAME] [--profile] [--top N]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

void quiet(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

double stage_ms(const ravlin::StageClock& c) {
    double ms = 0;
    for (Phase p : {Phase::build, Phase::alloc, Phase::compute, Phase::read}) ms += c.at(Stage::encoder, p).ms();
    return ms;
}

// True once a stage after the encoder has begun.
bool past_encoder(const ravlin::StageClock& c) {
    for (Stage st : {Stage::cross, Stage::detect, Stage::prompt, Stage::step})
        for (Phase p : {Phase::build, Phase::alloc, Phase::compute})
            if (c.at(st, p).count) return true;
    return false;
}

// True while the encoder is computing: no later stage has begun, and when the
// encoder's allocation is timed, one allocation is ahead of the computes.
bool in_encoder(const ravlin::StageClock& c) {
    if (past_encoder(c)) return false;
    const auto& a = c.at(Stage::encoder, Phase::alloc);
    return a.count == 0 || a.count > c.at(Stage::encoder, Phase::compute).count;
}

struct Row {
    std::string name;
    double seconds = 0, ms_per_s = 0, gflops = 0, f16 = 0;
    bool ok = false;
    OpProfile profile;
};

// Stops a run once a stage after the encoder has begun: the table needs the
// encoder alone, and random decoders can run long.
bool after_encoder(void* session) { return past_encoder(static_cast<ravlin_session*>(session)->runner.clock); }

bool ok_status(ravlin_status st) {
    return st == RAVLIN_OK || st == RAVLIN_ERR_ABORTED || st == RAVLIN_ERR_OUTPUT_TRUNCATED ||
           st == RAVLIN_ERR_OUTPUT_REPETITION;
}

bool run_once(ravlin_session* s, const std::vector<float>& pcm) {
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    s->runner.clock.reset();
    return ok_status(ravlin_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp));
}

Row measure(const EncoderCase& c, const Options& o) {
    Row r;
    r.name = c.name;
    r.seconds = c.seconds;
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.backend = RAVLIN_BACKEND_CPU;
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = o.threads;
    ravlin_session* s = nullptr;
    const ravlin::bench::CaseModel model = c.model();
    if (ravlin_open(model.path.c_str(), &lp, &sp, &s) != RAVLIN_OK) {
        std::fprintf(stderr, "%s: open failed\n", c.name.c_str());
        return r;
    }
    ravlin_set_abort_callback(s, after_encoder, s);
    const std::vector<float> pcm = c.audio(c.seconds);
    if (!run_once(s, pcm)) {
        std::fprintf(stderr, "%s: run failed\n", c.name.c_str());
        ravlin_close(s);
        return r;
    }
    // The fastest of the timed runs: on a shared machine the others lost cores.
    double total = 0, compute = 0;
    for (int i = 0; i < o.runs; ++i) {
        run_once(s, pcm);
        double t = stage_ms(s->runner.clock), k = s->runner.clock.at(Stage::encoder, Phase::compute).ms();
        if (t == 0) t = k = static_cast<double>(s->encode_us) * 1e-3;  // families that time the encoder themselves
        if (i == 0 || t < total) total = t, compute = k;
    }
    const auto [K, N, M] = c.f16_shape;
    r.f16 = ravlin::bench::f16_gflops(K, N, M, o.threads);
    r.ms_per_s = total / c.seconds;
    r.gflops = compute > 0 ? c.flop(s, pcm) / (compute * 1e-3) * 1e-9 : 0;
    r.ok = true;
    if (o.profile) {
        // ravlin_run frees the scheduler after each run: these runs keep it, so
        // that the profile can sit on the scheduler the second run computes with.
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        bool touched = false;
        s->runner.clock.reset();
        ravlin::run_proper(s, pcm.data(), static_cast<int>(pcm.size()), &rp, touched);
        r.profile = OpProfile([s] { return in_encoder(s->runner.clock); });
        r.profile.install(s->runner.sched);
        s->runner.clock.reset();
        ravlin::run_proper(s, pcm.data(), static_cast<int>(pcm.size()), &rp, touched);
        r.profile.remove(s->runner.sched);
        s->release_scratch();
    }
    ravlin_close(s);
    return r;
}

void print_costs(const char* what, const OpProfile& p, const std::map<std::string, OpProfile::Cost>& costs, int top) {
    const double total = p.total_us();
    std::printf("  by %s:\n", what);
    for (const auto& [name, cost] : OpProfile::top(costs, static_cast<size_t>(top)))
        std::printf("    %9.2f ms %5.1f%%  x%-4lld %s\n", cost.us * 1e-3, total > 0 ? 100 * cost.us / total : 0.0,
                    static_cast<long long>(cost.count), name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    ravlin_log_set(quiet, nullptr);
    std::printf("encoders on %d threads (fastest of %d timed run%s each)\n", o.threads, o.runs, o.runs == 1 ? "" : "s");
    std::printf("%-26s %8s %12s %10s %12s %7s\n", "family", "audio_s", "enc_ms/aud_s", "GFLOP/s", "f16_GFLOP/s", "share");
    std::fflush(stdout);
    std::vector<Row> rows;
    for (const EncoderCase& c : ravlin::bench::encoder_cases()) {
        bool keep = o.only.empty();
        for (const std::string& n : o.only) keep = keep || c.name.find(n) != std::string::npos;
        if (!keep) continue;
        rows.push_back(measure(c, o));
        const Row& r = rows.back();
        if (r.ok)
            std::printf("%-26s %8.1f %12.2f %10.1f %12.1f %6.0f%%\n", r.name.c_str(), r.seconds, r.ms_per_s, r.gflops,
                        r.f16, r.f16 > 0 ? 100 * r.gflops / r.f16 : 0.0);
        else
            std::printf("%-26s %8.1f %12s\n", r.name.c_str(), r.seconds, "failed");
        std::fflush(stdout);
    }
    if (!o.profile) return 0;
    for (const Row& r : rows) {
        if (!r.ok) continue;
        std::printf("\nprofile %s: %.2f ms node by node\n", r.name.c_str(), r.profile.total_us() * 1e-3);
        print_costs("op", r.profile, r.profile.by_op(), o.top);
        print_costs("part", r.profile, r.profile.by_part(), o.top);
        print_costs("part and op", r.profile, r.profile.by_op_in_part(), o.top);
        print_costs("node shape", r.profile, r.profile.by_node(), o.top);
    }
    return 0;
}
