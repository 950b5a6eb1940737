/*
 * Pins down the review list's fixed vocabulary and the behaviour of its sections and selection.
 * The first table ties each kind to its place, raw text and actions, and the later tests lean on
 * those orders: sections follow the order of the kinds, and offered actions follow the order of
 * allReviewActions. The selection tests treat identifiers as plain strings that may name no entry,
 * which is why stale and unknown ones turn up throughout.
 */
#include "VeltraneModels/Library/ReviewList.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

// The raw text as a JSON string.
std::string quoted(std::string_view raw) { return std::string("\"").append(raw).append("\""); }

using A = ReviewAction;
using K = ReviewKind;

// Copied into a vector so that the result compares element by element, order included, with the
// expected lists.
std::vector<A> actions(K kind) {
    const auto span = supportedActions(kind);
    return {span.begin(), span.end()};
}

TEST(ReviewList, KindsAndActions) {
    struct Case {
        K kind;
        const char* raw;
        std::vector<A> supported;
        std::optional<A> primary;
    } cases[] = {
        {K::rulesNeedUpdate, "rulesNeedUpdate", {A::updateRules, A::accept, A::dismiss}, A::updateRules},
        {K::feedMoved, "feedMoved", {A::retry, A::dismiss}, A::retry},
        {K::feedAuth, "feedAuth", {A::dismiss}, std::nullopt},
        {K::feedGone, "feedGone", {A::retry, A::dismiss}, A::retry},
        {K::feedUnreachable, "feedUnreachable", {A::retry, A::dismiss}, A::retry},
        {K::feedNotAFeed, "feedNotAFeed", {A::retry, A::dismiss}, A::retry},
    };
    // The rows must stand in the order of the kinds: the counter gives the first row 0 and the
    // sixth 5, so a new kind needs its row at its own place, not just at the end.
    int expectedOrder = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(order(c.kind), expectedOrder++);
        EXPECT_EQ(allReviewKinds[order(c.kind)], c.kind);
        EXPECT_EQ(VeltraneKernel::rawValue(c.kind), c.raw);
        EXPECT_EQ(actions(c.kind), c.supported) << c.raw;
        EXPECT_EQ(primaryAction(c.kind), c.primary) << c.raw;
        // The hash of a kind equals the hash of its raw text, not of its enumerator value.
        EXPECT_EQ(std::hash<K>{}(c.kind), std::hash<std::string_view>{}(c.raw));
        EXPECT_EQ(VeltraneKernel::JSONDecoder().decode<K>(quoted(c.raw)), c.kind);
    }
    // This order differs from the one in the supported lists above, where dismiss comes last;
    // SelectionQueries expects this one.
    EXPECT_EQ(allReviewActions, (std::array{A::dismiss, A::accept, A::retry, A::updateRules}));
    EXPECT_EQ(VeltraneKernel::fromRawValue<A>("updateRules"), A::updateRules);
    // Raw texts match by exact letter case, so neither "Retry" nor "feedgone" names a value.
    EXPECT_EQ(VeltraneKernel::fromRawValue<A>("Retry"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::fromRawValue<K>("feedgone"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::decodeFailure<A>("\"undo\"").kind(), VeltraneKernel::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(A::updateRules), "\"updateRules\"");
}

TEST(ReviewList, Sections) {
    EXPECT_TRUE(ReviewGrouping::sections({}).empty());
    // A feedGone entry comes first in the input, yet its section must come second; inside that
    // section gone1 and gone2 keep their input order although another kind stood between them.
    const ReviewEntry gone1{"g1", K::feedGone, "Gone 1"}, rules{"r", K::rulesNeedUpdate, "Rules", "3 rules"},
        gone2{"g2", K::feedGone, "Gone 2"};
    const auto sections = ReviewGrouping::sections({gone1, rules, gone2});
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], (ReviewSection{K::rulesNeedUpdate, {rules}}));
    EXPECT_EQ(sections[1], (ReviewSection{K::feedGone, {gone1, gone2}}));
    EXPECT_EQ(sections[1].id(), "feedGone");
    EXPECT_EQ(sections[1].count(), 2u);
    // The identifier comes from the kind alone, so a section without entries still has one.
    EXPECT_EQ((ReviewSection{K::feedUnreachable, {}}).id(), "feedUnreachable");
}

