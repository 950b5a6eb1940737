/*
 * Defines the event record together with the tables that tie its two enums to their JSON texts.
 * The rawTextTable friends hand those tables to code that knows just the enum type, which lets the
 * decoder and writer treat type and source like other fields. The record is a plain aggregate with
 * value equality, filled by decode or by listing its members in order.
 */
#pragma once
// One thing that happened to an episode in the listening history, on which device and from which
// source, with the playback state at that moment; exchanged with the backend.

#include <optional>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

// An aggregate, built positionally in places, so moving a member or adding one in the middle
// shifts the values that follow it in such initializers.
struct HistoryEvent {
    enum class Kind {
        playbackStarted,
        playbackResumed,
        playbackPaused,
        playbackFinished,
        markedPlayed,
        markedUnplayed,
        downloaded,
        downloadRemoved,
        archived,
        unarchived,
        starred,
        unstarred,
        segmentSkipped,
        chapterSkipped,
    };
    // Pairs each kind with its JSON text. A new kind needs a row here as well as an enumerator,
    // and renaming a text changes what is exchanged with the backend.
    static constexpr auto kindTexts =
        VeltraneKernel::enumTable<Kind>("Kind", {{Kind::playbackStarted, "playbackStarted"},
                                                 {Kind::playbackResumed, "playbackResumed"},
                                                 {Kind::playbackPaused, "playbackPaused"},
                                                 {Kind::playbackFinished, "playbackFinished"},
                                                 {Kind::markedPlayed, "markedPlayed"},
                                                 {Kind::markedUnplayed, "markedUnplayed"},
                                                 {Kind::downloaded, "downloaded"},
                                                 {Kind::downloadRemoved, "downloadRemoved"},
                                                 {Kind::archived, "archived"},
                                                 {Kind::unarchived, "unarchived"},
                                                 {Kind::starred, "starred"},
                                                 {Kind::unstarred, "unstarred"},
                                                 {Kind::segmentSkipped, "segmentSkipped"},
                                                 {Kind::chapterSkipped, "chapterSkipped"}});
    static constexpr auto allKinds = kindTexts.cases();
    // Found by argument-dependent lookup on the enum type. The parameter is unnamed because its
    // value is not used: it just selects between this overload and the one for Source.
    friend constexpr decltype(kindTexts)& rawTextTable(Kind) { return kindTexts; }

    enum class Source { user, automatic, rule, agent, sync };
    // The text need not match the enumerator: automatic is written as "auto". Matching is exact,
    // so "User" is rejected as corrupted data.
    static constexpr auto sourceTexts = VeltraneKernel::enumTable<Source>("Source", {{Source::user, "user"},
                                                                                     {Source::automatic, "auto"},
                                                                                     {Source::rule, "rule"},
                                                                                     {Source::agent, "agent"},
                                                                                     {Source::sync, "sync"}});
    static constexpr auto allSources = sourceTexts.cases();
    friend constexpr decltype(sourceTexts)& rawTextTable(Source) { return sourceTexts; }

    std::string id;
    // Has no default, so an event declared without braces holds an indeterminate kind.
    Kind type;
    std::string episodeId;
    std::optional<std::string> podcastId{};
    VeltraneKernel::Date occurredAt;  // on the device
    std::optional<std::string> deviceId{};
    std::optional<Source> source{};
    std::optional<std::string> sourceDetail{};
    // Being optional keeps a position of 0, the very start, apart from a position that was not
    // reported.
    std::optional<double> position{};  // seconds
    std::optional<double> duration{};  // seconds
    std::optional<double> speed{};
    std::optional<std::string> outputRoute{};
    std::optional<std::string> reason{};
    std::optional<VeltraneKernel::Date> receivedAt{};  // by the backend; read, never written

    // Compares receivedAt too, so an event read from the backend with that instant differs from
    // its own written and re-read copy.
    bool operator==(const HistoryEvent&) const = default;

    // "id", "type", "episodeId" and "occurredAt" required; the instants are backend timestamps. Writing
    // leaves absent fields and "receivedAt" out.
    static HistoryEvent decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
