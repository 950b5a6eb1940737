#pragma once
// One detected or hand-marked stretch of an episode's audio (an intro, an advertisement, a sponsor
// read …): where it lies, what it is, how it was found and how sure the finder is, with provenance
// labels that are stored and written back but never interpreted. Read strictly from its own JSON
// form, or leniently from loosely typed objects.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct Segment {
    enum class Kind {
        intro,
        adPreRoll,
        adMidRoll,
        adPostRoll,
        outro,
        sponsorRead,
        promo,
        bumper,
        themeMusic,
        coldOpen,
        musicBed,
    };
    static constexpr auto kindTexts = VeltraneKernel::enumTable<Kind>("Kind", {
                                                                                  {Kind::intro, "intro"},
                                                                                  {Kind::adPreRoll, "adPreRoll"},
                                                                                  {Kind::adMidRoll, "adMidRoll"},
                                                                                  {Kind::adPostRoll, "adPostRoll"},
                                                                                  {Kind::outro, "outro"},
                                                                                  {Kind::sponsorRead, "sponsorRead"},
                                                                                  {Kind::promo, "promo"},
                                                                                  {Kind::bumper, "bumper"},
                                                                                  {Kind::themeMusic, "themeMusic"},
                                                                                  {Kind::coldOpen, "coldOpen"},
                                                                                  {Kind::musicBed, "musicBed"},
                                                                              });
    static constexpr auto allKinds = kindTexts.cases();
    friend constexpr decltype(kindTexts)& rawTextTable(Kind) { return kindTexts; }

    // Advertising of any kind: the three ad rolls, sponsor reads and promos.
    static constexpr bool isAd(Kind kind) {
        return kind == Kind::adPreRoll || kind == Kind::adMidRoll || kind == Kind::adPostRoll ||
               kind == Kind::sponsorRead || kind == Kind::promo;
    }

    // How the segment was found; userMarked is a segment a user placed by hand.
    enum class Source {
        transcriptPattern,
        timingHeuristic,
        userMarked,
        replayLearned,
        acousticAlignment,
        audioSplice,
        selfAlignment,
        recurrence,
    };
    static constexpr auto sourceTexts =
        VeltraneKernel::enumTable<Source>("Source", {
                                                        {Source::transcriptPattern, "transcriptPattern"},
                                                        {Source::timingHeuristic, "timingHeuristic"},
                                                        {Source::userMarked, "userMarked"},
                                                        {Source::replayLearned, "replayLearned"},
                                                        {Source::acousticAlignment, "acousticAlignment"},
                                                        {Source::audioSplice, "audioSplice"},
                                                        {Source::selfAlignment, "selfAlignment"},
                                                        {Source::recurrence, "recurrence"},
                                                    });
    static constexpr auto allSources = sourceTexts.cases();
    friend constexpr decltype(sourceTexts)& rawTextTable(Source) { return sourceTexts; }

    SegmentID id;
    EpisodeID episodeId;
    Kind kind;
    double startTime;  // seconds from the start of the episode audio
    double endTime;
    Source source;
    std::optional<std::string> origin{};
    std::optional<std::string> derivation{};
    std::optional<std::string> trustStatus{};
    std::optional<std::string> placedBy{};
    std::optional<std::string> audioIdentity{};
    std::optional<std::vector<std::string>> underlyingSegmentIDs{};
    double confidence;
    std::optional<std::string> matchedBy{};
    std::optional<std::string> fingerprintKnownAs{};
    std::optional<std::string> landmarks{};
    std::optional<bool> fileHashMatches{};

    // The confidence comes right after the source; nothing is checked.
    Segment(SegmentID id, EpisodeID episodeId, Kind kind, double startTime, double endTime, Source source,
            double confidence, std::optional<std::string> origin = {}, std::optional<std::string> derivation = {},
            std::optional<std::string> trustStatus = {}, std::optional<std::string> placedBy = {},
            std::optional<std::string> audioIdentity = {},
            std::optional<std::vector<std::string>> underlyingSegmentIDs = {},
            std::optional<std::string> matchedBy = {}, std::optional<std::string> fingerprintKnownAs = {},
            std::optional<std::string> landmarks = {}, std::optional<bool> fileHashMatches = {});

    bool operator==(const Segment&) const = default;

    // "id", "episodeId", "kind", "startTime", "endTime", "source" and "confidence" required; the rest
    // may be missing or null. Nothing is clamped or compared. Writing leaves absent fields out.
    static Segment decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;

    // A segment from a loosely typed object, or nullopt: kind and source must be exact raw texts;
    // times are read from "startTime"/"endTime", or from "start"/"end" only when those keys are
    // missing, as numbers, booleans or whole numeric text, and the end must lie after the start; the
    // confidence is clamped into 0…1 (0 when missing or NaN); "id" when it is a string, else
    // fallbackID; the episode is always `episodeId`. Provenance fields of the wrong type read as
    // absent. Never throws.
    static std::optional<Segment> lenientJSON(const VeltraneKernel::JSONValue::Object& object,
                                              const EpisodeID& episodeId, std::string_view fallbackID);
    // The segments of a JSON array of such objects, in order, with fallback identifiers
    // fallbackIDPrefix-<position>; elements without a segment are dropped, and a document that is not
    // an array of objects only gives none. Throws the parser's DecodingError only when the bytes are
    // not a JSON array or object.
    static std::vector<Segment> decodingLeniently(std::string_view bytes, const EpisodeID& episodeId,
                                                  std::string_view fallbackIDPrefix);
};

}  // namespace VeltraneModels
