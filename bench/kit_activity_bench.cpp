// Activity log and hub exchange costs: reading a receive buffer of peer frames (artifacts of 48 KiB
// and small inventories), pruning a log of 5,000 rows, the edit diff of a 2,000-episode queue and the
// fingerprint of a 40-line rule trace. Next to each, the floor it cannot beat ("floor_" figures): the
// JSON parse of the same payloads, the copies of the surviving rows, the hash maps of the two queues.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneModels/Activity/ActivityRetention.h"
#include "VeltraneModels/Activity/QueueEditDiff.h"
#include "VeltraneModels/Activity/RuleEvaluationTrace.h"
#include "VeltraneModels/Hub/PeerProtocol.h"

namespace {

using namespace VeltraneModels;
using VeltraneKernel::Bytes;

// Every call restarts the generator at seed 7, so the decode benchmark and its floor build
// identical bytes. Each message carries one artifact, which makes count also the number of frames.
std::vector<PeerProtocol::Message> artifactMessages(int count, std::size_t payloadBytes) {
    std::mt19937 random(7);
    std::vector<PeerProtocol::Message> out;
    for (int i = 0; i < count; ++i) {
        Bytes payload(payloadBytes);
        // The narrowing cast keeps the low eight bits of each draw.
        for (auto& b : payload) b = static_cast<std::uint8_t>(random());
        out.push_back(PeerProtocol::Artifacts{
            {ProcessingArtifact{"episode-" + std::to_string(i), ProcessingArtifact::Kind::loudness, 1, "mac-mini",
                                VeltraneKernel::Date{700000000.5}, payload}}});
    }
    return out;
}

std::vector<PeerProtocol::Message> inventoryMessages(int count) {
    std::vector<PeerProtocol::Message> out;
    for (int i = 0; i < count; ++i)
        out.push_back(PeerProtocol::Inventory{
            {"episode-" + std::to_string(i) + ".silence", "episode-" + std::to_string(i) + ".loudness"}});
    return out;
}

// Frames are laid end to end with nothing between them, so a reader finds the next frame only
// through the length at the head of the current one. parseOnly depends on that layout.
Bytes stream(const std::vector<PeerProtocol::Message>& messages) {
    Bytes out;
    for (const auto& m : messages) {
        Bytes frame = PeerProtocol::encode(m);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// Encoding happens once, ahead of the timed loop, so the figure covers decode alone. The byte rate
// counts whole frames, length prefixes included.
void decodeStream(benchmark::State& state, const std::vector<PeerProtocol::Message>& messages) {
    const Bytes buffer = stream(messages);
    for (auto _ : state) benchmark::DoNotOptimize(PeerProtocol::decode(buffer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
    state.counters["frames"] = static_cast<double>(messages.size());
}

// Splits the stream into payloads before timing starts, leaving only the JSON parse in the loop.
// The views point into buffer, which therefore has to stay alive and unchanged until the loop
// ends.
void parseOnly(benchmark::State& state, const std::vector<PeerProtocol::Message>& messages) {
    const Bytes buffer = stream(messages);
    std::vector<std::string_view> payloads;
    for (std::size_t at = 0; at < buffer.size();) {
        // The length is four bytes, most significant first: 00 00 01 02 gives 1 * 256 + 2 = 258.
        // Widening to size_t before shifting keeps a high first byte out of the sign bit of an
        // int. The walk expects whole frames, which is what stream produces.
        const std::size_t n = std::size_t{buffer[at]} << 24 | std::size_t{buffer[at + 1]} << 16 |
                              std::size_t{buffer[at + 2]} << 8 | buffer[at + 3];
        payloads.emplace_back(reinterpret_cast<const char*>(buffer.data() + at + 4), n);
        // The length leaves out its own four bytes, so a payload of 258 moves the position by 262.
        at += 4 + n;
    }
    for (auto _ : state)
        for (std::string_view payload : payloads) benchmark::DoNotOptimize(VeltraneKernel::JSONValue::parse(payload));
    // Uses the full buffer size, prefixes included, although only payloads are parsed; the rate
    // then divides by the same bytes as decodeStream and the two can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// 32 frames of 48 KiB make 1.5 MiB of raw artifact data before encoding. The floor below must keep
// the same two arguments to measure the same payloads.
void BM_PeerDecodeArtifacts(benchmark::State& state) { decodeStream(state, artifactMessages(32, 48 * 1024)); }
BENCHMARK(BM_PeerDecodeArtifacts)->Unit(benchmark::kMillisecond);
void BM_FloorParseArtifactPayloads(benchmark::State& state) { parseOnly(state, artifactMessages(32, 48 * 1024)); }
BENCHMARK(BM_FloorParseArtifactPayloads)->Unit(benchmark::kMillisecond);

// With only two short keys in each of 2,000 frames, the work done per frame weighs far more here
// than in the artifact case.
void BM_PeerDecodeInventories(benchmark::State& state) { decodeStream(state, inventoryMessages(2000)); }
BENCHMARK(BM_PeerDecodeInventories)->Unit(benchmark::kMillisecond);
void BM_FloorParseInventoryPayloads(benchmark::State& state) { parseOnly(state, inventoryMessages(2000)); }
BENCHMARK(BM_FloorParseInventoryPayloads)->Unit(benchmark::kMillisecond);

// Rows run newest first, 300 s apart, so row 4,999 is 1,499,700 s, a little over 17 days, older
// than row 0. Kinds repeat every 4 rows and episodes every 97; rows 0 and 97 share an episode but
// differ in kind.
std::vector<ActivityEvent> activityLog(int rows) {
    static constexpr ActivityEvent::Kind kinds[] = {ActivityEvent::Kind::rules, ActivityEvent::Kind::control,
                                                    ActivityEvent::Kind::playback, ActivityEvent::Kind::download};
    std::vector<ActivityEvent> out;
    for (int i = 0; i < rows; ++i)
        out.emplace_back("row-" + std::to_string(i), VeltraneKernel::Date{700000000.0 - i * 300.0}, kinds[i % 4],
                         ActivityEvent::Result::ok, "Rule check for episode " + std::to_string(i % 97),
                         "A subject long enough not to fit a short string", std::nullopt, "Skip intros", "r1",
                         "episode-" + std::to_string(i % 97));
    return out;
}

void BM_RetentionTrim5000(benchmark::State& state) {
    const std::vector<ActivityEvent> log = activityLog(5000);
    std::size_t kept = 0;
    for (auto _ : state) {
        // The second argument equals the date of row 0, so no row lies in the future and the
        // outcome does not depend on the day the benchmark runs.
        auto survivors = ActivityRetention::standard().trim(log, VeltraneKernel::Date{700000000});
        kept = survivors.size();
        benchmark::DoNotOptimize(survivors);
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_RetentionTrim5000)->Unit(benchmark::kMicrosecond);

// Only the number of survivors comes from trim, which runs once outside the timing. The loop
// copies that many rows from the front of the log; they need not be the rows trim kept, but all
// rows have the same fields and nearly the same text lengths.
void BM_FloorCopyTheSurvivors(benchmark::State& state) {
    const std::vector<ActivityEvent> log = activityLog(5000);
    const std::size_t kept = ActivityRetention::standard().trim(log, VeltraneKernel::Date{700000000}).size();
    for (auto _ : state) {
        std::vector<ActivityEvent> copy(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(kept));
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_FloorCopyTheSurvivors)->Unit(benchmark::kMicrosecond);

// Derives the second queue from the first by moves, removals and additions. For 2,000 ids that is
// 100 swaps, 40 removals and 40 new ids, so both queues end at 2,000. The ids share a 46-character
// prefix, so comparing two of equal length has to read past it.
std::pair<std::vector<std::string>, std::vector<std::string>> queues(int n) {
    std::vector<std::string> before;
    for (int i = 0; i < n; ++i) before.push_back("feed.0123456789abcdef0123456789abcdef.episode-" + std::to_string(i));
    std::vector<std::string> after = before;
    std::mt19937 random(11);
    // The two draws may be evaluated in either order, but swapping is symmetric, so the result is
    // the same. Both may also hit one slot, which leaves the queue as it was.
    for (int i = 0; i < n / 20; ++i) std::swap(after[random() % n], after[random() % n]);
    // Runs after the swaps, so the ids dropped are those now at the front, not necessarily the
    // first ones of before.
    after.erase(after.begin(), after.begin() + n / 50);
    for (int i = 0; i < n / 50; ++i) after.push_back("new-episode-" + std::to_string(i));
    return {before, after};
}

void BM_QueueEditDiff2000(benchmark::State& state) {
    const auto [before, after] = queues(2000);
    std::int64_t total = 0;
    for (auto _ : state) {
        auto d = QueueEditDiff::diff(before, after, 50);
        total = d.total;
        benchmark::DoNotOptimize(d);
    }
    state.counters["changes"] = static_cast<double>(total);
}
BENCHMARK(BM_QueueEditDiff2000)->Unit(benchmark::kMicrosecond);

void BM_FloorHashBothQueues(benchmark::State& state) {
    const auto [before, after] = queues(2000);
    for (auto _ : state) {
        // Keys are views into the two queues, so no id text is copied. The maps live inside the
        // loop, so their allocation and destruction are timed too.
        std::unordered_map<std::string_view, std::size_t> a, b;
        a.reserve(before.size());
        b.reserve(after.size());
        for (std::size_t i = 0; i < before.size(); ++i) a.emplace(before[i], i);
        for (std::size_t i = 0; i < after.size(); ++i) b.emplace(after[i], i);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_FloorHashBothQueues)->Unit(benchmark::kMicrosecond);

void BM_TraceFingerprint40(benchmark::State& state) {
    RuleEvaluationTrace trace{"skip", "chapter", "enter", {{"player.route", "carplay"}}, {}, 12, {}, "episode-1"};
    for (int i = 0; i < 40; ++i)
        trace.rules.push_back(
            {"rule-" + std::to_string(i), "Rule " + std::to_string(i), RuleEvaluationTrace::Verdict::notMatched, {}});
    // These ids must name rules added above, which run from rule-0 to rule-39.
    trace.deciding = {{"action", "rule-3"}, {"speed", "rule-9"}, {"volume", "rule-30"}};
    for (auto _ : state) benchmark::DoNotOptimize(trace.fingerprint());
}
BENCHMARK(BM_TraceFingerprint40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
