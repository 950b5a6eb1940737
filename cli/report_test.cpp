// Output formats: JSON escaping and fragments, the text report, batch blocks, the output
// file and log lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "app.h"
#include "json.h"
#include "report.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

TEST(JsonEscape, ControlQuoteAndBackslash) {
    EXPECT_EQ(json_escape("a\tb\"c\\d\x01"
                          "e\n\r\x1f\x7f"),
              "a\\tb\\\"c\\\\d\\u0001e\\n\\r\\u001f\x7f");
    EXPECT_EQ(json_escape(nullptr), "");
    EXPECT_EQ(json_escape("Grüße – 日本 🎙"), "Grüße – 日本 🎙");
}

// A cut but so far valid prefix collapses into one replacement, while bytes that cannot belong to
// a sequence get one each. For ED A0 80, A0 may not follow ED, so ED, A0 and 80 are replaced
// separately, which gives three.
TEST(JsonEscape, IllFormedUtf8BecomesReplacementCharacters) {
    // These three bytes are the UTF-8 encoding of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a\xC3", "a" + fffd},                              // cut after the lead byte
        {"\xE6\x97", fffd},                                 // cut three-byte sequence: one replacement
        {"\xE6\x97x", fffd + "x"},                          // cut, then ASCII
        {"\x80\xBF", fffd + fffd},                          // lone continuation bytes
        {"\xC0\xAF", fffd + fffd},                          // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},               // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // above U+10FFFF
        {"\xFF", fffd},
        {"\xF0\x9F\x8E\x99", "\xF0\x9F\x8E\x99"},           // well-formed four-byte
        {"\xE6\x97\xA5\xE6", "\xE6\x97\xA5" + fffd},        // byte-level token split a character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_escape(c.in.c_str()), c.out);
        // Every escaped text is accepted by a strict parser.
        nlohmann::json j;
        EXPECT_NO_THROW(j = nlohmann::json::parse("\"" + json_escape(c.in.c_str()) + "\""));
    }
}

// Shared fixture. raw_text differs from text so that the raw_text member appears, and the segments
// cover both speaker cases: id 0 means no speaker is shown, id 2 is printed. Tests change single
// fields of their own copy.
run_result sample_result() {
    run_result r;
    r.has_text = true;
    r.text = "hello \"world\"";
    r.has_raw_text = true;
    r.raw_text = "<|en|>hello \"world\"";
    // Kind 4 lets the text report list segments, words and tokens; the tests below lower it to 2
    // and 0 to switch parts off.
    r.timestamp_kind = 4;
    r.segments = {{0, 1500, 0, "hello"}, {1500, 2250, 2, "\"world\""}};
    r.words = {{0, 1500, "hello"}, {1500, 2250, "\"world\""}};
    r.tokens = {{0, 1500, 0.9876f, "hello"}, {1500, 2250, 0.5f, " world"}};
    // 3.25 is exact in binary, so printing it with one decimal is a tie that comes out as 3.2, as
    // the file line below expects.
    r.timings = {12.0f, 3.25f, 40.0f, 7.5f};
    return r;
}

TEST(JsonLines, FragmentsAndRows) {
    EXPECT_EQ(segment_row_json({0, 1500, 0, "a\tb"}), "{\"t0_ms\":0,\"t1_ms\":1500,\"text\":\"a\\tb\"}");
    EXPECT_EQ(segment_row_json({10, 20, 3, "x"}), "{\"t0_ms\":10,\"t1_ms\":20,\"speaker_id\":3,\"text\":\"x\"}");
    EXPECT_EQ(speaker_row_json({0, 5000, 1, std::numeric_limits<float>::quiet_NaN()}),
              "{\"t0_ms\":0,\"t1_ms\":5000,\"speaker_id\":1}");
    EXPECT_EQ(speaker_row_json({0, 5000, 1, 0.87654f}), "{\"t0_ms\":0,\"t1_ms\":5000,\"speaker_id\":1,\"p\":0.8765}");
    EXPECT_EQ(speaker_row_json({0, 1, 1, std::numeric_limits<float>::infinity()}),
              "{\"t0_ms\":0,\"t1_ms\":1,\"speaker_id\":1}");
    // The fragment starts with its own comma so it can be appended after an earlier member. It is
    // empty when the raw text is null, empty or equal to the plain text.
    EXPECT_EQ(raw_text_json("same", "same"), "");
    EXPECT_EQ(raw_text_json("", "x"), "");
    EXPECT_EQ(raw_text_json(nullptr, "x"), "");
    EXPECT_EQ(raw_text_json("<|x|>", "x"), ",\"raw_text\":\"<|x|>\"");

    run_result r = sample_result();
    r.timestamp_kind = 0;  // no timestamps and no speakers: no segments
    EXPECT_EQ(segments_json(r), "");
    // Speaker rows alone bring the segments back, even with timestamp kind 0.
    r.speakers = {{0, 2250, 1, std::numeric_limits<float>::quiet_NaN()}};
    EXPECT_NE(segments_json(r), "");
    EXPECT_EQ(speakers_json(r), ",\"speakers\":[{\"t0_ms\":0,\"t1_ms\":2250,\"speaker_id\":1}]");
}

