// Recognition runs through the engine, in process with scripted test families: the single
// file report, the output file, the streaming drive and batch lists in every mode.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include "arch/cohere_v2/cohere_v2.h"
#include "core/seams/test_family.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using ravlin::test_seams::ScriptedFamily;
using test::run_main;

// A final newline adds no empty element, because getline stops at the end of the text, and empty
// text gives an empty vector. A text with blank lines inside keeps them as empty elements.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What follows the model report of a single-file run.
std::string after_model_report(const std::string& out) {
    // Without the marker the whole output is returned, so a failed comparison shows everything the
    // program printed instead of an empty string.
    const size_t at = out.find("  max audio:");
    return at == std::string::npos ? out : out.substr(at);
}

// Base for the tests that need exact output: a scripted family answers in place of a real model,
// so the texts, times and statuses are known in advance. A test changes fam.script before it calls
// run_main, and a setting stays in force for later runs in the same test until it is replaced.
class AsrRun : public testing::Test {
protected:
    // The same name goes to the scripted family and to the architecture key of the model file
    // below. The two must agree for a run of that file to end in this script.
    AsrRun() : fam("parakeet") {
        fam.script.roles = RAVLIN_ROLE_RECOGNITION;
        fam.script.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_TOKEN;
        model = dir.file("m.gguf");
        ravlin::fixtures::GgufWriter().set_str("general.architecture", "parakeet").write(model);
    }
    // run_main runs in this process and the log setting belongs to no session, so it is set back
    // to null after each test rather than left for the next one.
    void TearDown() override { ravlin_log_set(nullptr, nullptr); }

    // A WAV of `seconds` of tone.
    std::string wav(const std::string& name, double seconds) const {
        // Files land in the test's own temporary directory, so a name used twice in one test
        // overwrites the earlier file.
        const std::string path = dir.file(name);
        ravlin::fixtures::write_wav(path, ravlin::fixtures::sine(seconds, 300.0));
        return path;
    }

    // The run answers by input length: 8000 samples a full result with timestamps,
    // 4000 a result whose raw text differs, 2000 a repeating run, else status 17.
    void script_by_length() {
        // The sample count is the only thing that selects the answer. At 16 kHz, 0.5 s gives 8000
        // samples, 0.25 s gives 4000 and 0.125 s gives 2000; 0.7 s gives 11200 and falls through
        // to the failure. Changing a clip length in a test therefore changes its scripted outcome.
        fam.script.run_hook = [](ravlin_session* s, const float*, int n, const ravlin_run_params&) {
            // The times are set before the branches, so a failing run carries them too. They add
            // up to 2500 + 10000 + 5000 us = 17.5 ms, the total in the realtime lines: 0.5 s /
            // 17.5 ms is 28.6, printed as 29x.
            s->mel_us = 2500;
            s->encode_us = 10000;
            s->decode_us = 5000;
            if (n == 8000) {
                s->text = s->raw_text = "hello world";
                s->detected_language = "en";
                s->returned_timestamps = RAVLIN_TIMESTAMPS_TOKEN;
                // The last value of each segment is the speaker: 0 prints no label, while 2
                // becomes "S2:" in the report and speaker_id 2 in JSON.
                s->segments = {{"hello", 0, 500, 0, 1, 0, 1, 0}, {"world", 500, 1000, 1, 1, 1, 1, 2}};
                s->words = {{"hello", 0, 500, 0, 0, 1}, {"world", 500, 1000, 1, 1, 1}};
                // 0.875 and 0.5 are exact in binary, so the three printed decimals cannot vary by
                // rounding. The second token keeps its leading space, which is why its report line
                // has two spaces before "world".
                s->tokens = {{11, "hello", 0.875f, 0, 500, 0, 0}, {12, " world", 0.5f, 500, 1000, 1, 1}};
                s->has_result = true;
                return RAVLIN_OK;
            }
            if (n == 4000) {
                // 0xC3 opens a two-byte UTF-8 character whose second byte is absent. Text output
                // passes the byte through, while the JSON lines must hold the replacement
                // character U+FFFD to stay valid. The tab and the quotes exercise JSON escaping.
                s->text = "tab\there \"q\" caf\xC3";  // a byte-level piece cut a character
                // Only a raw text that differs from the text appears as raw_text in the JSON line;
                // the other results set both to the same string and expect no such field.
                s->raw_text = "<|en|>" + s->text;
                s->has_result = true;
                return RAVLIN_OK;
            }
            if (n == 2000) {
                s->text = s->raw_text = "again again";
                // Both flags are set, yet the batch summary must count this file as stopped
                // repeating and not as truncated as well.
                s->truncated = s->repetition = true;
                // The run returns an error status but still has a result, so its text is reported
                // next to the error.
                s->has_result = true;
                return RAVLIN_ERR_OUTPUT_REPETITION;
            }
            // No text and no has_result here, which makes this the plain failure: callers get a
            // status and the times set above, nothing else.
            return RAVLIN_ERR_AUDIO_TOO_LONG;
        };
    }

