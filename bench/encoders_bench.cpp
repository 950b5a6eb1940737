// Every family's encoder at real size (generated models, random F16 weights)
// in one process on one thread count, as one table: audio seconds, encoder ms
// per audio second, GFLOP/s over the encoder's compute, ggml's F16 product
// rate at the family's main product shape measured in the same run, and the
// share of that rate (the best of rounds of products taken between the timed
// runs). For the encoders whose time is matrix products (Whisper, Parakeet,
// Qwen3-ASR, Granite) the same model with Q8_0 matrices and with Q5_0 ones is
// timed too, their runs alternating with the F16 model's: their ms per audio
// second and their time over the F16 model's. The encoder time is the session clock's encoder stage
// (build, allocation, compute, read) of the fastest of the timed runs after a
// warm-up run (the session's own encoder time where a family keeps no stage
// clock). Recognition runs stop once a stage after the encoder begins; the
// role sessions (language identification, diarization, end of turn) run their
// own call, and their encoder stage is the whole network: the ECAPA-TDNN clip
// with its classifier, the diarizer's chunks with their heads (streamed in
// 100 ms feeds for a preset), the orvik stream's steps of 64 frames.
//
//   encoders_bench [--threads N] [--runs N] [--only NAME] [--profile] [--top N]
//
// --profile runs each encoder once more node by node and prints its top costs
// by ggml operation, by graph part (the dump-named stage a node leads to) and
// by the pair. --only keeps the families whose name contains NAME. A family
// without its own FLOP count has its graphs' products counted in one more run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/roles.h"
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

// The encoder time of a session's last call: its encoder stage, or the
// session's own encoder time where a family keeps no stage clock.
double encoder_ms(const ravlin::SessionCore* s) {
    const double t = stage_ms(s->runner.clock);
    return t > 0 ? t : static_cast<double>(s->encode_us) * 1e-3;
}

// True once a stage after the encoder has begun.
bool past_encoder(const ravlin::StageClock& c) {
    for (Stage st : {Stage::cross, Stage::detect, Stage::prompt, Stage::step})
        for (Phase p : {Phase::build, Phase::alloc, Phase::compute})
            if (c.at(st, p).count) return true;
    return false;
}

struct Row {
    std::string name;
    double seconds = 0, ms_per_s = 0, gflops = 0, f16 = 0;
    double q8_ms_per_s = 0, q5_ms_per_s = 0;  // 0: no Q8_0 (Q5_0) model
    bool ok = false;
    OpProfile profile;
};

bool ok_status(ravlin_status st) {
    return st == RAVLIN_OK || st == RAVLIN_ERR_ABORTED || st == RAVLIN_ERR_OUTPUT_TRUNCATED ||
           st == RAVLIN_ERR_OUTPUT_REPETITION;
}

using ravlin::bench::SessionKind;

