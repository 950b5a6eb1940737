/*
 * Checks the default thresholds, their exact JSON text and the way back, then three bodies that
 * must fail, each for a different reason.
 */
#include "VeltraneModels/Hub/VerifiedContentPolicy.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;

TEST(VerifiedContentPolicy, JSONForm) {
    constexpr VerifiedContentPolicy standard = VerifiedContentPolicy::defaultPolicy();
    EXPECT_EQ(standard, (VerifiedContentPolicy{12, 0.85, 15, 0.05}));
    // Whole values print without a fraction, 12 and not 12.0.
    const std::string text = JSONWriter::encodeText(standard);
    EXPECT_EQ(text, R"({"minUnknownRegionSeconds":12,"minCoverageFraction":0.85,"edgeGuardSeconds":15,)"
                    R"("minAlignmentEvidence":0.05})");
    // 0.85 and 0.05 have no exact binary form, so this equality holds only if the text reads back
    // as the very same doubles.
    EXPECT_EQ(JSONDecoder().decode<VerifiedContentPolicy>(text), standard);

    using K = DecodingError::Kind;
    struct Case {
        const char* json;
        K kind;
    } failures[] = {
        {R"({"minUnknownRegionSeconds":12,"minCoverageFraction":0.85,"minAlignmentEvidence":0.05})", K::keyNotFound},
        {R"({"minUnknownRegionSeconds":"12","minCoverageFraction":0.85,"edgeGuardSeconds":15,"minAlignmentEvidence":0})",
         K::typeMismatch},
        {R"({"minUnknownRegionSeconds":12,"minCoverageFraction":null,"edgeGuardSeconds":15,"minAlignmentEvidence":0})",
         K::valueNotFound},
    };
    // In order, the bodies lack edgeGuardSeconds, give 12 as text and give a null, and each must
    // yield its own error kind.
    for (const Case& c : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<VerifiedContentPolicy>(c.json).kind(), c.kind);
}

}  // namespace
}  // namespace VeltraneModels