// Comparing the whole line pins the member order as well as the values, which a parsed comparison
// would not do.
TEST(JsonLines, FileLineMembersInOrderAndStrictlyParsable) {
    const run_result r = sample_result();
    const std::string line = file_json("dir/a \"b\".wav", r.text, r, 0, "ok");
    EXPECT_EQ(line,
              "{\"file\":\"dir/a \\\"b\\\".wav\",\"text\":\"hello \\\"world\\\"\","
              "\"segments\":[{\"t0_ms\":0,\"t1_ms\":1500,\"text\":\"hello\"},"
              "{\"t0_ms\":1500,\"t1_ms\":2250,\"speaker_id\":2,\"text\":\"\\\"world\\\"\"}],"
              "\"raw_text\":\"<|en|>hello \\\"world\\\"\",\"mel_ms\":3.2,\"encode_ms\":40.0,\"decode_ms\":7.5}\n");

    // With raw_text equal to text, the raw_text member must vanish, which the contains check below
    // relies on. The cut character must still give a parsable line.
    run_result bad = sample_result();
    bad.text = "caf\xC3";  // a byte-level token cut a character
    bad.raw_text = bad.text;
    // The checks after the loop address these lines by position, so a new entry belongs at the
    // end.
    const std::vector<std::string> lines = {
        line,
        file_json("x.wav", bad.text, bad, 18, "output truncated"),
        wav_error_json("y\xFF.wav", "could not open WAV file 'y\xFF.wav'"),
        failed_call_json("z.wav", "out of memory"),
        batch_header_json(1234.56f),
    };
    for (const std::string& l : lines) {
        // Each producer supplies its own line feed, so a caller must not add another one.
        ASSERT_EQ(l.back(), '\n');
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(l)) << l;
    }
    const auto j = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(j["text"], "caf\xEF\xBF\xBD");
    EXPECT_EQ(j["error"], "output truncated");
    EXPECT_FALSE(j.contains("raw_text"));
    // The WAV variant puts "wav: " before the message, while failed_call_json passes its message
    // on unchanged. The stray 0xFF is replaced in the file name and in the message alike.
    EXPECT_EQ(lines[2], "{\"file\":\"y\xEF\xBF\xBD.wav\",\"text\":\"\",\"error\":\"wav: could not open WAV file "
                        "'y\xEF\xBF\xBD.wav'\"}\n");
    EXPECT_EQ(lines[3], "{\"file\":\"z.wav\",\"text\":\"\",\"error\":\"out of memory\"}\n");
    EXPECT_EQ(lines[4], "{\"type\":\"batch_header\",\"load_ms\":1234.6}\n");
}

// The token " world" keeps its leading space, hence the two spaces after p=0.500. Only the segment
// with speaker 2 gets an "S2: " tag.
TEST(TextReport, TokensWordsSegmentsAndNotes) {
    run_result r = sample_result();
    r.detected_language = "en";
    EXPECT_EQ(text_report(0, r),
              "text: hello \"world\"\n"
              "detected-language: en\n"
              "segments: 2\n"
              "  [   0.00 ->    1.50] hello\n"
              "  [   1.50 ->    2.25] S2: \"world\"\n"
              "words: 2\n"
              "  [   0.00 ->    1.50] hello\n"
              "  [   1.50 ->    2.25] \"world\"\n"
              "tokens: 2\n"
              "  [   0.00 ->    1.50] p=0.988 hello\n"
              "  [   1.50 ->    2.25] p=0.500  world\n");

    // At kind 2 the words and tokens still held in the result are no longer printed, and a cleared
    // language drops its line.
    r.timestamp_kind = 2;
    r.detected_language.clear();
    r.truncated = true;
    EXPECT_EQ(text_report(18, r),
              "text: hello \"world\"\n"
              "  note:      output truncated (hit the model's context/generation cap before end-of-stream); "
              "transcript is incomplete\n"
              "segments: 2\n"
              "  [   0.00 ->    1.50] hello\n"
              "  [   1.50 ->    2.25] S2: \"world\"\n");
    // Repetition takes the repetition note even when truncated is also set.
    EXPECT_NE(text_report(19, r).find("  note:      decode stopped when the output began repeating itself "
                                      "(repeats dropped); transcript is incomplete\n"),
              std::string::npos);
    EXPECT_EQ(text_report(19, r).find("output truncated"), std::string::npos);

    // Without timestamps segments print only when there are speaker segments, without times.
    r.timestamp_kind = 0;
    r.truncated = false;
    EXPECT_EQ(text_report(0, r), "text: hello \"world\"\n");
    r.speakers = {{0, 2250, 1, 0.5f}};
    EXPECT_EQ(text_report(0, r), "text: hello \"world\"\nsegments: 2\n  hello\n  S2: \"world\"\n");

    // A default result prints a placeholder instead of a blank text line.
    run_result empty;
    EXPECT_EQ(text_report(0, empty), "text: (empty)\n");
    // Statuses 0, 13, 18 and 19 keep their transcript; 1 and 17 do not.
    EXPECT_TRUE(status_keeps_text(13) && status_keeps_text(18) && status_keeps_text(19) && status_keeps_text(0));
    EXPECT_FALSE(status_keeps_text(1) || status_keeps_text(17));
}

