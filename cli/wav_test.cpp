// The WAV reader: accepted shapes, every refusal message, and crafted headers.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/wav_writer.h"
#include "test_util.h"
#include "wav.h"
#include "wav_chunks.h"

namespace ravlin_cli {
namespace {

using ravlin::fixtures::WavFormat;
using ravlin::fixtures::WavSpec;
using ravlin::fixtures::write_wav;

// Everything one load returns, so that a test can check the result, the samples and the message
// together.
struct Loaded {
    bool ok;
    std::vector<float> samples;
    std::string error;
};

// Starts from stale outputs, so a test that finds no samples or no error also proves that the
// loader reset them.
Loaded load(const std::string& path) {
    Loaded l;
    l.samples = {1.0f, 2.0f};  // outputs are cleared on entry
    l.error = "stale";
    l.ok = load_wav_mono_16k(path, l.samples, l.error);
    return l;
}

TEST(Wav, MonoFilesLoadUnchanged) {
    test::TempDir dir;
    // Float samples come back bit for bit; 16-bit ones as dr_wav scales them (v / 32768).
    const std::vector<float> f32 = {0.0f, 0.5f, -0.25f, 1.0f, -1.0f, 0.123456f};
    write_wav(dir.file("f.wav"), f32, {.format = WavFormat::float32});
    Loaded l = load(dir.file("f.wav"));
    ASSERT_TRUE(l.ok) << l.error;
    // Exact equality is right here: mono float data is read straight into the result, with no
    // averaging or scaling.
    EXPECT_EQ(l.samples, f32);
    EXPECT_EQ(l.error, "");

    const std::vector<float> tone = ravlin::fixtures::sine(0.5, 440.0);
    write_wav(dir.file("p.wav"), tone);
    l = load(dir.file("p.wav"));
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_EQ(l.samples.size(), tone.size());
    for (size_t i = 0; i < tone.size(); ++i) {
        // The expected value scales by 32767 and rounds on writing, then divides by 32768 on
        // reading. A sample of 1.0 would thus come back as 32767 / 32768, about 0.99997, which is
        // why the tone is not compared with itself.
        const float q = static_cast<float>(std::lround(tone[i] * 32767.0f)) / 32768.0f;
        ASSERT_FLOAT_EQ(l.samples[i], q) << i;
    }
}

TEST(Wav, ChannelsAreAveraged) {
    test::TempDir dir;
    std::vector<float> stereo;
    for (int i = 0; i < 1000; ++i) stereo.insert(stereo.end(), {1.0f, 0.0f});
    write_wav(dir.file("s.wav"), stereo, {.channels = 2, .format = WavFormat::float32});
    Loaded l = load(dir.file("s.wav"));
    ASSERT_TRUE(l.ok) << l.error;
    // Each frame gives (1 + 0) * 0.5, which a float holds exactly.
    EXPECT_EQ(l.samples, std::vector<float>(1000, 0.5f));

    // Five channels, enough frames to cross the decoder's read chunks.
    const size_t frames = 300000;
    std::vector<float> five;
    // 1500000 floats exceed the 1048576 of one block, so decode_all reads 209715 frames and then
    // the remaining 90285. A slip in the frame offset between the two reads would show in the
    // later samples.
    five.reserve(frames * 5);
    for (size_t f = 0; f < frames; ++f)
        for (float v : {0.1f, 0.2f, 0.3f, 0.4f, static_cast<float>(f % 7) / 10.0f}) five.push_back(v);
    write_wav(dir.file("5.wav"), five, {.channels = 5, .format = WavFormat::float32});
    l = load(dir.file("5.wav"));
    ASSERT_TRUE(l.ok) << l.error;
    ASSERT_EQ(l.samples.size(), frames);
    // Repeats the arithmetic of decode_all: sum in channel order, then multiply by the inverse.
    // Dividing by 5 instead could differ in the last bit and fail the exact comparison.
    const float inv = 1.0f / 5.0f;
    // The stride of 997 leaves a remainder of 3 modulo 7, so successive checks pass through all
    // seven values of the fifth channel. About ninety of the checks fall in the second block.
    for (size_t f = 0; f < frames; f += 997) {
        float sum = 0.0f;
        for (int c = 0; c < 5; ++c) sum += five[f * 5 + c];
        ASSERT_EQ(l.samples[f], sum * inv) << f;
    }
}

TEST(Wav, OtherRateGivesTheResampleHint) {
    test::TempDir dir;
    const std::string path = dir.file("cd.wav");
    write_wav(path, std::vector<float>(441, 0.1f), {.sample_rate = 44100});
    // The rate is tested before the length and before any decoding, so a short file is enough.
    const Loaded l = load(path);
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.samples.empty());
    EXPECT_EQ(l.error, "WAV sample rate is 44100 Hz; ravlin v1 only accepts 16000 Hz. Resample first, e.g.:\n"
                       "  sox '" + path + "' -r 16000 -c 1 out.wav\n"
                       "  ffmpeg -i '" + path + "' -ar 16000 -ac 1 out.wav");
}

TEST(Wav, ResampleHintQuotesThePathForAShell) {
    test::TempDir dir;
    const std::string path = dir.file("it's; rm -rf x.wav");
    write_wav(path, std::vector<float>(80, 0.1f), {.sample_rate = 8000});
    const Loaded l = load(path);
    ASSERT_FALSE(l.ok);
    // Built by hand rather than with shell_quote, so that the helper is not checked against
    // itself. The path is cut at its apostrophe: the first part is closed, an escaped quote
    // follows, and the rest, with its semicolon and spaces, is quoted again.
    const std::string quoted = "'" + dir.file("it") + "'\\''s; rm -rf x.wav'";
    EXPECT_NE(l.error.find("  sox " + quoted + " -r 16000"), std::string::npos) << l.error;
    EXPECT_NE(l.error.find("  ffmpeg -i " + quoted + " -ar 16000"), std::string::npos) << l.error;

    // The quoted word reads back as the path in a POSIX shell.
    const std::string echoed = dir.file("echo.txt");
    // printf %s adds no newline, so the file must equal the path byte for byte.
    ASSERT_EQ(std::system(("printf %s " + quoted + " > " + shell_quote(echoed)).c_str()), 0);
    EXPECT_EQ(test::read_text(echoed), path);
}

TEST(Wav, RefusalsGiveTheirMessages) {
    test::TempDir dir;
    write_wav(dir.file("empty.wav"), {});
    test::write_text(dir.file("text.wav"), "this is not a wav file, just some text\n");
    // Header announces 1000 frames, the data chunk holds 100.
    write_wav(dir.file("short.wav"), std::vector<float>(1000, 0.2f), {.keep_data_bytes = 200});

    struct Case {
        std::string path;
        std::string error;
    };
    // The cases stop at different stages. The missing file and the text file fail in open and
    // share its message, the empty file opens but announces zero frames, and the short one fails
    // only after decoding. Its 200 bytes of 16-bit mono are 100 frames.
    const std::vector<Case> cases = {
        {dir.file("missing.wav"), "could not open WAV file '" + dir.file("missing.wav") + "'"},
        {dir.file("text.wav"), "could not open WAV file '" + dir.file("text.wav") + "'"},
        {dir.file("empty.wav"), "WAV file is empty"},
        {dir.file("short.wav"), "WAV decode short read: expected 1000 frames, got 100"},
    };
    for (const Case& c : cases) {
        const Loaded l = load(c.path);
        EXPECT_FALSE(l.ok) << c.path;
        // For short.wav this shows that the 100 frames already decoded are thrown away.
        EXPECT_TRUE(l.samples.empty()) << c.path;
        EXPECT_EQ(l.error, c.error);
    }
}

TEST(Wav, HeaderClaimingGigabytesFailsWithoutAllocatingThem) {
    test::TempDir dir;
    // 8 channels of float claiming ~4 GB of data: 134 M frames, under the frame limit, but
    // 4 GB as one buffer. Only 64 frames are present.
    const std::string path = dir.file("huge.wav");
    // The claim of 4294967040 bytes at 8 * 4 = 32 bytes a frame announces 134217720 frames. That
    // is below the limit of 1382400000, so decoding starts, but the reservation follows the 64
    // frames present.
    write_wav(path, std::vector<float>(8 * 64, 0.1f),
              {.channels = 8, .format = WavFormat::float32, .claimed_data_bytes = 0xFFFFFF00});
    const Loaded l = load(path);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, "WAV decode short read: expected 134217720 frames, got 64");

