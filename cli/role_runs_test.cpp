// The role runs against scripted diarization, language-identification,
// voice-activity and turn families, in process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/seams/role_families.h"
#include "core/seams/test_files.h"
#include "engine.h"
#include "role_runs.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using ravlin::test_seams::diarize_block;
using ravlin::test_seams::RoleFamily;

// The -1 exit code is a value that no run in these tests is expected to return. The file member
// stays empty when the caller supplied its own stream, because capture_run reads back only the
// temporary one.
struct Outcome {
    int exit_code = -1;
    std::string out, err, file;
};

// Runs `run` with an output file and captures both streams and the file.
template <typename F>
Outcome capture_run(F&& run, FILE* file = nullptr) {
    // Whichever stream is used, capture_run closes it below, so a caller that passes one in gives
    // up ownership and must not touch it afterwards.
    FILE* out = file ? file : std::tmpfile();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.exit_code = run(out);
    // Report text still sitting in the stdio buffer has to reach the redirected stdout before the
    // capture is read back and ended.
    std::fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    // The run leaves the position at the end of what it wrote, so the stream is rewound before
    // reading. A supplied stream is skipped because it may be write-only, as /dev/full is below.
    if (!file) {
        std::rewind(out);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) o.file.append(buf, n);
    }
    std::fclose(out);
    return o;
}

// The runs receive an already open stream from capture_run. The path matters to these tests as the
// name quoted in the write error, "cannot write out.txt".
cli_args base_args() {
    cli_args a;
    a.output_path = "out.txt";
    return a;
}

// Frames whose first sample carries the scripted family's value.
std::vector<float> frames_of(std::initializer_list<std::pair<float, int>> runs, int frame) {
    // Each pair {v, n} adds n frames, and each frame is v followed by frame - 1 zeros. With frame
    // 160, {{0.0, 30}, {0.9, 50}, {0.0, 20}} gives 100 frames or 16000 samples, which is one
    // second at 16 kHz. The frame length must be at least 1, since frame - 1 is converted to an
    // unsigned count.
    std::vector<float> pcm;
    for (auto [v, n] : runs)
        for (int i = 0; i < n; ++i) {
            pcm.push_back(v);
            pcm.insert(pcm.end(), size_t(frame - 1), 0.0f);
        }
    return pcm;
}

}  // namespace

