// The model side of a single-file run, in process with scripted test families: the
// model report, the dispatch on roles, batch checks, -q, and the run records.
#include <gtest/gtest.h>

#include "app.h"
#include "core/seams/test_family.h"
#include "engine.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"
#include "run_setup.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using ravlin::test_seams::ScriptedFamily;

using Outcome = test::ProgramResult;
using test::run_main;

// Each test gets its own directory with a short clip in it, and builds small model files whose
// architecture string selects a scripted family.
class ModelRun : public testing::Test {
protected:
    void SetUp() override {
        wav = dir.file("a.wav");
        // 0.25 s at 16 kHz gives the 4000 samples that audio_report() expects; change the two
        // together.
        ravlin::fixtures::write_wav(wav, ravlin::fixtures::sine(0.25, 200.0));
    }
    // The tests run the program inside this process, so a log callback installed by one run would
    // otherwise still be set for the next test.
    void TearDown() override { ravlin_log_set(nullptr, nullptr); }

    // The file holds metadata only. Its name follows the architecture, so models for different
    // families can exist side by side in one test.
    std::string model(const std::string& arch, bool with_meta = true) {
        const std::string path = dir.file(arch + ".gguf");
        ravlin::fixtures::GgufWriter w;
        w.set_str("general.architecture", arch);
        if (with_meta) w.set_str("general.name", "Tiny " + arch).set_str("general.license", "MIT");
        w.write(path);
        return path;
    }

    // The text printed before the model is loaded, which is why the load failure tests expect it
    // too.
    std::string audio_report() const {
        return "audio: " + wav + "\n  samples:    4000\n  duration:   0.250 s\n  sample rate 16000 Hz mono float32\n";
    }

    test::TempDir dir;
    std::string wav;
};

TEST_F(ModelRun, ReportOfALoadedModelThenRecognition) {
    ScriptedFamily fam("whisper");
    fam.script.roles = RAVLIN_ROLE_RECOGNITION | RAVLIN_ROLE_DIARIZATION;
    fam.record.diarize_ops = &ScriptedFamily::k_diarize_ops;
    const std::string m = model("whisper");
    const Outcome o = run_main({"-q", "-m", m, wav});
    // rfind from position 0 is a prefix test. The backend name is left open because it depends on
    // the machine.
    EXPECT_EQ(o.out.rfind(audio_report() + "model: " + m + " -> ok\n  backend:    ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\n  name:       Tiny whisper\n  license:    MIT\n"), std::string::npos) << o.out;
    // Recognition wins over diarization.
    EXPECT_NE(o.out.find("\nrun: ok\ntext: scripted text\n"), std::string::npos) << o.out;
    // Under -q a successful run must leave stderr empty.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, 0);
}

TEST_F(ModelRun, NameAndLicenseOnlyWhenPresent) {
    ScriptedFamily fam("whisper");
    fam.script.roles = RAVLIN_ROLE_RECOGNITION;
    const Outcome o = run_main({"-q", "-m", model("whisper", false), wav});
    // Searches the whole output, so even an empty "name:" or "license:" line would fail.
    EXPECT_EQ(o.out.find("name:"), std::string::npos);
    EXPECT_EQ(o.out.find("license:"), std::string::npos);
    EXPECT_NE(o.out.find("  backend:    "), std::string::npos);
}

// Each of the first three rows pairs a role with the next one in the dispatch order, so together
// they pin the order language, turn, VAD, diarization.
TEST_F(ModelRun, DispatchOnRoles) {
    struct Case {
        uint32_t roles;
        std::string out;  // the first line of the role's report
        int exit_code;
    };
    // The first row expects a failed run: the clip is too short for language identification, and
    // that message shows the turn path was not taken.
    const std::vector<Case> cases = {
        {RAVLIN_ROLE_LANGUAGE_ID | RAVLIN_ROLE_TURN, "\nrun: input audio too short\n", 1},  // 0.25 s of audio
        {RAVLIN_ROLE_TURN | RAVLIN_ROLE_VAD, "\nrun: ok\nturn: p=", 0},
        {RAVLIN_ROLE_VAD | RAVLIN_ROLE_DIARIZATION, "\nrun: ok\nspeech segments: ", 0},
        {RAVLIN_ROLE_DIARIZATION, "\nrun: ok\nspeaker segments: 0\n", 0},
    };
    for (const Case& c : cases) {
        ScriptedFamily fam("orvik");
        // Without these two the family offers no recognition. The other four operation tables are
        // set in every case, so only the roles can decide which report appears.
        fam.record.init_context = nullptr;
        fam.record.run = nullptr;
        fam.record.langid_ops = &ScriptedFamily::k_langid_ops;
        fam.record.turn_ops = &ScriptedFamily::k_turn_clip_ops;
        fam.record.vad_ops = &ScriptedFamily::k_vad_ops;
        fam.record.diarize_ops = &ScriptedFamily::k_diarize_ops;
        fam.script.roles = c.roles;
        const Outcome o = run_main({"-q", "-m", model("orvik"), wav});
        EXPECT_NE(o.out.find(c.out), std::string::npos) << c.roles << ": " << o.out;
        EXPECT_EQ(o.exit_code, c.exit_code) << c.roles;
    }
    // Streaming is refused by the roles that have no streaming drive.
    ScriptedFamily fam("silero_vad");
    fam.record.init_context = nullptr;
    fam.record.run = nullptr;
    fam.record.vad_ops = &ScriptedFamily::k_vad_ops;
    fam.script.roles = RAVLIN_ROLE_VAD;
    // The refusal goes to stderr and must appear even with -q.
    const Outcome o = run_main({"-q", "-m", model("silero_vad"), "--stream-chunk-ms", "40", wav});
    EXPECT_EQ(o.err, "stream: the VAD path has no streaming CLI mode; drop --stream-chunk-ms\n");
    EXPECT_EQ(o.exit_code, 1);
}

