/*
 * Picks the one status to show for an episode and converts statuses and their batch response from
 * and to JSON. A response is decoded element by element through a wrapper that turns a failed
 * status into an empty one, which is then left out, so one bad element does not cost the batch.
 * The two instants of a status and the server time go through the backend date functions in both
 * directions.
 */
#include "VeltraneModels/Hub/KavriStatus.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

namespace {

// A lower rank wins. Transcribing and analyzing share rank 0, so between them only the update time
// decides.
int rank(KavriProcessingState state) {
    switch (state) {
        case KavriProcessingState::transcribing:
        case KavriProcessingState::analyzing: return 0;
        case KavriProcessingState::downloading: return 1;
        case KavriProcessingState::queued: return 2;
        case KavriProcessingState::done: return 3;
        case KavriProcessingState::failed: return 4;
        case KavriProcessingState::skipped: return 5;
    }
    // Reached only by a value outside the enum, which then ranks behind every named state.
    return 6;
}

// A response element read through a wrapper that keeps nothing, and swallows the error, when the
// element is no status.
struct FailableDecodable {
    std::optional<KavriEpisodeStatus> base;

    // Only decoding errors are turned into an empty base; any other exception passes through to
    // the caller.
    static FailableDecodable decode(const JSONNode& node) {
        try {
            return {KavriEpisodeStatus::decode(node)};
        } catch (const VeltraneKernel::DecodingError&) {
            return {std::nullopt};
        }
    }
};

}  // namespace

std::optional<KavriEpisodeStatus> KavriEpisodeStatus::winning(std::span<const KavriEpisodeStatus> among) {
    if (among.empty()) return std::nullopt;
    const KavriEpisodeStatus* best = &among.front();
    for (const KavriEpisodeStatus& status : among.subspan(1)) {
        const int r = rank(status.status), bestRank = rank(best->status);
        // Rank comes before time: a queued status (2) beats a newer done one (3). The strict
        // comparison keeps the earlier entry when rank and time are equal.
        if (r < bestRank || (r == bestRank && status.updatedAt > best->updatedAt)) best = &status;
    }
    return *best;
}

KavriEpisodeStatus KavriEpisodeStatus::decode(const JSONNode& node) {
    KavriEpisodeStatus s{};
    s.episodeId = node.decode<std::string>("episodeId");
    s.kavriNodeId = node.decode<std::string>("kavriNodeId");
    s.kavriNode = node.decode<std::string>("kavriNode");
    s.status = node.decode<KavriProcessingState>("status");
    s.progress = node.decodeIfPresent<double>("progress");
    s.position = node.decodeIfPresent<std::int64_t>("position");
    s.reasonCode = node.decodeIfPresent<KavriStatusReasonCode>("reasonCode");
    s.reasonDetail = node.decodeIfPresent<std::string>("reasonDetail");
    s.stageStartedAt = decodeBackendDate(node, "stageStartedAt");
    s.updatedAt = decodeBackendDate(node, "updatedAt");
    // The raw JSON value is inspected instead of decoding a string, so a number or object here
    // leaves the stage absent and does not fail the whole status.
    if (auto stage = node.memberIfPresent("stage"))
        if (const std::string* text = stage->json().stringValue()) s.stage = *text;
    return s;
}

void KavriEpisodeStatus::encode(JSONWriter& w) const {
    w.beginObject()
        .field("episodeId", episodeId)
        .field("kavriNodeId", kavriNodeId)
        .field("kavriNode", kavriNode)
        .field("status", status)
        .field("progress", progress)
        .field("position", position)
        .field("reasonCode", reasonCode)
        .field("reasonDetail", reasonDetail)
        .field("stageStartedAt", BackendDate::format(stageStartedAt))
        .field("updatedAt", BackendDate::format(updatedAt))
        .field("stage", stage)
        .endObject();
}

KavriStatusResponse KavriStatusResponse::decode(const JSONNode& node) {
    // The server time is read outside the wrapper, so a failure there fails the whole response.
    KavriStatusResponse r{decodeBackendDate(node, "serverTime"), {}};
    if (auto statuses = node.decodeIfPresent<std::vector<FailableDecodable>>("statuses")) {
        // The surviving statuses are moved out in the order received, which matters to winning,
        // where the first listed wins a tie.
        for (FailableDecodable& element : *statuses)
            if (element.base) r.statuses.push_back(std::move(*element.base));
    }
    return r;
}

void KavriStatusResponse::encode(JSONWriter& w) const {
    w.beginObject().field("serverTime", BackendDate::format(serverTime)).field("statuses", statuses).endObject();
}

}  // namespace VeltraneModels
