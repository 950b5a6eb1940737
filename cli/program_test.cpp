// The built ravlin-cli as a process: exit codes, what goes to which stream, and inputs
// that must fail cleanly rather than abort.
#include <gtest/gtest.h>

#include "args.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using test::run_cli;

const std::string k_usage = usage_text(RAVLIN_CLI_PATH);

TEST(Program, HelpBadOptionsAndMissingInput) {
    auto r = run_cli({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, k_usage);
    EXPECT_EQ(r.out, "");

    r = run_cli({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: missing audio.wav or --batch\n" + k_usage);

    // --list-devices still parses and validates the other options first.
    r = run_cli({"--list-devices", "--frobnicate"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: unknown option '--frobnicate'\n" + k_usage);

    r = run_cli({"a.wav", "--stream-chunk-ms", "40", "--repeat", "2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: --stream-chunk-ms cannot be combined with --repeat\n" + k_usage);
}

TEST(Program, AudioReportWithoutModel) {
    test::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    ravlin::fixtures::write_wav(wav, ravlin::fixtures::sine(1.5, 300.0));
    const auto r = run_cli({wav});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "audio: " + wav +
                         "\n  samples:    24000\n  duration:   1.500 s\n  sample rate 16000 Hz mono float32\n"
                         "model: (none specified, skipping load)\n");
}

TEST(Program, InputFailuresExitOneWithTheirMessageOnly) {
    test::TempDir dir;
    const std::string missing = dir.file("missing.wav");
    auto r = run_cli({missing});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "wav: could not open WAV file '" + missing + "'\n");
    EXPECT_EQ(r.out, "");

    const std::string wav = dir.file("cd.wav");
    ravlin::fixtures::write_wav(wav, std::vector<float>(4410, 0.0f), {.sample_rate = 44100});
    r = run_cli({wav});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "wav: WAV sample rate is 44100 Hz; ravlin v1 only accepts 16000 Hz. Resample first, e.g.:\n"
                     "  sox '" + wav + "' -r 16000 -c 1 out.wav\n  ffmpeg -i '" + wav +
                         "' -ar 16000 -ac 1 out.wav\n");

    r = run_cli({wav, "-o", dir.file("no/such/dir/out.txt")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: cannot open " + dir.file("no/such/dir/out.txt") + " for writing\n");
}

TEST(Program, CraftedGigabyteHeaderExitsOneUnderAMemoryLimit) {
    test::TempDir dir;
    const std::string wav = dir.file("crafted.wav");
    // 2 channels of float claiming 4 GB: 536 M frames, under the frame limit.
    ravlin::fixtures::write_wav(wav, std::vector<float>(2 * 16, 0.1f),
                                {.channels = 2, .format = ravlin::fixtures::WavFormat::float32,
                                 .claimed_data_bytes = 0xFFFFFFF0});
#ifdef RAVLIN_CLI_SANITIZED
    const std::string limit;  // sanitizers reserve far more address space than any limit
#else
    const std::string limit = "ulimit -v 1048576; ";  // 1 GiB of address space
#endif
    auto r = run_cli({wav}, limit);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "wav: WAV decode short read: expected 536870910 frames, got 16\n");

    // An AIFF file whose frame count comes from its header alone: 8 GB of floats.
    const std::string aiff = dir.file("crafted.aiff");
    test::write_bytes(aiff, test::aiff_bytes(1000000000));
    r = run_cli({aiff}, limit);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "wav: WAV decode short read: expected 1000000000 frames, got 16\n");
}

// One file of a generated model, whose output holds `line`, then a batch of
// two in JSON lines, each line holding `json_tail` after the file name.
void expect_transcribes(test::TempDir& dir, const std::string& model, const std::string& line,
                        const std::string& json_tail) {
    const std::string one = dir.file("one.wav"), two = dir.file("two.wav");
    ravlin::fixtures::write_wav(one, ravlin::fixtures::sine(1.5, 300.0));
    ravlin::fixtures::write_wav(two, ravlin::fixtures::sine(3.0, 500.0));

    auto r = run_cli({"-q", "--threads", "2", "-m", model, one});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

    const std::string list = dir.file("list.txt");
    test::write_text(list, one + "\n" + two + "\n");
    r = run_cli({"-q", "--threads", "2", "-m", model, "--batch", list, "--batch-size", "2", "--batch-jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& f : {one, two})
        EXPECT_NE(r.out.find("{\"file\":\"" + f + "\"," + json_tail), std::string::npos) << r.out;
}

// A generated Qwen3-ASR model whose decoder answers "language English",
// the marker, then "Hallo world".
TEST(Program, GeneratedQwen3AsrModelTranscribes) {
    test::TempDir dir;
    const std::string model = dir.file("qwen3_asr.gguf");
    const ravlin::fixtures::Qwen3AsrAnswering a = ravlin::fixtures::qwen3_asr_answering({"Hallo", " world"});
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::qwen3_asr_gguf_model(w, a.geometry, a.tensors);
    w.write(model);
    expect_transcribes(dir, model, "\nrun: ok\ntext: Hallo world\ndetected-language: en\n",
                       "\"text\":\"Hallo world\",\"raw_text\":\"language English<asr_text>Hallo world\"");
}

// A generated Granite Speech model whose decoder answers "Hi world" (the
// successor decoder needs distinct pieces).
TEST(Program, GeneratedGraniteModelTranscribes) {
    test::TempDir dir;
    const std::string model = dir.file("granite.gguf");
    std::vector<std::string> chain;
    for (char c : std::string("Hi world")) chain.emplace_back(1, c);
    chain.emplace_back("<|end_of_text|>");
    const ravlin::fixtures::GraniteScripted a = ravlin::fixtures::granite_scripted(chain);
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::granite_gguf_model(w, a.geometry, a.tensors);
    w.write(model);
    expect_transcribes(dir, model, "\nrun: ok\ntext: Hi world\n",
                       "\"text\":\"Hi world\",\"mel_ms\"");
}

// A generated Granite Speech 5 CTC model whose scripted head says "h" in
// every frame: one token per clip.
TEST(Program, GeneratedGranite5CtcModelTranscribes) {
    test::TempDir dir;
    const std::string model = dir.file("granite5_ctc.gguf");
    ravlin::fixtures::Granite5CtcTensors t;
    t.favoured = ravlin::fixtures::granite5_ctc_vocab().id("h");
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::granite5_ctc_gguf_model(w, ravlin::fixtures::Granite5CtcGeometry::tiny(), t);
    w.write(model);
    expect_transcribes(dir, model, "\nrun: ok\ntext: h\n", "\"text\":\"h\",\"mel_ms\"");
}

// A generated Granite Speech NAR model whose scripted BPE head says "h" and
// whose decoder keeps each position's id: the transcript is "h".
TEST(Program, GeneratedGraniteNarModelTranscribes) {
    test::TempDir dir;
    const std::string model = dir.file("granite_nar.gguf");
    ravlin::fixtures::GraniteNarTensors t;
    t.bpe_class = ravlin::fixtures::granite_char_vocab().id("h") + 1;
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::granite_nar_gguf_model(w, ravlin::fixtures::GraniteNarGeometry::tiny(), t);
    w.write(model);
    expect_transcribes(dir, model, "\nrun: ok\ntext: h\n", "\"text\":\"h\",\"mel_ms\"");
}

// Generated Voxtral models: a transcription, a translation and an
// instruction (the instruction layout ends in "[/INST]"), then a batch.
TEST(Program, GeneratedVoxtralModelTranscribesTranslatesAndFollowsInstructions) {
    namespace fx = ravlin::fixtures;
    test::TempDir dir;
    const std::string transcribe = dir.file("voxtral_t.gguf"), instruct = dir.file("voxtral_i.gguf");
    {
        fx::GgufWriter w;
        fx::voxtral_gguf_model(w, fx::voxtral_successor_geometry(), fx::voxtral_answering("Hi world"));
        w.write(transcribe);
        fx::GgufWriter v;
        fx::voxtral_gguf_model(v, fx::voxtral_successor_geometry(),
                               fx::voxtral_answering("Salut", fx::VoxtralVocab::k_end_inst));
        v.write(instruct);
    }
    const std::string one = dir.file("one.wav"), two = dir.file("two.wav");
    fx::write_wav(one, fx::sine(0.5, 300.0));
    fx::write_wav(two, fx::sine(0.3, 500.0));

    auto r = run_cli({"-q", "--threads", "2", "-m", transcribe, one});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: Hi world\n"), std::string::npos) << r.out;
    r = run_cli({"-q", "--threads", "2", "-m", instruct, "--task", "translate", "--target-language", "fr", one});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: Salut\n"), std::string::npos) << r.out;
    r = run_cli({"-q", "--threads", "2", "-m", instruct, "--task", "instruct", "--prompt", "Greet me", one});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: Salut\n"), std::string::npos) << r.out;

    const std::string list = dir.file("list.txt");
    test::write_text(list, one + "\n" + two + "\n");
    r = run_cli({"-q", "--threads", "2", "-m", transcribe, "--batch", list, "--batch-size", "2", "--batch-jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& f : {one, two})
        EXPECT_NE(r.out.find("{\"file\":\"" + f + "\",\"text\":\"Hi world\""), std::string::npos) << r.out;
}

// A generated Moss model whose decoder answers two speaker turns: with
// --diarize each segment carries its speaker and its times.
TEST(Program, GeneratedMossModelPrintsSpeakerTurns) {
    test::TempDir dir;
    const std::string model = dir.file("moss.gguf");
    const ravlin::fixtures::MossAnswering a = ravlin::fixtures::moss_diarized_answering();
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::moss_gguf_model(w, a.geometry, a.tensors);
    w.write(model);
    const std::string wav = dir.file("three.wav");
    ravlin::fixtures::write_wav(wav, ravlin::fixtures::sine(3.0, 300.0));

    auto r = run_cli({"-q", "--threads", "2", "-m", model, "--diarize", wav});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: hello world\nsegments: 2\n  [   0.00 ->    2.50] S1: hello\n"
                         "  [   2.50 ->    3.00] S2: world\n"),
              std::string::npos)
        << r.out;

    r = run_cli({"-q", "--threads", "2", "-m", model, wav});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("segments: 2\n  [   0.00 ->    2.50] hello\n  [   2.50 ->    3.00] world\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace ravlin_cli
