// Diarization, language-identification, voice-activity and turn runs.
#include "role_runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "engine.h"
#include "report.h"

namespace ravlin_cli {
namespace {

// The free function is a template argument, so the deleter holds no state and each role gets its
// own smart pointer type. unique_ptr calls it only for a non-null session.
template <typename S, void (*Free)(S*)>
struct SessionFree {
    void operator()(S* s) const { Free(s); }
};
using LangidPtr = std::unique_ptr<ravlin_langid_session, SessionFree<ravlin_langid_session, ravlin_langid_session_free>>;
using VadPtr = std::unique_ptr<ravlin_vad_session, SessionFree<ravlin_vad_session, ravlin_vad_session_free>>;
using TurnPtr = std::unique_ptr<ravlin_turn_session, SessionFree<ravlin_turn_session, ravlin_turn_session_free>>;
using DiarizePtr =
    std::unique_ptr<ravlin_diarize_session, SessionFree<ravlin_diarize_session, ravlin_diarize_session_free>>;

// Refuses --stream-chunk-ms for the roles without a streaming drive.
bool refuse_streaming(const cli_args& args, const char* message) {
    // Zero or a negative value means streaming was not requested. Callers run this check before
    // creating a session, so a refusal costs no set-up.
    if (args.stream_chunk_ms <= 0) return false;
    std::fputs(message, stderr);
    return true;
}

// Creates the role session with --threads; prints `message` with the status on failure.
template <typename Params, typename Session>
bool open_session(const cli_args& args, ravlin_model* model, void (*init_params)(Params*),
                  ravlin_status (*init)(ravlin_model*, const Params*, Session**), const char* message, Session** out) {
    Params p;
    // The defaults must be filled in before n_threads is set; the other order would overwrite the
    // requested thread count.
    init_params(&p);
    p.n_threads = args.threads;
    const ravlin_status st = init(model, &p, out);
    if (st == RAVLIN_OK) return true;
    // `message` is the format string here, so it must contain exactly one %s for the status text
    // and no other conversion.
    std::fprintf(stderr, message, status_text(st));
    return false;
}

// Runs `once` up to --repeat times, stopping at the first failure; prints "run: %s".
template <typename F>
ravlin_status repeat_runs(const cli_args& args, F&& once) {
    ravlin_status st = RAVLIN_OK;
    // A repeat count of zero or less still gives one run, so the printed status always comes from
    // a real call. With --repeat 3 and a failure in the second run, the third is not started and
    // the failure is returned.
    for (int32_t i = 0; i < std::max(1, args.repeat) && st == RAVLIN_OK; ++i) st = once();
    std::printf("run: %s\n", status_text(st));
    return st;
}

// Reads the timings through the getter of the given role. When the getter fails, the struct is
// initialised again so that no partly written values reach the sums of the callers.
template <typename Session>
ravlin_timings timings_of(const Session* s, ravlin_status (*get)(const Session*, ravlin_timings*)) {
    ravlin_timings t;
    ravlin_timings_init(&t);
    if (get(s, &t) != RAVLIN_OK) ravlin_timings_init(&t);
    return t;
}

// The exit code is 0 only when the run succeeded and the output file was written; `written` starts
// as true in the callers, so a failed run is judged by its status alone.
int exit_status(ravlin_status st, bool written) { return st == RAVLIN_OK && written ? 0 : 1; }

// The steady clock does not jump with changes of the system time. Its epoch is arbitrary, so only
// differences between two calls mean anything.
double steady_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string row_text(const Row& r) {
    char line[64];
    std::snprintf(line, sizeof line, "[%7.2f -> %7.2f] S%d", static_cast<double>(r.start_ms) / 1000.0,
                  static_cast<double>(r.end_ms) / 1000.0, r.speaker);
    return line;
}

// Matches the whole name, case included. -1 stands for an unknown name, and run_diarize_file
// treats any negative value as such, so preset values in the tables must not be negative.
int32_t find_preset(const std::vector<PresetName>& table, const std::string& name) {
    for (const PresetName& p : table)
        if (name == p.name) return p.value;
    return -1;
}

}  // namespace

namespace sortformer_preset {
const std::vector<PresetName> k_presets = {{"very_high_latency", RAVLIN_SORTFORMER_PRESET_VERY_HIGH_LATENCY},
                                           {"high_latency", RAVLIN_SORTFORMER_PRESET_HIGH_LATENCY},
                                           {"low_latency", RAVLIN_SORTFORMER_PRESET_LOW_LATENCY}};
int32_t lookup(const std::string& name) { return find_preset(k_presets, name); }
}  // namespace sortformer_preset

namespace nemotron3_diar_preset {
// The names differ from the sortformer table: "high_latency" is missing here, and the very low and
// ultra low entries exist only here. A name must therefore be looked up in the table of the family
// the model accepts.
const std::vector<PresetName> k_presets = {
    {"very_high_latency", RAVLIN_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY},
    {"low_latency", RAVLIN_NEMOTRON3_DIAR_PRESET_LOW_LATENCY},
    {"very_low_latency", RAVLIN_NEMOTRON3_DIAR_PRESET_VERY_LOW_LATENCY},
    {"ultra_low_latency", RAVLIN_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY}};
int32_t lookup(const std::string& name) { return find_preset(k_presets, name); }
}  // namespace nemotron3_diar_preset

// Takes a snapshot of the session's current segments. A segment that cannot be read is skipped, so
// there may be fewer rows than the reported count.
std::vector<Row> read_rows(const ravlin_diarize_session* session) {
    std::vector<Row> rows;
    const int n = ravlin_diarize_n_segments(session);
    for (int i = 0; i < n; ++i) {
        ravlin_speaker_segment seg;
        // Initialised anew for each segment, so nothing carries over from the previous one.
        ravlin_speaker_segment_init(&seg);
        if (ravlin_diarize_get_segment(session, i, &seg) != RAVLIN_OK) continue;
        rows.push_back({seg.t0_ms, seg.t1_ms, seg.speaker_id});
    }
    return rows;
}

// Returns the rows that are new or changed since the previous feed, or an empty string if there
// are none. Rows that have disappeared since then are not reported.
std::string update_block(const std::vector<Row>& rows, int64_t processed_ms, const std::vector<Row>& prev_rows,
                         int64_t prev_processed_ms) {
    std::string block;
    for (const Row& r : rows) {
        // A row that ends exactly at the processed position may still grow, so it is marked open.
        const bool open = r.end_ms == processed_ms;
        // The open state is part of the comparison, each side measured against its own processed
        // position. Say 0 to 2000 ms was open at processed 2000: if processed moves to 3000 and
        // the row stays the same, it is now closed and is printed once more without the mark. If
        // it grew to 3000, its end differs and it is printed as open.
        const bool seen = std::any_of(prev_rows.begin(), prev_rows.end(), [&](const Row& p) {
            return p.start_ms == r.start_ms && p.end_ms == r.end_ms && p.speaker == r.speaker &&
                   (p.end_ms == prev_processed_ms) == open;
        });
        if (seen) continue;
        block += "  " + row_text(r) + (open ? " open\n" : "\n");
    }
    return block;
}

int run_langid_file(const cli_args& args, ravlin_model* model_raw, const std::vector<float>& samples, FILE* out) {
    // The model is wrapped before the first check so that every early return goes through the
    // wrapper. It is declared ahead of the session, so the session is destroyed first, while its
    // model still exists.
    ModelPtr model(model_raw);
    if (refuse_streaming(args, "stream: the language ID path has no streaming entry point; drop --stream-chunk-ms\n"))
        return 1;
    ravlin_langid_session* raw = nullptr;
    if (!open_session(args, model.get(), ravlin_langid_session_params_init, ravlin_langid_session_init,
                      "langid session init: %s\n", &raw))
        return 1;
    LangidPtr session(raw);
    std::vector<const char*> allowed;
    // The loop variable must stay a reference: the pointers lead into the strings of args.allow,
    // and a copy would leave them dangling. They are used during the runs, within the lifetime of
    // args.
    for (const std::string& a : args.allow) allowed.push_back(a.c_str());
    ravlin_langid_params params;
    ravlin_langid_params_init(&params);
    // An empty list is passed as null with a count of 0.
    params.allowed = allowed.empty() ? nullptr : allowed.data();
    params.n_allowed = static_cast<int32_t>(allowed.size());
    ravlin_langid_info info;
    ravlin_langid_info_init(&info);
    ravlin_langid_get_info(model.get(), &info);
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    // The model may score less than the whole clip, so this is the smaller of its limit and the
    // clip length: with a limit of 30000 ms and a 45 s clip it is 30 s. Dividing by 16000 above
    // takes the samples as 16 kHz audio.
    const double scored = std::min(info.max_audio_ms / 1000.0, duration);

    const ravlin_status st = repeat_runs(args, [&] {
        return ravlin_langid_run(session.get(), samples.data(), static_cast<int>(samples.size()), &params);
    });
    bool written = true;
    if (st == RAVLIN_OK) {
        ravlin_langid_result result;
        ravlin_langid_result_init(&result);
        ravlin_langid_get_result(session.get(), &result);
        // A --top of 0 shows all candidates, and a larger value is capped: --top 5 with 3
        // candidates shows 3.
        const int shown = args.top == 0 ? result.n_candidates : std::min(args.top, result.n_candidates);
        std::string text;
        for (int i = 0; i < shown; ++i) {
            ravlin_langid_candidate c;
            ravlin_langid_candidate_init(&c);
            ravlin_langid_get_candidate(session.get(), i, &c);
            const char* code = c.code ? c.code : "";
            // The summary comes from the first candidate, so it is not printed when there are
            // none.
            if (i == 0) {
                std::printf("language: %s index=%d p=%.6f\n", code, c.label_index, static_cast<double>(c.probability));
                std::printf("  name:         %s\n", c.name ? c.name : "");
                std::printf("  allowed_mass: %.6f (%d allowed)\n", static_cast<double>(result.allowed_mass),
                            result.n_candidates);
                std::printf("  scored:       %.2f s of %.2f s\n", scored, duration);
            }
            // The rank counts from 1, while index is the model's own label number. The console
            // shows the line indented; the file gets it without the indent.
            const std::string line = strf("candidate: %d %s index=%d p=%.6f logit=%.4f\n", i + 1, code, c.label_index,
                                          static_cast<double>(c.probability), static_cast<double>(c.logit));
            std::printf("  %s", line.c_str());
            text += line;
        }
        // Runs even when no candidate was collected. A non-empty text already ends in a line feed,
        // so write_output_file adds no second one.
        written = write_output_file(out, args.output_path, text.c_str());
        const ravlin_timings t = timings_of(session.get(), ravlin_langid_get_timings);
        const double sum = static_cast<double>(t.mel_ms) + t.encode_ms;
        // Guards the division and avoids a meaningless 0x. The ratio uses the scored length, not
        // the clip length: 30 s in 150 ms is 200x.
        if (sum > 0 && scored > 0)
            std::printf("  realtime:   %.0fx (%.1f ms for %.1f s; mel %.1f ms, encode %.1f ms)\n", 1000.0 * scored / sum,
                        sum, scored, static_cast<double>(t.mel_ms), static_cast<double>(t.encode_ms));
    }
    return exit_status(st, written);
}

int run_vad_file(const cli_args& args, ravlin_model* model_raw, const std::vector<float>& samples, double duration_s,
                 FILE* out) {
    // Declared before the session, so the session goes away first when the function returns.
    ModelPtr model(model_raw);
    if (refuse_streaming(args, "stream: the VAD path has no streaming CLI mode; drop --stream-chunk-ms\n")) return 1;
    ravlin_vad_session* raw = nullptr;
    if (!open_session(args, model.get(), ravlin_vad_session_params_init, ravlin_vad_session_init,
                      "vad session init: %s\n", &raw))
        return 1;
    VadPtr session(raw);
    ravlin_vad_info info;
    ravlin_vad_info_init(&info);
    ravlin_vad_get_info(model.get(), &info);
    // Segment positions are sample counts, so seconds need a rate; 16 kHz is assumed if the model
    // reports none.
    const double rate = info.sample_rate > 0 ? info.sample_rate : 16000.0;
    ravlin_vad_params params;
    ravlin_vad_params_init(&params);
    // A negative option means it was not given and keeps the default from the init call. Zero is a
    // valid threshold and is passed on.
    if (args.vad_threshold >= 0) params.threshold = args.vad_threshold;

    const ravlin_status st = repeat_runs(args, [&] {
        return ravlin_vad_run(session.get(), samples.data(), static_cast<int>(samples.size()), &params);
    });
    bool written = true;
    if (st == RAVLIN_OK) {
        ravlin_vad_result result;
        ravlin_vad_result_init(&result);
        ravlin_vad_get_result(session.get(), &result);
        std::printf("speech segments: %d\n", result.n_segments);
        std::string text;
        double speech = 0.0;
        for (int i = 0; i < result.n_segments; ++i) {
            ravlin_vad_segment seg;
            ravlin_vad_segment_init(&seg);
            ravlin_vad_get_segment(session.get(), i, &seg);
            // At a rate of 16000, start 8000 and end 24000 give 0.500 and 1.500, which adds 1.0 s
            // to the speech total. The file line carries both samples and seconds.
            const double t0 = static_cast<double>(seg.start) / rate, t1 = static_cast<double>(seg.end) / rate;
            const std::string line = strf("segment: %d start=%lld end=%lld t0=%.3f t1=%.3f\n", i,
                                          static_cast<long long>(seg.start), static_cast<long long>(seg.end), t0, t1);
            std::printf("  %s", line.c_str());
            text += line;
            speech += t1 - t0;
        }
        std::printf("  frames:     %d (%d samples each)\n", result.n_probs, info.frame_samples);
        std::printf("  speech:     %.2f s of %.2f s (threshold %.2f)\n", speech, duration_s, params.threshold);
        written = write_output_file(out, args.output_path, text.c_str());
        const ravlin_timings t = timings_of(session.get(), ravlin_vad_get_timings);
        const double sum = static_cast<double>(t.encode_ms) + t.decode_ms;
        // The ratio covers the whole clip, and both checks must hold: sum is the divisor, and a
        // clip without duration has no ratio to show.
        if (duration_s > 0 && sum > 0)
            std::printf("  realtime:   %.0fx (%.1f ms for %.1f s; encode %.1f ms, decode %.1f ms)\n",
                        1000.0 * duration_s / sum, sum, duration_s, static_cast<double>(t.encode_ms),
                        static_cast<double>(t.decode_ms));
    }
    return exit_status(st, written);
}

int run_turn_file(const cli_args& args, ravlin_model* model_raw, const std::vector<float>& samples, double duration_s,
                  FILE* out) {
    ModelPtr model(model_raw);
    if (refuse_streaming(args, "stream: the turn path has no streaming CLI mode; drop --stream-chunk-ms\n")) return 1;
    ravlin_turn_session* raw = nullptr;
    if (!open_session(args, model.get(), ravlin_turn_session_params_init, ravlin_turn_session_init,
                      "turn session init: %s\n", &raw))
        return 1;
    TurnPtr session(raw);
    ravlin_turn_info info;
    ravlin_turn_info_init(&info);
    ravlin_turn_get_info(model.get(), &info);
    ravlin_turn_params params;
    ravlin_turn_params_init(&params);
    if (args.turn_threshold >= 0) params.threshold = args.turn_threshold;
    // An override is shown as given; otherwise the figure comes from the model info, not from
    // params.
    const double shown_threshold = args.turn_threshold >= 0 ? args.turn_threshold : info.threshold;

    const ravlin_status st = repeat_runs(args, [&] {
        return ravlin_turn_run(session.get(), samples.data(), static_cast<int>(samples.size()), &params);
    });
    bool written = true;
    if (st == RAVLIN_OK) {
        ravlin_turn_result result;
        ravlin_turn_result_init(&result);
        ravlin_turn_get_result(session.get(), &result);
        const std::string line = strf("turn: p=%.6f ended=%d threshold=%.2f\n", static_cast<double>(result.probability),
                                      result.ended, shown_threshold);
        std::fputs(line.c_str(), stdout);
        // Compares milliseconds with milliseconds: with a limit of 8000, a 10 s clip prints "the
        // last 8.0 s of 10.00 s". A limit of zero or less prints no such line.
        if (info.max_audio_ms > 0 && 1000.0 * duration_s > info.max_audio_ms)
            std::printf("  scored:     the last %.1f s of %.2f s\n", info.max_audio_ms / 1000.0, duration_s);
        if (info.frame_samples > 0)
            std::printf("  frames:     %d (%d samples each)\n", result.n_probs, info.frame_samples);
        // A turn run yields a single line, so the console and the file get the same text.
        written = write_output_file(out, args.output_path, line.c_str());
        const ravlin_timings t = timings_of(session.get(), ravlin_turn_get_timings);
        const double sum = static_cast<double>(t.mel_ms) + t.encode_ms + t.decode_ms;
        // Shows the plain time without a realtime ratio; the line is left out when no stage
        // reported any time.
        if (sum > 0)
            std::printf("  time:       %.1f ms (mel %.1f ms, encode %.1f ms, decode %.1f ms)\n", sum,
                        static_cast<double>(t.mel_ms), static_cast<double>(t.encode_ms),
                        static_cast<double>(t.decode_ms));
    }
    return exit_status(st, written);
}

namespace {

// Feeds the samples in slices of --stream-chunk-ms and prints the updates; the status
// of the failing feed, or of the flush.
ravlin_status stream_drive(const cli_args& args, ravlin_diarize_session* s, const std::vector<float>& samples) {
    // 16 samples make one millisecond at 16 kHz, so 80 ms is 1280 samples. The option must be
    // positive, which the caller ensures by choosing this path only then: a slice of 0 would never
    // advance the loop.
    const size_t slice = static_cast<size_t>(args.stream_chunk_ms) * 16;
    std::vector<Row> prev_rows;
    int64_t prev_processed = 0;
    int64_t max_lag = 0;
    double total_ms = 0.0, max_ms = 0.0;
    int feeds = 0;
    for (size_t pos = 0; pos < samples.size(); pos += slice) {
        // The last slice may be shorter, so the feed never reads past the end of the samples.
        const size_t n = std::min(slice, samples.size() - pos);
        const double t0 = steady_ms();
        const ravlin_status st = ravlin_diarize_stream_feed(s, samples.data() + pos, static_cast<int>(n));
        // Taken right after the feed, so reading the rows and printing updates do not count as
        // compute time.
        const double feed_ms = steady_ms() - t0;
        // A failed feed ends the drive at once, without the flush and without the summary line.
        if (st != RAVLIN_OK) return st;
        ++feeds;
        ravlin_diarize_result r;
        ravlin_diarize_result_init(&r);
        ravlin_diarize_get_result(s, &r);
        // Audio handed over so far, rounded down to whole milliseconds. The lag is what the model
        // has not yet processed: 480 ms fed and 400 ms processed is a lag of 80 ms.
        const int64_t fed_ms = static_cast<int64_t>(pos + n) / 16;
        max_lag = std::max(max_lag, fed_ms - r.processed_ms);
        std::vector<Row> rows = read_rows(s);
        const std::string block = update_block(rows, r.processed_ms, prev_rows, prev_processed);
        if (!block.empty())
            std::printf("update: fed %.2f s, processed %.2f s\n%s", static_cast<double>(fed_ms) / 1000.0,
                        static_cast<double>(r.processed_ms) / 1000.0, block.c_str());
        // The old state is replaced only after the block is built, and rows and position must move
        // on together, because update_block judges the old open marks by the old position.
        prev_rows = std::move(rows);
        prev_processed = r.processed_ms;
        total_ms += feed_ms;
        max_ms = std::max(max_ms, feed_ms);
    }
    // The flush must follow the last feed. Its changes are not printed as an update; the caller
    // reads the rows afterwards and prints the complete list.
    const ravlin_status st = ravlin_diarize_stream_flush(s);
    // Without samples there are no feeds, and the mean would divide by zero. The line appears even
    // if the flush failed, since it describes the feeds.
    if (feeds > 0)
        std::printf("stream: %d feeds of %d ms, max lag %.2f s, feed compute mean %.1f ms max %.1f ms\n", feeds,
                    args.stream_chunk_ms, static_cast<double>(max_lag) / 1000.0, total_ms / feeds, max_ms);
    return st;
}

}  // namespace

int run_diarize_file(const cli_args& args, ravlin_model* model_raw, const std::vector<float>& samples,
                     double duration_s, FILE* out) {
    ModelPtr model(model_raw);
    ravlin_diarize_info info;
    ravlin_diarize_info_init(&info);
    if (const ravlin_status st = ravlin_diarize_get_info(model.get(), &info); st != RAVLIN_OK) {
        std::fprintf(stderr, "diarize info: %s\n", status_text(st));
        return 1;
    }
    const bool streaming = args.stream_chunk_ms > 0;
    // Asked of the model rather than refused outright as in the other roles, because support
    // differs between diarization models.
    if (streaming && !info.supports_streaming) {
        std::fputs("stream: this diarization model does not support streaming; drop --stream-chunk-ms\n", stderr);
        return 1;
    }
    ravlin_diarize_params params;
    ravlin_diarize_params_init(&params);
    // Both extension structs live in function scope because params.ext may point to one of them up
    // to the run or the stream start; inside the preset block they would be gone by then.
    ravlin_sortformer_diarize_ext sortformer;
    ravlin_sortformer_diarize_ext_init(&sortformer);
    ravlin_nemotron3_diar_diarize_ext nemotron;
    ravlin_nemotron3_diar_diarize_ext_init(&nemotron);
    if (!args.diar_preset.empty()) {
        // The model decides which family applies, through the kind that the init calls stored in
        // the structs. If it accepts both kinds, sortformer wins.
        const bool sf = ravlin_model_accepts_ext_kind(model.get(), RAVLIN_EXT_SLOT_DIARIZE, sortformer.kind);
        const bool n3 = ravlin_model_accepts_ext_kind(model.get(), RAVLIN_EXT_SLOT_DIARIZE, nemotron.kind);
        if (!sf && !n3) {
            std::fputs("error: --diar-preset is not supported by this model\n", stderr);
            return 1;
        }
        const int32_t value =
            sf ? sortformer_preset::lookup(args.diar_preset) : nemotron3_diar_preset::lookup(args.diar_preset);
        // Also catches a name that exists only for the other family, such as "high_latency" on a
        // model that takes just the second kind. This is settled before a session is created.
        if (value < 0) {
            std::fprintf(stderr, "error: unknown --diar-preset '%s'\n", args.diar_preset.c_str());
            return 1;
        }
        if (sf) {
            sortformer.preset = value;
            params.ext = &sortformer;
        } else {
            nemotron.preset = value;
            params.ext = &nemotron;
        }
    }
    ravlin_diarize_session* raw = nullptr;
    if (!open_session(args, model.get(), ravlin_diarize_session_params_init, ravlin_diarize_session_init,
                      "diarize session init: %s\n", &raw))
        return 1;
    DiarizePtr session(raw);

    const double start = steady_ms();
    ravlin_status st = RAVLIN_OK;
    if (!streaming) {
        // The loop is written out here rather than through repeat_runs because the status line
        // below is shared with the streaming path. --repeat has no effect when streaming.
        for (int32_t i = 0; i < std::max(1, args.repeat) && st == RAVLIN_OK; ++i)
            st = ravlin_diarize_run(session.get(), samples.data(), static_cast<int>(samples.size()), &params);
    } else {
        st = ravlin_diarize_stream_begin(session.get(), &params);
        // Samples are fed only after a successful begin; otherwise its status is the one reported.
        if (st == RAVLIN_OK) st = stream_drive(args, session.get(), samples);
    }
    std::printf(streaming ? "stream: %s\n" : "run: %s\n", status_text(st));
    const double elapsed = steady_ms() - start;

    bool written = true;
    if (st == RAVLIN_OK) {
        // Read after the run or flush, so this is the final list, whatever updates were printed
        // before.
        const std::vector<Row> rows = read_rows(session.get());
        std::printf("speaker segments: %zu\n", rows.size());
        std::string text;
        for (const Row& r : rows) {
            const std::string line = row_text(r) + "\n";
            std::printf("  %s", line.c_str());
            text += line;
        }
        written = write_output_file(out, args.output_path, text.c_str());
    }
    // Streaming is measured by wall clock, including the time spent printing updates. A plain run
    // uses the session's own mel and encode times instead, so the two ratios are not directly
    // comparable.
    double time_ms = elapsed;
    if (!streaming) {
        const ravlin_timings t = timings_of(session.get(), ravlin_diarize_get_timings);
        time_ms = static_cast<double>(t.mel_ms) + t.encode_ms;
    }
    if (duration_s > 0 && time_ms > 0)
        std::printf("  realtime:   %.0fx (%.1f ms for %.1f s)\n", 1000.0 * duration_s / time_ms, time_ms, duration_s);
    return exit_status(st, written);
}

}  // namespace ravlin_cli
