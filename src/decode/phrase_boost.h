// Phrase boosting for token-by-token decoders: an Aho-Corasick automaton over
// token ids whose transitions carry the logit change for each token.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ravlin {

class PhraseBoost {
public:
    struct Node {
        std::vector<std::pair<int32_t, int32_t>> children;  // (token id, child index), sorted by token
        int32_t fail_link = 0;
        float path_score = 0.0f;  // (depth - 1) x boost; 0 at the root
        float kept_score = 0.0f;  // path_score of the deepest phrase end on the path, else 0
    };
    struct Edge {
        int32_t token_id;
        int32_t target;
        float logit_delta;
    };

    std::vector<Node> nodes;               // index 0 is the root; empty until built
    std::vector<std::vector<Edge>> edges;  // per node, sorted by token id
    float boost = 0.0f;

    // Replaces the automaton; empty phrases are skipped.
    void build(const std::vector<std::vector<int32_t>>& phrases, float boost);

    // Child of a node for a token, or -1.
    int32_t child(int32_t node, int32_t token) const;
    // State after `token` from `state` (the root when no phrase continues).
    int32_t next(int32_t state, int32_t token) const;
    // Logit change of `token` in `state`.
    float delta(int32_t state, int32_t token) const;
    // Adds delta(state, t) to logits[t] for every t in [0, n) except `skip`.
    void apply(int32_t state, float* logits, int32_t n, int32_t skip) const;

private:
    const Edge* find_edge(int32_t state, int32_t token) const;
};

}  // namespace ravlin
