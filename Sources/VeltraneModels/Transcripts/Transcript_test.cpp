/*
 * Checks transcript records from three sides: how a set picks its best transcript, what the small
 * value types answer, and how records are written to and read from JSON. Small builder functions
 * start from a plain transcript and each change one aspect, so a case shows only what matters to
 * it; they take and return by value and can be nested. The selection cases identify the winner by
 * its id, and the JSON cases compare the written text exactly, key order included.
 */
#include "VeltraneModels/Transcripts/Transcript.h"

#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Attribution;
using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Source = Transcript::Source;
using Timings = Transcript::Provenance::Timings;
using Kind = Attribution::Kind;

const Date made{100};

// Cues are one second long and back to back: three cues cover 0 to 1, 1 to 2 and 2 to 3. Passing 0
// gives a transcript with an empty cue list.
Transcript transcript(const char* id, Source source, std::size_t cues = 1) {
    Transcript t{id, "ep1", source, {}};
    for (std::size_t i = 0; i < cues; ++i) t.cues.push_back(TranscriptCue{double(i), double(i) + 1, "line"});
    return t;
}

// The creation time is the fixed date above, which the round-trip test expects to see as createdAt
// 100.
Transcript attributed(const char* id, Source source, Kind kind, bool verified = false) {
    Transcript t = transcript(id, source);
    t.attribution = Attribution(kind, verified, made);
    return t;
}

// The provenance repeats the transcript's own source, so that timings are the only new
// information.
Transcript timed(Transcript t, Timings timings) {
    t.provenance = Transcript::Provenance{t.source};
    t.provenance->timings = timings;
    return t;
}

// Only the first cue gets words, so the transcript must have at least one cue. An empty list is
// stored as present but empty, which differs from absent.
Transcript withWords(Transcript t, std::vector<TranscriptCue::Word> words) {
    t.cues.front().words = std::move(words);
    return t;
}

Transcript inLanguage(Transcript t, std::optional<std::string> language) {
    t.language = std::move(language);
    return t;
}

TEST(TranscriptSource, CasesAndMachineMade) {
    // A fatal check, because the next line indexes the list.
    ASSERT_EQ(Transcript::allSources.size(), 3u);
    EXPECT_EQ(caseName(Transcript::allSources[1]), "onDeviceSpeechRecognition");
    EXPECT_FALSE(isMachineMade(Source::feed));
    EXPECT_TRUE(isMachineMade(Source::onDeviceSpeechRecognition));
    EXPECT_TRUE(isMachineMade(Source::companion));
}

TEST(TranscriptProvenance, CommunityAndAlignment) {
    Transcript::Provenance p{Source::companion};
    EXPECT_FALSE(p.isCommunity());
    // The presence of a contribution id decides, not its content: even an empty string marks the
    // provenance as community.
    p.contributionID = "";
    EXPECT_TRUE(p.isCommunity());

    using A = Transcript::Alignment;
    // Rejection follows from the state and not from the size or sign of the amount, so a
    // difference of 0 is still rejected.
    EXPECT_TRUE(A::differs(0).isRejected());
    EXPECT_TRUE(A::differs(-3).isRejected());
    EXPECT_FALSE(A::matches().isRejected());
    EXPECT_TRUE(A::identical().isExact());
    EXPECT_FALSE(A::matches().isExact());
    EXPECT_EQ(A::differs(1.5), A::differs(1.5));
    // The amount takes part in equality, so two differing alignments are equal only when their
    // amounts are.
    EXPECT_NE(A::differs(1.5), A::differs(2));
    EXPECT_NE(A::unknown(), A::matches());
    EXPECT_EQ(A::differs(2).amount(), 2.0);
    EXPECT_EQ(A::unknown().amount(), std::nullopt);
}

