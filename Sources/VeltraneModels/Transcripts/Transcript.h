#pragma once
// One complete transcript of one episode: its cues, where it came from, its language, who contributed
// it and how its timings relate to the audio they were made from; and the transcripts of an episode,
// with the choice of the one to show.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/Attribution.h"
#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Core/TypedID.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/ModelIDs.h"
#include "VeltraneModels/Transcripts/TranscriptCue.h"

namespace VeltraneModels {

struct Transcript {
    enum class Source { feed, onDeviceSpeechRecognition, companion };
    static constexpr auto sourceTexts =
        VeltraneKernel::enumTable<Source>("Source", {{Source::feed, "feed"},
                                                     {Source::onDeviceSpeechRecognition, "onDeviceSpeechRecognition"},
                                                     {Source::companion, "companion"}});
    static constexpr auto allSources = sourceTexts.cases();
    friend constexpr decltype(sourceTexts)& rawTextTable(Source) { return sourceTexts; }

    struct Provenance {
        enum class Timings { original, mapped };
        static constexpr auto timingsTexts = VeltraneKernel::enumTable<Timings>(
            "Timings", {{Timings::original, "original"}, {Timings::mapped, "mapped"}});
        friend constexpr decltype(timingsTexts)& rawTextTable(Timings) { return timingsTexts; }

        Source source;
        std::optional<double> audioDuration{};  // seconds
        std::optional<std::int64_t> audioBytes{};
        std::optional<std::string> audioSha256{};
        Timings timings = Timings::original;
        std::optional<std::string> language{};
        std::optional<std::string> contributionID{};

        // A community contribution: any contribution identifier, the empty one included.
        bool isCommunity() const { return contributionID.has_value(); }

        bool operator==(const Provenance&) const = default;

        // "source" required; "timings" missing or null reads as original; the rest may be missing or null.
        static Provenance decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    // How a transcript's timings fit some audio. No operation here makes one.
    class Alignment {
    public:
        enum class Kind { differs, unknown, matches, identical };

        static Alignment differs(double by) { return Alignment(Kind::differs, by); }
        static Alignment unknown() { return Alignment(Kind::unknown, 0); }
        static Alignment matches() { return Alignment(Kind::matches, 0); }
        static Alignment identical() { return Alignment(Kind::identical, 0); }

        Kind kind() const { return kind_; }
        // The amount `differs` carries.
        std::optional<double> amount() const { return kind_ == Kind::differs ? std::optional(amount_) : std::nullopt; }
        bool isRejected() const { return kind_ == Kind::differs; }
        bool isExact() const { return kind_ == Kind::identical; }

        bool operator==(const Alignment& other) const {
            return kind_ == other.kind_ && (kind_ != Kind::differs || amount_ == other.amount_);
        }

    private:
        Alignment(Kind kind, double amount) : kind_(kind), amount_(amount) {}
        Kind kind_;
        double amount_;
    };

    TranscriptID id;
    EpisodeID episodeId;
    Source source;
    std::vector<TranscriptCue> cues;
    std::optional<std::string> language{};
    std::optional<VeltraneKernel::Attribution> attribution{};
    std::optional<Provenance> provenance{};

    // The language's name in the user's locale: as a full locale, else as a language code, else the
    // tag itself; absent without a language.
    std::optional<std::string> languageDisplayName() const;

    bool operator==(const Transcript&) const = default;

    // "id", "episodeId", "source" and "cues" required; the attribution reads leniently, everything
    // else strictly.
    static Transcript decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// False only for transcripts published with the feed.
bool isMachineMade(Transcript::Source source);

inline std::string_view caseName(Transcript::Source source) { return Transcript::sourceTexts.rawValue(source); }
inline std::string_view caseName(Transcript::Provenance::Timings timings) {
    return Transcript::Provenance::timingsTexts.rawValue(timings);
}

// The transcripts of one episode, in caller order.
struct TranscriptSet {
    std::vector<Transcript> transcripts;

    // The distinct languages, sorted by plain text comparison; transcripts without one are skipped.
    std::vector<std::string> languages() const;

    // The transcript to show among those in `language` (all when absent) and not rejected: the
    // highest by trust, then original timings, then word timings, then cue count; ties keep the
    // earlier transcript.
    std::optional<Transcript> best(const std::optional<std::string>& language = std::nullopt,
                                   const std::unordered_set<TranscriptID>& rejecting = {}) const;

    // Trust of a transcript: publisher 4, first party 3, verified community 2, community 1; without
    // an attribution, 4 for the feed and 0 otherwise.
    static int trustRank(const Transcript& transcript);

    bool operator==(const TranscriptSet&) const = default;
};

}  // namespace VeltraneModels
