// The Linux platform layer: FFmpeg reading and conversion, the model catalogue and pocketsphinx,
// on audio files made at test time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "VeltraneSpeech/FFmpegAudio.h"
#include "VeltraneSpeech/PocketsphinxSpeech.h"
#include "VeltraneSpeech/SpeechAnalyzerTranscriber.h"
#include "VeltraneSpeech/TestAudio.h"

namespace VeltraneSpeech {
namespace {

using Failure = SpeechAnalyzerTranscriber::Failure;

// Marks the test as failed when the audio could not be made but still returns, so the caller runs
// on and may report further failures.
const TestAudio::Files& audioFiles() {
    const auto& files = TestAudio::files();
    if (!files.made) ADD_FAILURE() << "could not make the test audio (espeak-ng, sox and ffmpeg are needed)";
    return files;
}

// Counts frames until a read comes back empty and never asks for length(), so the total can be
// checked against that length.
std::int64_t readAll(AudioFile& file) {
    auto buffer = PCMBuffer::make(file.processingFormat(), 4096);
    std::int64_t total = 0;
    for (;;) {
        file.read(*buffer, 4096);
        if (buffer->frameLength == 0) break;
        total += buffer->frameLength;
    }
    return total;
}

TEST(FFmpegAudio, ReadsWavAndM4aInTheirOwnFormat) {
    const auto& files = audioFiles();
    struct Case {
        std::filesystem::path path;
        AudioFormat format;
        std::int64_t slack;  // AAC drops its encoder delay
    };
    // With a slack of 0 the two comparisons below amount to equality, so a WAV file must give
    // exactly the frames it states. The M4A file may fall up to 4096 frames short, but not go
    // over.
    const Case cases[] = {{files.toneWav, {44100, 2}, 0}, {files.speechWav, {22050, 1}, 0}, {files.speechM4a, {22050, 1}, 4096}};
    FFmpegAudioPlatform audio;
    for (const Case& c : cases) {
        auto file = audio.openForReading(c.path.string());
        EXPECT_EQ(file->processingFormat(), c.format) << c.path;
        const std::int64_t length = file->length();
        EXPECT_GT(length, 0) << c.path;
        const std::int64_t read = readAll(*file);
        EXPECT_LE(read, length) << c.path;
        EXPECT_GE(read, length - c.slack) << c.path;
        // The position must follow the frames really read, since ChunkReader compares it with the
        // length to find the end.
        EXPECT_EQ(file->framePosition(), read) << c.path;
    }
    auto tone = audio.openForReading(files.toneWav.string());
    // 2.5 s at 44100 Hz.
    EXPECT_EQ(tone->length(), 110250);
}

TEST(FFmpegAudio, ConvertsAChunkToTheRecognizerFormat) {
    const auto& files = audioFiles();
    FFmpegAudioPlatform audio;
    auto file = audio.openForReading(files.toneWav.string());
    const AudioFormat target{16000, 1};
    // Ten seconds at 44100 Hz, the size chunkFrames() gives. The tone is shorter, so a single read
    // takes the whole file and leaves frameLength at 110250.
    auto chunk = PCMBuffer::make(file->processingFormat(), 441000);
    file->read(*chunk, 441000);
    ASSERT_EQ(chunk->frameLength, 110250u);
    auto converter = audio.makeConverter(file->processingFormat(), target);
    ASSERT_TRUE(converter);
    // 110250 frames scale to about 40000 at 16 kHz, plus 1024 frames of headroom.
    auto out = PCMBuffer::make(target, SpeechAnalyzerTranscriber::conversionCapacity(110250, 44100, 16000));
    // Hands the chunk over once and then signals end of stream, the same protocol ChunkReader
    // uses, so the converter flushes its tail into the same output.
    bool given = false;
    converter->convert(*out, [&](ConverterInputStatus& status) -> const PCMBuffer* {
        status = given ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
        if (given) return nullptr;
        given = true;
        return chunk.get();
    });
    // 2.5 s at 16 kHz, flushed.
    EXPECT_NEAR(out->frameLength, 40000, 64);
    // The length alone would also be right for silence, so the loudest sample must show that the
    // tone came through, without going beyond full scale.
    float peak = 0;
    for (std::uint32_t i = 0; i < out->frameLength; ++i) peak = std::max(peak, std::fabs(out->samples[i]));
    EXPECT_GT(peak, 0.3f);
    EXPECT_LE(peak, 1.0f);

    // A format without a rate or without channels gives nullptr and no exception; ChunkReader
    // turns that into its own Failure.
    EXPECT_EQ(audio.makeConverter({0, 1}, target), nullptr);
    EXPECT_EQ(audio.makeConverter({44100, 0}, target), nullptr);
}

TEST(FFmpegAudio, RefusesWhatIsNotAPlainAudioFile) {
    const auto& files = audioFiles();
    FFmpegAudioPlatform audio;
    struct Case {
        std::string path;
        std::string message;  // empty: any message
    };
    const Case cases[] = {
        {(files.folder / "missing.wav").string(), "No such file or directory"},
        {files.folder.string(), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {files.text.string(), ""},
        {files.playlist.string(), ""},  // no playlist demuxer: the file it names is never opened
    };
    for (const Case& c : cases) {
        try {
            audio.openForReading(c.path);
            // Reached only when the open succeeded, as every path here has to throw.
            ADD_FAILURE() << "opened " << c.path;
        } catch (const PlatformError& error) {
            if (!c.message.empty()) {
                EXPECT_EQ(error.what(), c.message) << c.path;
            }
        }
    }
}

TEST(PocketsphinxWords, FillersAndVariants) {
    // A variant is cut off only when digits in brackets follow a word: "(2)" has no word before it
    // and "a(b)" no digits, so both stay whole. Sentence marks, noises and the empty token give no
    // word.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"hello", "hello"}, {"the(2)", "the"},         {"don't(3)", "don't"}, {"(2)", "(2)"},
        {"a(b)", "a(b)"},   {"<s>", std::nullopt},     {"</s>", std::nullopt}, {"<sil>", std::nullopt},
        {"[NOISE]", std::nullopt}, {"++UH++", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [token, word] : cases) EXPECT_EQ(spokenWord(token), word) << token;
}

TEST(ModelCatalogue, OnlyExactCatalogueLocalesAreServed) {
    const auto& packaged = ModelCatalogue::packaged();
    // ASSERT, because the next line dereferences the entry.
    ASSERT_NE(packaged.find("en-US"), nullptr);
    EXPECT_TRUE(packaged.find("en-US")->isInstalled());
    // The lookup is an exact match with no folding of case; it is Locale that normalizes a name
    // before it gets here.
    EXPECT_EQ(packaged.find("en-us"), nullptr);
    EXPECT_EQ(packaged.find("de-DE"), nullptr);

    // Adds a de-DE entry whose folder does not exist: listed in the catalogue but not installed.
    // The catalogue must outlive the platform below, which keeps a reference to it.
    const ModelCatalogue catalogue({packaged.entries().front(),
                                    {"de-DE", "/nonexistent/model", "de", "de.lm.bin", "de.dict"}});
    PocketsphinxSpeechPlatform speech(catalogue);
    FFmpegAudioPlatform audio;
    const SpeechAnalyzerTranscriber::Platform platform{speech, audio};
    EXPECT_TRUE(speech.isAvailable());
    EXPECT_TRUE(SpeechAnalyzerTranscriber::isInstalled(Locale("en-US"), platform));
    EXPECT_TRUE(SpeechAnalyzerTranscriber::isInstalled(Locale("en_US"), platform));
    EXPECT_FALSE(SpeechAnalyzerTranscriber::isInstalled(Locale("de-DE"), platform));
    EXPECT_FALSE(SpeechAnalyzerTranscriber::isInstalled(Locale("fr-FR"), platform));
    // A listed locale without its model files is "supported", while one the catalogue does not
    // know is "unsupported".
    EXPECT_EQ(speech.status(SpeechAnalyzerTranscriber::module(Locale("de-DE"))), AssetStatus::supported);
    EXPECT_EQ(speech.status(SpeechAnalyzerTranscriber::module(Locale("../en-US"))), AssetStatus::unsupported);

    // One locale is listed without a model and the other is not listed at all. Both end the same
    // way, because this platform never makes an installation request.
    for (const char* locale : {"de-DE", "fr-FR"}) {
        int starts = 0;
        try {
            SpeechAnalyzerTranscriber::installModel(Locale(locale), [&] { ++starts; }, platform);
            ADD_FAILURE() << "installed " << locale;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.message(), "The speech model for " + std::string(locale) + " is not installed on this device.");
        }
        // onStart runs before the request is asked for, so it is called even though nothing can be
        // installed.
        EXPECT_EQ(starts, 1);
    }
    // makeAnalyzer() does its own check and throws, even when installModel() has not been called
    // first.
    EXPECT_THROW(speech.makeAnalyzer(SpeechAnalyzerTranscriber::module(Locale("de-DE"))), PlatformError);
}

// Used for the text of failed checks, to show what the recognizer heard.
std::string joined(const SpeechAnalyzerTranscriber::Result& result) {
    std::ostringstream text;
    for (const auto& cue : result.cues) text << cue.text << ' ';
    return text.str();
}

TEST(PocketsphinxTranscribe, SpeechInWavAndM4a) {
    const auto& files = audioFiles();
    for (const auto& path : {files.speechWav, files.speechM4a}) {
        std::vector<double> progress;
        const auto result = SpeechAnalyzerTranscriber::transcribe(path.string(), Locale("en-US"),
                                                                  [&](double p) { progress.push_back(p); });
        EXPECT_EQ(result.locale, "en-US");
        // Two pauses of 1.5 s and two sentences of about 3.62 s, 10.24 s in all. The tolerance
        // covers differences in the synthesized speech and in the M4A length.
        EXPECT_NEAR(result.audioDuration, 1.5 + 1.5 + 2 * 3.62, 0.5) << path;
        // At least one value for a chunk and the closing 1.0.
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.back(), 1.0);

        // Two sentences after pauses: two cues, the first after the opening pause, in time order.
        ASSERT_GE(result.cues.size(), 2u) << joined(result);
        // The opening pause lasts 1.5 s, so the first cue must start within half a second of its
        // end.
        EXPECT_GE(result.cues.front().startTime, 1.0) << path;
        EXPECT_LE(result.cues.front().startTime, 2.0) << path;
        double previous = 0;
        for (const auto& cue : result.cues) {
            // Holds because transcribe() sorts the cues by start time.
            EXPECT_GE(cue.startTime, previous);
            EXPECT_GT(cue.endTime, cue.startTime);
            EXPECT_LE(cue.endTime, result.audioDuration + 0.1);
            previous = cue.startTime;
            // ASSERT, since the loop below dereferences the words.
            ASSERT_TRUE(cue.words.has_value());
            for (const auto& word : *cue.words) {
                EXPECT_GE(word.startTime, cue.startTime);
                EXPECT_LE(word.endTime, cue.endTime);
                // cue() raises a word's end to its start when it lies before it, so equal times
                // are allowed.
                EXPECT_LE(word.startTime, word.endTime);
            }
        }
        // Some of the spoken words come back.
        const std::set<std::string> spoken{"hello", "world", "test", "speech", "recognizer"};
        // Recognition is not exact, so a single expected word is enough; it must match in full and
        // in lower case.
        int heard = 0;
        for (const auto& cue : result.cues) {
            for (const auto& word : *cue.words) heard += spoken.count(word.text) ? 1 : 0;
        }
        EXPECT_GE(heard, 1) << joined(result);
    }
}

TEST(PocketsphinxTranscribe, SilenceAndNonAudio) {
    const auto& files = audioFiles();
    struct Case {
        std::filesystem::path path;
        std::string prefix;
    };
    // Only the start of the message is compared, which leaves open what the audio library says
    // about the text file. The silent file is readable and fails later, because no cue comes out
    // of it.
    const Case cases[] = {
        {files.silenceWav, "No speech was recognised in that audio."},
        {files.text, "That audio could not be read: "},
        {files.folder / "missing.m4a", "That audio could not be read: No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            // Uses the default system platform. A PlatformError is not caught below, so the test
            // also fails when an error is not turned into a Failure.
            SpeechAnalyzerTranscriber::transcribe(c.path.string(), Locale("en-US"));
            ADD_FAILURE() << "transcribed " << c.path;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.message().substr(0, c.prefix.size()), c.prefix) << c.path;
        }
    }
}

}  // namespace
}  // namespace VeltraneSpeech
