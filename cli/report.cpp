/*
 * Turns the results of recognition runs into readable text or JSON lines. Most functions only
 * build and return strings through strf, leaving the output to the caller; write_output_file is
 * the one that writes. A single run goes through text_report, and a batch file through
 * batch_text_block or file_json. The JSON fragments are either empty or start with a comma, so
 * file_json can append them after its first fields without tracking separators. Numeric statuses
 * and the timestamp kind decide which parts appear, and no state is kept between calls.
 */
#include "report.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "json.h"

namespace ravlin_cli {

// Formats twice: once without a buffer to learn the length, then into a string of that size. The
// first pass uses up its argument list, hence the copy. An empty result or a formatting error
// gives "".
std::string strf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // vsnprintf also writes a terminating null, so the buffer needs one extra byte, which the
        // second resize drops.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// 0 is success, 13 aborted, 18 truncated and 19 stopped repeating.
bool status_keeps_text(int status) { return status == 0 || status == 13 || status == 18 || status == 19; }

std::string text_report(int status, const run_result& r) {
    std::string out = strf("text: %s\n", r.has_text && !r.text.empty() ? r.text.c_str() : "(empty)");
    // At most one note is printed; the repetition note wins when the result is also marked
    // truncated.
    if (status == 19)
        out += "  note:      decode stopped when the output began repeating itself (repeats dropped); "
               "transcript is incomplete\n";
    else if (r.truncated)
        out += "  note:      output truncated (hit the model's context/generation cap before end-of-stream); "
               "transcript is incomplete\n";
    if (!r.detected_language.empty()) out += strf("detected-language: %s\n", r.detected_language.c_str());

    const int kind = r.timestamp_kind;
    // Without timestamps, segments are still listed if there are speaker rows, since they then
    // show who said what; the times are left out in that case.
    if (!r.segments.empty() && (kind != 0 || !r.speakers.empty())) {
        out += strf("segments: %d\n", static_cast<int>(r.segments.size()));
        for (const segment_row& s : r.segments) {
            const std::string label = s.speaker_id >= 1 ? strf("S%d: ", s.speaker_id) : std::string();
            if (kind != 0)
                out += strf("  [%7.2f -> %7.2f] %s%s\n", s.t0_ms / 1000.0, s.t1_ms / 1000.0, label.c_str(),
                            s.text.c_str());
            else
                out += strf("  %s%s\n", label.c_str(), s.text.c_str());
        }
    }
    // Kind 3 lists words, and kind 4 lists words and tokens. The heading is printed even for an
    // empty list, as "words: 0".
    if (kind == 3 || kind == 4) {
        out += strf("words: %d\n", static_cast<int>(r.words.size()));
        for (const word_row& w : r.words)
            out += strf("  [%7.2f -> %7.2f] %s\n", w.t0_ms / 1000.0, w.t1_ms / 1000.0, w.text.c_str());
    }
    if (kind == 4) {
        out += strf("tokens: %d\n", static_cast<int>(r.tokens.size()));
        for (const token_row& t : r.tokens)
            out += strf("  [%7.2f -> %7.2f] p=%.3f %s\n", t.t0_ms / 1000.0, t.t1_ms / 1000.0, t.p, t.text.c_str());
    }
    return out;
}

// Speed counts mel, encode and decode time but not model loading. For 10 s of audio and 250 + 200
// + 50 ms of work, 1000 * 10 / 500 prints "20x (500.0 ms for 10.0 s)".
std::string realtime_line(double duration_s, const timing_values& t) {
    float sum = t.mel_ms;
    sum += t.encode_ms;
    sum += t.decode_ms;
    // Written as negated comparisons so that NaN, as well as zero and negative values, gives an
    // empty line and never reaches the division.
    if (!(duration_s > 0.0) || !(sum > 0.0f)) return {};
    return strf("  realtime:   %.0fx (%.1f ms for %.1f s)\n", 1000.0 * duration_s / sum, sum, duration_s);
}

// A positive audio limit is printed in seconds. With no such limit, a positive context size means
// that no audio fits, and no context size means that length is unbounded.
std::string limits_report(const limits_values& l) {
    if (l.max_audio_ms > 0) {
        std::string out = strf("  max audio:  %.1f s", l.max_audio_ms / 1000.0);
        // The shift by 20 turns bytes into whole MiB, rounding down: 268435456 becomes 256.
        if (l.n_ctx > 0)
            out += strf("  (context %d tok, ~%lld MiB KV max)", l.n_ctx, static_cast<long long>(l.kv_bytes >> 20));
        return out + "\n";
    }
    if (l.n_ctx > 0) return strf("  max audio:  ~0 s (context %d tok too small for audio + prompt)\n", l.n_ctx);
    return l.chunks_long_audio ? "  max audio:  unbounded (long audio chunked internally)\n"
                               : "  max audio:  unbounded (whole clip in one pass)\n";
}

std::string stream_chunk_line(int chunk_ms, int slice_samples) {
    return strf("stream: chunk=%d ms (%d samples)\n", chunk_ms, slice_samples);
}

// The partial text is added only when it changed, so a quiet feed stays short; a null text then
// prints as "".
std::string feed_line(int slice, int64_t input_ms, int64_t buffered_ms, bool text_changed, const char* text) {
    std::string out = strf("  feed[%2d]: input=%lld ms buffered=%lld ms", slice, static_cast<long long>(input_ms),
                           static_cast<long long>(buffered_ms));
    if (text_changed) out += strf("  partial=\"%s\"", text ? text : "");
    return out + "\n";
}

std::string finalize_line(const char* status_text, int32_t revision, int64_t input_ms, int64_t committed_ms) {
    return strf("  finalize: status=%s revision=%d input=%lld ms committed=%lld ms\n", status_text ? status_text : "",
                revision, static_cast<long long>(input_ms), static_cast<long long>(committed_ms));
}

// The raw text is left out when null, empty or equal to the final text, so the key appears only
// when it adds something, such as a language prefix that the final text lacks.
std::string raw_text_json(const char* raw_text, const char* text) {
    if (!raw_text || !*raw_text) return {};
    if (text && std::strcmp(raw_text, text) == 0) return {};
    return ",\"raw_text\":\"" + json_escape(raw_text) + "\"";
}

std::string segment_row_json(const segment_row& s) {
    std::string out = strf("{\"t0_ms\":%lld,\"t1_ms\":%lld", static_cast<long long>(s.t0_ms),
                           static_cast<long long>(s.t1_ms));
    // Ids start at 1, so a segment without a speaker has no speaker_id key at all.
    if (s.speaker_id >= 1) out += strf(",\"speaker_id\":%d", s.speaker_id);
    return out + ",\"text\":\"" + json_escape(s.text.c_str()) + "\"}";
}

std::string speaker_row_json(const speaker_row& s) {
    std::string out = strf("{\"t0_ms\":%lld,\"t1_ms\":%lld,\"speaker_id\":%d", static_cast<long long>(s.t0_ms),
                           static_cast<long long>(s.t1_ms), s.speaker_id);
    // JSON has no NaN or infinity, so a missing probability drops the key.
    if (std::isfinite(s.p)) out += strf(",\"p\":%.4f", s.p);
    return out + "}";
}

namespace {

// Joins the rows with commas between them. Empty rows would give an empty array, so callers that
// want no key return before calling this.
template <typename Row, typename Fn>
std::string json_array(const char* key, const std::vector<Row>& rows, Fn row_json) {
    std::string out = strf(",\"%s\":[", key);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += row_json(rows[i]);
    }
    return out + "]";
}

}  // namespace

