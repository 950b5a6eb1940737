/*
 * Checks hash normalization, the timing verdict built on it, the remapper that has no answer, and
 * the choice between two stream routes. The first, second and last of these are tables of inputs
 * and expected results, run in a loop. The remapper is a coroutine, so its test needs a runtime to
 * run it.
 */
#include "VeltraneModels/Hub/CueTimingGate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "VeltraneKernel/Concurrency/Runtime.h"
#include "VeltraneModels/Hub/KavriStreamRoute.h"

namespace VeltraneModels {
namespace {

using Verdict = CueTimingGate::Verdict;
using Provenance = Transcript::Provenance;
using Timings = Transcript::Provenance::Timings;
using Source = Transcript::Source;

// Trimming covers Unicode space such as the no-break space and the line separator, not just ASCII.
// Inner space stays, as "a b" shows, and the text is not checked to be a hash: any non-empty text
// comes through.
TEST(CueTimingGate, Normalized) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> out;
    } cases[] = {
        {"  ABCdef\n", "abcdef"}, {"\u00a0\u2028 ab \t", "ab"}, {" \n\t", std::nullopt},
        {"", std::nullopt},       {std::nullopt, std::nullopt}, {"a b", "a b"},
    };
    for (const Case& c : cases) EXPECT_EQ(CueTimingGate::normalized(c.in), c.out);
}

Provenance provenance(Source source, std::optional<std::string> sha256, Timings timings = Timings::original) {
    Provenance p{source};
    p.audioSha256 = std::move(sha256);
    p.timings = timings;
    return p;
}

// The mapped, feed and speech recognition rows carry hashes that differ ("abc" and "fff"), which
// proves that the source and timings are judged first. Blank text on either side counts as a
// missing hash, giving unverified and not mismatch.
TEST(CueTimingGate, Verdict) {
    const Provenance original = provenance(Source::companion, " ABC123 ");
    struct Case {
        std::optional<Provenance> provenance;
        std::optional<std::string> playing;
        Verdict verdict;
    } cases[] = {
        {std::nullopt, "abc123", Verdict::notApplicable},
        {original, "abc123\n", Verdict::aligned},
        {original, "abc124", Verdict::mismatch},
        {provenance(Source::companion, "abc", Timings::mapped), "fff", Verdict::notApplicable},
        {provenance(Source::onDeviceSpeechRecognition, "abc"), "fff", Verdict::notApplicable},
        {provenance(Source::feed, "abc"), "fff", Verdict::notApplicable},
        {original, std::nullopt, Verdict::unverified},
        {original, "   ", Verdict::unverified},
        {provenance(Source::companion, std::nullopt), "abc123", Verdict::unverified},
        {provenance(Source::companion, "\n"), "abc123", Verdict::unverified},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(CueTimingGate::verdict(cases[i].provenance, cases[i].playing), cases[i].verdict) << i;
    for (Verdict v : {Verdict::notApplicable, Verdict::aligned, Verdict::mismatch, Verdict::unverified})
        EXPECT_EQ(CueTimingGate::allowsTimedDisplay(v), v != Verdict::mismatch);
}

TEST(CueTimingGate, PendingRemapperAnswersNothingAtOnce) {
    VeltraneKernel::ManualRuntime rt;
    const PendingTranscriptTimingRemapper pending;
    const TranscriptTimingRemapping& remapper = pending;
    // Called through the base reference, as a user of the interface would, and with a real cue, so
    // nullopt can't be put down to empty input.
    auto h = rt.spawn(remapper.remap({TranscriptCue{1, 2, "a"}}, "e1", "ref", "play", std::nullopt));
    rt.runUntilIdle();
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take(), std::nullopt);
}

TEST(KavriStreamRoute, Decide) {
    using KavriStreamRoute::Decision;
    using KavriStreamRoute::Inputs;
    // The first three rows show that the number matters when the fifth input is true and the sixth
    // false: 59.9 gives kavri, 60 gives publisher. With the sixth true, 1000 still gives kavri.
    // NaN falls on the publisher side. The last three rows each flip one of the first three
    // inputs, and that alone is enough for publisher.
    struct Case {
        Inputs inputs;
        Decision decision;
    } cases[] = {
        {{true, false, true, 1000, false, true}, Decision::kavri},
        {{true, false, true, 60, true, false}, Decision::publisher},
        {{true, false, true, 59.9, true, false}, Decision::kavri},
        {{true, false, true, std::nan(""), true, false}, Decision::publisher},
        {{true, false, true, 0, false, false}, Decision::publisher},
        {{false, false, true, 0, true, true}, Decision::publisher},
        {{true, true, true, 0, true, true}, Decision::publisher},
        {{true, false, false, 0, true, true}, Decision::publisher},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(KavriStreamRoute::decide(cases[i].inputs), cases[i].decision) << i;
    EXPECT_EQ(KavriStreamRoute::freshProbeSeconds, 60);
}

}  // namespace
}  // namespace VeltraneModels
