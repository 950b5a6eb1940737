/*
 * Checks that an identifier behaves as its string in printing, hashing and JSON, while the tag
 * keeps different kinds apart at compile time.
 */
#include "VeltraneKernel/Core/TypedID.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>
#include <unordered_set>

using namespace VeltraneKernel;

using EpisodeID = TypedID<EpisodeIDTag>;
using PodcastID = TypedID<PodcastIDTag>;

// These fail the build, not the run, if identifiers of different kinds become convertible or
// comparable, or if the tag adds storage.
static_assert(!std::is_convertible_v<EpisodeID, PodcastID>);
static_assert(!std::equality_comparable_with<EpisodeID, PodcastID>);
static_assert(!std::is_default_constructible_v<EpisodeIDTag>);
static_assert(sizeof(EpisodeID) == sizeof(std::string));

TEST(TypedID, IsItsStringAlone) {
    EpisodeID empty(std::string{});
    EXPECT_EQ(empty, EpisodeID(""));
    EXPECT_EQ(JSONWriter::encodeText(empty), "\"\"");
    EpisodeID ep = "ep-1";
    EXPECT_EQ(ep.description(), "ep-1");
    std::ostringstream out;
    out << ep;
    EXPECT_EQ(out.str(), "ep-1");
    PodcastID pod("ep-1");
    EXPECT_EQ(ep.rawValue, pod.rawValue);
    // The repeated "a" collapses, while a single space counts as an identifier of its own, leaving
    // three.
    std::unordered_set<EpisodeID> set{"a", "b", "a", " "};
    EXPECT_EQ(set.size(), 3u);
}

TEST(TypedID, JSONIsOneBareString) {
    JSONDecoder d;
    EXPECT_EQ(d.decode<EpisodeID>("\"42\""), EpisodeID("42"));
    EXPECT_THROW(d.decode<EpisodeID>("42"), DecodingError);
    EXPECT_THROW(d.decode<EpisodeID>("null"), DecodingError);
    EXPECT_THROW(d.decode<EpisodeID>("{\"rawValue\":\"x\"}"), DecodingError);
    // The writer escapes the slash, so a/b appears as a\/b.
    EXPECT_EQ(JSONWriter::encodeText(std::vector<EpisodeID>{"a/b", "c"}), R"(["a\/b","c"])");
}