    // Mono 16-bit claiming beyond 24 hours is refused before any decoding.
    write_wav(dir.file("long.wav"), std::vector<float>(16, 0.1f), {.claimed_data_bytes = 0xFFFFFFF0});
    // 4294967280 bytes at 2 bytes a frame are 2147483640 frames, above the limit. The claim avoids
    // 0xFFFFFFFF, which announced_frames takes as an unknown size.
    const Loaded l2 = load(dir.file("long.wav"));
    EXPECT_FALSE(l2.ok);
    EXPECT_EQ(l2.error, "WAV file is implausibly long (2147483640 frames); refusing to load");
}

TEST(Wav, AiffWhoseCommonChunkClaimsAGigaframe) {
    test::TempDir dir;
    test::write_bytes(dir.file("ok.aiff"), test::aiff_bytes(16));
    Loaded l = load(dir.file("ok.aiff"));
    ASSERT_TRUE(l.ok) << l.error;
    // 0x1000 is 4096, and 4096 / 32768 is 0.125.
    EXPECT_EQ(l.samples, std::vector<float>(16, 0x1000 / 32768.0f));

    // Only RIFF and RIFX files have their declared data size recorded, so for AIFF the announced
    // length is the decoder's own count. One thousand million frames pass the length limit, and
    // the shortage shows up in decoding.
    test::write_bytes(dir.file("crafted.aiff"), test::aiff_bytes(1000000000));
    l = load(dir.file("crafted.aiff"));
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, "WAV decode short read: expected 1000000000 frames, got 16");
}

