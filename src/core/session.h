// Base classes of every session: the shared core and the recognition session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stream_state.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/graph_runner.h"
#include "ravlin.h"

namespace ravlin {

// What every session holds, recognition and role sessions alike.
class SessionCore {
public:
    SessionCore() = default;
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;
    // Releases the compute scratch; on_scratch_released() is not called here.
    virtual ~SessionCore() = default;
    // Called after the compute scratch was released; families drop cached graph pointers.
    virtual void on_scratch_released() {}

    // Frees the runner's scheduler and graph context, then calls on_scratch_released().
    void release_scratch();
    // Polls the abort callback; on true sets `aborted` and returns true.
    bool should_abort();

    ravlin_model* model = nullptr;
    int32_t threads = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    ravlin_abort_callback abort_cb = nullptr;
    void* abort_ud = nullptr;
    bool aborted = false;
    graph::GraphRunner runner;  // compute scratch: scheduler, graph context, stage clock
    bool owns_model = false;
    int32_t n_ctx_cap = 0;
    int32_t kv_type = 0;
};

struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float p = 0.0f;
};

}  // namespace ravlin

namespace ravlin {

// One recognition result: entry lists, texts and the timestamp kind returned.
struct RecognitionResult {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float p = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = -1;
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker = 0;
    };

    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speaker_segments;
    std::string text;
    std::string raw_text;  // control tokens kept
    std::string detected_language;
    int32_t returned_timestamps = 0;
    bool has_result = false;

    // Empties the lists and texts and clears the kind and the has-result flag.
    void clear_entries();
};

}  // namespace ravlin

// Base of every recognition family's session: the result of the last run.
struct ravlin_session : ravlin::SessionCore, ravlin::RecognitionResult {
    // One utterance's result of a batch.
    struct ResultSet : ravlin::RecognitionResult {
        int32_t status = 0;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    ~ravlin_session() override = default;

    // Empties the result and the streaming text state; leaves batch results,
    // flags, timings, the stream phase and its owned copies. Overrides call it.
    virtual void clear_result() {
        clear_entries();
        stream.clear_text();
        result_from_batch = false;
    }

    // A copy of the current result with `status` and the session's three times.
    ResultSet capture_result(int32_t status) const;

    bool truncated = false;
    bool repetition = false;
    bool result_from_batch = false;  // the result is a batch utterance restored after the batch
    std::vector<ResultSet> batch_results;
    ravlin::StreamState stream;
};
