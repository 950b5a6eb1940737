/*
 * Reads and writes transcripts and their provenance as JSON, names a transcript's language through
 * ICU, and picks which of an episode's transcripts to show. The choice compares a tuple that
 * starts with the trust rank, so timings, word data and length matter only between transcripts of
 * equal trust.
 */
#include "VeltraneModels/Transcripts/Transcript.h"

#include <algorithm>
#include <tuple>

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::Attribution;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using Source = Transcript::Source;
using Timings = Transcript::Provenance::Timings;

namespace {

// A display name from ICU, or absent when ICU has none for the text.
template <class Lookup>
std::optional<std::string> displayName(Lookup lookup, const std::string& tag) {
    UChar name[256];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = lookup(tag.c_str(), icu::Locale::getDefault().getName(), name, 256, &status);
    // ICU reports U_USING_DEFAULT_WARNING when it has no name and hands back the code itself, so
    // that counts as absent. A name of exactly 256 units is accepted although it leaves no room
    // for a terminator, since the length is passed on explicitly.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0 || length > 256) return std::nullopt;
    std::string out;
    icu::UnicodeString(name, length).toUTF8String(out);
    return out;
}

}  // namespace

bool isMachineMade(Source source) { return source != Source::feed; }

Transcript::Provenance Transcript::Provenance::decode(const JSONNode& node) {
    Provenance p{node.decode<Source>("source")};
    p.audioDuration = node.decodeIfPresent<double>("audioDuration");
    p.audioBytes = node.decodeIfPresent<std::int64_t>("audioBytes");
    p.audioSha256 = node.decodeIfPresent<std::string>("audioSha256");
    // When the member is absent, p.timings keeps its default, Timings::original.
    if (auto timings = node.memberIfPresent("timings")) p.timings = timings->as<Timings>();
    p.language = node.decodeIfPresent<std::string>("language");
    p.contributionID = node.decodeIfPresent<std::string>("contributionID");
    return p;
}

void Transcript::Provenance::encode(JSONWriter& w) const {
    w.beginObject().field("source", source);
    w.field("audioDuration", audioDuration);
    w.field("audioBytes", audioBytes);
    w.field("audioSha256", audioSha256);
    w.field("timings", timings);
    w.field("language", language);
    w.field("contributionID", contributionID);
    w.endObject();
}

Transcript Transcript::decode(const JSONNode& node) {
    // Braced initialisers are evaluated left to right, so if several required members are bad, the
    // error comes from the first in this order.
    Transcript t{node.decode<TranscriptID>("id"), node.decode<EpisodeID>("episodeId"), node.decode<Source>("source"),
                 node.decode<std::vector<TranscriptCue>>("cues")};
    t.language = node.decodeIfPresent<std::string>("language");
    t.attribution = node.decodeIfPresent<Attribution>("attribution");
    t.provenance = node.decodeIfPresent<Provenance>("provenance");
    return t;
}

void Transcript::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("episodeId", episodeId)
        .field("source", source)
        .field("cues", cues)
        .field("language", language)
        .field("attribution", attribution)
        .field("provenance", provenance)
        .endObject();
}

std::optional<std::string> Transcript::languageDisplayName() const {
    if (!language) return std::nullopt;
    // The full locale name can include the region; the second lookup asks for the language alone,
    // and the raw tag is the last resort, so a transcript with a language gets some text.
    if (auto name = displayName(uloc_getDisplayName, *language)) return name;
    if (auto name = displayName(uloc_getDisplayLanguage, *language)) return name;
    return *language;
}

std::vector<std::string> TranscriptSet::languages() const {
    std::vector<std::string> out;
    for (const auto& transcript : transcripts) {
        if (transcript.language) out.push_back(*transcript.language);
    }
    // std::unique drops only adjacent duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

int TranscriptSet::trustRank(const Transcript& transcript) {
    if (!transcript.attribution) return transcript.source == Source::feed ? 4 : 0;
    switch (transcript.attribution->kind) {
        case Attribution::Kind::publisher:
            return 4;
        case Attribution::Kind::firstParty:
            return 3;
        case Attribution::Kind::community:
            return transcript.attribution->isVerified ? 2 : 1;
    }
    // Reached only when the kind is none of the three cases above; such a transcript ranks lowest.
    return 0;
}

std::optional<Transcript> TranscriptSet::best(const std::optional<std::string>& language,
                                              const std::unordered_set<TranscriptID>& rejecting) const {
    // Tuples compare element by element from the left. A verified community transcript with mapped
    // timings, no words and 10 cues gives (2, 0, 0, 10) and beats an unverified one at (1, 1, 1,
    // 500). Missing provenance counts as original timings, and one cue with a non-empty word list
    // is enough for hasWords.
    auto key = [](const Transcript& t) {
        const int timingFit = !t.provenance || t.provenance->timings == Timings::original ? 1 : 0;
        const bool hasWords = std::any_of(t.cues.begin(), t.cues.end(),
                                          [](const TranscriptCue& cue) { return cue.words && !cue.words->empty(); });
        return std::make_tuple(trustRank(t), timingFit, hasWords ? 1 : 0, t.cues.size());
    };
    const Transcript* choice = nullptr;
    for (const auto& transcript : transcripts) {
        // The comparison is exact, with no normalising: asking for "en" passes over "en-US", and a
        // transcript without a language never matches a requested one.
        if (language && transcript.language != *language) continue;
        if (rejecting.contains(transcript.id)) continue;
        // The strict comparison lets a later transcript replace the choice only when its key is
        // greater, which keeps the earlier one on a tie.
        if (!choice || key(transcript) > key(*choice)) choice = &transcript;
    }
    if (!choice) return std::nullopt;
    return *choice;
}

}  // namespace VeltraneModels