// Round trip of a tone through each listed pairing of encoding and container, in mono and stereo,
// with the plain and the extensible header where the pairing allows it.
TEST(Wav, EveryEncodingInEveryContainerIsRead) {
    using ravlin::fixtures::WavContainer;
    struct Encoding {
        WavFormat format;
        // Largest allowed difference per sample. One step is 1 / 128, about 0.0078, for 8-bit data
        // and 1 / 32768, about 0.00003, for 16-bit. Zero demands an exact match.
        float tolerance;
        std::vector<WavContainer> containers;
    };
    const std::vector<WavContainer> riff_family = {WavContainer::riff, WavContainer::rifx, WavContainer::rf64,
                                                   WavContainer::w64};
    const std::vector<WavContainer> pcm = {WavContainer::riff, WavContainer::rifx, WavContainer::rf64,
                                           WavContainer::w64,  WavContainer::aiff, WavContainer::aifc};
    const std::vector<WavContainer> floats = {WavContainer::riff, WavContainer::rifx, WavContainer::rf64,
                                              WavContainer::w64, WavContainer::aifc};
    const std::vector<WavContainer> adpcm = {WavContainer::riff, WavContainer::rf64, WavContainer::w64};
    const std::vector<Encoding> encodings = {
        {WavFormat::pcm8, 0.011f, pcm},       {WavFormat::pcm16, 4e-5f, pcm},
        {WavFormat::pcm24, 1e-6f, pcm},       {WavFormat::pcm32, 1e-6f, pcm},
        {WavFormat::float32, 0.0f, floats},   {WavFormat::float64, 0.0f, floats},
        {WavFormat::alaw, 0.02f, riff_family}, {WavFormat::mulaw, 0.02f, riff_family},
        {WavFormat::ms_adpcm, 0.02f, adpcm},  {WavFormat::ima_adpcm, 0.02f, adpcm},
    };
    test::TempDir dir;
    const std::vector<float> tone = ravlin::fixtures::sine(0.3, 440.0);
    for (const Encoding& e : encodings) {
        const bool compressed = e.format == WavFormat::ms_adpcm || e.format == WavFormat::ima_adpcm;
        for (WavContainer c : e.containers) {
            for (uint16_t channels : {1, 2}) {
                for (bool extensible : {false, true}) {
                    // The extensible form belongs to the "fmt " chunk, which AIFF does not have.
                    // The ADPCM formats are tested with their own header only.
                    if (extensible && (compressed || c == WavContainer::aiff || c == WavContainer::aifc)) continue;
                    SCOPED_TRACE(testing::Message() << "format " << int(e.format) << " container " << int(c)
                                                    << " channels " << channels << " extensible " << extensible);
                    // Stereo: the right channel at half the left, so the average is 0.75 of the tone.
                    std::vector<float> frames;
                    for (float v : tone) {
                        frames.push_back(v);
                        if (channels == 2) frames.push_back(0.5f * v);
                    }
                    const std::string path = dir.file("enc.wav");
                    write_wav(path, frames,
                              {.channels = channels, .format = e.format, .container = c, .extensible = extensible});
                    const Loaded l = load(path);
                    ASSERT_TRUE(l.ok) << l.error;
                    // RIFF ADPCM is read in whole blocks.
                    ASSERT_GE(l.samples.size(), tone.size());
                    // Together with the line above, this demands the exact length for uncompressed
                    // data and leaves ADPCM room for the padding of its last block.
                    ASSERT_LE(l.samples.size(), tone.size() + (compressed ? 505u : 0u));
                    // Stereo averages to (v + 0.5v) / 2 = 0.75v. Halving a float loses nothing
                    // here, so this also holds at zero tolerance.
                    const float gain = channels == 2 ? 0.75f : 1.0f;
                    // The ADPCM encoder starts from a small step: skip its first frames.
                    for (size_t i = compressed ? 32 : 0; i < tone.size(); ++i)
                        ASSERT_NEAR(l.samples[i], gain * tone[i], e.tolerance) << i;
                }
            }
        }
    }
}