// One session of a case's kind over its model: the timed call, and the same
// work through the family's operations that keeps the compute scratch (so
// that a callback can sit on the scheduler the next call computes with).
class Driver {
public:
    Driver(const EncoderCase& c, const std::string& path, int threads) : c_(c) {
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        if (c.kind == SessionKind::recognition) {
            ravlin_session_params sp;
            ravlin_session_params_init(&sp);
            sp.n_threads = threads;
            if (ravlin_open(path.c_str(), &lp, &sp, &rec_) != RAVLIN_OK) return;
            ravlin_set_abort_callback(rec_, &Driver::after_encoder, this);
            core_ = rec_;
            return;
        }
        if (ravlin_model_load_file(path.c_str(), &lp, &model_) != RAVLIN_OK) return;
        if (c.kind == SessionKind::langid) {
            ravlin_langid_session_params sp;
            ravlin_langid_session_params_init(&sp);
            sp.n_threads = threads;
            if (ravlin_langid_session_init(model_, &sp, &langid_) == RAVLIN_OK) core_ = langid_;
        } else if (c.kind == SessionKind::turn_stream) {
            ravlin_turn_session_params sp;
            ravlin_turn_session_params_init(&sp);
            sp.n_threads = threads;
            if (ravlin_turn_session_init(model_, &sp, &turn_) == RAVLIN_OK) core_ = turn_;
        } else {
            ravlin_diarize_session_params sp;
            ravlin_diarize_session_params_init(&sp);
            sp.n_threads = threads;
            if (ravlin_diarize_session_init(model_, &sp, &diarize_) == RAVLIN_OK) core_ = diarize_;
        }
        ravlin_diarize_params_init(&dp_);
        ravlin_sortformer_diarize_ext_init(&ext_);
        ext_.preset = c.preset;
        if (c.preset != 0) dp_.ext = &ext_;
    }
    ~Driver() {
        if (rec_) ravlin_close(rec_);
        if (langid_) ravlin_langid_session_free(langid_);
        if (diarize_) ravlin_diarize_session_free(diarize_);
        if (turn_) ravlin_turn_session_free(turn_);
        if (model_) ravlin_model_free(model_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    ravlin::SessionCore* core() const { return core_; }

    // The public call of the case's kind over `pcm`, clocks cleared first.
    bool run(const std::vector<float>& pcm) { return call(pcm, false); }
    // The same work through the family's operations, keeping the scratch.
    bool run_kept(const std::vector<float>& pcm) { return call(pcm, true); }

    ggml_backend_sched_t sched() const { return c_.sched ? c_.sched(core_) : core_->runner.sched; }

    // True while the encoder is computing (for recognition sessions: no later
    // stage has begun, nor has a family without a stage clock timed its
    // encoder, and when the encoder's allocation is timed, one allocation is
    // ahead of the computes); role sessions compute nothing else.
    bool in_encoder() const {
        if (!rec_) return true;
        const ravlin::StageClock& c = core_->runner.clock;
        if (past_encoder(c) || (c_.stop_on_encode_time && core_->encode_us > 0)) return false;
        const auto& a = c.at(Stage::encoder, Phase::alloc);
        return a.count == 0 || a.count > c.at(Stage::encoder, Phase::compute).count;
    }

private:
    // Stops a recognition run once the encoder is done: the table needs the
    // encoder alone, and random decoders can run long.
    static bool after_encoder(void* self) {
        const auto* d = static_cast<const Driver*>(self);
        return past_encoder(d->core_->runner.clock) || (d->c_.stop_on_encode_time && d->core_->encode_us > 0);
    }

    bool call(const std::vector<float>& pcm, bool kept) {
        core_->runner.clock.reset();
        core_->encode_us = 0;
        const int n = static_cast<int>(pcm.size());
        const ravlin::Arch& arch = *core_->model->arch;
        switch (c_.kind) {
            case SessionKind::recognition: {
                ravlin_run_params rp;
                ravlin_run_params_init(&rp);
                if (!kept) return ok_status(ravlin_run(rec_, pcm.data(), n, &rp));
                bool touched = false;
                return ok_status(ravlin::run_proper(rec_, pcm.data(), n, &rp, touched));
            }
            case SessionKind::langid: {
                if (!kept) return ravlin_langid_run(langid_, pcm.data(), n, nullptr) == RAVLIN_OK;
                std::vector<float> logits;
                return arch.langid_ops->run(langid_, pcm.data(), n, logits) == RAVLIN_OK;
            }
            case SessionKind::diarize: {
                if (!kept) return ravlin_diarize_run(diarize_, pcm.data(), n, &dp_) == RAVLIN_OK;
                ravlin::DiarizeProbs out;
                return arch.diarize_ops->run(diarize_, pcm.data(), n, dp_, out) == RAVLIN_OK;
            }
            case SessionKind::diarize_stream: {
                // Feeds of 100 ms; the encoder time of each call adds up.
                const ravlin::DiarizeOps& ops = *arch.diarize_ops;
                ravlin::DiarizeProbs out;
                int64_t us = 0;
                bool ok = (kept ? ops.stream_begin(diarize_, dp_) : ravlin_diarize_stream_begin(diarize_, &dp_)) == RAVLIN_OK;
                for (size_t at = 0; ok && at < pcm.size(); at += 1600) {
                    const int k = static_cast<int>(std::min<size_t>(1600, pcm.size() - at));
                    ok = (kept ? ops.stream_feed(diarize_, pcm.data() + at, k, out)
                               : ravlin_diarize_stream_feed(diarize_, pcm.data() + at, k)) == RAVLIN_OK;
                    us += core_->encode_us;
                }
                ok = ok && (kept ? ops.stream_flush(diarize_, out) : ravlin_diarize_stream_flush(diarize_)) == RAVLIN_OK;
                core_->encode_us += us;
                if (kept) ops.stream_reset(diarize_);
                return ok;
            }
            case SessionKind::turn_stream: {
                ravlin_turn_stream_reset(turn_);
                if (!kept) return ravlin_turn_stream_feed(turn_, pcm.data(), n) == RAVLIN_OK;
                const int frames = n / arch.turn_ops->info(core_->model).frame_samples;
                std::vector<float> turn(static_cast<size_t>(frames)), speech(static_cast<size_t>(frames));
                return arch.turn_ops->step(turn_, pcm.data(), frames, turn.data(), speech.data()) == RAVLIN_OK;
            }
        }
        return false;
    }

    const EncoderCase& c_;
    ravlin_model* model_ = nullptr;
    ravlin_session* rec_ = nullptr;
    ravlin_langid_session* langid_ = nullptr;
    ravlin_diarize_session* diarize_ = nullptr;
    ravlin_turn_session* turn_ = nullptr;
    ravlin::SessionCore* core_ = nullptr;
    ravlin_diarize_params dp_{};
    ravlin_sortformer_diarize_ext ext_{};
};

// Two calls that keep the scratch, `install` on the scheduler between them
// (the first call makes it), then `remove` and the scratch released.
template <typename Hook>
void observed_run(Driver& d, const std::vector<float>& pcm, Hook& hook) {
    d.run_kept(pcm);
    hook.install(d.sched());
    d.run_kept(pcm);
    hook.remove(d.sched());
    d.core()->release_scratch();
}

Row measure(const EncoderCase& c, const Options& o) {
    Row r;
    r.name = c.name;
    r.seconds = c.seconds;
    const ravlin::bench::CaseModel model = c.model();
    Driver d(c, model.path, o.threads);
    if (!d.core()) {
        std::fprintf(stderr, "%s: open failed\n", c.name.c_str());
        return r;
    }
    const std::vector<float> pcm = c.audio(c.seconds);
    if (!d.run(pcm)) {
        std::fprintf(stderr, "%s: run failed\n", c.name.c_str());
        return r;
    }
    // The fastest of the timed runs: on a shared machine the others lost cores.
    // A round of F16 products follows every run, and the best of them is the
    // rate: both figures are the best the same minutes gave.
    const auto [K, N, M] = c.f16_shape;
    ravlin::bench::F16Product product(K, N, M, o.threads);
    product.compute();
    ravlin::SessionCore* s = d.core();
    // The quantized models, their runs between the F16 model's.
    struct Quantized {
        const char* type;
        const std::function<ravlin::bench::CaseModel()>& make;
        double* ms_per_s;
        ravlin::bench::CaseModel model{};
        std::unique_ptr<Driver> driver{};
        double best = 0;
    };
    Quantized quantized[] = {{"Q8_0", c.q8_model, &r.q8_ms_per_s}, {"Q5_0", c.q5_model, &r.q5_ms_per_s}};
    for (Quantized& q : quantized) {
        if (!q.make) continue;
        q.model = q.make();
        q.driver = std::make_unique<Driver>(c, q.model.path, o.threads);
        if (!q.driver->core() || !q.driver->run(pcm)) {
            std::fprintf(stderr, "%s: the %s model failed\n", c.name.c_str(), q.type);
            q.driver.reset();
        }
    }
    double total = 0, compute = 0;
    for (int i = 0; i < o.runs; ++i) {
        d.run(pcm);
        double t = encoder_ms(s), k = s->runner.clock.at(Stage::encoder, Phase::compute).ms();
        if (stage_ms(s->runner.clock) == 0) k = t;
        if (i == 0 || t < total) total = t, compute = k;
        r.f16 = std::max(r.f16, ravlin::bench::f16_round(product));
        for (Quantized& q : quantized)
            if (q.driver && q.driver->run(pcm)) {
                const double tq = encoder_ms(q.driver->core());
                if (q.best == 0 || tq < q.best) q.best = tq;
            }
    }
    for (Quantized& q : quantized) *q.ms_per_s = q.best / c.seconds;
    double flop = 0;
    if (c.flop) {
        flop = c.flop(s, pcm);
    } else {
        ravlin::bench::ProductCount count([&d] { return d.in_encoder(); });
        observed_run(d, pcm, count);
        flop = count.flop();
    }
    r.ms_per_s = total / c.seconds;
    r.gflops = compute > 0 ? flop / (compute * 1e-3) * 1e-9 : 0;
    r.ok = true;
    if (o.profile) {
        r.profile = OpProfile([&d] { return d.in_encoder(); });
        observed_run(d, pcm, r.profile);
    }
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
    std::printf("%-26s %8s %12s %10s %12s %7s %12s %8s %12s %8s\n", "family", "audio_s", "enc_ms/aud_s", "GFLOP/s",
                "f16_GFLOP/s", "share", "q8_0_ms/aud_s", "q8_0/f16", "q5_0_ms/aud_s", "q5_0/f16");
    std::fflush(stdout);
    std::vector<Row> rows;
    for (const EncoderCase& c : ravlin::bench::encoder_cases()) {
        bool keep = o.only.empty();
        for (const std::string& n : o.only) keep = keep || c.name.find(n) != std::string::npos;
        if (!keep) continue;
        rows.push_back(measure(c, o));
        const Row& r = rows.back();
        // A quantized model's ms per audio second and its time over the F16 model's, or "-".
        auto quantized = [&r](double ms_per_s) {
            char cell[32];
            if (ms_per_s > 0)
                std::snprintf(cell, sizeof cell, " %12.2f %8.2f", ms_per_s, r.ms_per_s > 0 ? ms_per_s / r.ms_per_s : 0.0);
            else
                std::snprintf(cell, sizeof cell, " %12s %8s", "-", "-");
            return std::string(cell);
        };
        if (r.ok)
            std::printf("%-26s %8.1f %12.2f %10.1f %12.1f %6.0f%%%s%s\n", r.name.c_str(), r.seconds, r.ms_per_s,
                        r.gflops, r.f16, r.f16 > 0 ? 100 * r.gflops / r.f16 : 0.0, quantized(r.q8_ms_per_s).c_str(),
                        quantized(r.q5_ms_per_s).c_str());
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
