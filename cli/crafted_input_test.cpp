// Crafted model and audio files through the built program: each ends with exit 1 and
// its message, never with a signal, and within a time limit.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/gguf_bytes.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/hostile_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using ravlin::fixtures::GgufBytes;
using test::run_cli;

// Long enough for a loaded machine; a hang is killed and shows as exit 137.
constexpr int k_limit_s = 60;

GgufBytes whisper_header() {
    GgufBytes g;
    g.kv_string("general.architecture", "whisper");
    return g;
}

TEST(CraftedInput, ModelHeadersGgmlAbortsOnEndInAGgufLoadError) {
    test::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    ravlin::fixtures::write_wav(wav, ravlin::fixtures::sine(0.5, 300.0));
    const std::string audio = "audio: " + wav +
                              "\n  samples:    8000\n  duration:   0.500 s\n  sample rate 16000 Hz mono float32\n";

    auto zero_extent = whisper_header().tensor("enc.w", {4, 0}).bytes();
    zero_extent.resize(zero_extent.size() - 12);  // the file ends right after the extents
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string fault;  // after "at byte"
    };
    // Before the header walk: abort (134), division by zero (136), abort (134).
    const std::vector<Case> cases = {
        {"empty-key.gguf", whisper_header().kv_u32("", 7).bytes(), "71: key-value pair 1 has an empty key"},
        {"zero-extent.gguf", zero_extent, "96: tensor \"enc.w\" has extent 0 in dimension 1 (only the first may be 0)"},
        {"alignment-u64.gguf", whisper_header().kv_raw("general.alignment", 10, GgufBytes::u64(32)).bytes(),
         "96: \"general.alignment\" has type u64; it must be u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = dir.file(c.name);
        test::write_bytes(model, c.bytes);
        const auto r = run_cli({"-m", model, wav}, "", k_limit_s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "[error] ravlin_model_load_file: invalid GGUF file \"" + model + "\" at byte " + c.fault + "\n");
        EXPECT_EQ(r.out, audio + "model: " + model + " -> gguf load error\n");
    }
}

TEST(CraftedInput, WavChunkListsTheDecoderMisreadsAreRefusedAtOnce) {
    // On tmpfs every forward seek succeeds, which is where the decoder never returned.
    const std::filesystem::path shm = "/dev/shm";
    const bool tmpfs = std::filesystem::is_directory(shm);
    test::TempDir dir = tmpfs ? test::TempDir(shm) : test::TempDir();
    const std::vector<float> tone = ravlin::fixtures::sine(0.5, 300.0);
    auto aiff_empty_ssnd = ravlin::fixtures::wav_bytes(tone, {.container = ravlin::fixtures::WavContainer::aiff});
    aiff_empty_ssnd[42] = aiff_empty_ssnd[43] = aiff_empty_ssnd[44] = aiff_empty_ssnd[45] = 0;  // SSND size 0
    // The sample data past the end of a truncated file: the decoder's data size wrapped
    // and the reader reserved gigabytes.
    auto aiff_samples_past_end = ravlin::fixtures::wav_bytes(tone, {.container = ravlin::fixtures::WavContainer::aiff});
    aiff_samples_past_end[48] = 0x10;  // SSND offset 4096, inside the chunk
    aiff_samples_past_end.resize(64);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"fact.wav", ravlin::fixtures::wav_bytes(tone, {.chunks = {{"fact", {1}, 1}}})},
        {"ssnd.aiff", aiff_empty_ssnd},  // found by fuzzing, as the next one
        {"offset.aiff", aiff_samples_past_end},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string wav = dir.file(name);
        test::write_bytes(wav, bytes);
        const auto r = run_cli({wav}, "", k_limit_s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "wav: could not open WAV file '" + wav + "'\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CraftedInput, ModelHeadersWithIdsOrCountsPastTheWeightsEndInExit1) {
    test::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    ravlin::fixtures::write_wav(wav, ravlin::fixtures::sine(0.5, 300.0));
    for (const ravlin::fixtures::HostileModel& h : ravlin::fixtures::hostile_models()) {
        SCOPED_TRACE(h.name);
        ravlin::fixtures::GgufWriter w;
        h.write(w);
        const std::string model = dir.file(std::string(h.name) + ".gguf");
        w.write(model);
        const auto r = run_cli({"-m", model, wav}, "", k_limit_s);
        EXPECT_EQ(r.exit_code, 1);
        // The refusal on an error line, possibly after the family's own words.
        const size_t at = r.err.find(h.message);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at != std::string::npos) {
            const size_t line = at == 0 ? 0 : r.err.rfind('\n', at - 1) + 1;  // npos + 1 = 0
            EXPECT_EQ(r.err.compare(line, 8, "[error] "), 0) << r.err;
        }
        EXPECT_NE(r.out.find("model: " + model + " -> gguf load error\n"), std::string::npos) << r.out;
    }
    // The saved regression inputs of the model-load harness: a result or exit 1, never a signal.
    const std::filesystem::path saved = std::filesystem::path(RAVLIN_FUZZ_REGRESSIONS_DIR) / "model_load";
    for (const auto& e : std::filesystem::directory_iterator(saved)) {
        SCOPED_TRACE(e.path().filename().string());
        const auto r = run_cli({"-m", e.path().string(), wav}, "", k_limit_s);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << "\n" << r.err;
    }
}

}  // namespace
}  // namespace ravlin_cli
