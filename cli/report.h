// Text and JSON-lines output of recognition runs, over plain copies of the engine's result
// entries (filled from the result getters), so the formats stand apart from the engine calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ravlin_cli {

struct segment_row {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker_id = 0;  // 0: none
    std::string text;
};

struct word_row {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    std::string text;
};

struct token_row {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    float p = 0.0f;
    std::string text;
};

struct speaker_row {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker_id = 0;
    float p = 0.0f;  // NaN when the engine gives none
};

struct timing_values {
    float load_ms = 0.0f;
    float mel_ms = 0.0f;
    float encode_ms = 0.0f;
    float decode_ms = 0.0f;
};

// One utterance's result as the getters return it; a null text is kept as `has_*` false.
struct run_result {
    bool has_text = false;
    std::string text;
    bool has_raw_text = false;
    std::string raw_text;
    std::string detected_language;
    int32_t timestamp_kind = 0;  // returned kind: 0 none, 2 segment, 3 word, 4 token
    std::vector<segment_row> segments;
    std::vector<word_row> words;
    std::vector<token_row> tokens;
    std::vector<speaker_row> speakers;
    bool truncated = false;
    timing_values timings;
};

// Statuses whose text is reported although the run failed: aborted, truncated, repeating.
bool status_keeps_text(int status);

// The report of a single-file run from "text:" through the token lines.
std::string text_report(int status, const run_result& r);

// "  realtime:   ..." for `duration_s` of audio, or "" when there is nothing to show.
std::string realtime_line(double duration_s, const timing_values& t);

// The session-limits lines printed after the session is created.
struct limits_values {
    int64_t max_audio_ms = 0;
    int32_t n_ctx = 0;
    int64_t kv_bytes = 0;
    bool chunks_long_audio = false;  // model feature: long audio chunked internally
};
std::string limits_report(const limits_values& l);

// Lines of the streaming drive.
std::string stream_chunk_line(int chunk_ms, int slice_samples);
std::string feed_line(int slice, int64_t input_ms, int64_t buffered_ms, bool text_changed, const char* text);
std::string finalize_line(const char* status_text, int32_t revision, int64_t input_ms, int64_t committed_ms);

// JSON fragments; each begins with a comma, or is empty.
std::string raw_text_json(const char* raw_text, const char* text);
std::string segment_row_json(const segment_row& s);
std::string speaker_row_json(const speaker_row& s);
std::string segments_json(const run_result& r);
std::string speakers_json(const run_result& r);

// Whole JSON lines, each ending with a line feed.
std::string batch_header_json(float load_ms);
std::string file_json(const std::string& path, const std::string& text, const run_result& r, int status,
                      const char* status_text);
std::string wav_error_json(const std::string& path, const std::string& message);
std::string failed_call_json(const std::string& path, const char* status_text);

// The text-mode block of one batch file ("[i/n] path" and its text or error).
std::string batch_text_block(size_t index, size_t count, const std::string& path, int status,
                             const std::string& text, const char* status_text);

// Writes `text` and a line feed unless it ends with one, then flushes. True without a stream
// or when the write succeeded; else prints "error: cannot write PATH" to stderr.
bool write_output_file(FILE* out, const std::string& path, const char* text);

// printf into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ravlin_cli
