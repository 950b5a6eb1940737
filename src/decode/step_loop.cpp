/*
 * Decodes a batch of rows in lock step through caller-supplied hooks. After the arguments are
 * checked, each pass grows the window if needed, fills one StepFeed for all rows, runs step and
 * observe, then calls choose for the rows whose pending tokens are used up. RowState keeps each
 * row's progress, while the feed and its mask are shared by all rows and carried from step to
 * step. Finished rows stay in the batch until the last row ends, and the per-row counts are filled
 * in only on success.
 */
#include "decode/step_loop.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "core/repetition_guard.h"
#include "core/session.h"
#include "graph/kv_cache.h"

namespace ravlin::decode {

namespace {

// A row's position advances on every step, even after it has finished. `reached` keeps the
// position as of its latest choice, and -1 means it never chose.
struct RowState {
    bool finished = false;
    size_t fed = 0;      // pending tokens fed so far
    int32_t pos = 0;     // the position the next step writes
    int32_t last = 0;    // the last chosen token
    int chosen = 0;
    int32_t reached = -1;  // the position when the row finished
    StopReason reason = StopReason::end;
};

}  // namespace

// On an early error or abort, `produced` and `n_past` stay empty and the reasons keep their
// initial value, but tokens chosen up to then remain in `tokens`.
StepLoopResult run_step_loop(const StepLoopOptions& o, const StepLoopHooks& h, const std::vector<StepRow>& rows,
                             std::vector<std::vector<int32_t>>& tokens) {
    StepLoopResult r;
    const size_t B = rows.size();
    r.window = o.window;
    r.reasons.assign(B, StopReason::end);
    if (tokens.size() < B) tokens.resize(B);
    bool fits = B > 0 && o.cap >= 1 && h.step && h.choose && (o.window > 0 || h.grow);
    for (size_t b = 0; b < B && fits; ++b) {
        const StepRow& row = rows[b];
        if (!row.active) continue;
        // Summed in 64 bits so a large start position cannot overflow. Filling the cache exactly
        // is allowed: n_past 2 with 3 tokens fits a cap of 5. Inactive rows are not checked, so
        // their positions are clamped later.
        fits = !row.feed.empty() && row.n_past >= 0 &&
               int64_t{row.n_past} + static_cast<int64_t>(row.feed.size()) <= o.cap;
    }
    if (!fits) {
        log_msg(RAVLIN_LOG_ERROR, "%s: %zu rows with their start positions do not fit a cache of %d positions", o.tag, B,
                o.cap);
        r.status = RAVLIN_ERR_INVALID_ARGUMENT;
        return r;
    }

    std::vector<RowState> st(B);
    std::vector<int64_t> budgets(B, o.budget);
    // A row's budget can only lower the loop's: 9 against 5 gives 5, and 0 leaves 5.
    for (size_t b = 0; b < B; ++b)
        if (rows[b].budget > 0) budgets[b] = std::min<int64_t>(rows[b].budget, o.budget);
    int32_t start = 0;
    for (size_t b = 0; b < B; ++b) {
        RowState& s = st[b];
        const StepRow& row = rows[b];
        s.pos = row.n_past;
        s.last = row.active ? row.feed.back() : o.end_token;
        // An active row whose single token is the end token has nothing to continue, so it counts
        // as ended without a step.
        if (!row.active || (row.feed.size() == 1 && row.feed[0] == o.end_token)) {
            s.finished = true;
        } else if (static_cast<int64_t>(tokens[b].size()) >= budgets[b]) {
            s.finished = true;
            s.reason = StopReason::budget;
        }
        if (!s.finished) start = std::max(start, s.pos);
    }
    auto unfinished = [&] { return std::any_of(st.begin(), st.end(), [](const RowState& s) { return !s.finished; }); };

    StepFeed feed;
    feed.tokens.assign(B, o.end_token);
    feed.positions.assign(B, 0);
    feed.slots.assign(B, 0);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    // Rows lie `window` entries apart in the mask, so a new window shifts their offsets and the
    // mask must be rebuilt: row 1 starts at entry 4 for window 4, but at 8 for window 8. Positions
    // before `pos` are opened here; the one being written is opened just before its step.
    auto remask = [&](int32_t window) {
        std::vector<ggml_fp16_t> m(B * static_cast<size_t>(window), hidden);
        for (size_t b = 0; b < B; ++b) {
            const int32_t keep = std::min(std::max(st[b].pos, 0), window);
            std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(b * static_cast<size_t>(window)), keep, open);
        }
        feed.mask.swap(m);
        feed.window = window;
    };
    // The mask and window are replaced before the hook runs, so grow sees the feed at its new
    // size.
    auto grow_to = [&](int32_t window) -> ravlin_status {
        remask(window);
        r.window = window;
        if (!h.grow) return RAVLIN_OK;
        const ravlin_status gs = h.grow(feed);
        if (gs == RAVLIN_ERR_OUT_OF_MEMORY)
            log_msg(RAVLIN_LOG_ERROR,
                    "%s: step graph allocation failed \xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx or "
                    "the batch size.",
                    o.tag);
        else if (gs != RAVLIN_OK)
            log_msg(RAVLIN_LOG_ERROR, "%s: step graph over %d positions failed (status %d)", o.tag, window,
                    static_cast<int>(gs));
        return gs;
    };
    if (unfinished()) {
        // A window given by the caller means the graph already stands, so only the mask is needed.
        if (o.window > 0) {
            remask(o.window);
        } else if (ravlin_status gs = grow_to(graph::kv_window(o.first_window, start, o.cap)); gs != RAVLIN_OK) {
            r.status = gs;
            return r;
        }
    }

