// Streaming state of a recognition session: the stream's lifecycle, its
// committed and tentative text, and session-owned copies of the run inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ravlin {

enum class StreamPhase : int32_t { idle = 0, active = 1, finalized = 2, failed = 3 };

struct StreamState {
    int32_t has_text = 0;  // set to 1 by a family that publishes observable text
    StreamPhase phase = StreamPhase::idle;
    int32_t revision = 0;
    int32_t committed_segments = 0;  // set by families that commit by result entries
    int32_t committed_words = 0;
    int32_t committed_tokens = 0;
    int32_t last_status = 0;  // status of the stream operation that failed
    int32_t text_policy = 0;
    int32_t stable_prefix = 0;

    // Session-owned copies of the run parameters of the current stream.
    std::string language;
    std::string target_language;
    std::string prompt;
    std::vector<std::string> terms;
    std::vector<const char*> term_ptrs;

    std::string committed;
    std::string tentative;
    size_t committed_len = 0;          // bytes of the observable text the committed text covers
    std::deque<std::string> history;  // recent observable texts, for the agreement rule

    // Empties the texts and counters; keeps the phase and the owned copies.
    void clear_text() {
        has_text = 0;
        revision = 0;
        committed_segments = committed_words = committed_tokens = 0;
        last_status = 0;
        text_policy = 0;
        stable_prefix = 0;
        committed.clear();
        tentative.clear();
        committed_len = 0;
        history.clear();
    }
};

}  // namespace ravlin
