#pragma once
// What a device exchanges with the hub's statistics service: uploaded and pulled statistic rows,
// pages of rows with reset markers, devices and imported baselines, baseline writes and removals,
// reset requests and the service's answers; the timestamp text they carry; and the two conversions
// between an imported baseline and its wire form.
//
// JSON: keys are the field names ("scopeId", "feedUrl", "showId" spelled so). Written records leave
// absent fields out (never null) and write present lists, empty ones too. Read records must be JSON
// objects; a required field needs its key with a value of its type, an optional one reads missing
// or null as absent, anything else fails the record and everything holding it (one bad row fails
// a page). Texts only from strings, integers only from whole numbers that fit, floats from any
// number, Booleans only from true and false; timestamps are texts the records do not check.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Statistics/ImportedBaseline.h"

namespace VeltraneModels {

// Timestamps as internet date-time text: written in UTC with exactly three fraction digits and "Z"
// (cut to the millisecond; the empty text for an instant that has none), read with or without a
// fraction and with "Z" or a numeric offset.
namespace ListeningStatsTime {
std::string format(VeltraneKernel::Date date);
std::optional<VeltraneKernel::Date> parse(std::string_view text);
}  // namespace ListeningStatsTime

// One statistic value of one day, as a device uploads it (written and read).
struct ListeningStatsWireRow {
    std::int64_t day;
    std::optional<std::string> mediaKind;
    std::string kind;
    std::string scopeId;
    double value;
    std::string updatedAt;

    bool operator==(const ListeningStatsWireRow&) const = default;
    static ListeningStatsWireRow decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// An upload (written only).
struct ListeningStatsUpload {
    std::string deviceId;
    std::vector<ListeningStatsWireRow> rows;

    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// The answer to an upload (read only).
struct ListeningStatsUploadResult {
    bool success;
    std::int64_t synced;
    std::int64_t skipped;
    std::int64_t rejected;

    bool operator==(const ListeningStatsUploadResult&) const = default;
    static ListeningStatsUploadResult decode(const VeltraneKernel::JSONNode& node);
};

// A stored row of any device, as the service returns it (read only).
struct ListeningStatsPulledRow {
    std::string deviceId;
    std::int64_t day;
    std::optional<std::string> mediaKind;
    std::string kind;
    std::string scopeId;
    double value;
    std::string updatedAt;
    std::string receivedAt;

    bool operator==(const ListeningStatsPulledRow&) const = default;
    static ListeningStatsPulledRow decode(const VeltraneKernel::JSONNode& node);
};

// A device's reset marker (read only).
struct ListeningStatsResetMark {
    std::string deviceId;
    std::string resetAt;
    std::string serverAt;

    bool operator==(const ListeningStatsResetMark&) const = default;
    static ListeningStatsResetMark decode(const VeltraneKernel::JSONNode& node);
};

// A device's description (read only).
struct ListeningStatsDeviceInfo {
    std::string deviceId;
    std::optional<std::string> name;
    std::optional<std::string> platform;
    std::optional<std::string> formFactor;

    bool operator==(const ListeningStatsDeviceInfo&) const = default;
    static ListeningStatsDeviceInfo decode(const VeltraneKernel::JSONNode& node);
};

// An imported baseline in wire form (written and read); `deletedAt` marks a removed one.
struct ListeningStatsBaselineWire {
    struct Show {
        std::string title;
        std::optional<std::string> feedUrl;
        std::optional<std::string> showId;
        double listenedSeconds;
        std::optional<double> episodes;  // a count, carried as a float

        bool operator==(const Show&) const = default;
        static Show decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    std::string source;
    std::string periodStart;
    std::string periodEnd;
    std::map<std::string, double> totals;
    std::optional<std::vector<Show>> byShow;
    std::optional<std::string> importedAt;
    std::optional<std::string> updatedAt;
    std::optional<std::string> deletedAt;

    ListeningStatsBaselineWire(std::string source, std::string periodStart, std::string periodEnd,
                               std::map<std::string, double> totals, std::optional<std::vector<Show>> byShow,
                               std::optional<std::string> importedAt, std::optional<std::string> updatedAt,
                               std::optional<std::string> deletedAt);
    // The baseline's fields, its shows always listed (an empty list too), its dates written by
    // ListeningStatsTime, not deleted.
    explicit ListeningStatsBaselineWire(const ImportedBaseline& baseline);

    // Absent when deleted (whatever the text). Otherwise the fields as they are, a missing show list
    // as none, episodes cut toward zero (absent when not finite or beyond 64 bits), and a missing or
    // unreadable date as 1970-01-01T00:00:00Z.
    std::optional<ImportedBaseline> baseline() const;

    bool operator==(const ListeningStatsBaselineWire&) const = default;
    static ListeningStatsBaselineWire decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// One page of pulled rows (read only). Absent baselines are not an empty list.
struct ListeningStatsPage {
    std::vector<ListeningStatsPulledRow> rows;
    std::vector<ListeningStatsResetMark> resets;
    std::vector<ListeningStatsDeviceInfo> devices;
    std::optional<std::vector<ListeningStatsBaselineWire>> baselines;
    std::optional<std::string> nextCursor;  // opaque

    bool operator==(const ListeningStatsPage&) const = default;
    static ListeningStatsPage decode(const VeltraneKernel::JSONNode& node);
};

// The answer to a baseline write or removal (read only).
struct ListeningStatsBaselineAck {
    bool success;
    std::optional<bool> written;
    std::optional<bool> stale;
    std::optional<bool> removed;

    bool operator==(const ListeningStatsBaselineAck&) const = default;
    static ListeningStatsBaselineAck decode(const VeltraneKernel::JSONNode& node);
};

// The body that removes a baseline (written only): {"updatedAt": …}.
struct ListeningStatsBaselineRemoval {
    std::string updatedAt;

    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// A request to reset statistics (written only); the scope is free text.
struct ListeningStatsResetRequest {
    std::string scope;
    std::string deviceId;
    std::string requestedAt;

    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// The answer to a reset request (read only).
struct ListeningStatsResetAck {
    std::string resetAt;
    std::string serverAt;

    bool operator==(const ListeningStatsResetAck&) const = default;
    static ListeningStatsResetAck decode(const VeltraneKernel::JSONNode& node);
};

}  // namespace VeltraneModels
