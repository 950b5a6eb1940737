/*
 * Walks the rows once, charging each to one of three local buckets and copying it out while that
 * bucket has room and the row is young enough, so once a bucket fills up the caller's order
 * decides which rows survive.
 */
#include "VeltraneModels/Activity/ActivityRetention.h"

#include <algorithm>

namespace VeltraneModels {

std::vector<ActivityEvent> ActivityRetention::trim(std::span<const ActivityEvent> rows,
                                                   VeltraneKernel::Date now) const {
    struct Bucket {
        std::int64_t maxRows;
        double maxAge;
        std::int64_t kept = 0;
    };
    Bucket rules{rulesMaxRows, rulesMaxAge}, control{controlMaxRows, controlMaxAge}, other{otherMaxRows, otherMaxAge};
    std::vector<ActivityEvent> out;
    // min(totalRows(), rows) without overflowing on huge limits.
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    // With 10 rows a limit of -1 counts as 0 and one of 300 as 10, so the sum below is at most
    // three times the row count.
    auto upTo = [n](std::int64_t limit) { return std::clamp<std::int64_t>(limit, 0, n); };
    const std::int64_t room = std::min(n, upTo(rulesMaxRows) + upTo(otherMaxRows) + upTo(controlMaxRows));
    if (room > 0) out.reserve(static_cast<std::size_t>(room));
    for (const ActivityEvent& row : rows) {
        Bucket& bucket = row.kind == ActivityEvent::Kind::rules     ? rules
                         : row.kind == ActivityEvent::Kind::control ? control
                                                                    : other;
        // A row dated after `now` has a negative age, which passes any max age of 0 or more.
        if (bucket.kept < bucket.maxRows && now - row.date <= bucket.maxAge) {
            ++bucket.kept;
            out.push_back(row);
        }
    }
    return out;
}

}  // namespace VeltraneModels
