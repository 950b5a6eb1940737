/*
 * Exercises the clustering of reports, the folding of consensus segments into local ones, and the
 * JSON form of a report. The first two run tables of inputs with hand-worked results, and the
 * streamed report count or case name tells which row failed. Two small builders keep the rows
 * short by fixing the values that a row does not vary.
 */
#include "VeltraneModels/Skips/SegmentConsensus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using Report = SegmentConsensus::Report;
using Cluster = SegmentConsensus::Cluster;
using VeltraneKernel::DecodingError;

// Gives all reports the same end, so the median end is that value and only the starts decide the
// grouping.
std::vector<Report> automatic(std::vector<double> starts, double end) {
    std::vector<Report> out;
    for (double s : starts) out.push_back(Report{s, end, false});
    return out;
}

// The expected values are 1 - 0.55^n, so three reports give 1 - 0.166375 = 0.833625. The manual
// column adds 0.15 and stops at 1, which first happens at four reports.
TEST(SegmentConsensus, ConfidenceGrowsWithReports) {
    struct Case {
        int reports;
        double withoutManual;
        double withManual;
    } cases[] = {
        {1, 0.45, 0.6},
        {2, 0.6975, 0.8475},
        {3, 0.833625, 0.983625},
        {4, 0.90849375, 1},
        {5, 0.9496715625, 1},
        {6, 0.972319359375, 1},
    };
    for (const Case& c : cases) {
        // Identical reports always fall into one group, which leaves the count as the only thing
        // that moves the confidence.
        std::vector<Report> reports(static_cast<std::size_t>(c.reports), Report{100, 130, false});
        auto clusters = SegmentConsensus::clusters(reports, 1);
        ASSERT_EQ(clusters.size(), 1u) << c.reports;
        EXPECT_NEAR(clusters[0].confidence, c.withoutManual, 1e-12) << c.reports;
        EXPECT_EQ(clusters[0].count, c.reports);

        // One marked report is enough for the bonus, and it is added once whatever the group's
        // size.
        reports.back().isManual = true;
        clusters = SegmentConsensus::clusters(reports, 1);
        ASSERT_EQ(clusters.size(), 1u) << c.reports;
        EXPECT_NEAR(clusters[0].confidence, c.withManual, 1e-12) << c.reports;
        // The tolerance above would accept a value slightly over 1, so the cap is checked exactly.
        EXPECT_LE(clusters[0].confidence, 1.0);
    }
}

TEST(SegmentConsensus, GroupsRunFromTheirFirstReport) {
    // In the first row 13 - 0 exceeds 12, so 13 leaves the group although it lies only 3 after 10;
    // the remaining starts 0, 5, 10 have median 5. In the chain row 15 opens the second group, and
    // 15 and 20 average to 17.5.
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::int64_t minimumReports;
        std::vector<Cluster> clusters;
    } cases[] = {
        {"0, 5, 10 and 13: 13 opens a group of its own (input order does not matter)",
         {{13, 40, false}, {5, 40, false}, {0, 40, false}, {10, 40, false}},
         1,
         {{5, 40, 1 - std::pow(0.55, 3), 3}, {13, 40, 0.45, 1}}},
        {"exactly 12 s after the first report joins",
         automatic({0, 12}, 40),
         1,
         {{6, 40, 0.6975, 2}}},
        {"a chain 5 s apart splits after 12 s", automatic({0, 5, 10, 15, 20}, 60), 1,
         {{5, 60, 1 - std::pow(0.55, 3), 3}, {17.5, 60, 0.6975, 2}}},
        {"two automatic reports are too few for three", automatic({0, 1}, 40), 3, {}},
        {"one hand-marked report qualifies alone", {{7, 20, true}}, 3, {{7, 20, 0.6, 1}}},
        {"even count: mean of the two middle ends",
         {{0, 60, false}, {1, 90, false}, {2, 61, false}, {3, 62, false}},
         1,
         {{1.5, 61.5, 1 - std::pow(0.55, 4), 4}}},
        {"odd count: the middle end", {{0, 60, false}, {1, 90, false}, {2, 61, false}}, 1,
         {{1, 61, 1 - std::pow(0.55, 3), 3}}},
        {"median end equal to median start", {{10, 10, false}, {11, 11, false}}, 1, {}},
        {"four reports with one hand-marked: exactly 1",
         {{0, 30, false}, {1, 30, true}, {2, 30, false}, {3, 30, false}},
         9,
         {{1.5, 30, 1, 4}}},
        {"a minimum of 0 or below keeps every group of positive length", automatic({0, 50}, 40), -2,
         {{0, 40, 0.45, 1}}},
        {"a start that is not a number opens its own group and gives no cluster",
         {{std::numeric_limits<double>::quiet_NaN(), 30, true}, {0, 30, false}, {4, 30, false}},
         1,
         {{2, 30, 0.6975, 2}}},
        {"no reports", {}, 1, {}},
    };
    for (const Case& c : cases) {
        const auto clusters = SegmentConsensus::clusters(c.reports, c.minimumReports);
        // Stops the test on a size mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(clusters.size(), c.clusters.size()) << c.name;
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            // Medians of these inputs are exact in binary floating point, so times are compared
            // exactly; only the confidence, which goes through pow, gets a tolerance.
            EXPECT_EQ(clusters[i].start, c.clusters[i].start) << c.name;
            EXPECT_EQ(clusters[i].end, c.clusters[i].end) << c.name;
            EXPECT_NEAR(clusters[i].confidence, c.clusters[i].confidence, 1e-12) << c.name;
            EXPECT_EQ(clusters[i].count, c.clusters[i].count) << c.name;
        }
    }
}

