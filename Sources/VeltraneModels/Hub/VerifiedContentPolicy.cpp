/*
 * Carries the thresholds to and from a JSON object, stopping at the first member that does not
 * decode as a number.
 */
#include "VeltraneModels/Hub/VerifiedContentPolicy.h"

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

// The braces fill the struct by position, so the order here must match the field declarations; the
// fields are all doubles, and a swap would still compile.
VerifiedContentPolicy VerifiedContentPolicy::decode(const VeltraneKernel::JSONNode& node) {
    return {node.decode<double>("minUnknownRegionSeconds"), node.decode<double>("minCoverageFraction"),
            node.decode<double>("edgeGuardSeconds"), node.decode<double>("minAlignmentEvidence")};
}

void VerifiedContentPolicy::encode(VeltraneKernel::JSONWriter& w) const {
    w.beginObject()
        .field("minUnknownRegionSeconds", minUnknownRegionSeconds)
        .field("minCoverageFraction", minCoverageFraction)
        .field("edgeGuardSeconds", edgeGuardSeconds)
        .field("minAlignmentEvidence", minAlignmentEvidence)
        .endObject();
}

}  // namespace VeltraneModels
