// One clock for the stages of a run: microseconds and counts keyed by the part
// of the model and the phase of the work. The performance log reads it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace ravlin {

// The part of a run a graph belongs to.
enum class Stage : uint8_t { encoder, cross, detect, prompt, step, count };
// What the time was spent on: the graph phases, then the host-side token choice
// (in total and in its parts).
enum class Phase : uint8_t { build, alloc, compute, read, host, suppress, rules, sample, logprob, count };

// Microseconds and count of one timed stage.
struct StageTimer {
    int64_t us = 0;
    int64_t count = 0;
    void add(int64_t v) {
        us += v;
        ++count;
    }
    double ms() const { return static_cast<double>(us) / 1e3; }
    double avg_us() const { return count ? static_cast<double>(us) / static_cast<double>(count) : 0.0; }
};

class StageClock {
public:
    using Clock = std::chrono::steady_clock;

    StageTimer& at(Stage s, Phase p) { return t_[static_cast<size_t>(s)][static_cast<size_t>(p)]; }
    const StageTimer& at(Stage s, Phase p) const { return t_[static_cast<size_t>(s)][static_cast<size_t>(p)]; }
    void reset() { *this = StageClock{}; }

    // Times its own lifetime into one timer (none when given null).
    class Scope {
    public:
        explicit Scope(StageTimer* t) : t_(t), t0_(t ? Clock::now() : Clock::time_point{}) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            if (t_) t_->add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0_).count());
        }

    private:
        StageTimer* t_;
        Clock::time_point t0_;
    };
    Scope time(Stage s, Phase p) { return Scope(&at(s, p)); }

    int32_t windows = 0;  // windows (chunks) a run decoded

private:
    std::array<std::array<StageTimer, static_cast<size_t>(Phase::count)>, static_cast<size_t>(Stage::count)> t_{};
};

inline int64_t us_since(StageClock::Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(StageClock::Clock::now() - t0).count();
}

}  // namespace ravlin