TEST(LangidRun, ReportTopAndAllowed) {
    RoleFamily fam("ecapa_tdnn", RAVLIN_ROLE_LANGUAGE_ID);
    // The logits are logs of probabilities that already sum to 1, so a softmax gives back exactly
    // 0.25, 0.5 and 0.25. That makes both printed columns easy to check: ln 0.5 is -0.6931 and ln
    // 0.25 is -1.3863.
    fam.script.logits = {std::log(0.25f), std::log(0.5f), std::log(0.25f)};
    const std::vector<float> samples(32000, 0.0f);
    cli_args a = base_args();
    // Two of the three labels are shown. The labels en and fr tie at 0.25, and the expected report
    // keeps en, the one with the lower index.
    a.top = 2;
    Outcome o = capture_run([&](FILE* f) { return run_langid_file(a, fam.load(), samples, f); });
    const std::string candidates =
        "candidate: 1 de index=1 p=0.500000 logit=-0.6931\n"
        "candidate: 2 en index=0 p=0.250000 logit=-1.3863\n";
    // The factor is audio time over compute time: 2.0 s / (3.0 + 4.0) ms is about 286. The
    // candidate lines are the same as in the file apart from the two-space indent.
    EXPECT_EQ(o.out,
              "run: ok\n"
              "language: de index=1 p=0.500000\n"
              "  name:         German\n"
              "  allowed_mass: 1.000000 (3 allowed)\n"
              "  scored:       2.00 s of 2.00 s\n"
              "  candidate: 1 de index=1 p=0.500000 logit=-0.6931\n"
              "  candidate: 2 en index=0 p=0.250000 logit=-1.3863\n"
              "  realtime:   286x (7.0 ms for 2.0 s; mel 3.0 ms, encode 4.0 ms)\n");
    EXPECT_EQ(o.file, candidates);
    EXPECT_EQ(o.exit_code, 0);

    // --allow restricts; --top beyond the count shows them all; the window caps "scored".
    a.top = 5;
    // The probabilities are shared out again among the allowed labels: en and fr hold 0.25 each,
    // so the allowed mass is 0.5 and each becomes 0.25 / 0.5 = 0.5. The tie again goes to en,
    // although fr comes first in the list.
    a.allow = {"fr", "en"};
    // 960000 samples are 60 s at 16 kHz, of which the report counts only 30 s as scored.
    const std::vector<float> long_audio(960000, 0.0f);
    o = capture_run([&](FILE* f) { return run_langid_file(a, fam.load(), long_audio, f); });
    EXPECT_NE(o.out.find("language: en index=0 p=0.500000\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  allowed_mass: 0.500000 (2 allowed)\n  scored:       30.00 s of 60.00 s\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("  candidate: 2 fr index=2 p=0.500000"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("candidate: 3"), std::string::npos);

    // A failed run prints its status and no report, writes nothing and exits 1.
    a.allow = {"xx"};
    o = capture_run([&](FILE* f) { return run_langid_file(a, fam.load(), samples, f); });
    EXPECT_EQ(o.out, "run: unsupported language\n");
    EXPECT_EQ(o.file, "");
    EXPECT_EQ(o.exit_code, 1);
}

TEST(VadRun, ReportSegmentsAndThreshold) {
    RoleFamily fam("silero_vad", RAVLIN_ROLE_VAD);
    fam.script.vad_frame = 160;
    fam.family.record.vad_ops = &RoleFamily::k_vad_ops_no_lookahead;
    // Speech fills frames 30 to 79, samples 4800 to 12800. The expected segment is 480 samples (30
    // ms) wider at each end, 4320 to 13280, hence 0.56 s of speech rather than 0.50 s.
    const auto samples = frames_of({{0.0f, 30}, {0.9f, 50}, {0.0f, 20}}, 160);
    cli_args a = base_args();
    Outcome o = capture_run([&](FILE* f) { return run_vad_file(a, fam.load(), samples, 1.0, f); });
    EXPECT_EQ(o.out,
              "run: ok\n"
              "speech segments: 1\n"
              "  segment: 0 start=4320 end=13280 t0=0.270 t1=0.830\n"
              "  frames:     100 (160 samples each)\n"
              "  speech:     0.56 s of 1.00 s (threshold 0.50)\n"
              "  realtime:   1000x (1.0 ms for 1.0 s; encode 1.0 ms, decode 0.0 ms)\n");
    EXPECT_EQ(o.file, "segment: 0 start=4320 end=13280 t0=0.270 t1=0.830\n");
    EXPECT_EQ(o.exit_code, 0);

    // This lies above the scripted 0.9, so no frame counts as speech. The report then has no
    // segment lines, and the output file holds a single newline instead of being empty.
    a.vad_threshold = 0.95;
    o = capture_run([&](FILE* f) { return run_vad_file(a, fam.load(), samples, 1.0, f); });
    EXPECT_NE(o.out.find("speech segments: 0\n  frames:     100 (160 samples each)\n"
                         "  speech:     0.00 s of 1.00 s (threshold 0.95)\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.file, "\n");

    // A failed write of the output file makes the exit status 1.
    a.vad_threshold = -1;
    // On Linux /dev/full opens normally but fails writes with a no-space error. Output this short
    // can sit in the stdio buffer, so the failure may show up only when the stream is flushed.
    // capture_run closes the stream.
    o = capture_run([&](FILE* f) { return run_vad_file(a, fam.load(), samples, 1.0, f); },
                    std::fopen("/dev/full", "w"));
    EXPECT_EQ(o.err, "error: cannot write out.txt\n");
    EXPECT_EQ(o.exit_code, 1);
}

TEST(RoleRuns, StreamingAndSessionRefusals) {
    RoleFamily vad("silero_vad", RAVLIN_ROLE_VAD);
    RoleFamily langid("ecapa_tdnn", RAVLIN_ROLE_LANGUAGE_ID);
    RoleFamily turn("smart_turn", RAVLIN_ROLE_TURN);
    turn.family.record.turn_ops = &RoleFamily::k_turn_clip_ops;
    turn.script.turn = {8000, 0, false, 0, 0.5};
    const std::vector<float> samples(16000, 0.0f);
    cli_args a = base_args();
    // A non-zero chunk length asks for streaming, which these three runs refuse with a message of
    // their own on stderr. The turn run's empty stdout shows that the refusal comes before any
    // report line.
    a.stream_chunk_ms = 40;
    Outcome o = capture_run([&](FILE* f) { return run_vad_file(a, vad.load(), samples, 1.0, f); });
    EXPECT_EQ(o.err, "stream: the VAD path has no streaming CLI mode; drop --stream-chunk-ms\n");
    EXPECT_EQ(o.exit_code, 1);
    o = capture_run([&](FILE* f) { return run_langid_file(a, langid.load(), samples, f); });
    EXPECT_EQ(o.err, "stream: the language ID path has no streaming entry point; drop --stream-chunk-ms\n");
    o = capture_run([&](FILE* f) { return run_turn_file(a, turn.load(), samples, 1.0, f); });
    EXPECT_EQ(o.err, "stream: the turn path has no streaming CLI mode; drop --stream-chunk-ms\n");
    EXPECT_EQ(o.out, "");
    // A session that cannot be created.
    a.stream_chunk_ms = 0;
    ravlin::test_seams::LogCapture log;  // the engine's own error line stays out of stderr
    vad.script.vad_reset_throws = true;
    o = capture_run([&](FILE* f) { return run_vad_file(a, vad.load(), samples, 1.0, f); });
    EXPECT_EQ(o.err, "vad session init: backend error\n");
    EXPECT_EQ(o.exit_code, 1);
    // A negative thread count makes session creation fail with "invalid argument", so these two
    // families need no scripted fault, unlike the VAD one.
    a.threads = -1;
    o = capture_run([&](FILE* f) { return run_langid_file(a, langid.load(), samples, f); });
    EXPECT_EQ(o.err, "langid session init: invalid argument\n");
    o = capture_run([&](FILE* f) { return run_turn_file(a, turn.load(), samples, 1.0, f); });
    EXPECT_EQ(o.err, "turn session init: invalid argument\n");
}

TEST(TurnRun, ClipAndStreamingReports) {
    RoleFamily fam("smart_turn", RAVLIN_ROLE_TURN);
    fam.family.record.turn_ops = &RoleFamily::k_turn_clip_ops;
    // The clip is 8000 samples, the "last 0.5 s" of the report at 16 kHz, and 0.75 is the
    // threshold used when the options give none.
    fam.script.turn = {8000, 0, false, 0, 0.75};
    std::vector<float> samples(16000, 0.0f);
    // The last sample comes back as the end-of-turn probability. 0.8 is above 0.75, so the turn
    // has ended; with the 0.9 threshold set further down, the same audio gives ended=0.
    samples.back() = 0.8f;
    cli_args a = base_args();
    Outcome o = capture_run([&](FILE* f) { return run_turn_file(a, fam.load(), samples, 1.0, f); });
    EXPECT_EQ(o.out,
              "run: ok\n"
              "turn: p=0.800000 ended=1 threshold=0.75\n"
              "  scored:     the last 0.5 s of 1.00 s\n"
              "  time:       2.0 ms (mel 0.0 ms, encode 2.0 ms, decode 0.0 ms)\n");
    EXPECT_EQ(o.file, "turn: p=0.800000 ended=1 threshold=0.75\n");
    a.turn_threshold = 0.9;
    o = capture_run([&](FILE* f) { return run_turn_file(a, fam.load(), samples, 1.0, f); });
    EXPECT_NE(o.out.find("turn: p=0.800000 ended=0 threshold=0.90\n"), std::string::npos) << o.out;

    RoleFamily stream("orvik", RAVLIN_ROLE_TURN);
    // Here the script sets frames of 4 samples and a default threshold of 0.5.
    stream.script.turn = {0, 4, false, 0, 0.5};
    // The first sample of each frame is its probability, 0.2 and then 0.6. The trailing half frame
    // is still counted, so the report shows 2 frames and takes p from the last one.
    const std::vector<float> pcm = {0.2f, 0, 0, 0, 0.6f, 0};  // one and a half frames
    // This drops the 0.9 set above, so the family's own 0.5 appears in the report.
    a.turn_threshold = -1;
    o = capture_run([&](FILE* f) { return run_turn_file(a, stream.load(), pcm, 6 / 16000.0, f); });
    EXPECT_EQ(o.out, "run: ok\nturn: p=0.600000 ended=1 threshold=0.50\n  frames:     2 (4 samples each)\n");
}

namespace {

// GoogleTest builds a new fixture for each test, so changes to the script or options don't carry
// over. Within a test they do, and run() loads the model and reads the options afresh on each
// call.
struct DiarizeRun : testing::Test {
    RoleFamily fam{"sortformer", RAVLIN_ROLE_DIARIZATION};
    std::vector<float> samples = std::vector<float>(16000, 0.0f);
    cli_args a = base_args();

    void SetUp() override {
        // Three frames of two speaker probabilities, 80 ms per frame. Speaker 1 is active in
        // frames 0 and 1 (0 to 0.16 s) and speaker 2 in frames 1 and 2 (0.08 to 0.24 s), so the
        // segments overlap.
        fam.script.run_block = diarize_block({0.9f, 0.1f, 0.9f, 0.8f, 0.1f, 0.8f}, 2);
        // The model must accept this extension kind for a preset to be used. PresetsByFamily
        // clears the list to provoke the "not supported" error.
        fam.family.script.accepted_ext[RAVLIN_EXT_SLOT_DIARIZE] = {RAVLIN_EXT_TAG('S', 'F', 'D', 'R')};
    }
    Outcome run() {
        return capture_run([&](FILE* f) { return run_diarize_file(a, fam.load(), samples, 1.0, f); });
    }
};

}  // namespace

TEST_F(DiarizeRun, OfflineReport) {
    const Outcome o = run();
    EXPECT_EQ(o.out,
              "run: ok\n"
              "speaker segments: 2\n"
              "  [   0.00 ->    0.16] S1\n"
              "  [   0.08 ->    0.24] S2\n"
              "  realtime:   167x (6.0 ms for 1.0 s)\n");
    EXPECT_EQ(o.file, "[   0.00 ->    0.16] S1\n[   0.08 ->    0.24] S2\n");
    EXPECT_EQ(o.exit_code, 0);
    // A null session yields an empty list rather than a crash.
    EXPECT_EQ(read_rows(nullptr).size(), 0u);
}

TEST_F(DiarizeRun, PresetsByFamily) {
    // This name exists only in the Nemotron table, so the Sortformer run rejects it. The same
    // string succeeds further down with the other family.
    a.diar_preset = "very_low_latency";
    Outcome o = run();
    EXPECT_EQ(o.err, "error: unknown --diar-preset 'very_low_latency'\n");
    EXPECT_EQ(o.exit_code, 1);
    a.diar_preset = "high_latency";
    o = run();
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(fam.script.seen_presets.back(), 2);

    RoleFamily n3("nemotron3_diar", RAVLIN_ROLE_DIARIZATION);
    n3.script.run_block = fam.script.run_block;
    // Each diarization family takes its preset through an extension with its own tag, so the
    // second family needs a different one here.
    n3.family.script.accepted_ext[RAVLIN_EXT_SLOT_DIARIZE] = {RAVLIN_EXT_TAG('N', '3', 'D', 'D')};
    a.diar_preset = "very_low_latency";
    o = capture_run([&](FILE* f) { return run_diarize_file(a, n3.load(), samples, 1.0, f); });
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(n3.script.seen_presets.back(), 3);
    a.diar_preset.clear();
    o = run();
    EXPECT_EQ(fam.script.seen_presets.back(), -1);  // no preset, no extension
    EXPECT_EQ(nemotron3_diar_preset::lookup("ultra_low_latency"), 4);
    EXPECT_EQ(sortformer_preset::lookup("ultra_low_latency"), -1);

    fam.family.script.accepted_ext[RAVLIN_EXT_SLOT_DIARIZE].clear();
    // The name is valid for Sortformer, so the error can come only from the cleared extension
    // list.
    a.diar_preset = "low_latency";
    o = run();
    EXPECT_EQ(o.err, "error: --diar-preset is not supported by this model\n");
    EXPECT_EQ(o.exit_code, 1);
}

TEST_F(DiarizeRun, StreamingUpdates) {
    const auto on = diarize_block({0.9f, 0.1f, 0.9f, 0.1f}, 2), off = diarize_block({0.1f, 0.1f, 0.1f, 0.1f}, 2);
    // Each feed yields one block of two 80 ms frames, matching the 160 ms slices: speaker 1 talks
    // for two feeds and is silent for two.
    fam.script.feed_blocks = {on, on, off, off};
    samples.assign(4 * 2560, 0.0f);  // four slices of 160 ms
    a.stream_chunk_ms = 160;
    const Outcome o = capture_run([&](FILE* f) { return run_diarize_file(a, fam.load(), samples, 0.64, f); });
    // At 0.32 s the row ends at the processed edge and is open. At 0.48 s its end is unchanged but
    // the edge has passed it, so it is printed again without "open". At 0.64 s it was already
    // closed, so no update appears.
    const std::string updates =
        "update: fed 0.16 s, processed 0.16 s\n  [   0.00 ->    0.16] S1 open\n"
        "update: fed 0.32 s, processed 0.32 s\n  [   0.00 ->    0.32] S1 open\n"
        "update: fed 0.48 s, processed 0.48 s\n  [   0.00 ->    0.32] S1\n"  // closed: re-reported
        "stream: 4 feeds of 160 ms, max lag 0.00 s, feed compute mean ";  // the fourth feed changed nothing
    // Only the start of the output is compared, because the mean compute time that follows differs
    // from run to run.
    EXPECT_EQ(o.out.rfind(updates, 0), 0u) << o.out;
    EXPECT_NE(o.out.find(" ms\nstream: ok\nspeaker segments: 1\n  [   0.00 ->    0.32] S1\n  realtime:   "),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.file, "[   0.00 ->    0.32] S1\n");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(fam.script.feed_lengths, (std::vector<int>{2560, 2560, 2560, 2560}));
}

TEST_F(DiarizeRun, StreamingFailuresAndRefusal) {
    fam.script.feed_blocks = {diarize_block({0.9f, 0.1f}, 2)};
    int feeds = 0;
    // The hook captures the counter by reference and returns the abort status on its second call.
    // One second of audio in 500 ms slices makes two feeds, so the abort hits the last one.
    fam.script.diarize_hook = [&feeds](ravlin_diarize_session*) {
        return ++feeds == 2 ? RAVLIN_ERR_ABORTED : RAVLIN_OK;
    };
    a.stream_chunk_ms = 500;
    Outcome o = run();
    EXPECT_EQ(o.out.find("stream: 2 feeds"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("stream: aborted by callback\n"), std::string::npos) << o.out;
    // An aborted stream prints its status but no final segments, and the output file stays empty.
    EXPECT_EQ(o.out.find("speaker segments"), std::string::npos);
    EXPECT_EQ(o.file, "");
    EXPECT_EQ(o.exit_code, 1);

    RoleFamily offline("nemotron3_diar", RAVLIN_ROLE_DIARIZATION);
    // With the offline operations in place the model can't stream. The chunk length is still 500
    // from above, so the run is refused.
    offline.family.record.diarize_ops = &RoleFamily::k_diarize_offline_ops;
    o = capture_run([&](FILE* f) { return run_diarize_file(a, offline.load(), samples, 1.0, f); });
    EXPECT_EQ(o.err, "stream: this diarization model does not support streaming; drop --stream-chunk-ms\n");
    EXPECT_EQ(o.exit_code, 1);
}

TEST(DiarizeUpdates, OpenStateDecidesRereporting) {
    const std::vector<Row> prev = {{0, 160, 1}, {80, 160, 2}};
    // Same rows, processed edge unchanged: nothing to report.
    EXPECT_EQ(update_block(prev, 160, prev, 160), "");
    // The edge moved on: rows ending at the old edge are now closed.
    EXPECT_EQ(update_block(prev, 240, prev, 160), "  [   0.00 ->    0.16] S1\n  [   0.08 ->    0.16] S2\n");
    // Speaker 1's row has grown to the new edge, so it is reported as open. Speaker 2's row is
    // gone from the new list, and a row that disappears produces no line.
    EXPECT_EQ(update_block({{0, 240, 1}}, 240, prev, 160), "  [   0.00 ->    0.24] S1 open\n");
}

}  // namespace ravlin_cli
