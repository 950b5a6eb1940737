#pragma once
// How far the media-processing hub has come with an episode, per reporting node: processing states,
// the reasons of a failed or skipped episode, the per-episode status, the response carrying a batch
// of them, and the choice of the one status to show.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

enum class KavriProcessingState { queued, downloading, transcribing, analyzing, done, failed, skipped };
inline constexpr auto kavriProcessingStateTexts = VeltraneKernel::enumTable<KavriProcessingState>(
    "KavriProcessingState", {{KavriProcessingState::queued, "queued"},
                             {KavriProcessingState::downloading, "downloading"},
                             {KavriProcessingState::transcribing, "transcribing"},
                             {KavriProcessingState::analyzing, "analyzing"},
                             {KavriProcessingState::done, "done"},
                             {KavriProcessingState::failed, "failed"},
                             {KavriProcessingState::skipped, "skipped"}});
constexpr decltype(kavriProcessingStateTexts)& rawTextTable(KavriProcessingState) { return kavriProcessingStateTexts; }
inline constexpr auto allKavriProcessingStates = kavriProcessingStateTexts.cases();

// done, failed and skipped.
constexpr bool isTerminal(KavriProcessingState state) {
    return state == KavriProcessingState::done || state == KavriProcessingState::failed ||
           state == KavriProcessingState::skipped;
}

// Snake-case raw texts; an unknown text is no reason (there is no fallback).
enum class KavriStatusReasonCode {
    unreachable,
    unsupportedAudio,
    noTranscriptProduced,
    providerError,
    budgetExhausted,
    storageError,
    notEligible,
    alreadyProcessed,
    excludedByPolicy,
    other,
};
inline constexpr auto kavriStatusReasonCodeTexts = VeltraneKernel::enumTable<KavriStatusReasonCode>(
    "KavriStatusReasonCode", {{KavriStatusReasonCode::unreachable, "unreachable"},
                              {KavriStatusReasonCode::unsupportedAudio, "unsupported_audio"},
                              {KavriStatusReasonCode::noTranscriptProduced, "no_transcript_produced"},
                              {KavriStatusReasonCode::providerError, "provider_error"},
                              {KavriStatusReasonCode::budgetExhausted, "budget_exhausted"},
                              {KavriStatusReasonCode::storageError, "storage_error"},
                              {KavriStatusReasonCode::notEligible, "not_eligible"},
                              {KavriStatusReasonCode::alreadyProcessed, "already_processed"},
                              {KavriStatusReasonCode::excludedByPolicy, "excluded_by_policy"},
                              {KavriStatusReasonCode::other, "other"}});
constexpr decltype(kavriStatusReasonCodeTexts)& rawTextTable(KavriStatusReasonCode) {
    return kavriStatusReasonCodeTexts;
}
inline constexpr auto allKavriStatusReasonCodes = kavriStatusReasonCodeTexts.cases();

struct KavriEpisodeStatus {
    std::string episodeId;
    std::string kavriNodeId;
    std::string kavriNode;  // the node's name as the hub gives it
    KavriProcessingState status;
    std::optional<double> progress{};
    std::optional<std::int64_t> position{};
    std::optional<KavriStatusReasonCode> reasonCode{};
    std::optional<std::string> reasonDetail{};
    VeltraneKernel::Date stageStartedAt;
    VeltraneKernel::Date updatedAt;
    std::optional<std::string> stage{};

    // episodeId "#" kavriNodeId, as they are.
    std::string id() const { return episodeId + "#" + kavriNodeId; }

    bool operator==(const KavriEpisodeStatus&) const = default;

    // The status to show: work under way (transcribing, analyzing, then downloading, then queued)
    // before done, failed and skipped; within one rank the latest update, the first listed on a tie.
    static std::optional<KavriEpisodeStatus> winning(std::span<const KavriEpisodeStatus> among);

    // Strict except "stage", which reads as absent when it is not a string; the two instants are
    // backend timestamps.
    static KavriEpisodeStatus decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

struct KavriStatusResponse {
    VeltraneKernel::Date serverTime;
    std::vector<KavriEpisodeStatus> statuses;  // in the order received

    bool operator==(const KavriStatusResponse&) const = default;

    // "serverTime" required; "statuses" missing or null reads as empty, another value than an array
    // fails; an element that does not read as a status is dropped.
    static KavriStatusResponse decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
