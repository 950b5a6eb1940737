// The one decode loop: rows decoded in lock step, one step graph computation
// per position. Each row first feeds its pending tokens (a prompt, or the token
// it starts from), then the token chosen for it, until it chooses the end
// token, reaches its budget or the position cap, or (when asked) starts
// repeating itself. The attended window of the step graph starts at a given
// size and doubles up to the cap. The family supplies the step graph and the
// choice through hooks: an in-graph argmax read back, or a host-side sampler.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"
#include "ravlin.h"

namespace ravlin {
class SessionCore;
}

namespace ravlin::decode {

// What one step feeds the graph: per row the token, its position and the cache
// slot it is written to, and the attention mask (row b's position k at
// b * window + k: 0 visible, -inf hidden).
struct StepFeed {
    int32_t window = 0;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::vector<int64_t> slots;
    std::vector<ggml_fp16_t> mask;
    int steps = 0;  // steps computed before this one
};

struct StepRow {
    bool active = true;
    std::vector<int32_t> feed;  // tokens fed before the first choice; at least one for an active row
    int32_t n_past = 0;         // positions already in the cache: the first token is written here
    int32_t budget = 0;         // > 0: this row's own token budget, when below the loop's
};

enum class StopReason : uint8_t {
    end = 0,         // the end token, or the row took no part
    budget = 1,      // the token budget or the position cap
    repetition = 2,  // the repetition guard
};

struct StepLoopOptions {
    const char* tag = "decode";     // starts every message
    SessionCore* session = nullptr;  // polled for abort before every step (may be null)
    int32_t end_token = -1;
    int32_t budget = 0;        // new tokens per row at most, counting those already in `tokens`
    int32_t cap = 0;           // positions per row the cache holds
    int32_t window = 0;        // window of the step graph as it stands; 0: none built yet
    int32_t first_window = 64; // the window a first build starts from
    bool repetition_guard = false;
    bool trim_at_budget = true;  // with the guard: trim a row that stopped at its budget (else the caller does)
    ravlin_log_level level = RAVLIN_LOG_WARN;  // of the guard's messages
    bool keep_end = false;     // append the end token to the row's tokens
};

struct StepLoopHooks {
    // (Re)builds the step graph over `window` positions and uploads what stays
    // fixed; null when the graph is fixed at options.window.
    std::function<ravlin_status(const StepFeed& feed)> grow;
    // Uploads the feed and computes one step.
    std::function<ravlin_status(const StepFeed& feed)> step;
    // After a step: `choosing` tells whether any row chooses now (read the outputs then).
    std::function<ravlin_status(const StepFeed& feed, bool choosing)> observe;
    // The next token of `row`; `first` for the row's first choice in this loop.
    std::function<int32_t(size_t row, bool first)> choose;
};

struct StepLoopResult {
    ravlin_status status = RAVLIN_OK;
    int steps = 0;
    int32_t window = 0;  // the window of the step graph at the end
    std::vector<StopReason> reasons;
    // Per row: its tokens before the loop trimmed a repeating block at the
    // budget stop, and the position its next token would be written at.
    std::vector<int32_t> produced;
    std::vector<int32_t> n_past;
};

// Decodes rows.size() rows; tokens[b] receives row b's new tokens (resized to
// the row count when smaller). Status 1 for rows that do not fit, 13 when
// aborted, else what a hook returned.
StepLoopResult run_step_loop(const StepLoopOptions& options, const StepLoopHooks& hooks,
                             const std::vector<StepRow>& rows, std::vector<std::vector<int32_t>>& tokens);

}  // namespace ravlin::decode