TEST(TranscriptSetBest, PicksByTrustTimingsWordsAndCues) {
    struct Case {
        const char* name;
        std::vector<Transcript> set;
        std::optional<std::string> language;
        std::unordered_set<TranscriptID> rejecting;
        std::optional<std::string> expected;
    };
    const std::vector<TranscriptCue::Word> word{{"line", 0, 1}};
    // The cases fix the order of the criteria. Trust comes first: one feed cue beats a first-party
    // transcript. Timings outrank cue count, as one original cue beats nine mapped ones. Word
    // timings do too: the publisher's single cue with words beats three feed cues without. Cue
    // count settles what is left, and a full tie keeps the earlier element. Language is a filter
    // applied by exact text, so en takes neither en-US, EN nor an unlabelled transcript, and the
    // winner there is a companion transcript with one cue.
    const Case cases[] = {
        {"empty", {}, std::nullopt, {}, std::nullopt},
        {"all rejected", {transcript("a", Source::feed), transcript("b", Source::companion)}, std::nullopt, {"a", "b"},
         std::nullopt},
        {"rejected skipped", {transcript("a", Source::feed), transcript("b", Source::companion)}, std::nullopt, {"a"}, "b"},
        {"feed beats the app",
         {attributed("app", Source::onDeviceSpeechRecognition, Kind::firstParty), transcript("feed", Source::feed)},
         std::nullopt, {}, "feed"},
        {"publisher ties feed, then cue count",
         {attributed("pub", Source::companion, Kind::publisher), transcript("feed", Source::feed, 2)}, std::nullopt, {},
         "feed"},
        {"publisher ties feed, then word timings",
         {transcript("feed", Source::feed, 3), withWords(attributed("pub", Source::companion, Kind::publisher), word)},
         std::nullopt, {}, "pub"},
        {"attribution decides whatever the source",
         {attributed("community", Source::feed, Kind::community, true), transcript("plain", Source::companion),
          transcript("feed", Source::feed)},
         std::nullopt, {}, "feed"},
        {"verified above unverified",
         {attributed("c1", Source::feed, Kind::community), attributed("c2", Source::feed, Kind::community, true)},
         std::nullopt, {}, "c2"},
        {"mapped loses despite more cues",
         {timed(transcript("mapped", Source::feed, 9), Timings::mapped), timed(transcript("orig", Source::feed), Timings::original)},
         std::nullopt, {}, "orig"},
        {"empty word lists are no word timings",
         {withWords(transcript("empty", Source::feed), {}), transcript("more", Source::feed, 2)}, std::nullopt, {}, "more"},
        {"ties keep the earlier", {transcript("first", Source::feed), transcript("second", Source::feed)}, std::nullopt, {},
         "first"},
        {"language must match exactly",
         {inLanguage(transcript("us", Source::feed, 5), "en-US"), inLanguage(transcript("EN", Source::feed, 5), "EN"),
          transcript("none", Source::feed, 5), inLanguage(transcript("en", Source::companion), "en")},
         "en", {}, "en"},
        {"no language given takes all",
         {inLanguage(transcript("us", Source::feed, 5), "en-US"), inLanguage(transcript("en", Source::companion), "en")},
         std::nullopt, {}, "us"},
        {"no candidate in the language", {inLanguage(transcript("de", Source::feed), "de")}, "fr", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto best = TranscriptSet{c.set}.best(c.language, c.rejecting);
        // No candidate is turned into an absent id, so that cases expecting nothing use the same
        // comparison.
        EXPECT_EQ(best ? std::optional(best->id.rawValue) : std::nullopt, c.expected) << c.name;
    }
}

TEST(TranscriptSetLanguages, DistinctAndSorted) {
    const TranscriptSet set{{inLanguage(transcript("a", Source::feed), "fr"), transcript("b", Source::feed),
                             inLanguage(transcript("c", Source::feed), "de"), inLanguage(transcript("d", Source::feed), "fr"),
                             inLanguage(transcript("e", Source::feed), "en-US"), inLanguage(transcript("f", Source::feed), "en")}};
    // The repeated fr appears once, the unlabelled transcript adds nothing, and en sorts before
    // en-US because a prefix comes first.
    EXPECT_EQ(set.languages(), (std::vector<std::string>{"de", "en", "en-US", "fr"}));
    EXPECT_TRUE(TranscriptSet{}.languages().empty());
}

TEST(TranscriptLanguageName, FallsBackToTheTag) {
    UErrorCode status = U_ZERO_ERROR;
    // Display names are expected in English, so the process-wide ICU default is fixed here;
    // otherwise the result would depend on the machine's locale.
    uloc_setDefault("en", &status);
    // A region without a name is dropped (en-XX gives English), and a language without one is
    // shown as its tag.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"de", "German"}, {"en-US", "English (United States)"}, {"en-XX", "English"}, {"xx", "xx"},
        {"123", "123"},   {std::nullopt, std::nullopt},
    };
    for (const auto& [language, name] : cases) {
        EXPECT_EQ(inLanguage(transcript("a", Source::feed), language).languageDisplayName(), name)
            << language.value_or("(absent)");
    }
}

