// Batch reporting: text blocks and JSON lines per file, counters, the output file and
// the exit status; and the lines of the streaming drive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "batch.h"
#include "ravlin.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

// The four timings differ so that a swapped field shows. The JSON row below expects 2.0, 3.0 and
// 4.0 for mel, encode and decode, so the leading 1.0 must not appear there.
run_result with_text(const std::string& text) {
    run_result r;
    r.has_text = true;
    r.text = text;
    r.raw_text = text;
    r.has_raw_text = true;
    r.timings = {1.0f, 2.0f, 3.0f, 4.0f};
    return r;
}

struct Captured {
    // The -1 is a value the reporter cannot return, so a run that never stored its exit code fails
    // the comparison.
    std::string out, err, file;
    std::string summary;
    int exit_code = -1;
};

// Feeds one mixed batch through a reporter: ok, unreadable, truncated, repeating, failed
// run, and a batched call without results.
Captured mixed_batch(bool jsonl, FILE* file, const std::string& file_path) {
    Captured c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The count of 7 matches the calls below: four processed files, one unreadable WAV and two
    // paths in the failed call.
    BatchReporter b(jsonl, file, file_path, 7);
    b.processed(0, "a.wav", 0, with_text("alpha"));
    // No index is passed here, so the text output jumps from [1/7] to [3/7]. The next processed
    // file must still give its own list position, 2.
    b.wav_failed("b.wav", "WAV file is empty");
    b.processed(2, "c.wav", 18, with_text("cut sh"));
    b.processed(3, "d.wav", 19, with_text("again again"));
    // Status 17 is a plain failure, so its text must appear neither on stdout nor in the output
    // file, although the result carries one.
    b.processed(4, "e.wav", 17, with_text("not shown"));
    b.call_failed({"f.wav", "g.wav"}, 7);
    c.summary = b.summary();
    c.exit_code = b.exit_code();
    std::fflush(stdout);
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.ok(), 1);
    EXPECT_EQ(b.truncated(), 1);
    EXPECT_EQ(b.repeating(), 1);
    // The four are b.wav, e.wav, f.wav and g.wav: an unreadable file, a failed run and both paths
    // of the failed call.
    EXPECT_EQ(b.failed(), 4);
    return c;
}

TEST(BatchReporter, TextMode) {
    test::TempDir dir;
    const std::string path = dir.file("out.txt");
    FILE* f = std::fopen(path.c_str(), "wb");
    const Captured c = mixed_batch(false, f, path);
    // Closing comes before the file is read back below, so the comparison sees everything that was
    // written.
    std::fclose(f);
    EXPECT_EQ(c.out,
              "[1/7] a.wav\n  text: alpha\n"
              "[3/7] c.wav  (truncated)\n  text: cut sh\n"
              "[4/7] d.wav  (stopped repeating)\n  text: again again\n"
              "[5/7] e.wav  ERROR: input audio too long for model context\n");
    // f.wav and g.wav leave no trace on either stream in text mode; only the failed count of the
    // summary shows them.
    EXPECT_EQ(c.err, "SKIP b.wav: WAV file is empty\n");
    EXPECT_EQ(c.summary, "batch: 1 ok, 1 truncated, 1 stopped repeating, 4 failed out of 7\n");
    EXPECT_EQ(c.exit_code, 1);
    // Every processed file adds its text and one line feed; a failed run an empty line;
    // unreadable files and failed calls add nothing.
    EXPECT_EQ(test::read_text(path), "alpha\ncut sh\nagain again\n\n");
}

