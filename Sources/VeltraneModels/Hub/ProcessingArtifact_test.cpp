/*
 * Pins the identity text, the schema check and the exact JSON of an artifact, then the error kind
 * and path for bodies that must not decode.
 */
#include "VeltraneModels/Hub/ProcessingArtifact.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Kind = ProcessingArtifact::Kind;

TEST(ProcessingArtifact, IdentityAndSchema) {
    const ProcessingArtifact loud{"e42", Kind::loudness, 1, "p", {}, {}};
    EXPECT_EQ(loud.id(), "e42.loudness");
    EXPECT_TRUE(loud.isReadable());
    // Readability is plain equality with the current schema, so 2 fails against 1 whatever the
    // kind.
    EXPECT_FALSE((ProcessingArtifact{"e42", Kind::silence, 2, "p", {}, {}}.isReadable()));
    EXPECT_TRUE((ProcessingArtifact{"e42", Kind::silence, 1, "p", {}, {}}.isReadable()));
    EXPECT_EQ(ProcessingArtifact::allKinds, (std::array{Kind::silence, Kind::loudness}));
    EXPECT_EQ(ProcessingArtifact::currentSchema(Kind::loudness), 1);
}

TEST(ProcessingArtifact, JSONForm) {
    // In base64 the first three bytes, de ad be, become 3q2+ and the lone ef becomes 7w plus two
    // padding signs.
    const ProcessingArtifact a{"e1", Kind::silence, 1, "iPad", VeltraneKernel::Date{-12.5}, {0xde, 0xad, 0xbe, 0xef}};
    const std::string text = JSONWriter::encodeText(a);
    EXPECT_EQ(
        text,
        R"({"episodeID":"e1","kind":"silence","schema":1,"producer":"iPad","created":-12.5,"payload":"3q2+7w=="})");
    EXPECT_EQ(JSONDecoder().decode<ProcessingArtifact>(text), a);

    using K = DecodingError::Kind;
    struct Case {
        const char* kindAndPayload;
        K kind;
        const char* path;
    } failures[] = {
        {R"("kind":"pitch","payload":"")", K::dataCorrupted, "kind"},
        {R"("kind":"silence")", K::keyNotFound, ""},
        {R"("kind":"silence","payload":"3q2+7w")", K::dataCorrupted, "payload"},
        {R"("kind":"silence","payload":[1,2])", K::typeMismatch, "payload"},
    };
    // The shared text supplies four good members, so a failure can come only from kind or payload.
    // A missing payload is reported at the enclosing object, hence the empty path, while a bad
    // value is reported at its own key.
    for (const Case& c : failures) {
        VeltraneKernel::expectDecodeFailure<ProcessingArtifact>(
            std::string(R"({"episodeID":"e1","schema":1,"producer":"p","created":0,)") + c.kindAndPayload + "}", c.kind,
            c.path);
    }
}

}  // namespace
}  // namespace VeltraneModels