    while (unfinished()) {
        if (o.session && o.session->should_abort()) {
            r.status = RAVLIN_ERR_ABORTED;
            return r;
        }
        // Finished rows are left out, so they cannot force the window to grow.
        int32_t reach = 0;
        for (const RowState& s : st)
            if (!s.finished) reach = std::max(reach, s.pos);
        // Positions count from 0, so a row at position 4 no longer fits a window of 4.
        if (reach >= feed.window && h.grow) {
            if (ravlin_status gs = grow_to(graph::kv_window(feed.window, reach, o.cap)); gs != RAVLIN_OK) {
                r.status = gs;
                return r;
            }
        }
        bool choosing = false;
        for (size_t b = 0; b < B; ++b) {
            const RowState& s = st[b];
            const StepRow& row = rows[b];
            // A row feeds its pending tokens even when it takes no part, then the end token.
            const bool pending = s.fed < row.feed.size();
            feed.tokens[b] = pending ? row.feed[s.fed] : s.finished ? o.end_token : s.last;
            // Rows that take no part (or have ended) keep writing into slots of their own that are no longer read.
            feed.positions[b] = s.finished ? std::clamp(s.pos, 0, o.cap - 1) : s.pos;
            // For a finished row that has moved past the window, this picks the last slot:
            // position 9 in a window of 8 writes slot 7.
            const int32_t slot = std::clamp(s.pos, 0, feed.window - 1);
            feed.slots[b] = slot;
            feed.mask[b * static_cast<size_t>(feed.window) + static_cast<size_t>(slot)] = open;
            // A row chooses on the step that feeds its last pending token: with 3 tokens, when
            // `fed` is 2. This must agree with the test after the step, or choose would run
            // without observe having been told.
            if (!s.finished && (!pending || s.fed + 1 == row.feed.size())) choosing = true;
        }
        if (ravlin_status ss = h.step(feed); ss != RAVLIN_OK) {
            r.status = ss;
            return r;
        }
        ++r.steps;
        // Counted before observe, which therefore sees this step included, while step saw only the
        // earlier ones.
        ++feed.steps;
        if (h.observe) {
            if (ravlin_status os = h.observe(feed, choosing); os != RAVLIN_OK) {
                r.status = os;
                return r;
            }
        }
        for (size_t b = 0; b < B; ++b) {
            RowState& s = st[b];
            ++s.pos;
            // The increment comes before the test for finished rows, so they use up their pending
            // tokens too. `fed` stops at the feed size because the first comparison then fails.
            const bool pending = s.fed < rows[b].feed.size() && ++s.fed < rows[b].feed.size();
            if (s.finished || pending) continue;
            const int32_t id = h.choose(b, s.chosen == 0);
            // The position was already advanced, so this is where the token just chosen would be
            // written.
            s.reached = s.pos;  // kept when this choice ends the row
            ++s.chosen;
            // Tested before the budget, so an end token never counts as a budget stop.
            if (id == o.end_token) {
                if (o.keep_end) tokens[b].push_back(id);
                s.finished = true;
                continue;
            }
            tokens[b].push_back(id);
            s.last = id;
            // The guard goes first: a row that repeats just as it meets its budget is reported as
            // repetition.
            if (o.repetition_guard && stop_on_repetition(tokens[b], o.tag, o.level)) {
                s.finished = true;
                // At the cap the chosen token is kept although no position is left to feed it: one
                // fed token and a cap of 4 give four tokens.
                s.reason = StopReason::repetition;
            } else if (static_cast<int64_t>(tokens[b].size()) >= budgets[b] || s.pos >= o.cap) {
                s.finished = true;
                s.reason = StopReason::budget;
            }
        }
    }
    r.produced.assign(B, 0);
    r.n_past.assign(B, 0);
    for (size_t b = 0; b < B; ++b) {
        r.reasons[b] = st[b].reason;
        // Must be taken before the trim below, which shortens `tokens`: 35 decoded tokens may end
        // as 5, yet 35 is reported. Tokens present before the loop are included.
        r.produced[b] = static_cast<int32_t>(tokens[b].size());
        // A row that never chose reports the position it started with.
        r.n_past[b] = st[b].reached >= 0 ? st[b].reached : rows[b].n_past;
        if (o.repetition_guard && o.trim_at_budget && st[b].reason == StopReason::budget)
            trim_repetition_at_budget_stop(tokens[b], o.tag, o.level);
    }
    return r;
}

}  // namespace ravlin::decode
