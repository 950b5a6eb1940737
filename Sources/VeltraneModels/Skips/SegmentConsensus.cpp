/*
 * Sorts crowd reports by start, cuts them into groups in one forward sweep and reduces each group
 * to median times and a confidence. A separate step folds consensus segments into a local list,
 * raising confidences or adding segments. Both steps compare starts against clusterWindow and
 * order them with SkipsOrder::ascending, and neither keeps state between calls.
 */
#include "VeltraneModels/Skips/SegmentConsensus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Skips/Ordering.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

SegmentConsensus::Report SegmentConsensus::Report::decode(const JSONNode& node) {
    return Report{node.decode<double>("startTime"), node.decode<double>("endTime"), node.decode<bool>("isManual")};
}

void SegmentConsensus::Report::encode(JSONWriter& w) const {
    w.beginObject().field("startTime", startTime).field("endTime", endTime).field("isManual", isManual).endObject();
}

namespace {

// The middle value, or the mean of the two middle values for an even count (at least one value).
double median(std::vector<double> values) {
    // Sorts a copy, so clusters() can pass its buffers and go on reusing them.
    std::sort(values.begin(), values.end(), SkipsOrder::ascending);
    const std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    return (values[mid - 1] + values[mid]) * 0.5;
}

}  // namespace

std::vector<SegmentConsensus::Cluster> SegmentConsensus::clusters(const std::vector<Report>& from,
                                                                  std::int64_t minimumReports) {
    std::vector<const Report*> sorted;
    sorted.reserve(from.size());
    for (const Report& report : from) sorted.push_back(&report);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Report* a, const Report* b) { return SkipsOrder::ascending(a->startTime, b->startTime); });

    std::vector<Cluster> out;
    std::vector<double> starts;
    std::vector<double> ends;
    // The loop header has no step: the body moves first to last ahead of both continues, since a
    // dropped group would otherwise be visited forever.
    for (std::size_t first = 0; first < sorted.size();) {
        // The window runs from the group's first report; a difference that is not a number ends it.
        std::size_t last = first + 1;
        while (last < sorted.size() && sorted[last]->startTime - sorted[first]->startTime <= clusterWindow) ++last;

        const auto n = static_cast<std::int64_t>(last - first);
        std::int64_t manual = 0;
        starts.clear();
        ends.clear();
        for (std::size_t i = first; i < last; ++i) {
            manual += sorted[i]->isManual ? 1 : 0;
            starts.push_back(sorted[i]->startTime);
            ends.push_back(sorted[i]->endTime);
        }
        first = last;
        if (n < minimumReports && manual == 0) continue;
        const double start = median(starts);
        const double end = median(ends);
        // Negated so that a NaN median drops the group as well; end <= start would let it through.
        if (!(end > start)) continue;
        // Two reports give 1 - 0.3025 = 0.6975; four with a hand-marked one reach 0.9085 + 0.15,
        // which the cap below cuts to 1.
        double confidence = 1 - std::pow(0.55, static_cast<double>(n));
        if (manual > 0) confidence += 0.15;
        out.push_back(Cluster{start, end, std::min(confidence, 1.0), n});
    }
    return out;
}

std::vector<Segment> SegmentConsensus::merged(std::vector<Segment> local, const std::vector<Segment>& consensus) {
    std::vector<Segment> result = std::move(local);
    result.reserve(result.size() + consensus.size());
    for (const Segment& c : consensus) {
        auto match = std::find_if(result.begin(), result.end(), [&](const Segment& r) {
            return std::abs(r.startTime - c.startTime) <= clusterWindow;
        });
        // A consensus start that is NaN matches nothing and is added. Added segments can be
        // matched by later consensus segments.
        if (match == result.end()) {
            result.push_back(c);
        } else if (match->source != Segment::Source::userMarked) {
            if (c.confidence >= match->confidence) match->confidence = c.confidence;
        }
    }
    // Sorting waits until the end because the match is the first in list order; sorting earlier
    // could pick a different segment.
    std::stable_sort(result.begin(), result.end(), [](const Segment& a, const Segment& b) {
        return SkipsOrder::ascending(a.startTime, b.startTime);
    });
    return result;
}

}  // namespace VeltraneModels
