/*
 * Checks the replacement rules and the format sniffer with tables of inputs and expected answers.
 * The swap test and the publisher test each start from one value that passes and change a copy of
 * it, so a case differs from the passing value only in the fields its lambda sets. The plan test
 * runs one fixed list of downloads under changing conditions. Several cases break two rules at
 * once, which pins the order in which reasons are reported.
 */
#include "VeltraneModels/Hub/KavriCopyReplacement.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using namespace KavriCopyReplacement;
using Ids = std::vector<std::string>;
using VeltraneKernel::Bytes;

// The two values stay different after trimming and case folding, so a case can respell hashA as "
// AAAA1111 " and still mean the same hash.
const std::string hashA = "aaaa1111";
const std::string hashB = "bbbb2222";

// A blank hash counts as an absent one: " \t" against hashB is no difference, and neither is a
// pair of empty texts. Without that rule an unhashed file would look outdated.
TEST(KavriCopyReplacement, DiffersNeedsTwoHashesThatDisagree) {
    struct Case {
        std::optional<std::string> local, processed;
        bool differs;
    } cases[] = {
        {hashA, hashB, true},         {" AAAA1111\n", hashA, false}, {hashA, std::nullopt, false},
        {std::nullopt, hashB, false}, {" \t", hashB, false},         {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ((Download{"e", c.local, c.processed}.differs()), c.differs);
}

TEST(KavriCopyReplacement, Plan) {
    // e2 has equal hashes and e4 has no local hash, so neither may turn up in any expected plan.
    // The other four differ and must land in exactly one list unless they are in flight.
    const std::vector<Download> downloads{
        {"e1", hashA, hashB},        {"e2", hashA, hashA}, {"e3", hashA, hashB},
        {"e4", std::nullopt, hashB}, {"e5", hashA, hashB}, {"e6", hashA, hashB},
    };
    // The budget is reduced by the size of the in-flight set, even by ids that are not in the
    // list: with budget 2 and "other" in flight one place is left. The playing e1 is flagged
    // without using that place, so e3 gets it. An in-flight download such as e5 appears in neither
    // list. A budget of -3 replaces nothing and flags all four.
    struct Case {
        std::optional<std::string> playing;
        bool onWiFi, reachable;
        std::set<std::string, std::less<>> inFlight;
        std::int64_t budget;
        Plan plan;
    } cases[] = {
        {std::nullopt, true, true, {}, 2, {{"e1", "e3"}, {"e5", "e6"}}},
        {std::nullopt, true, true, {"e5"}, 1, {{}, {"e1", "e3", "e6"}}},
        {std::nullopt, false, true, {"e3"}, 9, {{}, {"e1", "e5", "e6"}}},
        {std::nullopt, true, false, {}, 9, {{}, {"e1", "e3", "e5", "e6"}}},
        {"e1", true, true, {"other"}, 2, {{"e3"}, {"e1", "e5", "e6"}}},
        {std::nullopt, true, true, {}, -3, {{}, {"e1", "e3", "e5", "e6"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan(downloads, c.playing, c.onWiFi, c.reachable, c.inFlight, c.budget), c.plan);
    EXPECT_EQ(maxConcurrent, 1);
}

TEST(KavriCopyReplacement, SwapRefusalInOrder) {
    // The processed hash is spelled with capitals and spaces on purpose, so the passing case also
    // proves that the hashes are normalized before they are compared.
    const SwapState ready{"e1", hashA, " AAAA1111 ", std::nullopt, std::nullopt, false, false, false};
    auto with = [&](auto change) {
        SwapState s = ready;
        change(s);
        return s;
    };
    // Cases with two reasons set expect the one that comes earlier in SwapRefusal; a hash mismatch
    // on the playing episode reports notTheProcessedCopy. Episode ids compare exactly: playing
    // "E1" does not match "e1", so that case goes on to nextUp.
    struct Case {
        SwapState state;
        std::optional<SwapRefusal> refusal;
    } cases[] = {
        {ready, std::nullopt},
        {with([](SwapState& s) { s.replacementSha256 = std::nullopt; }), SwapRefusal::notTheProcessedCopy},
        {with([](SwapState& s) { s.processedSha256 = "\n"; }), SwapRefusal::notTheProcessedCopy},
        {with([](SwapState& s) {
             s.processedSha256 = "bbbb2222";
             s.playingEpisodeID = "e1";
         }),
         SwapRefusal::notTheProcessedCopy},
        {with([](SwapState& s) {
             s.playingEpisodeID = "e1";
             s.fileInUse = true;
         }),
         SwapRefusal::playing},
        {with([](SwapState& s) {
             s.playingEpisodeID = "E1";
             s.nextUpEpisodeID = "e1";
         }),
         SwapRefusal::nextUp},
        {with([](SwapState& s) {
             s.watchTransferActive = true;
             s.downloadActive = true;
         }),
         SwapRefusal::watchTransfer},
        {with([](SwapState& s) {
             s.downloadActive = true;
             s.fileInUse = true;
         }),
         SwapRefusal::downloadInFlight},
        {with([](SwapState& s) { s.fileInUse = true; }), SwapRefusal::fileInUse},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(swapRefusal(cases[i].state), cases[i].refusal) << i;
}

// Taking ints lets the cases write plain hex literals without casts. Values must lie between 0 and
// 255, since the cast keeps only the low eight bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}
// Callers pass sv literals because the heads contain zero bytes; a plain C string would end at the
// first one and leave "\0\0\0\x20" empty.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
using namespace std::string_view_literals;

TEST(KavriCopyReplacement, SniffFormat) {
    // After 0xFF the second byte decides. 0xF1 and 0xF9 have zero layer bits and give aac, 0xFB
    // and 0xE2 have nonzero ones and give mp3, and 0xDF lacks the third sync bit and gives
    // nothing. The m4a literal is split after \x20 because the f of "ftyp" would otherwise be read
    // as another hex digit. Cut-off heads such as "ID" or "fty" must give nothing.
    struct Case {
        Bytes head;
        std::optional<std::string> format;
    } cases[] = {
        {bytes({0xFF, 0xF1}), "aac"},
        {bytes({0xFF, 0xFB}), "mp3"},
        {bytes({0xFF, 0xE2}), "mp3"},
        {bytes({0xFF, 0xDF}), std::nullopt},
        {bytes({0xFF}), std::nullopt},
        {{}, std::nullopt},
        {text("ID3"sv), "mp3"},
        {text("ID"sv), std::nullopt},
        {bytes({0xFF, 0xF9, 0x00}), "aac"},
        {text("\0\0\0\x20"
              "ftypM4A "sv),
         "m4a"},
        {text("\0\0\0\x20"
              "fty"sv),
         std::nullopt},
        {text("OggS"sv), "ogg"},
        {text("RIFF\x24\0\0\0WAVE"sv), "wav"},
        {text("RIFF\x24\0\0\0AVI "sv), std::nullopt},
        {text("RIFF\x24\0\0\0WAV"sv), std::nullopt},  // eleven bytes: no RIFF test, no frame sync
        {text("ID3\x04\0\0\0\0ftyp"sv), "mp3"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sniffFormat(cases[i].head), cases[i].format) << i;
}

TEST(KavriCopyReplacement, PublisherOriginal) {
    // The hash has three spellings here and the extension is in capitals, so this value passes
    // only if hashes are normalized and the extension is matched without regard to case.
    const ServedCopy served{true, hashA, "AAAA1111", "application/octet-stream", "m4a", "M4A", " aaaa1111"};
    auto with = [&](auto change) {
        ServedCopy s = served;
        change(s);
        return s;
    };
    // Parameters and case of the content type are ignored: " Audio/MP4 ; codecs=mp4a" counts as
    // audio/mp4. A type of another family (audio/mpeg) and an unlisted one (audio/flac) both fail.
    // Extension and sniffed format need only share a family, so "OPUS" goes with "ogg". A blank
    // processed hash fails even though the served copy is unchanged.
    struct Case {
        ServedCopy copy;
        std::string processed;
        bool original;
    } cases[] = {
        {served, hashA, true},
        {with([](ServedCopy& s) { s.contentType = "audio/mpeg"; }), hashA, false},
        {with([](ServedCopy& s) { s.contentType = "audio/flac"; }), hashA, false},
        {with([](ServedCopy& s) { s.contentType = " Audio/MP4 ; codecs=mp4a"; }), hashA, true},
        {with([](ServedCopy& s) { s.contentType = ";audio/x-m4b"; }), hashA, true},
        {with([](ServedCopy& s) { s.contentType = ";;"; }), hashA, true},  // the empty type says nothing
        {with([](ServedCopy& s) { s.contentType = std::nullopt; }), hashA, true},
        {with([](ServedCopy& s) { s.contentType = "\naudio/mp4"; }), hashA, false},  // line breaks are not trimmed
        {served, " ", false},
        {served, hashB, false},
        {with([](ServedCopy& s) { s.manifestComplete = std::nullopt; }), hashA, false},
        {with([](ServedCopy& s) { s.manifestComplete = false; }), hashA, false},
        {with([](ServedCopy& s) { s.headerSha256 = std::nullopt; }), hashA, false},
        {with([](ServedCopy& s) { s.receivedSha256 = hashB; }), hashA, false},
        {with([](ServedCopy& s) { s.sniffedFormat = "mp3"; }), hashA, false},
        {with([](ServedCopy& s) { s.sniffedFormat = std::nullopt; }), hashA, false},
        {with([](ServedCopy& s) { s.expectedExtension = "flac"; }), hashA, false},
        {with([](ServedCopy& s) {
             s.expectedExtension = "mp3";
             s.sniffedFormat = "mp3";
             s.contentType = "audio/x-mp3";
         }),
         hashA, true},
        {with([](ServedCopy& s) {
             s.expectedExtension = "aac";
             s.sniffedFormat = "aac";
             s.contentType = "audio/aacp";
         }),
         hashA, true},
        {with([](ServedCopy& s) {
             s.expectedExtension = "OPUS";
             s.sniffedFormat = "ogg";
             s.contentType = "application/ogg";
         }),
         hashA, true},
        {with([](ServedCopy& s) {
             s.expectedExtension = "wav";
             s.sniffedFormat = "wav";
             s.contentType = "audio/wav";
         }),
         hashA, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(isPublisherOriginal(cases[i].copy, cases[i].processed), cases[i].original) << i;
}

}  // namespace
}  // namespace VeltraneModels
