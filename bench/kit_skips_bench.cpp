// Skip plan and presentation costs: slicing 1,000 overlapping intervals of an hour-long episode into
// an executable plan, looking up skip targets in it, and assembling a presentation of 300 candidates
// and 100 chapters, built afresh and reused from the assembler's store. Next to each, the floor it
// cannot beat ("Floor" figures): copying the plan's slices out, and copying a presentation out.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "VeltraneKernel/Time/Clock.h"
#include "VeltraneModels/Skips/SkipPlan.h"
#include "VeltraneModels/Skips/SkipPresentationAssembler.h"

namespace {

using namespace VeltraneModels;
using Action = SkipPlan::Action;
using Interval = SkipPlan::Interval;
using Presentation = EpisodeSkipPresentation;

// Intervals 20 to 200 s long anywhere in an hour, every action, a third with a user's or rule's reason.
std::vector<Interval> overlappingIntervals(int count) {
    std::mt19937 random(5);
    // The latest start plus the greatest length is 3400 + 200 = 3600, so no interval runs past the
    // hour.
    std::uniform_real_distribution<double> start(0, 3400), length(20, 200);
    static constexpr Action actions[] = {Action::skip, Action::skip, Action::mute, Action::speedUp, Action::none};
    static const std::optional<std::string> reasons[] = {std::nullopt, std::nullopt, "user_skip", "rule_play",
                                                         std::nullopt, "user_play"};
    std::vector<Interval> out;
    for (int i = 0; i < count; ++i) {
        // The start is drawn into a variable because the end is computed from it; a second draw
        // could place the end before the start.
        const double s = start(random);
        const std::string id = "segment-" + std::to_string(i);
        out.emplace_back(s, s + length(random), actions[random() % 5], (random() % 4 == 0) ? 1.5 : 0,
                         (random() % 3 == 0) ? 2 : 0, id, "rule-" + std::to_string(i % 17), "Rule", std::vector<std::string>{"rule"},
                         reasons[random() % 6], std::vector<std::string>{id, "crowd-" + std::to_string(i % 41)}, 1);
    }
    return out;
}

// Input is generated once, and each pass builds and destroys a whole plan. The slice count is the
// same in every pass, so keeping the last one is enough for the counter.
void BM_SkipPlanBuild1000(benchmark::State& state) {
    const std::vector<Interval> intervals = overlappingIntervals(1000);
    std::size_t slices = 0;
    for (auto _ : state) {
        SkipPlan plan(intervals, 1);
        slices = plan.intervals().size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["slices"] = static_cast<double>(slices);
}
BENCHMARK(BM_SkipPlanBuild1000)->Unit(benchmark::kMillisecond);

// The plan uses the same generated intervals and second argument as the build benchmark, so the
// slices copied are those that build produces.
void BM_FloorCopyPlanSlices(benchmark::State& state) {
    const SkipPlan plan(overlappingIntervals(1000), 1);
    for (auto _ : state) {
        std::vector<Interval> copy = plan.intervals();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_FloorCopyPlanSlices)->Unit(benchmark::kMillisecond);

void BM_SkipTargetLookup(benchmark::State& state) {
    const SkipPlan plan(overlappingIntervals(1000), 1);
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plan.skipTarget(t));
        // Steps through the hour so that lookups fall all over the plan instead of repeating one
        // position. One sweep is about 9,730 calls; the first time beyond 3600 is still looked up,
        // then t returns to 0.
        t = t > 3600 ? 0 : t + 0.37;
    }
}
BENCHMARK(BM_SkipTargetLookup);

// Builds candidates, plan intervals and events that refer to one another by id, so keep the
// "candidate-" numbering the same in all of them.
SkipPresentationAssembler::Input presentationInput() {
    std::mt19937 random(9);
    std::vector<Presentation::Candidate> candidates;
    std::vector<Interval> intervals;
    for (int i = 0; i < 300; ++i) {
        // Slots are 12 s apart, with a shift of 0 to 4 s and a length of 8 s, so neighbours can
        // touch but not overlap. Candidate 10 ends by 132, the earliest start of candidate 11. The
        // last one ends by 3588 + 4 + 8 = 3600.
        const double s = i * 12.0 + static_cast<double>(random() % 5);
        const std::string id = "candidate-" + std::to_string(i);
        const Action action = i % 3 == 0 ? Action::mute : Action::skip;
        candidates.emplace_back(id, s, s + 8, "adMidRoll", "recurrence", "crowd", std::nullopt, std::nullopt, "ok",
                                std::nullopt, "sha", std::vector<std::string>{"seg-" + std::to_string(i)}, 0.8, false,
                                false, action, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        // Repeats the candidate's bounds, action and id, so every candidate has an interval in the
        // plan that matches it.
        intervals.emplace_back(s, s + 8, action, 0, 0.5, id, "rule-1", "Skip ads", std::vector<std::string>{"rule-1"},
                               std::nullopt, std::vector<std::string>{id}, 4);
    }
    // A hundred chapters of 36 s fill the 3,600 s without gaps, and every fourth one, 25 in all,
    // carries a skip action.
    std::vector<Presentation::Chapter> chapters;
    for (int i = 0; i < 100; ++i)
        chapters.emplace_back("chapter-" + std::to_string(i), i, i * 36.0, (i + 1) * 36.0, "feed", false, std::nullopt,
                              std::vector<std::string>{}, i % 4 == 0 ? std::optional<Action>(Action::skip) : std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    // Thirty events, for the even candidates below 60. The 15 whose number divides by 4 carry the
    // session name passed in the input, the other 15 "earlier". Times leave out the random shift,
    // so an event can begin up to 4 s before its candidate.
    std::vector<Presentation::Event> events;
    for (int i = 0; i < 60; i += 2)
        events.emplace_back("candidate-" + std::to_string(i), "rule", "rule-1", i * 12.0, i * 12.0 + 8,
                            i % 4 == 0 ? "session" : "earlier", VeltraneKernel::Date{700000000.0 + i}, std::nullopt,
                            std::vector<std::string>{});
    return {"episode", SkipPlan(intervals, 4), chapters, candidates, events, 3600, "session", 700};
}

void BM_AssembleFresh300x100(benchmark::State& state) {
    const auto input = presentationInput();
    // The clock is shared by all passes and never moved, so no time passes between calls.
    const auto clock = std::make_shared<VeltraneKernel::ManualClock>(VeltraneKernel::Date{0});
    std::size_t regions = 0;
    for (auto _ : state) {
        SkipPresentationAssembler assembler(clock);  // an empty store: every call builds
        Presentation p = assembler.assemble(input);
        regions = p.timelineRegions.size();
        benchmark::DoNotOptimize(p);
    }
    state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_AssembleFresh300x100)->Unit(benchmark::kMicrosecond);

void BM_AssembleReused300x100(benchmark::State& state) {
    const auto input = presentationInput();
    SkipPresentationAssembler assembler(std::make_shared<VeltraneKernel::ManualClock>(VeltraneKernel::Date{0}));
    // This untimed call fills the store; the loop then repeats the same input on the same
    // assembler.
    assembler.assemble(input);
    for (auto _ : state) benchmark::DoNotOptimize(assembler.assemble(input));
}
BENCHMARK(BM_AssembleReused300x100)->Unit(benchmark::kMicrosecond);

void BM_FloorCopyPresentation(benchmark::State& state) {
    const auto input = presentationInput();
    // The assembler is a temporary that is gone after this statement; the presentation is held by
    // value and outlives it, leaving only copying and destruction in the loop.
    const Presentation built =
        SkipPresentationAssembler(std::make_shared<VeltraneKernel::ManualClock>(VeltraneKernel::Date{0})).assemble(input);
    for (auto _ : state) {
        Presentation copy = built;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_FloorCopyPresentation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
