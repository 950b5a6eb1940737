#include "core/repetition_guard.h"

#include <algorithm>
#include <cstddef>

#include "base/env.h"
#include "base/log.h"

namespace ravlin {
namespace {

bool guard_disabled() {
    static const bool disabled = env::flag("RAVLIN_NO_REPETITION_GUARD");
    return disabled;
}

// The list ends in `copies` copies of a block of length c.
bool ends_in_copies(const std::vector<int32_t>& t, size_t c, size_t copies) {
    const size_t n = t.size();
    const size_t span = copies * c;
    if (n < span) return false;
    for (size_t j = n; j-- > n - span + c;)
        if (t[j] != t[j - c]) return false;
    return true;
}

// Shortens the list so that one copy of the final block of length c remains.
size_t trim_copies(std::vector<int32_t>& t, size_t c) {
    size_t k = t.size();
    while (k >= 2 * c && std::equal(t.begin() + static_cast<ptrdiff_t>(k - c), t.begin() + static_cast<ptrdiff_t>(k),
                                    t.begin() + static_cast<ptrdiff_t>(k - 2 * c)))
        k -= c;
    t.resize(k);
    return k;
}

// The shortest block length that repeats at the end under the given thresholds, or 0.
// Spans: min(max(span_per * c, span_min), span_max); copies: max(copies_min, ceil(span / c)).
size_t find_block(const std::vector<int32_t>& t, size_t max_c, size_t span_per, size_t span_min, size_t span_max,
                  size_t copies_min) {
    for (size_t c = 1; c <= max_c; ++c) {
        const size_t span = std::min(std::max(span_per * c, span_min), span_max);
        const size_t copies = std::max(copies_min, (span + c - 1) / c);
        if (ends_in_copies(t, c, copies)) return c;
    }
    return 0;
}

}  // namespace

bool stop_on_repetition(std::vector<int32_t>& tokens, const char* name, ravlin_log_level level) {
    if (guard_disabled()) return false;
    const size_t c = find_block(tokens, 128, 8, 64, 192, 4);
    if (c == 0) return false;
    const size_t k = trim_copies(tokens, c);
    log_msg(level,
            "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
            "The transcript may be incomplete.",
            name ? name : "", static_cast<int>(c), static_cast<int>(k));
    return true;
}

void trim_repetition_at_budget_stop(std::vector<int32_t>& tokens, const char* name, ravlin_log_level level) {
    if (guard_disabled()) return;
    const size_t c = find_block(tokens, 256, 3, 32, 768, 3);
    if (c == 0) return;
    const size_t n = tokens.size();
    const size_t k = trim_copies(tokens, c);
    log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", name ? name : "",
            static_cast<int>(n - k), static_cast<int>(c));
}

}  // namespace ravlin