TEST_F(ModelRun, LoadFailuresAndDeviceIndex) {
    // The file itself is valid, but no family is registered under this architecture, so the load
    // fails on the name rather than on the format.
    Outcome o = run_main({"-q", "-m", model("no_such_family"), wav});
    EXPECT_EQ(o.out, audio_report() + "model: " + dir.file("no_such_family.gguf") + " -> unsupported architecture\n");
    EXPECT_EQ(o.exit_code, 1);

    o = run_main({"-q", "-m", dir.file("missing.gguf"), wav});
    EXPECT_EQ(o.out, audio_report() + "model: " + dir.file("missing.gguf") + " -> file not found\n");
    EXPECT_EQ(o.exit_code, 1);

    // No scripted family is needed here: the device index is checked while the load parameters are
    // filled, before the model file is opened.
    o = run_main({"-q", "-m", model("whisper"), "--device", "4096", wav});
    EXPECT_EQ(o.err, "error: --device index 4096 is not available\n");
    EXPECT_EQ(o.exit_code, 1);
}

// Loads the same invalid file with and without -q; only stderr may differ.
TEST_F(ModelRun, QuietSilencesEngineLogsAndLoudPrefixesThem) {
    const std::string junk = dir.file("junk.gguf");
    test::write_text(junk, "definitely not a gguf file");
    const Outcome loud = run_main({"-m", junk, wav});
    EXPECT_EQ(loud.exit_code, 1);
    // Keeps the loop below from passing merely because there was nothing to check.
    EXPECT_NE(loud.err, "");
    std::istringstream lines(loud.err);
    // Each line must carry a level prefix or begin with a space.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("[info] ", 0) == 0 || line.rfind("[warn] ", 0) == 0 || line.rfind("[error] ", 0) == 0 ||
                    line.rfind("[debug] ", 0) == 0 || line.rfind(" ", 0) == 0)
            << line;
    const Outcome quiet = run_main({"-q", "-m", junk, wav});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.err, "");
    // Silencing the log must not change the report on stdout.
    EXPECT_EQ(quiet.out, loud.out);
}

