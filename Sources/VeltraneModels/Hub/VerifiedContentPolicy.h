#pragma once
// The four thresholds by which callers judge an episode's content verified; only stored, compared
// and carried here.

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"

namespace VeltraneModels {

struct VerifiedContentPolicy {
    double minUnknownRegionSeconds;  // shortest region of unknown content that counts
    double minCoverageFraction;      // least coverage of the audio, 0 to 1
    double edgeGuardSeconds;         // margin kept at the edges
    double minAlignmentEvidence;     // least alignment evidence, 0 to 1

    static constexpr VerifiedContentPolicy defaultPolicy() { return {12, 0.85, 15, 0.05}; }

    bool operator==(const VerifiedContentPolicy&) const = default;

    // All four keys required numbers (none falls back to its default).
    static VerifiedContentPolicy decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
