/*
 * Covers the order, rejection and trimming rules of note, then the JSON form. Entries are compared
 * as a whole list where order matters, since the position of an entry is what decides which one is
 * dropped first.
 */
#include "VeltraneModels/Hub/ProcessedCopyIndex.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Entry = ProcessedCopyIndex::Entry;

TEST(ProcessedCopyIndex, Note) {
    ProcessedCopyIndex index;
    // Stored trimmed and in lowercase, as the next two checks show.
    EXPECT_TRUE(index.note(" ABC\n", "e1"));
    EXPECT_FALSE(index.note("abc", "e1"));  // the newest entry says the same
    EXPECT_EQ(index.sha256("e1"), "abc");
    // None of the three rejected calls may leave an entry for e2.
    EXPECT_FALSE(index.note(std::nullopt, "e2"));
    EXPECT_FALSE(index.note(" \t", "e2"));
    EXPECT_FALSE(index.note("abc", ""));
    EXPECT_EQ(index.sha256("e2"), std::nullopt);
    EXPECT_TRUE(index.note("def", "e2"));
    EXPECT_TRUE(index.note("abc", "e1"));  // same hash, but no longer the newest entry: moves up
    EXPECT_EQ(index.entries, (std::vector<Entry>{{"e2", "def"}, {"e1", "abc"}}));
    EXPECT_TRUE(index.note("fff", "e2"));
    EXPECT_EQ(index.entries, (std::vector<Entry>{{"e1", "abc"}, {"e2", "fff"}}));
    // Episode ids are matched with their case, unlike hashes.
    EXPECT_EQ(index.sha256("E2"), std::nullopt);
}

TEST(ProcessedCopyIndex, KeepsTheNewestCapacityEntries) {
    ProcessedCopyIndex index;
    // Fills the index exactly, with e0 the oldest and e299 the newest.
    for (std::size_t i = 0; i < ProcessedCopyIndex::capacity; ++i)
        index.note("h", std::string("e").append(std::to_string(i)));
    EXPECT_EQ(index.entries.size(), ProcessedCopyIndex::capacity);
    // The 301st episode pushes out e0.
    EXPECT_TRUE(index.note("h", "e300"));
    EXPECT_EQ(index.entries.size(), ProcessedCopyIndex::capacity);
    EXPECT_EQ(index.entries.front().episodeID, "e1");
    EXPECT_EQ(index.sha256("e0"), std::nullopt);
    // Noting an episode further back moves it, so the oldest stays.
    EXPECT_TRUE(index.note("new", "e5"));
    // e5 was removed before being added again, so the size never passed 300 and e1 was not
    // dropped.
    EXPECT_EQ(index.entries.front().episodeID, "e1");
    EXPECT_EQ(index.entries.back(), (Entry{"e5", "new"}));
}

TEST(ProcessedCopyIndex, JSONTakesEntriesAsStored) {
    // note would store neither the blanks and capitals nor the second e1, so this shows that
    // reading bypasses it.
    const char* json = R"({"entries":[{"episodeID":"e1","sha256":" ABC "},{"episodeID":"e1","sha256":"x"}]})";
    const ProcessedCopyIndex read = JSONDecoder().decode<ProcessedCopyIndex>(json);
    EXPECT_EQ(read.entries, (std::vector<Entry>{{"e1", " ABC "}, {"e1", "x"}}));
    // The later duplicate wins, because lookup starts at the end.
    EXPECT_EQ(read.sha256("e1"), "x");
    EXPECT_EQ(JSONWriter::encodeText(read),
              R"({"entries":[{"episodeID":"e1","sha256":" ABC "},{"episodeID":"e1","sha256":"x"}]})");
    using K = DecodingError::Kind;
    // The list is required: a missing one is an error, not an empty index.
    EXPECT_EQ(VeltraneKernel::decodeFailure<ProcessedCopyIndex>("{}").kind(), K::keyNotFound);
    EXPECT_EQ(VeltraneKernel::decodeFailure<ProcessedCopyIndex>(R"({"entries":[{"episodeID":"e1"}]})").kind(),
              K::keyNotFound);
    EXPECT_EQ(VeltraneKernel::decodeFailure<ProcessedCopyIndex>(R"({"entries":{}})").kind(), K::typeMismatch);
}

}  // namespace
}  // namespace VeltraneModels