TEST(BatchReporter, JsonLinesParseStrictly) {
    // With a null output stream the processed calls must still count as successful writes. JSON
    // mode also moves the unreadable file from stderr to a row on stdout, hence the empty stderr.
    const Captured c = mixed_batch(true, nullptr, "");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.summary, "");
    std::istringstream lines(c.out);
    std::vector<nlohmann::json> rows;
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json j;
        // The parser rejects trailing characters, so two objects run together on one line would
        // fail here.
        ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
        rows.push_back(j);
    }
    // Seven rows for seven files, since each outcome prints a row in this mode. The assertion
    // stops the test before the fixed indices below could read past the end.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(c.out.substr(0, c.out.find('\n')),
              "{\"file\":\"a.wav\",\"text\":\"alpha\",\"mel_ms\":2.0,\"encode_ms\":3.0,\"decode_ms\":4.0}");
    EXPECT_EQ(rows[1]["error"], "wav: WAV file is empty");
    EXPECT_EQ(rows[2]["error"], ravlin_status_string(18));
    EXPECT_EQ(rows[2]["text"], "cut sh");
    EXPECT_EQ(rows[4]["text"], "");
    EXPECT_EQ(rows[4]["error"], "input audio too long for model context");
    EXPECT_EQ(rows[5], nlohmann::json::parse(R"({"file":"f.wav","text":"","error":"out of memory"})"));
    EXPECT_EQ(rows[6]["file"], "g.wav");
}

TEST(BatchReporter, TruncatedAndRepeatingDoNotFailTheBatchButAWriteFailureDoes) {
    testing::internal::CaptureStdout();
    BatchReporter b(false, nullptr, "", 2);
    b.processed(0, "a.wav", 18, with_text("x"));
    b.processed(1, "b.wav", 19, with_text("y"));
    EXPECT_EQ(b.exit_code(), 0);

    // On Linux this device opens normally and fails writes for lack of space. Where it cannot be
    // opened the check is skipped.
    FILE* full = std::fopen("/dev/full", "wb");
    if (full) {
        testing::internal::CaptureStderr();
        BatchReporter w(false, full, "/dev/full", 1);
        w.processed(0, "a.wav", 0, with_text("x"));
        // The message is expected before the stream is closed. The text is short enough to sit in
        // the stream's buffer, so the write has to be flushed inside the processed call for the
        // failure to show in time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot write /dev/full\n");
        EXPECT_EQ(w.exit_code(), 1);
        std::fclose(full);
    }
    testing::internal::GetCapturedStdout();
}

TEST(BatchReporter, AFileThatThrewFailsAloneWithItsMessage) {
    for (const bool jsonl : {false, true}) {
        testing::internal::CaptureStdout();
        BatchReporter b(jsonl, nullptr, "", 2);
        b.file_error(0, "a.wav", "std::bad_alloc");
        b.processed(1, "b.wav", 0, with_text("fine"));
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.failed(), 1);
        EXPECT_EQ(b.ok(), 1);
        EXPECT_EQ(b.exit_code(), 1);
        // The JSON branch compares just the first row, line feed included, because the second row
        // also carries timings. Text blocks have none and are compared whole.
        if (jsonl)
            EXPECT_EQ(out.substr(0, out.find('\n') + 1), "{\"file\":\"a.wav\",\"text\":\"\",\"error\":\"std::bad_alloc\"}\n");
        else
            EXPECT_EQ(out, "[1/2] a.wav  ERROR: std::bad_alloc\n[2/2] b.wav\n  text: fine\n");
    }
}

TEST(StreamLines, ChunkFeedAndFinalize) {
    // 40 ms at 16 samples per millisecond gives 640 samples.
    EXPECT_EQ(stream_chunk_line(40, 640), "stream: chunk=40 ms (640 samples)\n");
    // The false flag hides the partial text even though "x" is passed. The index is padded to two
    // places, as the 12 in the next case shows.
    EXPECT_EQ(feed_line(0, 40, 40, false, "x"), "  feed[ 0]: input=40 ms buffered=40 ms\n");
    EXPECT_EQ(feed_line(12, 520, 120, true, "hello wor"),
              "  feed[12]: input=520 ms buffered=120 ms  partial=\"hello wor\"\n");
    // With the flag set, a null partial must print as an empty quoted string rather than be left
    // out.
    EXPECT_EQ(feed_line(3, 160, 0, true, nullptr), "  feed[ 3]: input=160 ms buffered=0 ms  partial=\"\"\n");
    EXPECT_EQ(finalize_line("ok", 7, 2000, 2000), "  finalize: status=ok revision=7 input=2000 ms committed=2000 ms\n");
}

}  // namespace
}  // namespace ravlin_cli
