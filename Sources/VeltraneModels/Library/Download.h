#pragma once
// The library's record of one episode download. The download machinery lives in the apps; the
// record imposes no transitions between states and no relation between the byte counts.

#include <cstdint>
#include <optional>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Net/URL.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct Download {
    enum class Status { queued, downloading, paused, completed, failed };
    static constexpr auto statusTexts =
        VeltraneKernel::enumTable<Status>("Status", {{Status::queued, "queued"},
                                                     {Status::downloading, "downloading"},
                                                     {Status::paused, "paused"},
                                                     {Status::completed, "completed"},
                                                     {Status::failed, "failed"}});
    static constexpr auto allStatuses = statusTexts.cases();
    friend constexpr decltype(statusTexts)& rawTextTable(Status) { return statusTexts; }

    DownloadID id;
    EpisodeID episodeId;
    Status status;
    std::int64_t bytesDownloaded;
    std::optional<std::int64_t> totalBytes{};
    std::optional<VeltraneKernel::URL> localFileUrl{};  // once the file is stored
    std::int64_t priority;
    // In the JSON reader's and writer's own date form (not a backend timestamp).
    VeltraneKernel::Date updatedAt;

    bool operator==(const Download&) const = default;

    // Every key required but "totalBytes" and "localFileUrl" (missing or null read as absent).
    static Download decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