    // Declared first, so it is destroyed last, after the family and the model path.
    test::TempDir dir;
    ScriptedFamily fam;
    std::string model;
};

// The whole tail of the report is compared as one string, so a changed order, an extra line or a
// different column width fails here. The expected values come from the 8000-sample branch of
// script_by_length.
TEST_F(AsrRun, SingleFileReportLineForLineAndOutputFile) {
    script_by_length();
    const std::string out = dir.file("out.txt");
    const auto r = run_main({"-q", "-m", model, "--timestamps", "token", "-o", out, wav("a.wav", 0.5)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(after_model_report(r.out),
              "  max audio:  unbounded (whole clip in one pass)\n"
              "run: ok\n"
              "text: hello world\n"
              "detected-language: en\n"
              "segments: 2\n"
              "  [   0.00 ->    0.50] hello\n"
              "  [   0.50 ->    1.00] S2: world\n"
              "words: 2\n"
              "  [   0.00 ->    0.50] hello\n"
              "  [   0.50 ->    1.00] world\n"
              "tokens: 2\n"
              "  [   0.00 ->    0.50] p=0.875 hello\n"
              "  [   0.50 ->    1.00] p=0.500  world\n"
              "  realtime:   29x (17.5 ms for 0.5 s)\n");
    // The file gets the transcript and one newline, with none of the timestamps or report lines.
    EXPECT_EQ(test::read_text(out), "hello world\n");
}

TEST_F(AsrRun, SingleFileStatusesNotesAndExitCodes) {
    script_by_length();
    struct Case {
        double seconds;
        std::string expected;  // after the model report
        std::string file;      // the output file afterwards
        int exit_code;
    };
    const std::vector<Case> cases = {
        // Repetition: the text is printed and written, with its note, and the run fails.
        {0.125,
         "  max audio:  unbounded (whole clip in one pass)\nrun: output repetition: decode stopped when the output began repeating itself\ntext: again again\n"
         "  note:      decode stopped when the output began repeating itself (repeats dropped); transcript is "
         "incomplete\n  realtime:   7x (17.5 ms for 0.1 s)\n",
         "again again\n", 1},
        // Any other failure: no text report, nothing written.
        {0.7, "  max audio:  unbounded (whole clip in one pass)\nrun: input audio too long for model context\n"
              "  realtime:   40x (17.5 ms for 0.7 s)\n", "", 1},
    };
    // Both cases write to the same o.txt. The second starts with "again again" from the first
    // still in it, so the empty text expected there also shows that a failed run does not leave an
    // older transcript behind.
    for (const Case& c : cases) {
        const std::string out = dir.file("o.txt");
        const auto r = run_main({"-q", "-m", model, "-o", out, wav("c.wav", c.seconds)});
        EXPECT_EQ(after_model_report(r.out), c.expected) << c.seconds;
        EXPECT_EQ(test::read_text(out), c.file) << c.seconds;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.seconds;
    }
}

// Three runs of the program share one model and one script that is altered in between: a truncated
// last repeat, a failure midway and a session that cannot be created.
TEST_F(AsrRun, TruncatedNoteLimitsAndRepeat) {
    int runs = 0;
    fam.script.features = 1u << 2;  // long audio chunked internally
    // The counter is captured by reference and tells the repeats apart: 1 and 2 succeed, 3 is
    // truncated but keeps its text. The hook sets no times, and the expected report accordingly
    // has no realtime line.
    fam.script.run_hook = [&runs](ravlin_session* s, const float*, int, const ravlin_run_params&) {
        ++runs;
        s->text = "run " + std::to_string(runs);
        s->has_result = true;
        s->truncated = runs == 3;
        return runs == 3 ? RAVLIN_ERR_OUTPUT_TRUNCATED : RAVLIN_OK;
    };
    auto r = run_main({"-q", "-m", model, "-r", "3", wav("a.wav", 0.5)});
    EXPECT_EQ(runs, 3);
    // Three runs give one report, that of the last: "run 3" is printed and the texts of the first
    // two are not.
    EXPECT_EQ(after_model_report(r.out),
              "  max audio:  unbounded (long audio chunked internally)\nrun: output truncated: decode hit the context/generation cap before end-of-stream\ntext: run 3\n"
              "  note:      output truncated (hit the model's context/generation cap before end-of-stream); "
              "transcript is incomplete\n");
    EXPECT_EQ(r.exit_code, 1);

    // A failure stops the repeat loop at once.
    runs = 0;
    // The count must restart at 0 for this hook to fail on the second of five runs. A total of 2
    // then proves that runs 3 to 5 did not happen. No result is set, hence no text line.
    fam.script.run_hook = [&runs](ravlin_session*, const float*, int, const ravlin_run_params&) {
        return ++runs == 2 ? RAVLIN_ERR_OUT_OF_MEMORY : RAVLIN_OK;
    };
    r = run_main({"-q", "-m", model, "-r", "5", wav("a.wav", 0.5)});
    EXPECT_EQ(runs, 2);
    EXPECT_NE(r.out.find("\nrun: out of memory\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("text:"), std::string::npos);
    EXPECT_EQ(r.exit_code, 1);

    // Session creation failure.
    fam.script.init_status = RAVLIN_ERR_OUT_OF_MEMORY;
    // This case comes last because init_status stays set in the script and would stop later runs
    // in this test as well.
    r = run_main({"-q", "-m", model, wav("a.wav", 0.5)});
    EXPECT_EQ(r.err, "context init: out of memory\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(AsrRun, StreamingDriveLineForLine) {
    fam.script.caps.supports_streaming = 1;
    // One text per feed. The third repeats the second, and its feed line is expected without a
    // partial: a partial is printed when the text has changed.
    fam.script.stream_texts = {"hel", "hello", "hello", "hello wor"};
    fam.script.stream_final = "hello world";
    // The first run below passes --stream-att-right, and this is the tag the scripted family
    // accepts in its stream slot for it.
    fam.script.accepted_ext[RAVLIN_EXT_SLOT_STREAM] = {RAVLIN_EXT_TAG('P', 'K', 'S', 'T')};
    const std::string out = dir.file("out.txt");
    // 0.35 s = 5600 samples: three full slices of 1600 and a last one of 800.
    auto r = run_main({"-q", "-m", model, "--stream-chunk-ms", "100", "--stream-att-right", "6", "-o", out,
                       wav("a.wav", 0.35)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 100 ms at 16 kHz is 1600 samples. The input column grows by 100 ms per full slice and by 50
    // ms for the last 800 samples, ending at 350 ms. The final text comes from stream_final, not
    // from the last partial "hello wor".
    EXPECT_EQ(after_model_report(r.out),
              "  max audio:  unbounded (whole clip in one pass)\n"
              "stream: chunk=100 ms (1600 samples)\n"
              "stream: att_context_right=6\n"
              "  feed[ 0]: input=100 ms buffered=100 ms  partial=\"hel\"\n"
              "  feed[ 1]: input=200 ms buffered=200 ms  partial=\"hello\"\n"
              "  feed[ 2]: input=300 ms buffered=300 ms\n"
              "  feed[ 3]: input=350 ms buffered=350 ms  partial=\"hello wor\"\n"
              "  finalize: status=ok revision=4 input=350 ms committed=350 ms\n"
              "run: ok\n"
              "text: hello world\n");
    // 5600 / 1600 is 3.5, so the short rest of the clip takes a fourth feed.
    EXPECT_EQ(fam.calls.stream_feed, 4);
    EXPECT_EQ(test::read_text(out), "hello world\n");

    // A failing feed ends the drive with its status.
    fam.script.stream_feed_hook = [](ravlin_session*, const float*, int, ravlin_stream_update*) {
        return RAVLIN_ERR_BACKEND;
    };
    r = run_main({"-q", "-m", model, "--stream-chunk-ms", "100", wav("a.wav", 0.35)});
    EXPECT_EQ(r.err, "stream_feed[0]: backend error\n");
    EXPECT_NE(r.out.find("\nrun: backend error\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 1);

    // A model without streaming is refused before any feed.
    fam.script.caps.supports_streaming = 0;
    // The counter still holds the feeds of the two runs above. Without this reset the zero
    // expected below could not show that the refusal came first.
    fam.calls.stream_feed = 0;
    r = run_main({"-q", "-m", model, "--stream-chunk-ms", "40", wav("a.wav", 0.35)});
    EXPECT_EQ(r.err,
              "stream: model does not advertise supports_streaming; use a streaming-capable model or drop "
              "--stream-chunk-ms\n");
    EXPECT_EQ(fam.calls.stream_feed, 0);
    EXPECT_EQ(r.exit_code, 1);
}

// One list through every batch mode: a full result, an unreadable file, a raw text that
// differs (and a character cut by the tokenizer), a repeating run and a failed run.
class AsrBatch : public AsrRun {
protected:
    // Runs after the base constructor, so the directory and the model path already exist. Tests
    // that need another list overwrite the list file afterwards.
    void SetUp() override {
        // Needed before any run: the lengths chosen below, 0.5, 0.25, 0.125 and 0.7 s, select the
        // four scripted outcomes. missing.wav is named but not created.
        script_by_length();
        files = {wav("a.wav", 0.5), dir.file("missing.wav"), wav("b.wav", 0.25), wav("c.wav", 0.125),
                 wav("d.wav", 0.7)};
        list = dir.file("list.txt");
        std::string body;
        // Each path ends in CRLF and is followed by a blank line. The tests expect five files with
        // clean names, so the reader has to drop the carriage return and skip empty lines.
        for (const std::string& f : files) body += f + "\r\n\n";
        test::write_text(list, body);
    }

    // The expected JSON for files[0]. Words and tokens are in the scripted result but not in the
    // line, and speaker_id appears for the second segment alone, since the first has speaker 0.
    std::string line_a() const {
        return "{\"file\":\"" + files[0] +
               "\",\"text\":\"hello world\",\"segments\":[{\"t0_ms\":0,\"t1_ms\":500,\"text\":\"hello\"},"
               "{\"t0_ms\":500,\"t1_ms\":1000,\"speaker_id\":2,\"text\":\"world\"}],"
               "\"mel_ms\":2.5,\"encode_ms\":10.0,\"decode_ms\":5.0}";
    }
    // No time fields: the file could not be read, so there was no run to measure.
    std::string line_missing() const {
        return "{\"file\":\"" + files[1] + "\",\"text\":\"\",\"error\":\"wav: could not open WAV file '" + files[1] +
               "'\"}";
    }
    // The cut byte 0xC3 turns into EF BF BD, the UTF-8 form of U+FFFD, in both text fields. No
    // segments key is expected because this result sets no segments.
    std::string line_b() const {
        return "{\"file\":\"" + files[2] +
               "\",\"text\":\"tab\\there \\\"q\\\" caf\xEF\xBF\xBD\",\"raw_text\":\"<|en|>tab\\there \\\"q\\\" "
               "caf\xEF\xBF\xBD\",\"mel_ms\":2.5,\"encode_ms\":10.0,\"decode_ms\":5.0}";
    }
    // A repeating run keeps its text and its times and carries the error as well, so a reader of
    // the JSON must not take an error to mean an empty text.
    std::string line_c() const {
        return "{\"file\":\"" + files[3] +
               "\",\"text\":\"again again\",\"mel_ms\":2.5,\"encode_ms\":10.0,\"decode_ms\":5.0,"
               "\"error\":\"output repetition: decode stopped when the output began repeating itself\"}";
    }
    // `times` are the failed run's: a batch keeps none for a failed utterance.
    std::string line_d(const std::string& times = "\"mel_ms\":2.5,\"encode_ms\":10.0,\"decode_ms\":5.0") const {
        return "{\"file\":\"" + files[4] + "\",\"text\":\"\"," + times + ","
               "\"error\":\"input audio too long for model context\"}";
    }

    // The JSON lines of a run after its header, each checked with a strict parser.
    std::vector<std::string> json_lines(const test::ProgramResult& r) {
        // Takes the header off and returns the remaining lines for an exact comparison. The checks
        // are EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns a vector.
        std::vector<std::string> lines = lines_of(r.out);
        for (const std::string& l : lines) {
            nlohmann::json j;
            // The parser throws on malformed JSON and on invalid UTF-8, so a raw 0xC3 byte in a
            // line would be caught here.
            EXPECT_NO_THROW(j = nlohmann::json::parse(l)) << l;
        }
        EXPECT_FALSE(lines.empty());
        // The check above does not stop the function, so this return guards lines[0] and the erase
        // below.
        if (lines.empty()) return lines;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"type":"batch_header","load_ms":[0-9]+\.[0-9]\})")))
            << lines[0];
        lines.erase(lines.begin());
        return lines;
    }

    // The line_ helpers refer to these paths by index, so the order set in SetUp must not change
    // without them.
    std::vector<std::string> files;
    std::string list;
};

// The same five files go through serial and grouped runs, and the lines must match in content and
// order. With groups of 2 the list splits into a and missing, b and c, then d. The missing file is
// reported while its group is read, hence before a. Groups of 8 take the whole list at once and
// give the same order.
TEST_F(AsrBatch, JsonLinesInEveryMode) {
    const std::string k_no_times = "\"mel_ms\":0.0,\"encode_ms\":0.0,\"decode_ms\":0.0";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"serial", {}, {line_a(), line_missing(), line_b(), line_c(), line_d()}},
        // In groups an unreadable file is reported when its group is read.
        {"groups of 2", {"--batch-size", "2"}, {line_missing(), line_a(), line_b(), line_c(), line_d(k_no_times)}},
        {"groups of 8", {"--batch-size", "8"}, {line_missing(), line_a(), line_b(), line_c(), line_d(k_no_times)}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-q", "--batch", list, "--batch-jsonl", "-m", model};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        fam.record.run_batch = nullptr;  // the engine runs the group one utterance at a time
        const auto r = run_main(args);
        EXPECT_EQ(json_lines(r), c.expected) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.exit_code, 1) << c.name;  // two files failed
    }
}

TEST_F(AsrBatch, TextModeSummaryAndOutputFile) {
    const std::string out = dir.file("out.txt");
    const auto r = run_main({"-q", "--batch", list, "-m", model, "-o", out});
    // The number in brackets is the position in the list, not a count of processed files: 2 is
    // absent because the unreadable file is reported on stderr. The cut byte is printed as it is.
    EXPECT_EQ(r.out, "[1/5] " + files[0] + "\n  text: hello world\n" +
                         "[3/5] " + files[2] + "\n  text: tab\there \"q\" caf\xC3\n" +
                         "[4/5] " + files[3] + "  (stopped repeating)\n  text: again again\n" +
                         "[5/5] " + files[4] + "  ERROR: input audio too long for model context\n");
    // The summary adds up to 5: a and b are ok, c stopped repeating, and the missing file and d
    // failed.
    EXPECT_EQ(r.err, "batch: 5 files\nSKIP " + files[1] + ": could not open WAV file '" + files[1] +
                         "'\nbatch: 2 ok, 0 truncated, 1 stopped repeating, 2 failed out of 5\n");
    // One line per processed file, an empty one for the failed run, none for the unreadable one.
    EXPECT_EQ(test::read_text(out), "hello world\ntab\there \"q\" caf\xC3\nagain again\n\n");
    EXPECT_EQ(r.exit_code, 1);

    // Without failures a repeating file does not fail the batch.
    test::write_text(list, files[0] + "\n" + files[3] + "\n");
    // The single-file run exits with 1 for the same repetition; in a batch it is counted in the
    // summary but leaves the exit code at 0.
    EXPECT_EQ(run_main({"-q", "--batch", list, "-m", model}).exit_code, 0);
}

// When the call for a whole group fails, every file read for it must still get its own line with
// that status. Groups of 3 hold a, missing and b, then c and d. The lines carry no times, as no
// result exists to take them from.
TEST_F(AsrBatch, FailedBatchCallWithoutResults) {
    fam.record.run_batch = [](ravlin_session*, const float* const*, const int*, int, const ravlin_run_params&) -> ravlin_status {
        return RAVLIN_ERR_OUT_OF_MEMORY;
    };
    auto r = run_main({"-q", "--batch", list, "--batch-jsonl", "--batch-size", "3", "-m", model});
    const std::string fail = "\",\"text\":\"\",\"error\":\"out of memory\"}";
    EXPECT_EQ(json_lines(r), (std::vector<std::string>{line_missing(), "{\"file\":\"" + files[0] + fail,
                                                         "{\"file\":\"" + files[2] + fail,
                                                         "{\"file\":\"" + files[3] + fail,
                                                         "{\"file\":\"" + files[4] + fail}));
    EXPECT_EQ(r.exit_code, 1);

    // In text mode the same failure leaves stdout empty. The five failures are the four readable
    // files and the missing one.
    r = run_main({"-q", "--batch", list, "--batch-size", "3", "-m", model});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("batch: 0 ok, 0 truncated, 0 stopped repeating, 5 failed out of 5\n"), std::string::npos);
}

TEST_F(AsrBatch, ACraftedHeaderFailsOnlyItsFile) {
    // Two float channels claiming 4 GB of data in a file of a few bytes.
    const std::string crafted = dir.file("crafted.wav");
    // 32 floats in two channels are 16 frames of 8 bytes. The claimed 0xFFFFFFF0 bytes are
    // 4294967280 / 8 = 536870910 frames, the two numbers in the expected message.
    ravlin::fixtures::write_wav(crafted, std::vector<float>(32, 0.1f),
                                {.channels = 2, .format = ravlin::fixtures::WavFormat::float32,
                                 .claimed_data_bytes = 0xFFFFFFF0});
    test::write_text(list, crafted + "\n" + files[0] + "\n");
    fam.record.run_batch = nullptr;
    // The bad file is first in the list, so the serial and the grouped order are the same and one
    // expectation serves both sizes.
    for (const char* size : {"0", "2"}) {
        const auto r = run_main({"-q", "--batch", list, "--batch-jsonl", "--batch-size", size, "-m", model});
        EXPECT_EQ(json_lines(r),
                  (std::vector<std::string>{"{\"file\":\"" + crafted +
                                                "\",\"text\":\"\",\"error\":\"wav: WAV decode short read: expected "
                                                "536870910 frames, got 16\"}",
                                            line_a()}))
            << size;
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST_F(AsrBatch, StreamedFilesStartFromAResetStream) {
    fam.script.caps.supports_streaming = 1;
    fam.script.stream_texts = {"streamed"};
    // A float WAV holding a NaN: the engine refuses that feed and leaves the stream active.
    const std::string nan_wav = dir.file("nan.wav");
    std::vector<float> samples = ravlin::fixtures::sine(0.25, 300.0);
    // Sample 100 lies in the first slice of 1600, so the very first feed is the one refused. The
    // file is written as float32 because integer samples cannot hold a NaN.
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    ravlin::fixtures::write_wav(nan_wav, samples, {.format = ravlin::fixtures::WavFormat::float32});
    test::write_text(list, nan_wav + "\n" + files[0] + "\n" + files[2] + "\n");
    const auto r = run_main({"-q", "--batch", list, "--batch-jsonl", "--stream-chunk-ms", "100", "-m", model});
    const std::vector<std::string> lines = json_lines(r);
    // ASSERT, because the code below indexes all three lines.
    ASSERT_EQ(lines.size(), 3u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["error"], "invalid argument");
    for (size_t i = 1; i < 3; ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(j["text"], "streamed") << lines[i];
        EXPECT_FALSE(j.contains("error")) << lines[i];
    }
    // Each file begins a stream of its own, but the refused one is not finalized: three begins,
    // two finalizes. The two files after it must come out without an error although that stream
    // was left active.
    EXPECT_EQ(fam.calls.stream_begin, 3);
    EXPECT_EQ(fam.calls.stream_finalize, 2);
    EXPECT_EQ(r.exit_code, 1);
}

// A small Whisper model with random weights: the text is noise, but every line of the
// report and every JSON line must still have its form.
class WhisperRun : public testing::Test {
protected:
    // The model and the clip are made once for the suite and shared by its tests. Tests add their
    // own files to the same directory, so a new test needs names that do not clash with
    // whisper.gguf and a.wav.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        ravlin::fixtures::WhisperGeometry g;
        // The width has to divide evenly among the heads: 64 over 2 heads gives 32 each.
        g.n_audio_state = g.n_text_state = 64;
        g.n_audio_head = g.n_text_head = 2;
        g.n_audio_layer = g.n_text_layer = 1;
        ravlin::fixtures::GgufWriter w;
        ravlin::fixtures::whisper_gguf_model(w, g);
        w.write(dir_->file("whisper.gguf"));
        ravlin::fixtures::write_wav(dir_->file("a.wav"), ravlin::fixtures::sine(1.5, 300.0));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override { ravlin_log_set(nullptr, nullptr); }

    // Options that keep a random model short: one window, one sampled attempt.
    static std::vector<std::string> args(std::vector<std::string> extra) {
        std::vector<std::string> a = {"-q", "-m", dir_->file("whisper.gguf"), "--timestamps", "none",
                                      "--temperature", "1", "--threads", "2"};
        // The extras go after the fixed options, so a test can end its list with the audio path.
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    static test::TempDir* dir_;
};
test::TempDir* WhisperRun::dir_ = nullptr;

TEST_F(WhisperRun, TextReportAndOutputFile) {
    const std::string out = dir_->file("out.txt");
    const auto r = run_main(args({"-o", out, dir_->file("a.wav")}));
    const std::vector<std::string> lines = lines_of(after_model_report(r.out));
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "  max audio:  unbounded (long audio chunked internally)");
    ASSERT_EQ(lines[1].rfind("run: ", 0), 0u) << r.out;
    const std::string status = lines[1].substr(5);
    // Random weights may end in any of these three ways, and each keeps a text. Any other status
    // would mean the run itself broke, and the text checks below would have nothing to look at.
    const bool kept = status == "ok" || status == ravlin_status_string(RAVLIN_ERR_OUTPUT_TRUNCATED) ||
                      status == ravlin_status_string(RAVLIN_ERR_OUTPUT_REPETITION);
    ASSERT_TRUE(kept) << r.out;
    ASSERT_EQ(lines[2].rfind("text: ", 0), 0u);
    // a sampled text may hold line breaks: the report shows the file's text whole
    const std::string file = test::read_text(out);
    // The file already ends in a newline, so it can be appended to "text: " as it is. An empty
    // transcript leaves a lone newline in the file, while the report prints "(empty)" for it.
    EXPECT_NE(r.out.find("\ntext: " + (file == "\n" ? std::string("(empty)\n") : file)), std::string::npos)
        << "file: " << file << "\nreport: " << r.out;
    // The last line is taken rather than a fixed index, because line breaks in the text or a note
    // about the status move it down.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(  realtime:   [0-9]+x \([0-9]+\.[0-9] ms for 1\.5 s\))")))
        << lines.back();
    EXPECT_EQ(r.exit_code, status == "ok" ? 0 : 1);
}

TEST_F(WhisperRun, BatchJsonLinesParseStrictly) {
    const std::string list = dir_->file("list.txt");
    test::write_text(list, dir_->file("a.wav") + "\n" + dir_->file("none.wav") + "\n" + dir_->file("a.wav") + "\n");
    for (const char* size : {"0", "2"}) {
        const auto r = run_main(args({"--batch", list, "--batch-jsonl", "--batch-size", size}));
        const std::vector<std::string> lines = lines_of(r.out);
        // One header and three files. A sampled text may contain line breaks, so the count also
        // shows that they are escaped inside the JSON line.
        ASSERT_EQ(lines.size(), 4u) << r.out;
        size_t processed = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            nlohmann::json j;
            ASSERT_NO_THROW(j = nlohmann::json::parse(lines[i])) << lines[i];
            // Found by name and not by position: a grouped run may report the unreadable file
            // ahead of the others in its group.
            if (j["file"] == dir_->file("none.wav")) continue;
            ++processed;
            EXPECT_TRUE(j["text"].is_string());
            EXPECT_GT(j["encode_ms"].get<double>(), 0.0) << lines[i];
            EXPECT_FALSE(j.contains("segments"));  // no timestamps asked for
        }
        // a.wav is listed twice and must be run twice; equal paths are not merged.
        EXPECT_EQ(processed, 2u) << size;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(WhisperRun, WhisperOptionsReachTheFamily) {
    // Prompt placement on every window needs conditioning on the previous text: the
    // family refuses the record, which shows it was attached.
    auto r = run_main(args({"--prompt-condition", "all", dir_->file("a.wav")}));
    EXPECT_NE(r.out.find("\nrun: invalid argument\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 1);
    r = run_main(args({"--prompt-condition", "all", "--condition-on-prev-tokens", dir_->file("a.wav")}));
    // Only the absence of the refusal is checked, since a random model may still end truncated or
    // repeating.
    EXPECT_EQ(r.out.find("\nrun: invalid argument\n"), std::string::npos) << r.out;
}

TEST_F(AsrRun, WhisperOptionsIgnoredByAFamilyWithoutTheRecord) {
    // The same --prompt-condition value that the Whisper family refuses on its own passes here,
    // because this family is not given the record at all and the run goes on as usual.
    const auto r = run_main({"-q", "-m", model, "--prompt-condition", "all", "--initial-prompt", "x", wav("a.wav", 0.5)});
    EXPECT_NE(r.out.find("\nrun: ok\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0);
}

// A generated Cohere v2 model end to end: its successor decoder writes a
// known text whatever the audio, with word timestamps or without.
TEST(CohereV2Cli, TranscribesAGeneratedModel) {
    test::TempDir dir;
    const ravlin::fixtures::CohereV2Geometry g = ravlin::fixtures::cohere_v2_successor_geometry();
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::cohere_v2_gguf_model(
        w, g, {.edit = ravlin::fixtures::cohere_v2_successor_edit(g, ravlin::fixtures::cohere_v2_english_script(g))});
    w.write(dir.file("cohere_v2.gguf"));
    ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(1.0, 300.0));
    for (const char* ts : {"none", "word"}) {
        // A separate file per mode, so the second pass cannot succeed on text written by the
        // first.
        const std::string out = dir.file(std::string("out_") + ts + ".txt");
        const auto r = run_main({"-q", "-m", dir.file("cohere_v2.gguf"), "--timestamps", ts, "--language", "en",
                                 "--threads", "2", "-o", out, dir.file("a.wav")});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\ntext: hello the cat sat.\n"), std::string::npos) << r.out;
        EXPECT_EQ(test::read_text(out), "hello the cat sat.\n") << ts;
    }
}

// Refusals before any decoding: each prints its status and its error line.
TEST(CohereV2Cli, RefusesWhatTheModelCannotRun) {
    test::TempDir dir;
    ravlin::fixtures::CohereV2Geometry g = ravlin::fixtures::cohere_v2_successor_geometry();
    // The two lists run in parallel, names and their token ids, and must be changed together
    // before the model is written.
    g.styles = {"verbatim"};  // no clean style in the prompt lists
    g.style_ids = {g.vocab.id("<|verbatim|>")};
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::cohere_v2_gguf_model(
        w, g, {.edit = ravlin::fixtures::cohere_v2_successor_edit(g, ravlin::fixtures::cohere_v2_english_script(g))});
    w.write(dir.file("cohere_v2.gguf"));
    ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(0.5, 300.0));
    // 40 / 16000 s is exactly 40 samples, below the 64 named in the expected error.
    ravlin::fixtures::write_wav(dir.file("short.wav"), ravlin::fixtures::sine(40.0 / 16000, 300.0));
    // Each case breaks one thing and leaves the rest valid. The context case uses 3 because the
    // prompt itself takes 3 tokens, which leaves no place for output.
    const struct {
        std::vector<std::string> options;
        const char* wav;
        const char* status;
        const char* error;
    } cases[] = {
        {{"--style", "clean"}, "a.wav", "invalid argument", "cohere_v2: transcript style \"clean\" is not in the model's prompt"},
        {{"--language", "fr"}, "a.wav", "unsupported language", "cohere_v2: unsupported language \"fr\""},
        {{"--n-ctx", "3"}, "a.wav", "invalid argument", "cohere_v2: n_ctx 3 leaves no room for the 3-token prompt"},
        {{}, "short.wav", "invalid argument", "cohere_v2: audio too short (40 samples, need >= 64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Unlike the other runs this one has no -q, and the error line is looked for in both
        // streams, so the test does not depend on which one carries it.
        std::vector<std::string> args = {"-m", dir.file("cohere_v2.gguf"), "--threads", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.file(c.wav));
        const auto r = run_main(args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.out.find(std::string("\nrun: ") + c.status), std::string::npos) << r.out;
        EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
        // A refused run must not print a transcript line, not even an empty one.
        EXPECT_EQ(r.out.find("\ntext: "), std::string::npos) << r.out;
    }
}

// With dumping on at the full level, the program writes exactly the dumps the
// family lists for a single pass with word timestamps (five step graphs: four
// words and the full stop after the first token, then the end token).
TEST(CohereV2Cli, FullDumpsOfASinglePass) {
    test::TempDir dir;
    const ravlin::fixtures::CohereV2Geometry g = ravlin::fixtures::cohere_v2_successor_geometry();
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::cohere_v2_gguf_model(
        w, g, {.edit = ravlin::fixtures::cohere_v2_successor_edit(g, ravlin::fixtures::cohere_v2_english_script(g))});
    w.write(dir.file("cohere_v2.gguf"));
    ravlin::cohere_v2::HParams hp;
    // The hyperparameters are read from the same GGUF data that was written to the file, so the
    // expected names are derived from the model the program loads.
    ASSERT_EQ(ravlin::cohere_v2::read_hparams(w.gguf(), hp), RAVLIN_OK);
    ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(1.0, 300.0));
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directory(dumps);
    // run_cli is used here and not run_main because it takes the environment settings for the run.
    // The string ends in a space, as more text follows it on the command line.
    const auto r = test::run_cli({"-q", "-m", dir.file("cohere_v2.gguf"), "--timestamps", "word", "--threads", "2",
                                  dir.file("a.wav")},
                                 "RAVLIN_DUMP_DIR=" + dumps + " RAVLIN_COHERE_V2_DUMP_LEVEL=full ");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Directory order is unspecified, so both sides are compared as sets. Equality catches a
    // missing dump as well as one the family does not list.
    std::set<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dumps))
        if (e.path().extension() == ".json") written.insert(e.path().stem().string());
    // The final 5 is the number of step graphs explained above; a script with a different number
    // of tokens needs another value here.
    const std::vector<std::string> names = ravlin::cohere_v2::piece_dump_names(hp, 3, false, 0, 3, 5);
    EXPECT_EQ(written, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace ravlin_cli