TEST(TranscriptJSON, RoundTrips) {
    Transcript full = withWords(attributed("t1", Source::onDeviceSpeechRecognition, Kind::community, true), {{"line", 0, 0.5}});
    full.language = "en-US";
    full.attribution->displayName = "Ann";
    // The values are positional and follow the declaration order of the fields: source, duration,
    // bytes, hash, timings, language, contribution id. Reordering the struct would change what
    // this line fills in.
    full.provenance = Transcript::Provenance{Source::onDeviceSpeechRecognition, 61.5, 1024, "ab12", Timings::mapped, "en",
                                             "c-9"};
    const std::string fullJSON =
        R"({"id":"t1","episodeId":"ep1","source":"onDeviceSpeechRecognition",)"
        R"("cues":[{"startTime":0,"endTime":1,"text":"line","words":[{"text":"line","startTime":0,"endTime":0.5}]}],)"
        R"("language":"en-US","attribution":{"kind":"community","displayName":"Ann","isVerified":true,"createdAt":100},)"
        R"("provenance":{"source":"onDeviceSpeechRecognition","audioDuration":61.5,"audioBytes":1024,)"
        R"("audioSha256":"ab12","timings":"mapped","language":"en","contributionID":"c-9"}})";
    // Absent optional fields are left out of the text, but the empty cue list must still be
    // written, since reading requires the key.
    const Transcript minimal = transcript("t2", Source::feed, 0);
    const std::string minimalJSON = R"({"id":"t2","episodeId":"ep1","source":"feed","cues":[]})";
    const std::pair<const Transcript*, const std::string*> cases[] = {{&full, &fullJSON}, {&minimal, &minimalJSON}};
    for (const auto& [record, json] : cases) {
        EXPECT_EQ(JSONWriter::encodeText(*record), *json);
        // Reading back is compared with the whole record, so a field lost in either direction
        // fails here.
        EXPECT_EQ(JSONDecoder().decode<Transcript>(*json), *record);
    }

    // Nulls read as absent; other keys are ignored; a provenance without timings is original.
    const auto read = JSONDecoder().decode<Transcript>(
        R"({"cues":[],"source":"companion","episodeId":"e","id":"x","language":null,"attribution":null,"more":1,)"
        R"("provenance":{"source":"feed","audioBytes":null}})");
    EXPECT_EQ(read.language, std::nullopt);
    EXPECT_EQ(read.attribution, std::nullopt);
    // Fatal, because the lines below dereference the provenance.
    ASSERT_TRUE(read.provenance);
    EXPECT_EQ(read.provenance->timings, Timings::original);
    EXPECT_EQ(read.provenance->audioBytes, std::nullopt);
    // Timings are written even though the input lacked them, while the byte count read as null is
    // omitted. Reading and writing again may therefore add keys.
    EXPECT_EQ(JSONWriter::encodeText(*read.provenance), R"({"source":"feed","timings":"original"})");
}

TEST(TranscriptJSON, ReadingFailures) {
    // Each text breaks one rule of an otherwise readable record: a required key is missing, a type
    // is wrong, a case name is unknown, or a byte count is not whole. A provenance must name its
    // source although its timings may be missing.
    const char* bad[] = {
        R"({"id":"x","episodeId":"e","source":"feed"})",                              // no cues
        R"({"id":"x","episodeId":"e","source":"podcast","cues":[]})",                 // unknown source
        R"({"id":7,"episodeId":"e","source":"feed","cues":[]})",                      // id not a string
        R"({"id":"x","source":"feed","cues":[]})",                                    // no episode
        R"({"id":"x","episodeId":"e","source":"feed","cues":[{"startTime":"0","endTime":1,"text":"a"}]})",
        R"({"id":"x","episodeId":"e","source":"feed","cues":[],"provenance":{"timings":"original"}})",
        R"({"id":"x","episodeId":"e","source":"feed","cues":[],"provenance":{"source":"feed","timings":"shifted"}})",
        R"({"id":"x","episodeId":"e","source":"feed","cues":[],"provenance":{"source":"feed","audioBytes":1.5}})",
        R"({"id":"x","episodeId":"e","source":"feed","cues":[],"language":3})",
        R"({"id":"x","episodeId":"e","source":"feed","cues":[],"attribution":{"kind":"stranger"}})",
    };
    // Failures inside nested objects surface as the same error type as those at the top level.
    for (const char* json : bad) EXPECT_THROW(JSONDecoder().decode<Transcript>(json), DecodingError) << json;

    // The attribution's own rules are lenient: missing keys take defaults.
    const auto lenient = JSONDecoder().decode<Transcript>(
        R"({"id":"x","episodeId":"e","source":"feed","cues":[],"attribution":{"createdAt":5}})");
    ASSERT_TRUE(lenient.attribution);
    // A missing kind reads as community, whereas the unknown kind stranger in the list above is an
    // error.
    EXPECT_EQ(lenient.attribution->kind, Kind::community);
    EXPECT_FALSE(lenient.attribution->isVerified);
}

}  // namespace
}  // namespace VeltraneModels
