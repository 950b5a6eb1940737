/*
 * Builds small phrase tries with PhraseBoost and checks the logit changes they lead to. The tests
 * call build, reach a state through next or child, then inspect the nodes or compare the changes
 * given by delta and apply. A state is a node index with 0 as the root, and it is all that is
 * carried from one token to the next.
 */
#include "decode/phrase_boost.h"

#include <gtest/gtest.h>

#include <map>

namespace ravlin {
namespace {

using Phrases = std::vector<std::vector<int32_t>>;

// State after feeding tokens from the root.
int32_t walk(const PhraseBoost& pb, const std::vector<int32_t>& tokens) {
    int32_t s = 0;
    for (int32_t t : tokens) s = pb.next(s, t);
    return s;
}

// A state's score is the boost times the tokens matched after the first, and a token earns the
// difference. Leaving a path takes back what no completed phrase has secured: with 5-6 and 5-6-7-8
// at boost 2, state 5-6-7 holds 4, of which 5-6 secures 2, so token 8 gives +2 and a miss gives
// -2.
TEST(PhraseBoost, LogitChangesAlongPhrases) {
    struct Case {
        const char* name;
        Phrases phrases;
        std::vector<int32_t> history;
        std::map<int32_t, float> expected;  // token -> delta; token -1 = every other token
    };
    const Case cases[] = {
        {"first token of a phrase earns nothing", {{5, 6}}, {}, {{5, 0.f}, {6, 0.f}, {-1, 0.f}}},
        {"continuing earns the boost", {{5, 6}}, {5}, {{6, 2.f}, {5, 0.f}, {-1, 0.f}}},
        {"a completed phrase changes nothing", {{5, 6}}, {5, 6}, {{5, 0.f}, {6, 0.f}, {7, 0.f}, {-1, 0.f}}},
        {"breaking off takes back the partial match", {{5, 6, 7}}, {5, 6}, {{7, 2.f}, {5, -2.f}, {6, -2.f}, {-1, -2.f}}},
        {"a completed phrase keeps what it earned", {{5, 6}, {6, 7}}, {5, 6}, {{7, 2.f}, {5, 0.f}, {-1, 0.f}}},
        {"one-token phrase", {{9}}, {}, {{9, 0.f}, {-1, 0.f}}},
        {"prefix phrase secures its part", {{5, 6}, {5, 6, 7, 8}}, {5, 6, 7}, {{8, 2.f}, {5, -2.f}, {-1, -2.f}}},
    };
    for (const Case& c : cases) {
        PhraseBoost pb;
        pb.build(c.phrases, 2.0f);
        const int32_t s = walk(pb, c.history);
        // Starting from 1 instead of 0 shows that apply adds to the logits and does not overwrite
        // them.
        std::vector<float> logits(12, 1.0f);
        // Skip id -1 matches no token here, so all 12 logits can be compared with delta.
        pb.apply(s, logits.data(), 12, -1);
        const float other = c.expected.count(-1) ? c.expected.at(-1) : 0.f;
        for (int32_t t = 0; t < 12; ++t) {
            const float want = c.expected.count(t) ? c.expected.at(t) : other;
            EXPECT_FLOAT_EQ(pb.delta(s, t), want) << c.name << " token " << t;
            EXPECT_FLOAT_EQ(logits[t], 1.0f + want) << c.name << " token " << t;
        }
    }
}

TEST(PhraseBoost, TrieShapeAndFailureLinks) {
    PhraseBoost pb;
    // The repeated phrase and the empty one add no node, and 5-6 lies on the path of 5-6-7.
    pb.build({{5, 6, 7}, {5, 6}, {5, 6, 7}, {}, {6, 7}}, 1.5f);
    ASSERT_EQ(pb.nodes.size(), 6u);  // root, 5, 56, 567, 6, 67
    const int32_t n5 = pb.child(0, 5), n56 = pb.child(n5, 6), n567 = pb.child(n56, 7);
    const int32_t n6 = pb.child(0, 6), n67 = pb.child(n6, 7);
    // Fatal checks, because these indices are used on nodes below and -1 would read out of range.
    ASSERT_GE(n567, 0);
    ASSERT_GE(n67, 0);
    // child follows trie edges alone and gives -1 where there is none, while next falls back, at
    // the latest to the root.
    EXPECT_EQ(pb.child(0, 7), -1);
    EXPECT_FLOAT_EQ(pb.nodes[n567].path_score, 3.0f);
    EXPECT_FLOAT_EQ(pb.nodes[n56].kept_score, 1.5f);   // phrase end
    EXPECT_FLOAT_EQ(pb.nodes[n567].kept_score, 3.0f);
    EXPECT_FLOAT_EQ(pb.nodes[n6].kept_score, 0.0f);
    // A failure link leads to the longest proper suffix that is itself a path; a single token has
    // none, so it links to the root.
    EXPECT_EQ(pb.nodes[n56].fail_link, n6);
    EXPECT_EQ(pb.nodes[n567].fail_link, n67);
    EXPECT_EQ(pb.nodes[n5].fail_link, 0);
    // Transition lists are complete and sorted: from 5-6, token 7 goes on in
    // the longer phrase, token 5 restarts it.
    EXPECT_EQ(pb.next(n56, 7), n567);
    EXPECT_EQ(pb.next(n56, 5), n5);
    EXPECT_EQ(pb.next(n56, 9), 0);
    // Strictly ascending ids also rule out two edges for the same token.
    for (const auto& list : pb.edges)
        for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].token_id, list[i].token_id);
}

TEST(PhraseBoost, EmptyAutomataAndApplyBounds) {
    for (const Phrases& phrases : {Phrases{}, Phrases{{}, {}}}) {
        PhraseBoost pb;
        pb.build(phrases, 3.0f);
        EXPECT_EQ(pb.nodes.size(), 1u);
        std::vector<float> logits(4, 0.5f);
        pb.apply(0, logits.data(), 4, 0);
        EXPECT_EQ(logits, std::vector<float>(4, 0.5f));
        EXPECT_EQ(pb.next(0, 2), 0);
    }
    PhraseBoost never_built;
    std::vector<float> logits(4, 0.5f);
    never_built.apply(0, logits.data(), 4, -1);
    EXPECT_EQ(logits, std::vector<float>(4, 0.5f));
    EXPECT_EQ(never_built.next(0, 1), 0);
    EXPECT_EQ(never_built.delta(0, 1), 0.0f);

    // Edge tokens outside [0, n) are ignored and the skip id keeps its logit.
    PhraseBoost pb;
    // After 1-2 the state holds 2 that no finished phrase secures, so token 3 adds 2 and the
    // others lose 2.
    pb.build({{1, 2, 3}, {1, 20}}, 2.0f);
    const int32_t s = walk(pb, {1, 2});
    std::vector<float> l(5, 0.0f);
    pb.apply(s, l.data(), 5, 4);
    EXPECT_FLOAT_EQ(l[3], 2.0f);
    EXPECT_FLOAT_EQ(l[1], -2.0f);  // restart
    EXPECT_FLOAT_EQ(l[0], -2.0f);
    EXPECT_FLOAT_EQ(l[4], 0.0f);   // skip id
    // After the first token nothing has been earned yet, so a miss costs 0.
    const int32_t s1 = walk(pb, {1});
    std::vector<float> l1(5, 0.0f);
    pb.apply(s1, l1.data(), 5, -1);  // token 20 lies past the logits
    EXPECT_FLOAT_EQ(l1[2], 2.0f);
    EXPECT_FLOAT_EQ(l1[0], 0.0f);
}

}  // namespace
}  // namespace ravlin