TEST(ReviewList, SelectionChanges) {
    const std::vector<ReviewEntry> entries{{"a", K::feedAuth, "A"}, {"b", K::feedGone, "B"}, {"c", K::feedMoved, "C"}};
    ReviewSelection s;
    EXPECT_TRUE(s.isEmpty());
    s.toggle("a");
    EXPECT_TRUE(s.contains("a"));
    s.toggle("a");
    EXPECT_EQ(s, ReviewSelection{});

    // "stale" belongs to no entry. The two selecting calls must add to it rather than replace it,
    // and it stays until prune compares the selection with the entries.
    s = ReviewSelection{{"stale"}};
    s.selectAll({entries[0]});
    s.select(ReviewSection{K::feedGone, {entries[1]}});
    EXPECT_EQ(s.ids, (std::set<std::string>{"a", "b", "stale"}));
    EXPECT_EQ(s.count(), 3u);
    s.prune(entries);
    EXPECT_EQ(s.ids, (std::set<std::string>{"a", "b"}));
    // Pruning against an empty list leaves nothing selected, since no identifier can be found in
    // it.
    s.prune({});
    EXPECT_TRUE(s.isEmpty());
    s = ReviewSelection{{"a"}};
    s.clear();
    EXPECT_TRUE(s.isEmpty());
}

TEST(ReviewList, SelectionQueries) {
    const ReviewEntry auth{"a", K::feedAuth, "A"}, gone{"g", K::feedGone, "G"}, rules{"r", K::rulesNeedUpdate, "R"};
    const std::vector<ReviewEntry> all{auth, gone, rules};
    // The offered actions are the union over the selected entries: auth supports dismiss, gone
    // supports retry and dismiss, so both are offered once. The targets of retry are then gone
    // alone, because auth does not support it.
    struct Case {
        const char* name;
        std::set<std::string> ids;
        std::vector<A> offered;
        std::vector<ReviewEntry> retry, dismiss;
    } cases[] = {
        {"auth and gone", {"a", "g"}, {A::dismiss, A::retry}, {gone}, {auth, gone}},
        {"rules alone, declaration order", {"r"}, {A::dismiss, A::accept, A::updateRules}, {}, {rules}},
        {"nothing", {}, {}, {}, {}},
        {"unknown identifiers ignored", {"zzz", "a"}, {A::dismiss}, {}, {auth}},
    };
    for (const Case& c : cases) {
        const ReviewSelection s{c.ids};
        EXPECT_EQ(s.availableActions(all), c.offered) << c.name;
        EXPECT_EQ(s.targets(A::retry, all), c.retry) << c.name;
        EXPECT_EQ(s.targets(A::dismiss, all), c.dismiss) << c.name;
    }
    EXPECT_EQ((ReviewSelection{{"r", "a", "zzz"}}).selected(all), (std::vector<ReviewEntry>{auth, rules}));
    EXPECT_EQ((ReviewSelection{{"r"}}).targets(A::updateRules, all), std::vector<ReviewEntry>{rules});

    // An empty list does not count as fully selected, although no entry is missing from the
    // selection.
    EXPECT_FALSE((ReviewSelection{{"a"}}).isAllSelected({}));
    EXPECT_FALSE(ReviewSelection{}.isAllSelected(all));
    EXPECT_FALSE((ReviewSelection{{"a", "g"}}).isAllSelected(all));
    // The extra "zzz" does no harm: what counts is that each listed entry is selected, not that
    // the two sizes agree.
    EXPECT_TRUE((ReviewSelection{{"a", "g", "r", "zzz"}}).isAllSelected(all));
}

}  // namespace
}  // namespace VeltraneModels
