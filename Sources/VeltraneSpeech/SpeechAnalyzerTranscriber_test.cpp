// The transcriber's logic against scripted audio and speech platforms.

#include "VeltraneSpeech/SpeechAnalyzerTranscriber.h"
#include "VeltraneSpeech/TestPlatform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace VeltraneSpeech {
namespace {

using namespace Testing;
using Failure = SpeechAnalyzerTranscriber::Failure;
using VeltraneModels::TranscriptCue;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();


// Runs the transcriber on fakes that a test scripts before calling transcribe(). The platform
// holds references to the fixture's members, so changes to them show in the next call. Progress
// values add up over all calls in one test and are not cleared between them.
struct Transcriber : ::testing::Test {
    FakeSpeech speech;
    FakeAudio audio;
    std::vector<double> progress;

    SpeechAnalyzerTranscriber::Platform platform() { return {speech, audio}; }
    SpeechAnalyzerTranscriber::Result transcribe(const std::string& locale = "en-US") {
        return SpeechAnalyzerTranscriber::transcribe("a.wav", Locale(locale), [this](double p) { progress.push_back(p); },
                                                     platform());
    }
    // The failure's message, or "" when the call succeeds.
    template <class F>
    std::string failure(F&& call) {
        // Catches Failure only; a PlatformError passes through, so a test that expects a message
        // cannot mistake one for the other.
        try {
            call();
        } catch (const Failure& failure) {
            return failure.message();
        }
        return "";
    }
};

// ---- failures and locales -------------------------------------------------------------------

TEST(SpeechFailure, MessagesCarryTheirPayload) {
    EXPECT_EQ(Failure::unreadable("x").message(), "That audio could not be read: x");
    EXPECT_EQ(Failure::modelUnavailable("de-DE").message(), "The speech model for de-DE is not installed on this device.");
    EXPECT_EQ(Failure::noSpeech().message(), "No speech was recognised in that audio.");
    EXPECT_STREQ(Failure::noSpeech().what(), "No speech was recognised in that audio.");
}

TEST(SpeechLocale, Bcp47Forms) {
    // Underscores and letter case are normalized, while text that is no locale gives "und". The
    // identifier checked below keeps the typed form.
    const std::pair<const char*, const char*> cases[] = {
        {"en-US", "en-US"}, {"en_US", "en-US"}, {"de-DE", "de-DE"}, {"EN-us", "en-US"}, {"", "und"}, {"../x", "und"}};
    for (auto [typed, bcp47] : cases) EXPECT_EQ(Locale(typed).bcp47(), bcp47) << typed;
    EXPECT_EQ(Locale("en_US").identifier(), "en_US");
}

TEST_F(Transcriber, IsInstalledAsksTheStatusOnlyForSupportedLocales) {
    speech.script.supported = {"en-US", "fr-FR"};
    // de-DE is scripted as installed but is not in the supported list, so only the check of that
    // list can make the answer false.
    speech.script.status = {{"en-US", AssetStatus::installed}, {"fr-FR", AssetStatus::supported},
                            {"de-DE", AssetStatus::installed}};
    EXPECT_FALSE(SpeechAnalyzerTranscriber::isInstalled(Locale("de-DE"), platform()));
    // Still zero: an unsupported locale is turned down before its status is asked for.
    EXPECT_EQ(speech.statusCalls, 0);
    EXPECT_TRUE(SpeechAnalyzerTranscriber::isInstalled(Locale("en_US"), platform()));
    EXPECT_FALSE(SpeechAnalyzerTranscriber::isInstalled(Locale("fr-FR"), platform()));
    EXPECT_EQ(speech.statusCalls, 2);
}

TEST_F(Transcriber, InstallModelPaths) {
    // Counts over all four calls below: the first adds nothing because the model is there, and
    // each of the other three adds one, whether or not the installation works.
    int starts = 0;
    auto onStart = [&] { ++starts; };
    // Installed: returns at once.
    SpeechAnalyzerTranscriber::installModel(Locale("en-US"), onStart, platform());
    EXPECT_EQ(starts, 0);
    // No request can be made: model unavailable, after onStart.
    speech.script.status["en-US"] = AssetStatus::supported;
    // The locale is typed as "en_US", but the message carries its BCP-47 form.
    EXPECT_EQ(failure([&] { SpeechAnalyzerTranscriber::installModel(Locale("en_US"), onStart, platform()); }),
              "The speech model for en-US is not installed on this device.");
    EXPECT_EQ(starts, 1);
    // The download fails: the platform's error passes on unchanged.
    speech.script.request = SpeechScript::Request::fails;
    EXPECT_THROW(SpeechAnalyzerTranscriber::installModel(Locale("en-US"), onStart, platform()), PlatformError);
    // The download works.
    speech.script.request = SpeechScript::Request::works;
    SpeechAnalyzerTranscriber::installModel(Locale("en-US"), onStart, platform());
    EXPECT_EQ(starts, 3);
    // The failing and the working download; the call without a request never got that far.
    EXPECT_EQ(speech.downloads, 2);
    // After the working download the fake reports the model as installed, so the status is asked
    // again and not remembered from before.
    EXPECT_TRUE(SpeechAnalyzerTranscriber::isInstalled(Locale("en-US"), platform()));
}

// ---- transcribe -----------------------------------------------------------------------------

TEST_F(Transcriber, ChunksAndProgressOfA25SecondFileAt44100) {
    // 1102500 frames, which split into two full chunks of 441000 and a rest of 220500.
    audio.file = {{44100, 2}, 25 * 44100};
    // With no target format the chunks reach the analyzer as read, hence no converters at the end
    // of the test.
    speech.script.target = std::nullopt;
    speech.script.results = {said(0, 1, "hello")};
    const auto out = transcribe();
    EXPECT_EQ(speech.fed, (std::vector<std::uint32_t>{441000, 441000, 220500}));
    // One, two and three thirds of 0.95 for the chunks, then 1.0 after finalizing.
    EXPECT_EQ(progress, (std::vector<double>{0.31666666666666665, 0.6333333333333333, 0.95, 1.0}));
    EXPECT_EQ(out.audioDuration, 25.0);
    EXPECT_EQ(out.locale, "en-US");
    EXPECT_EQ(audio.converters, 0);
}

TEST_F(Transcriber, EachChunkGetsItsOwnConverterSizedByTheRateRatio) {
    // 882000 frames make two chunks of 441000, and each becomes 160000 frames at 16 kHz.
    audio.file = {{44100, 1}, 20 * 44100};
    speech.script.results = {said(0, 1, "hello")};
    transcribe();
    EXPECT_EQ(audio.converters, 2);
    // 160000 scaled frames plus the 1024 of headroom, for each of the two converters.
    EXPECT_EQ(audio.conversionCapacities, (std::vector<std::uint32_t>{161024, 161024}));
    EXPECT_EQ(speech.fed, (std::vector<std::uint32_t>{160000, 160000}));
    EXPECT_EQ(SpeechAnalyzerTranscriber::conversionCapacity(441000, 44100, 16000), 161024u);
}

TEST_F(Transcriber, EmptyFileHasNoSpeechAndNoDurationTest) {
    // The reader returns no chunk and the duration is 0, so the check of the decoded length is
    // skipped and noSpeech is thrown before any progress is reported.
    audio.file = {{16000, 1}, 0};
    EXPECT_EQ(failure([&] { transcribe(); }), "No speech was recognised in that audio.");
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(speech.fed.empty());
}

TEST_F(Transcriber, FailuresWhileReadingAndConverting) {
    struct Case {
        const char* name;
        std::function<void(FakeAudio&, FakeSpeech&)> setUp;
        std::string message;
    };
    // Differs from the 16 kHz mono target, so refusing buffers in one format hits either the read
    // buffer or the conversion buffer, not both.
    const AudioFormat source{44100, 1};
    const Case cases[] = {
        {"open", [](FakeAudio& a, FakeSpeech&) { a.openError = "No such file or directory"; },
         "That audio could not be read: No such file or directory"},
        {"every conversion empty",
         [](FakeAudio& a, FakeSpeech&) {
             // 546840 frames at 44100 Hz. The message says 12s because seconds are truncated, and
             // 0s because no converted frame was counted.
             a.file.length = 124 * 4410;  // 12.4 s
             a.conversion = Conversion::empty;
         },
         "That audio could not be read: decoded only 0s of a 12s file"},
        {"no converter", [](FakeAudio& a, FakeSpeech&) { a.conversion = Conversion::none; },
         "That audio could not be read: no converter to the analyzer's format"},
        {"conversion error", [](FakeAudio& a, FakeSpeech&) { a.conversion = Conversion::fails; },
         "That audio could not be read: converter broke"},
        {"read buffer", [source](FakeAudio& a, FakeSpeech&) { a.refuseBuffersIn = source; },
         "That audio could not be read: could not allocate a read buffer"},
        {"conversion buffer", [](FakeAudio& a, FakeSpeech&) { a.refuseBuffersIn = AudioFormat{16000, 1}; },
         "That audio could not be read: could not allocate a conversion buffer"},
        {"model", [](FakeAudio&, FakeSpeech& s) { s.script.status["en-US"] = AssetStatus::supported; },
         "The speech model for en-US is not installed on this device."},
        {"no cue", [](FakeAudio&, FakeSpeech& s) { s.script.results = {said(1, 1, "x"), said(0, 2, "  \n")}; },
         "No speech was recognised in that audio."},
    };
    // Each case gets fresh fakes, so one scripted failure cannot leak into the next.
    for (const Case& c : cases) {
        FakeSpeech s;
        FakeAudio a;
        a.file = {source, 5 * 44100};
        s.script.results = {said(0, 1, "hello")};
        // Runs after the defaults are set, so a case changes just what it is about; without the
        // change this 5 s file would give one cue.
        c.setUp(a, s);
        std::string message;
        try {
            SpeechAnalyzerTranscriber::transcribe("a.wav", Locale("en-US"), {}, {s, a});
        } catch (const Failure& failure) {
            message = failure.message();
        }
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST_F(Transcriber, NoCueFailsAfterFullProgress) {
    audio.file = {{16000, 1}, 16000};
    // Neither result makes a cue: the first has no length and the second no text. The lack of cues
    // is found only after finalizing, so progress has already reached 1.0.
    speech.script.results = {said(2, 2, "same"), said(0, 1, " ")};
    EXPECT_EQ(failure([&] { transcribe(); }), "No speech was recognised in that audio.");
    EXPECT_EQ(progress, (std::vector<double>{0.95, 1.0}));
}

TEST_F(Transcriber, TooLittleDecodedIsUnreadable) {
    // The converter keeps a third of each chunk: of a 60.7 s file about 20 s are decoded.
    struct ThirdAudio : FakeAudio {
        // Converts to a third of the target rate while the reader still counts the frames at 16
        // kHz, so each chunk seems to last a third of its real time.
        std::unique_ptr<AudioConverter> makeConverter(AudioFormat from, AudioFormat to) override {
            return FakeAudio::makeConverter(from, AudioFormat{to.sampleRate / 3, to.channels});
        }
    } third;
    // 971200 frames, or 60.7 s. About 20.2 s are counted as decoded, well below the limit of 54.63
    // s, and both numbers are truncated in the message.
    third.file = {{16000, 1}, 607 * 1600};
    speech.script.results = {said(0, 1, "hello")};
    std::string message;
    try {
        SpeechAnalyzerTranscriber::transcribe("a.wav", Locale("en-US"), {}, {speech, third});
    } catch (const Failure& failure) {
        message = failure.message();
    }
    EXPECT_EQ(message, "That audio could not be read: decoded only 20s of a 60s file");
}

TEST_F(Transcriber, PlatformErrorsPassOnUnchanged) {
    // The last value makes a read fail. One progress value is recorded below, so the first chunk
    // had been handed over before the second read broke.
    audio.file = {{16000, 1}, 30 * 16000, 1};
    EXPECT_THROW(
        try { transcribe(); } catch (const PlatformError& e) {
            EXPECT_STREQ(e.what(), "disk went away");
            // Thrown again so that EXPECT_THROW around this block still sees the exception after
            // its text has been checked.
            throw;
        },
        PlatformError);
    // One of three expected chunks: 1 / 3 of 0.95.
    EXPECT_EQ(progress, (std::vector<double>{0.95 / 3}));

    // Turns the read failure off, so the second error can come only from finalizing.
    audio.file.failOnRead = -1;
    speech.script.failFinalize = true;
    EXPECT_THROW(transcribe(), PlatformError);
}

TEST_F(Transcriber, CuesAreSortedStablyByStart) {
    audio.file = {{16000, 1}, 16000};
    // "c" and "d" both start at 3 and must keep this order. "z" starts first but ends last, which
    // shows that the end plays no part in sorting.
    speech.script.results = {said(3, 4, "c"), said(1, 2, "a"), said(3, 5, "d"), said(0.5, 9, "z")};
    const auto out = transcribe();
    std::vector<std::string> texts;
    for (const auto& cue : out.cues) texts.push_back(cue.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"z", "a", "c", "d"}));
}

// ---- one result to one cue ------------------------------------------------------------------

TEST(SpeechCue, FromResults) {
    using Word = TranscriptCue::Word;
    struct Case {
        const char* name;
        RecognizerResult input;
        std::optional<TranscriptCue> expected;
    };
    // The first four cases keep the cue and differ in which words survive; the rest give no cue.
    // "only spaces" has a good range but no text, and those after it have text but a range that is
    // empty, reversed or not finite.
    const Case cases[] = {
        {"words with their ranges",
         result(1, 3, {{"hello", TimeRange{1, 1.5}}, {" ", std::nullopt}, {"world", TimeRange{1.6, 2.9}}}),
         TranscriptCue{1, 3, "hello world", std::nullopt, std::vector<Word>{{"hello", 1, 1.5}, {"world", 1.6, 2.9}}}},
        {"trimmed text and words", result(0, 2, {{"\u00a0 hi\n", TimeRange{0, 1}}, {"\t", TimeRange{1, 2}}}),
         TranscriptCue{0, 2, "hi", std::nullopt, std::vector<Word>{{"hi", 0, 1}}}},
        {"reversed run ends at its start", result(0, 2, {{"x", TimeRange{1.5, 1}}}),
         TranscriptCue{0, 2, "x", std::nullopt, std::vector<Word>{{"x", 1.5, 1.5}}}},
        {"runs without usable times give no words",
         result(0, 2, {{"a", std::nullopt}, {" b", TimeRange{nan, 1}}, {" c", TimeRange{0, inf}}}),
         TranscriptCue{0, 2, "a b c", std::nullopt, std::nullopt}},
        {"only spaces", result(0, 2, {{"   ", TimeRange{0, 1}}}), std::nullopt},
        {"end equals start", said(2, 2, "x"), std::nullopt},
        {"end before start", said(2, 1, "x"), std::nullopt},
        {"start not finite", said(nan, 1, "x"), std::nullopt},
        {"end not finite", said(0, inf, "x"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(SpeechAnalyzerTranscriber::cue(c.input), c.expected) << c.name;
}

TEST(SpeechCue, ChunkFramesTruncate) {
    EXPECT_EQ(SpeechAnalyzerTranscriber::chunkFrames(44100), 441000u);
    // 220500.5 frames lose their half; rounding up would give 220501.
    EXPECT_EQ(SpeechAnalyzerTranscriber::chunkFrames(22050.05), 220500u);
    EXPECT_EQ(SpeechAnalyzerTranscriber::chunkFrames(0), 0u);
}

}  // namespace
}  // namespace VeltraneSpeech