// Puts each crafted file through wav_chunks_sound and then through the whole loader, which must
// agree: a sound file gives back the tone, and any other is refused at open.
TEST(Wav, ChunkListsAreCheckedBeforeDecoding) {
    using ravlin::fixtures::WavChunk;
    using ravlin::fixtures::WavContainer;
    const std::vector<float> tone = ravlin::fixtures::sine(0.1, 440.0, 16000, 0.25f);
    // Builds the tone as a float file with extra chunks. A chunk's third value, where given, is
    // the size it declares in place of its real one.
    auto with = [&tone](std::vector<WavChunk> chunks, WavContainer c = WavContainer::riff) {
        return ravlin::fixtures::wav_bytes(tone, {.format = WavFormat::float32, .container = c,
                                                  .chunks = std::move(chunks)});
    };
    // Overwrites four bytes at a fixed offset, low byte first unless big is set. The bytes are
    // taken by value, so one base file can serve several cases. 3000 in big-endian order becomes
    // 00 00 0B B8.
    auto put_u32 = [](std::vector<uint8_t> b, size_t at, uint32_t v, bool big = false) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (big ? 3 - i : i)));
        return b;
    };
    auto append = [](std::vector<uint8_t> b, const std::vector<uint8_t>& tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The offsets patched below rest on this layout: a 12-byte file header and a COMM chunk of 8 +
    // 18 bytes put SSND at 38, its size at 42 and its sample offset at 46.
    const std::vector<uint8_t> aiff = ravlin::fixtures::wav_bytes(tone, {.container = WavContainer::aiff});
    // Found by fuzzing: the decoder's data size wrapped below zero, and 5 GB were reserved.
    std::vector<uint8_t> aiff_samples_past_end = put_u32(aiff, 46, 3000, true);
    // Leaves 100 bytes of samples after the SSND fields. The offset of 3000 still fits the chunk's
    // declared 3200 bytes of samples, so only the comparison with the end of the file can refuse
    // it.
    aiff_samples_past_end.resize(46 + 8 + 100);
    std::vector<uint8_t> no_data = with({});
    no_data.resize(12 + 8 + 16);  // ends after the format chunk
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool sound;
    };
    // Some rows turn on one number. A Wave64 fact of 6 bytes has a size of 24 + 6 = 30, not a
    // multiple of 4. A ds64 of 16 bytes is below its minimum of 24. A bad fact after the data is
    // accepted, because the walk ends at the sample data.
    const std::vector<Case> cases = {
        // The first three made the decoder seek without end on tmpfs.
        {"fact declaring 1 byte", with({{"fact", {1}, 1}}), false},
        {"empty fact", with({{"fact", {}}}), false},
        {"RIFX fact declaring 1 byte", with({{"fact", {1}, 1}}, WavContainer::rifx), false},
        {"RF64 ds64 of 16 bytes", put_u32(with({}, WavContainer::rf64), 16, 16), false},
        {"Wave64 chunk smaller than its header", with({{"junk", {}, 20}}, WavContainer::w64), false},
        {"Wave64 fact of 6 bytes", with({{"fact", {1, 0, 0, 0, 0, 0}}}, WavContainer::w64), false},
        {"chunk running past the end", with({{"LIST", {'I', 'N', 'F', 'O'}, 0x7FFFFFF0}}), false},
        {"no sample data", no_data, false},
        {"AIFF COMM of 10 bytes", put_u32(with({}, WavContainer::aifc), 28, 10, true), false},
        // Found by fuzzing: an empty SSND also made the decoder seek without end.
        {"AIFF SSND of 0 bytes", put_u32(aiff, 42, 0, true), false},
        {"AIFF SSND offset past its end", put_u32(aiff, 46, 0x7FFFFFFF, true), false},
        {"Wave64 data smaller than its header", put_u32(with({}, WavContainer::w64), 96, 16), false},
        {"AIFF samples starting past the end of the file", aiff_samples_past_end, false},
        // Unusual but sound.
        {"odd-sized LIST before the data", with({{"LIST", {'I', 'N', 'F', 'O', 'x'}}}), true},
        {"fact of 4 bytes", with({{"fact", {0x40, 0x06, 0, 0}}}), true},
        {"fact declaring 1 byte after the data", append(with({}), {'f', 'a', 'c', 't', 1, 0, 0, 0, 1, 0}), true},
        {"garbage after the data", append(with({}), {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'}), true},
        {"empty Wave64 chunk", with({{"junk", {}}}, WavContainer::w64), true},
        {"AIFF-C with an odd annotation", with({{"ANNO", {'h', 'i', '!'}}}, WavContainer::aifc), true},
    };
    test::TempDir dir;
    const std::string path = dir.file("chunks.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_bytes(path, c.bytes);
        EXPECT_EQ(wav_chunks_sound(path), c.sound);
        const Loaded l = load(path);
        EXPECT_EQ(l.ok, c.sound) << l.error;
        if (c.sound) {
            // Exact equality also shows that neither the extra chunks nor the trailing bytes leak
            // into the samples.
            EXPECT_EQ(l.samples, tone);
        } else {
            EXPECT_TRUE(l.samples.empty());
            // This message comes from a failed open, so no later check or decoding was reached.
            EXPECT_EQ(l.error, "could not open WAV file '" + path + "'");
        }
    }
}

TEST(Wav, ShellQuoteLeavesOrdinaryPathsInPlainQuotes) {
    EXPECT_EQ(shell_quote("/data/a b.wav"), "'/data/a b.wav'");
    // Without the C++ escapes the expected word is 'a'\''b': close the quotes, add an escaped
    // apostrophe, and open them again.
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
    EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace ravlin_cli