TEST(TextReport, RealtimeAndLimits) {
    // Mel, encode and decode add up to 10 + 30 + 10 = 50 ms, and 2000 ms / 50 ms gives 40x.
    EXPECT_EQ(realtime_line(2.0, {5.0f, 10.0f, 30.0f, 10.0f}), "  realtime:   40x (50.0 ms for 2.0 s)\n");
    // Without a duration there is no ratio, so the line is left out.
    EXPECT_EQ(realtime_line(0.0, {0, 10.0f, 30.0f, 10.0f}), "");
    EXPECT_EQ(realtime_line(2.0, {100.0f, 0, 0, 0}), "");  // load time is not counted

    // A zero audio limit has three readings: with a context size it means the context is too
    // small, and without one the last flag picks between chunked and single-pass wording. 12340 ms
    // prints as 12.3 s, and 3 << 20 bytes as 3 MiB.
    EXPECT_EQ(limits_report({30000, 0, 0, false}), "  max audio:  30.0 s\n");
    EXPECT_EQ(limits_report({12340, 448, 3 << 20, false}), "  max audio:  12.3 s  (context 448 tok, ~3 MiB KV max)\n");
    EXPECT_EQ(limits_report({0, 16, 0, false}), "  max audio:  ~0 s (context 16 tok too small for audio + prompt)\n");
    EXPECT_EQ(limits_report({0, 0, 0, true}), "  max audio:  unbounded (long audio chunked internally)\n");
    EXPECT_EQ(limits_report({0, 0, 0, false}), "  max audio:  unbounded (whole clip in one pass)\n");
}

// Statuses 18 and 19 keep the text and add a suffix to the header, so the message "x" is not
// shown. Status 7 prints the message in place of the text.
TEST(BatchText, Blocks) {
    EXPECT_EQ(batch_text_block(1, 3, "a.wav", 0, "hi", "ok"), "[1/3] a.wav\n  text: hi\n");
    EXPECT_EQ(batch_text_block(2, 3, "b.wav", 18, "cut", "x"), "[2/3] b.wav  (truncated)\n  text: cut\n");
    EXPECT_EQ(batch_text_block(2, 3, "b.wav", 19, "re", "x"), "[2/3] b.wav  (stopped repeating)\n  text: re\n");
    EXPECT_EQ(batch_text_block(3, 3, "c.wav", 7, "", "out of memory"), "[3/3] c.wav  ERROR: out of memory\n");
}

// A line feed is added only where the text does not already end in one. Null and empty text each
// write a bare line feed, so the four calls leave "one\ntwo\n\n\n".
TEST(OutputFile, OneLineFeedPerTextAndWriteFailureReported) {
    test::TempDir dir;
    const std::string path = dir.file("out.txt");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(write_output_file(f, path, "one"));
    EXPECT_TRUE(write_output_file(f, path, "two\n"));
    EXPECT_TRUE(write_output_file(f, path, nullptr));
    EXPECT_TRUE(write_output_file(f, path, ""));
    std::fclose(f);
    EXPECT_EQ(test::read_text(path), "one\ntwo\n\n\n");
    // No stream counts as success, so callers can pass the result on without first testing whether
    // an output file was requested.
    EXPECT_TRUE(write_output_file(nullptr, path, "no stream"));

    // Writes to /dev/full fail with a full-device error. The failure must be reported before
    // fclose, so the function cannot leave the text sitting in the stream buffer.
    FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_output_file(full, "/dev/full", "text"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot write /dev/full\n");
    std::fclose(full);
}

// A message gets exactly one line feed, whether or not it brings its own. CONT has no tag but
// keeps the separating space, NONE yields nothing, an unknown level shows as "[?]", and a null
// message is treated as empty.
TEST(LogLines, PrefixesAndNewlines) {
    EXPECT_EQ(log_line(RAVLIN_LOG_NONE, "x"), "");
    EXPECT_EQ(log_line(RAVLIN_LOG_INFO, "loaded"), "[info] loaded\n");
    EXPECT_EQ(log_line(RAVLIN_LOG_WARN, "careful\n"), "[warn] careful\n");
    EXPECT_EQ(log_line(RAVLIN_LOG_ERROR, "bad"), "[error] bad\n");
    EXPECT_EQ(log_line(RAVLIN_LOG_DEBUG, ""), "[debug] \n");
    EXPECT_EQ(log_line(RAVLIN_LOG_CONT, "more"), " more\n");
    EXPECT_EQ(log_line(9, nullptr), "[?] \n");
}

}  // namespace
}  // namespace ravlin_cli
