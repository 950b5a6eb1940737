#pragma once
// Replacing a downloaded episode file by the hub's processed copy: which downloads to replace now or
// only flag, whether a downloaded replacement may take the file's place now, and whether a file the
// hub served is the expected copy (with a sniffer of audio formats from the first bytes). Hashes
// compare by the rule of CueTimingGate::normalized; the caller supplies every state.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Hashing/Hashing.h"

namespace VeltraneModels::KavriCopyReplacement {

// Processed-copy downloads at the same time.
inline constexpr std::int64_t maxConcurrent = 1;

struct Download {
    std::string episodeID;
    std::optional<std::string> localSha256{};      // the file on the device
    std::optional<std::string> processedSha256{};  // the hub's processed copy

    // Both hashes present, not blank, and different.
    bool differs() const;

    bool operator==(const Download&) const = default;
};

struct Plan {
    std::vector<std::string> replace;  // episode ids to replace now
    std::vector<std::string> flag;     // differing but not replaced now

    bool operator==(const Plan&) const = default;
};

// Differing downloads not in flight, in input order: replaced while on Wi-Fi with the hub reachable,
// not playing, and the budget left after the downloads in flight allows; flagged otherwise.
Plan plan(std::span<const Download> downloads, const std::optional<std::string>& playingEpisodeID, bool onWiFi,
          bool kavriReachable, const std::set<std::string, std::less<>>& inFlight, std::int64_t budget);

struct SwapState {
    std::string episodeID;
    std::optional<std::string> replacementSha256{};  // the downloaded replacement file
    std::optional<std::string> processedSha256{};    // what the hub names for its processed copy
    std::optional<std::string> playingEpisodeID{};
    std::optional<std::string> nextUpEpisodeID{};
    bool watchTransferActive;
    bool downloadActive;
    bool fileInUse;

    bool operator==(const SwapState&) const = default;
};

enum class SwapRefusal { notTheProcessedCopy, playing, nextUp, watchTransfer, downloadInFlight, fileInUse };
inline constexpr auto swapRefusalTexts =
    VeltraneKernel::enumTable<SwapRefusal>("SwapRefusal", {{SwapRefusal::notTheProcessedCopy, "notTheProcessedCopy"},
                                                           {SwapRefusal::playing, "playing"},
                                                           {SwapRefusal::nextUp, "nextUp"},
                                                           {SwapRefusal::watchTransfer, "watchTransfer"},
                                                           {SwapRefusal::downloadInFlight, "downloadInFlight"},
                                                           {SwapRefusal::fileInUse, "fileInUse"}});
constexpr decltype(swapRefusalTexts)& rawTextTable(SwapRefusal) { return swapRefusalTexts; }

// The first reason, in the order of SwapRefusal, that keeps the replacement from the file's place
// now; nullopt when it may swap.
std::optional<SwapRefusal> swapRefusal(const SwapState& state);

struct ServedCopy {
    std::optional<bool> manifestComplete{};
    std::optional<std::string> manifestSha256{};  // named in the hub's manifest
    std::optional<std::string> headerSha256{};    // named in the response header
    std::optional<std::string> contentType{};
    std::optional<std::string> sniffedFormat{};  // sniffFormat of the first bytes
    std::string expectedExtension;
    std::optional<std::string> receivedSha256{};  // of the bytes received

    bool operator==(const ServedCopy&) const = default;
};

// Media types that say nothing about the format.
inline constexpr std::string_view uninformative[] = {"", "application/octet-stream", "binary/octet-stream",
                                                     "application/x-download", "application/download"};

struct MediaTypeFamily {
    std::string_view mediaType;
    std::string_view family;
};
inline constexpr MediaTypeFamily contentTypeFamily[] = {
    {"audio/mpeg", "mpeg"},     {"audio/mp3", "mpeg"},   {"audio/mpeg3", "mpeg"}, {"audio/x-mpeg", "mpeg"},
    {"audio/x-mp3", "mpeg"},    {"audio/mpg", "mpeg"},   {"audio/mp4", "mp4"},    {"audio/x-m4a", "mp4"},
    {"audio/m4a", "mp4"},       {"video/mp4", "mp4"},    {"audio/x-m4b", "mp4"},  {"audio/aac", "adts"},
    {"audio/aacp", "adts"},     {"audio/x-aac", "adts"}, {"audio/ogg", "ogg"},    {"audio/opus", "ogg"},
    {"application/ogg", "ogg"}, {"audio/wav", "wav"},    {"audio/x-wav", "wav"},  {"audio/wave", "wav"},
    {"audio/vnd.wave", "wav"},
};

// True only when the processed hash, the manifest (complete), the header and the received bytes all
// agree, the sniffed format has the expected extension's family, and the content type is absent,
// uninformative, or a listed type of that family.
bool isPublisherOriginal(const ServedCopy& copy, std::string_view processedSha256);

// "mp3", "aac", "m4a", "ogg" or "wav" from a file's first bytes; nullopt for anything else.
std::optional<std::string> sniffFormat(VeltraneKernel::ByteView bytes);

}  // namespace VeltraneModels::KavriCopyReplacement