TEST_F(ModelRun, ListDevicesIgnoresEverythingElse) {
    // Combines options and files that would be errors in a normal run, and none of the files
    // exist, so success shows that listing happens before they are looked at.
    const Outcome o = run_main({"-q", "--list-devices", "--prefix", "x", "--batch", "l.txt", "a.wav"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.out.find(" compute device(s):\n  [0] "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("      name="), std::string::npos);
    // Needs at least one registered CPU device, though not necessarily at index 0.
    EXPECT_NE(o.out.find("  kind=cpu  type=cpu  id="), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" GiB total, "), std::string::npos);
}

// Follows the checks in order: model option, list file, empty list, model load, role. Each step
// clears the previous failure to reach the next one.
TEST_F(ModelRun, BatchChecksBeforeTheLoop) {
    const std::string list = dir.file("list.txt");
    // Only blanks and line ends, so no entries remain after trimming and the list counts as empty.
    test::write_text(list, "\n  \r\n");
    // The list is empty as well, but the missing model is reported first.
    Outcome o = run_main({"-q", "--batch", list});
    EXPECT_EQ(o.err, "error: --batch requires --model\n");
    EXPECT_EQ(o.exit_code, 1);
    o = run_main({"-q", "--batch", dir.file("nope.txt"), "-m", "m.gguf"});
    EXPECT_EQ(o.err, "error: cannot open batch file " + dir.file("nope.txt") + "\n");
    o = run_main({"-q", "--batch", list, "-m", "m.gguf"});
    EXPECT_EQ(o.err, "error: batch file is empty\n");

    // One real entry and a blank line, which is why the count below is 1.
    test::write_text(list, wav + "\r\n\n");
    o = run_main({"-q", "--batch", list, "-m", dir.file("missing.gguf")});
    EXPECT_EQ(o.err, "batch: 1 files\nmodel load: file not found\n");
    // With --batch-jsonl the "batch: 1 files" line is gone, while the load error still goes to
    // stderr.
    o = run_main({"-q", "--batch", list, "--batch-jsonl", "-m", dir.file("missing.gguf")});
    EXPECT_EQ(o.err, "model load: file not found\n");

    // The role check needs a loaded model, so this case registers a family that loads but has no
    // recognition role.
    ScriptedFamily fam("silero_vad");
    fam.record.init_context = nullptr;
    fam.record.run = nullptr;
    fam.record.vad_ops = &ScriptedFamily::k_vad_ops;
    fam.script.roles = RAVLIN_ROLE_VAD;
    o = run_main({"-q", "--batch", list, "-m", model("silero_vad")});
    EXPECT_EQ(o.err,
              "batch: 1 files\nerror: --batch is ASR-only and this model has no ASR role; run it on one file instead: "
              "ravlin-cli -m MODEL audio.wav\n");
    EXPECT_EQ(o.exit_code, 1);
}

TEST(BatchList, TrailingBlanksAndCrlfRemovedLeadingKept) {
    test::TempDir dir;
    test::write_text(dir.file("l.txt"), "a.wav\r\n\r\n  b.wav \t\r\n\n# c.wav\nd.wav");
    std::vector<std::string> files;
    ASSERT_TRUE(read_batch_list(dir.file("l.txt"), files));
    // Leading blanks stay because they may belong to a file name, and '#' does not start a
    // comment.
    EXPECT_EQ(files, (std::vector<std::string>{"a.wav", "  b.wav", "# c.wav", "d.wav"}));
    EXPECT_FALSE(read_batch_list(dir.file("none.txt"), files));
    // A directory must be refused like a missing file, even on platforms where opening it
    // succeeds.
    EXPECT_FALSE(read_batch_list("/", files));
}

TEST(RunRecords, FilledFromOptions) {
    cli_args a;
    a.translate = true;
    // Both task options are set, so this pins which of them ends up in p.task.
    a.instruct = true;  // instruct is applied after translate
    a.vocabulary = {"Kavri", "ravlin"};
    a.prompt = "context";
    a.language = "de";
    a.timestamps = 3;
    a.spec_k_drafts = 4;
    a.itn_given = true;
    // Given but false must become OFF. An option that was not given, such as diarize here, stays
    // DEFAULT.
    a.itn = false;
    a.pnc_given = true;
    a.pnc = true;
    a.style = 1;
    a.raw_tokens = true;
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // Holds the pointer list for the parameters, so it and the options must outlive the reads of
    // p.vocabulary below.
    std::vector<const char*> vocab;
    fill_run_params(a, p, vocab);
    EXPECT_EQ(p.task, RAVLIN_TASK_INSTRUCT);
    ASSERT_EQ(p.n_vocabulary, 2);
    EXPECT_STREQ(p.vocabulary[0], "Kavri");
    EXPECT_STREQ(p.vocabulary[1], "ravlin");
    EXPECT_STREQ(p.prompt, "context");
    // An unset text option arrives as null, not as "".
    EXPECT_EQ(p.prefix, nullptr);
    EXPECT_STREQ(p.language, "de");
    EXPECT_EQ(p.target_language, nullptr);
    EXPECT_EQ(p.timestamps, 3);
    EXPECT_EQ(p.spec_k_drafts, 4);
    EXPECT_EQ(p.itn, RAVLIN_SWITCH_OFF);
    EXPECT_EQ(p.pnc, RAVLIN_SWITCH_ON);
    EXPECT_EQ(p.diarize, RAVLIN_SWITCH_DEFAULT);
    EXPECT_EQ(p.transcript_style, 1);
    EXPECT_EQ(p.raw_tokens, 1);
    EXPECT_EQ(p.ext, nullptr);

    cli_args plain;
    plain.translate = true;
    ravlin_run_params q;
    ravlin_run_params_init(&q);
    // vocab still holds the two entries of the first call; a run without vocabulary must report
    // null and 0 all the same.
    fill_run_params(plain, q, vocab);
    EXPECT_EQ(q.task, RAVLIN_TASK_TRANSLATE);
    EXPECT_EQ(q.vocabulary, nullptr);
    EXPECT_EQ(q.n_vocabulary, 0);
    EXPECT_EQ(q.timestamps, 1);
    EXPECT_EQ(q.spec_k_drafts, -1);

    // Left uninitialised on purpose: fill_session_params has to initialise it, which the
    // struct_size check shows.
    ravlin_session_params sp;
    cli_args s;
    s.threads = 3;
    s.kv_type = 2;
    s.n_ctx = 448;
    fill_session_params(s, sp);
    EXPECT_EQ(sp.struct_size, sizeof(ravlin_session_params));
    EXPECT_EQ(sp.n_threads, 3);
    EXPECT_EQ(sp.kv_type, 2);
    EXPECT_EQ(sp.n_ctx, 448);
}

// With several stream options given, the choice goes to the first one the model accepts, in the
// order parakeet, buffered, voxtral.
TEST(StreamRecords, FirstAcceptedExtensionWins) {
    test::TempDir dir;
    ScriptedFamily fam("parakeet");
    fam.script.roles = RAVLIN_ROLE_RECOGNITION;
    const uint32_t pkst = RAVLIN_EXT_TAG('P', 'K', 'S', 'T'), pkbs = RAVLIN_EXT_TAG('P', 'K', 'B', 'S'),
                   vrst = RAVLIN_EXT_TAG('V', 'R', 'S', 'T');
    // Leaves out PKST, so the parakeet option set below cannot be chosen at first.
    fam.script.accepted_ext[RAVLIN_EXT_SLOT_STREAM] = {pkbs, vrst};
    const std::string path = dir.file("p.gguf");
    ravlin::fixtures::GgufWriter().set_str("general.architecture", "parakeet").write(path);
    ravlin_log_set(nullptr, nullptr);
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    ravlin_model* raw = nullptr;
    ASSERT_EQ(ravlin_model_load_file(path.c_str(), &lp, &raw), RAVLIN_OK);
    ModelPtr model(raw);

    cli_args a;
    a.stream_att_right = 6;  // not accepted: falls through to buffered
    a.stream_buf_chunk_ms = 560;
    a.stream_voxtral_delay = 6;
    // Reused for each call, so every choice must also replace the pointer and line left by the one
    // before.
    stream_ext_choice c;
    choose_stream_ext(a, model.get(), c);
    // The chosen pointer refers to a member of c itself, so c must stay in place while the pointer
    // is in use.
    EXPECT_EQ(c.chosen, &c.buffered);
    // Only the chunk length was given; the other two sides keep -1, and the printed line shows
    // them so.
    EXPECT_EQ(c.buffered.left_ms, -1);
    EXPECT_EQ(c.buffered.chunk_ms, 560);
    EXPECT_EQ(c.buffered.right_ms, -1);
    EXPECT_EQ(c.line, "stream: buffered (L,C,R)_ms=(-1,560,-1)\n");

    // Without the buffered option the choice moves on to voxtral, although the rejected parakeet
    // option is still set.
    a.stream_buf_chunk_ms = -1;
    choose_stream_ext(a, model.get(), c);
    EXPECT_EQ(c.chosen, &c.voxtral);
    EXPECT_EQ(c.voxtral.num_delay_tokens, 6);
    EXPECT_EQ(c.line, "stream: voxtral num_delay_tokens=6\n");

    // All three extensions are now accepted and all three options set, so only the order decides.
    fam.script.accepted_ext[RAVLIN_EXT_SLOT_STREAM] = {pkst, pkbs, vrst};
    a.stream_buf_chunk_ms = 560;
    choose_stream_ext(a, model.get(), c);
    EXPECT_EQ(c.chosen, &c.parakeet);
    EXPECT_EQ(c.parakeet.att_right, 6);
    EXPECT_EQ(c.line, "stream: att_context_right=6\n");

    // Without stream options nothing is chosen, and the previous line must be cleared.
    choose_stream_ext(cli_args{}, model.get(), c);
    EXPECT_EQ(c.chosen, nullptr);
    EXPECT_EQ(c.line, "");

    // 16 samples per millisecond: 40 ms gives 640. The largest input would overflow an int when
    // multiplied by 16, so the result stops at INT32_MAX.
    EXPECT_EQ(stream_slice_samples(40), 640);
    EXPECT_EQ(stream_slice_samples(1), 16);
    EXPECT_EQ(stream_slice_samples(INT32_MAX), INT32_MAX);
}

}  // namespace
}  // namespace ravlin_cli