// Every segment lasts 30 s and shares episode and kind, so the identifier in a result shows which
// segment survived a match.
Segment segment(const char* id, double start, double confidence, Segment::Source source = Segment::Source::recurrence) {
    return Segment(id, "ep", Segment::Kind::adMidRoll, start, start + 30, source, confidence);
}

TEST(SegmentConsensus, MergedFoldsConsensusIntoLocalSegments) {
    using Source = Segment::Source;
    // The start 88 lies exactly 12 s from 100 and still matches. In the last row 103 is nearer to
    // 105 than to 100, yet the segment at 100 takes the confidence: list order decides, not
    // distance. In the row without local segments, c1 is added first and then raised to 0.8 by c2,
    // keeping its own identifier and start.
    struct Case {
        const char* name;
        std::vector<Segment> local;
        std::vector<Segment> consensus;
        std::vector<Segment> merged;
    } cases[] = {
        {"a consensus start 11 s away raises the local confidence", {segment("l", 100, 0.5)},
         {segment("c", 111, 0.9)}, {segment("l", 100, 0.9)}},
        {"a lower consensus confidence leaves it", {segment("l", 100, 0.95)}, {segment("c", 88, 0.9)},
         {segment("l", 100, 0.95)}},
        {"a hand-marked local segment is never touched", {segment("l", 100, 0.5, Source::userMarked)},
         {segment("c", 111, 0.9)}, {segment("l", 100, 0.5, Source::userMarked)}},
        {"consensus segments match ones added before them", {},
         {segment("c1", 200, 0.6), segment("c2", 205, 0.8)}, {segment("c1", 200, 0.8)}},
        {"12.5 s away is appended and the result sorted by start", {segment("l", 100, 0.5)},
         {segment("c", 112.5, 0.9), segment("d", 40, 0.2)},
         {segment("d", 40, 0.2), segment("l", 100, 0.5), segment("c", 112.5, 0.9)}},
        {"the first matching segment wins", {segment("a", 100, 0.1), segment("b", 105, 0.1)},
         {segment("c", 103, 0.7)}, {segment("a", 100, 0.7), segment("b", 105, 0.1)}},
    };
    for (const Case& c : cases) EXPECT_EQ(SegmentConsensus::merged(c.local, c.consensus), c.merged) << c.name;
}

TEST(SegmentConsensus, ReportJSON) {
    const Report report{1.5, 9, true};
    const std::string text = VeltraneKernel::JSONWriter::encodeText(report);
    // Comparing the text pins the key order and the form of whole numbers: 9 is written without a
    // decimal part.
    EXPECT_EQ(text, R"({"startTime":1.5,"endTime":9,"isManual":true})");
    EXPECT_EQ(VeltraneKernel::JSONDecoder().decode<Report>(text), report);
    VeltraneKernel::expectDecodeFailure<Report>(R"({"startTime":1.5,"endTime":9})", DecodingError::Kind::keyNotFound, "");
    // The number 1 does not pass for a boolean, and the error names the key that held it.
    VeltraneKernel::expectDecodeFailure<Report>(R"({"startTime":1.5,"endTime":9,"isManual":1})",
                                                DecodingError::Kind::typeMismatch, "isManual");
}

}  // namespace
}  // namespace VeltraneModels
