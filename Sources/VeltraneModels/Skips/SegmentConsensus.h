#pragma once
// Crowd reports of a stretch of an episode turned into consensus stretches, and consensus segments
// folded into a device's own segments.

#include <cstdint>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Skips/Segment.h"

namespace VeltraneModels {

struct SegmentConsensus {
    // Seconds: how far a report's start may lie after its group's first report, and how far apart two
    // starts may lie for a consensus segment to match a local one.
    static constexpr double clusterWindow = 12;

    // One listener's report.
    struct Report {
        double startTime;  // seconds
        double endTime;
        bool isManual;  // marked by hand

        bool operator==(const Report&) const = default;

        // All three keys always written and required.
        static Report decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    struct Cluster {
        double start;  // median of the members' starts
        double end;    // median of their ends
        double confidence;
        std::int64_t count;  // reports in the cluster

        bool operator==(const Cluster&) const = default;
    };

    // Reports sorted by start (stably; starts that are not numbers last) and grouped: a report joins
    // the latest group when it starts at most clusterWindow after that group's first report. A group
    // counts when it has at least minimumReports reports or one hand-marked report, and its median end
    // lies after its median start; its confidence is 1 - 0.55^n, plus 0.15 with a hand-marked report,
    // at most 1. In the order of the groups.
    static std::vector<Cluster> clusters(const std::vector<Report>& from, std::int64_t minimumReports);

    // `local` with each consensus segment, in order, folded in: the first segment of the result so far
    // whose start lies within clusterWindow of the consensus start (inclusive) takes the larger
    // confidence, unless a user marked it, which stays untouched; without such a segment the consensus
    // segment is added. Sorted by start, stably.
    static std::vector<Segment> merged(std::vector<Segment> local, const std::vector<Segment>& consensus);
};

}  // namespace VeltraneModels
