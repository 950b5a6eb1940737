// Many threads share one assembler: assemblies run one at a time, so each thread gets exactly the
// presentation a lone assembler builds for its input, whether stored or rebuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VeltraneModels/Skips/SkipPresentationAssembler.h"
#include "VeltraneModels/Skips/SkipsTestSupport.h"

namespace VeltraneModels {
namespace {

using namespace SkipsTest;

TEST(SkipPresentationAssemblerConcurrency, SharedAssemblerGivesEachCallerItsPresentation) {
    const auto clock = std::make_shared<VeltraneKernel::ManualClock>(VeltraneKernel::Date{5000});
    const SkipPlan plan({interval(100, 130, Action::skip, "c1"), interval(200, 230, Action::mute, "c2")}, 3);

    std::vector<SkipPresentationAssembler::Input> inputs;
    for (const char* session : {"s0", "s1", "s2", "s3"})
        for (double position : {10.0, 140.0})  // on either side of c1's end: each position its own entry state
            inputs.push_back({"ep1", plan, {chapter("ch1", 0, 0, 120), chapter("ch2", 1, 120, 600)},
                              {candidate("c1", 100, 130), candidate("c2", 200, 230)},
                              {event("c1", 100, 130, "s1")}, 600, session, position});
    std::vector<EpisodeSkipPresentation> expected;
    for (const auto& in : inputs) expected.push_back(SkipPresentationAssembler(clock).assemble(in));

    SkipPresentationAssembler shared(clock);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 100; ++round) {
                const std::size_t k = (t * 3 + round) % inputs.size();
                if (shared.assemble(inputs[k]) != expected[k]) ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace VeltraneModels