std::string segments_json(const run_result& r) {
    // The same condition as for the segment list in text_report, so both formats show segments in
    // the same cases.
    if (r.segments.empty() || (r.timestamp_kind == 0 && r.speakers.empty())) return {};
    return json_array("segments", r.segments, segment_row_json);
}

std::string speakers_json(const run_result& r) {
    if (r.speakers.empty()) return {};
    return json_array("speakers", r.speakers, speaker_row_json);
}

std::string batch_header_json(float load_ms) {
    return strf("{\"type\":\"batch_header\",\"load_ms\":%.1f}\n", load_ms);
}

// `text` is passed apart from `r` and is also what the raw text is compared with. A failed status
// adds an "error" key after the timings, and the other fields stay.
std::string file_json(const std::string& path, const std::string& text, const run_result& r, int status,
                      const char* status_text) {
    std::string out = "{\"file\":\"" + json_escape(path.c_str()) + "\",\"text\":\"" + json_escape(text.c_str()) + "\"";
    out += segments_json(r);
    out += speakers_json(r);
    out += raw_text_json(r.has_raw_text ? r.raw_text.c_str() : nullptr, text.c_str());
    out += strf(",\"mel_ms\":%.1f,\"encode_ms\":%.1f,\"decode_ms\":%.1f", r.timings.mel_ms, r.timings.encode_ms,
                r.timings.decode_ms);
    if (status != 0) out += ",\"error\":\"" + json_escape(status_text) + "\"";
    return out + "}\n";
}

// Keeps the "file" and "text" keys of a normal line, with an empty text, so a reader of the batch
// finds the same fields for failed files.
std::string wav_error_json(const std::string& path, const std::string& message) {
    return "{\"file\":\"" + json_escape(path.c_str()) + "\",\"text\":\"\",\"error\":\"wav: " +
           json_escape(message.c_str()) + "\"}\n";
}

std::string failed_call_json(const std::string& path, const char* status_text) {
    return "{\"file\":\"" + json_escape(path.c_str()) + "\",\"text\":\"\",\"error\":\"" + json_escape(status_text) +
           "\"}\n";
}

// `index` is printed as given, so the caller counts from 1. Statuses 18 and 19 keep the text and
// put the reason on the path line, as in "[2/4] b.wav  (truncated)"; other failures print only the
// error.
std::string batch_text_block(size_t index, size_t count, const std::string& path, int status,
                             const std::string& text, const char* status_text) {
    std::string out = strf("[%zu/%zu] %s", index, count, path.c_str());
    if (status == 0)
        out += strf("\n  text: %s\n", text.c_str());
    else if (status == 18 || status == 19)
        out += strf("  (%s)\n  text: %s\n", status == 18 ? "truncated" : "stopped repeating", text.c_str());
    else
        out += strf("  ERROR: %s\n", status_text ? status_text : "");
    return out;
}

bool write_output_file(FILE* out, const std::string& path, const char* text) {
    if (!out) return true;
    const char* t = text ? text : "";
    const size_t n = std::strlen(t);
    std::fwrite(t, 1, n, out);
    // The length test must come first, as an empty text has no last character to look at; it is
    // written as a single line feed.
    if (n == 0 || t[n - 1] != '\n') std::fputc('\n', out);
    // Buffered output may fail only when flushed, so the error check has to follow the flush. The
    // stream stays open for the caller.
    std::fflush(out);
    if (std::ferror(out)) {
        std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace ravlin_cli
