/*
 * Builds a trie of the phrases, links each node to its longest proper suffix that is also in the
 * trie, then flattens both into one sorted transition list per node. The steps depend on each
 * other in that order. Queries only read the result: a listed token moves to its target with a
 * stored logit change, and any other token returns to the root and gives back the score not
 * secured by a completed phrase.
 */
#include "decode/phrase_boost.h"

#include <algorithm>
#include <deque>

namespace ravlin {

namespace {

// First position whose token is not below the one sought, which serves both as lookup and as the
// insertion point that keeps a list sorted.
template <typename Vec, typename Key>
auto lower_by_token(Vec& v, int32_t token, Key key) {
    return std::lower_bound(v.begin(), v.end(), token, [&](const auto& e, int32_t t) { return key(e) < t; });
}

int32_t child_of(const PhraseBoost::Node& node, int32_t token) {
    auto it = lower_by_token(node.children, token, [](const auto& c) { return c.first; });
    return (it != node.children.end() && it->first == token) ? it->second : -1;
}

}  // namespace

void PhraseBoost::build(const std::vector<std::vector<int32_t>>& phrases, float boost_value) {
    nodes.assign(1, Node{});
    edges.clear();
    boost = boost_value;
    std::vector<bool> phrase_end(1, false);

    for (const auto& phrase : phrases) {
        if (phrase.empty()) continue;
        int32_t cur = 0;
        for (int32_t token : phrase) {
            const int32_t next_node = child_of(nodes[cur], token);
            if (next_node >= 0) {
                cur = next_node;
                continue;
            }
            Node fresh;
            // The first token of a phrase earns nothing and each later one adds the boost: with
            // boost 2, three tokens score 0, 2, 4.
            fresh.path_score = nodes[cur].path_score + (cur == 0 ? 0.0f : boost);
            const int32_t idx = static_cast<int32_t>(nodes.size());
            nodes.push_back(std::move(fresh));
            phrase_end.push_back(false);
            // Taken after the push_back, which may move the nodes and would leave an earlier
            // reference dangling.
            auto& kids = nodes[cur].children;
            kids.insert(lower_by_token(kids, token, [](const auto& c) { return c.first; }), {token, idx});
            cur = idx;
        }
        phrase_end[cur] = true;
    }

    // Failure links, breadth first.
    std::deque<int32_t> queue;
    for (const auto& [token, x] : nodes[0].children) {
        nodes[x].fail_link = 0;
        nodes[x].kept_score = phrase_end[x] ? nodes[x].path_score : 0.0f;
        queue.push_back(x);
    }
    while (!queue.empty()) {
        const int32_t u = queue.front();
        queue.pop_front();
        for (const auto& [t, x] : nodes[u].children) {
            // Breadth-first order means the shallower nodes on this chain already have their
            // links.
            int32_t v = nodes[u].fail_link;
            while (v != 0 && child_of(nodes[v], t) < 0) v = nodes[v].fail_link;
            const int32_t w = child_of(nodes[v], t);
            nodes[x].fail_link = (w >= 0 && w != x) ? w : 0;
            // A node inside a longer phrase keeps the score of the last phrase completed on its
            // path.
            nodes[x].kept_score = phrase_end[x] ? nodes[x].path_score : nodes[u].kept_score;
            queue.push_back(x);
        }
    }

    // Complete transition lists: own children first, then those inherited
    // through the failure chain, nearer targets first.
    edges.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto& list = edges[i];
        const float path_i = nodes[i].path_score;
        int32_t b = static_cast<int32_t>(i);
        for (;;) {
            for (const auto& [t, x] : nodes[b].children) {
                auto it = lower_by_token(list, t, [](const Edge& e) { return e.token_id; });
                // A token already listed came from a longer match, which takes precedence.
                if (it != list.end() && it->token_id == t) continue;
                float d = nodes[x].path_score - path_i;
                // Following a failure link gives up the unsecured part of the path. With boost 2
                // and phrases {1,2,3} and {2,4}, the state after 1, 2 has path score 2 and kept
                // score 0; token 4 leads to a node scoring 2, so the change is 2 - 2 + 0 = 0.
                if (b != static_cast<int32_t>(i)) d += nodes[i].kept_score;
                list.insert(it, Edge{t, x, d});
            }
            if (b == 0) break;
            b = nodes[b].fail_link;
        }
    }
}

// The const operations treat an automaton that was never built as the bare root.
int32_t PhraseBoost::child(int32_t node, int32_t token) const {
    return nodes.empty() ? -1 : child_of(nodes[node], token);
}

const PhraseBoost::Edge* PhraseBoost::find_edge(int32_t state, int32_t token) const {
    if (edges.empty()) return nullptr;
    const auto& list = edges[state];
    auto it = lower_by_token(list, token, [](const Edge& e) { return e.token_id; });
    return (it != list.end() && it->token_id == token) ? &*it : nullptr;
}

int32_t PhraseBoost::next(int32_t state, int32_t token) const {
    const Edge* e = find_edge(state, token);
    return e ? e->target : 0;
}

float PhraseBoost::delta(int32_t state, int32_t token) const {
    const Edge* e = find_edge(state, token);
    if (e) return e->logit_delta;
    return nodes.empty() ? 0.0f : nodes[state].kept_score - nodes[state].path_score;
}

void PhraseBoost::apply(int32_t state, float* logits, int32_t n, int32_t skip) const {
    if (nodes.empty() || !logits) return;
    // The change for tokens with no transition; in the state after 1, 2 above it is 0 - 2 = -2.
    const float D = nodes[state].kept_score - nodes[state].path_score;
    if (D != 0.0f && n >= 1)
        for (int32_t j = 0; j < n; ++j)
            if (j != skip) logits[j] += D;
    // Listed tokens already received D in the pass above, so only the difference is added: for
    // token 4 that is 0 - (-2) = 2, a net change of 0.
    for (const Edge& e : edges[state])
        if (e.token_id != skip && e.token_id >= 0 && e.token_id < n) logits[e.token_id] += e.logit_delta - D;
}

}  // namespace ravlin
