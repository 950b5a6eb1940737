// Recognition runs: one file (offline or through the streaming interface) and batch lists
// (one file at a time, streamed, or in groups through the batch call).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "batch.h"
#include "engine.h"
#include "report.h"
#include "run_setup.h"
#include "wav.h"

namespace ravlin_cli {
namespace {

// Feature bit of a model that chunks long audio internally.
constexpr unsigned k_feature_long_audio = 2;

// Lets unique_ptr release a session through the library call. unique_ptr skips the deleter for a
// null pointer, so a failed init needs no special case.
struct SessionFree {
    void operator()(ravlin_session* s) const { ravlin_session_free(s); }
};
using SessionPtr = std::unique_ptr<ravlin_session, SessionFree>;

// The one recognition session of a run; prints "context init: ..." when it fails.
SessionPtr open_session(const cli_args& args, ravlin_model* model) {
    ravlin_session_params sp;
    fill_session_params(args, sp);
    ravlin_session* raw = nullptr;
    const ravlin_status st = ravlin_session_init(model, &sp, &raw);
    // Ownership is taken before the status is looked at, so a handle that comes back together with
    // a failure is still freed by the early return.
    SessionPtr session(raw);
    if (st != RAVLIN_OK) {
        std::fprintf(stderr, "context init: %s\n", status_text(st));
        return nullptr;
    }
    return session;
}

// The getters of one result: the session's last run (`index` -1) or entry `index` of
// its last batch.
struct ResultSource {
    // Borrowed, not owned: the session has to outlive this object, and a later run on it changes
    // what the getters return.
    const ravlin_session* s;
    int32_t index;

    // Any negative index selects the last run; 0 and up are batch entries.
    bool single() const { return index < 0; }
    const char* text() const { return single() ? ravlin_full_text(s) : ravlin_batch_full_text(s, index); }
    const char* raw_text() const { return single() ? ravlin_raw_text(s) : ravlin_batch_raw_text(s, index); }
    const char* language() const {
        return single() ? ravlin_detected_language(s) : ravlin_batch_detected_language(s, index);
    }
    int32_t timestamp_kind() const {
        return single() ? ravlin_returned_timestamp_kind(s) : ravlin_batch_returned_timestamp_kind(s, index);
    }
    int32_t n_segments() const { return single() ? ravlin_n_segments(s) : ravlin_batch_n_segments(s, index); }
    int32_t n_words() const { return single() ? ravlin_n_words(s) : ravlin_batch_n_words(s, index); }
    int32_t n_tokens() const { return single() ? ravlin_n_tokens(s) : ravlin_batch_n_tokens(s, index); }
    int32_t n_speakers() const {
        return single() ? ravlin_n_speaker_segments(s) : ravlin_batch_n_speaker_segments(s, index);
    }
    // The four get overloads differ only in the record type they fill. That is what lets
    // read_entries be written once and pick the right library call from its Entry type.
    ravlin_status get(int32_t i, ravlin_segment* o) const {
        return single() ? ravlin_get_segment(s, i, o) : ravlin_batch_get_segment(s, index, i, o);
    }
    ravlin_status get(int32_t i, ravlin_word* o) const {
        return single() ? ravlin_get_word(s, i, o) : ravlin_batch_get_word(s, index, i, o);
    }
    ravlin_status get(int32_t i, ravlin_token* o) const {
        return single() ? ravlin_get_token(s, i, o) : ravlin_batch_get_token(s, index, i, o);
    }
    ravlin_status get(int32_t i, ravlin_speaker_segment* o) const {
        return single() ? ravlin_get_speaker_segment(s, i, o) : ravlin_batch_get_speaker_segment(s, index, i, o);
    }
    ravlin_status timings(ravlin_timings* o) const {
        return single() ? ravlin_get_timings(s, o) : ravlin_batch_get_timings(s, index, o);
    }
};

// Building a std::string from a null pointer is undefined, so null is turned into an empty string
// here. The result is a copy that no longer depends on the library's buffer.
std::string or_empty(const char* s) { return s ? s : ""; }

// Appends entries 0..n-1 read with `init` and `src.get`, converted by `row`.
template <typename Entry, typename Row, typename Init, typename Convert>
void read_entries(const ResultSource& src, int32_t n, Init init, Convert row, std::vector<Row>& out) {
    for (int32_t i = 0; i < n; ++i) {
        Entry e;
        // Each entry starts from a freshly initialized record, so nothing carries over from the
        // one before.
        init(&e);
        // An entry that cannot be read is left out, so `out` can end up shorter than `n` and
        // positions in it need not match the library's indexes.
        if (src.get(i, &e) == RAVLIN_OK) out.push_back(row(e));
    }
}

// Copies everything out of the session, so the returned value stays valid when the session runs
// the next file or is freed.
run_result read_result(const ResultSource& src) {
    run_result r;
    const char* text = src.text();
    // Recorded before null and empty text become the same string. run_asr_file needs the
    // difference when it writes the output file.
    r.has_text = text != nullptr;
    r.text = or_empty(text);
    const char* raw = src.raw_text();
    r.has_raw_text = raw != nullptr;
    r.raw_text = or_empty(raw);
    r.detected_language = or_empty(src.language());
    r.timestamp_kind = src.timestamp_kind();
    read_entries<ravlin_segment>(src, src.n_segments(), ravlin_segment_init, [](const ravlin_segment& e) {
        return segment_row{e.t0_ms, e.t1_ms, e.speaker_id, or_empty(e.text)};
    }, r.segments);
    read_entries<ravlin_word>(src, src.n_words(), ravlin_word_init, [](const ravlin_word& e) {
        return word_row{e.t0_ms, e.t1_ms, or_empty(e.text)};
    }, r.words);
    read_entries<ravlin_token>(src, src.n_tokens(), ravlin_token_init, [](const ravlin_token& e) {
        return token_row{e.t0_ms, e.t1_ms, e.p, or_empty(e.text)};
    }, r.tokens);
    read_entries<ravlin_speaker_segment>(src, src.n_speakers(), ravlin_speaker_segment_init,
                                         [](const ravlin_speaker_segment& e) {
                                             return speaker_row{e.t0_ms, e.t1_ms, e.speaker_id, e.p};
                                         },
                                         r.speakers);
    // Asked only for a single run; for a batch entry this field is false whatever happened.
    r.truncated = src.single() && ravlin_was_truncated(src.s);
    ravlin_timings t;
    ravlin_timings_init(&t);
    // When the timings cannot be read, the result keeps the default ones and the rest of it stays
    // usable.
    if (src.timings(&t) == RAVLIN_OK) r.timings = {t.load_ms, t.mel_ms, t.encode_ms, t.decode_ms};
    return r;
}

void print_limits(const ravlin_session* session, const ravlin_model* model) {
    ravlin_session_limits l;
    ravlin_session_limits_init(&l);
    // The limits are only information for the user, so a failure here prints nothing and does not
    // stop the run.
    if (ravlin_session_get_limits(session, &l) != RAVLIN_OK) return;
    const limits_values v{l.max_audio_ms, l.n_ctx, l.kv_bytes, ravlin_model_supports(model, k_feature_long_audio)};
    std::fputs(limits_report(v).c_str(), stdout);
}

// Feeds `samples` through one stream in slices of `slice` samples and finalizes it. The
// status is the first failing call's, else finalize's. With `verbose` the feed and
// finalize lines go to stdout and failures to stderr.
ravlin_status drive_stream(ravlin_session* s, const ravlin_run_params& rp, const stream_ext_choice& ext,
                           const std::vector<float>& samples, int slice, bool verbose) {
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    sp.ext = ext.chosen;
    ravlin_status st = ravlin_stream_begin(s, &rp, &sp);
    if (st != RAVLIN_OK) {
        if (verbose) std::fprintf(stderr, "stream_begin: %s\n", status_text(st));
        return st;
    }
    // `slice` has to be above zero, because with 0 the position would never move. 1600 samples in
    // slices of 640 are fed as 640, 640 and 320: the last feed carries whatever is left.
    size_t pos = 0;
    for (int n = 0; pos < samples.size(); ++n) {
        const auto count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(slice), samples.size() - pos));
        ravlin_stream_update up;
        ravlin_stream_update_init(&up);
        st = ravlin_stream_feed(s, samples.data() + pos, count, &up);
        if (st != RAVLIN_OK) {
            if (verbose) std::fprintf(stderr, "stream_feed[%d]: %s\n", n, status_text(st));
            // Returns without finalizing, so the stream may still be active afterwards. A caller
            // that uses the session again has to reset it first, as batch_serial does.
            return st;
        }
        pos += static_cast<size_t>(count);
        if (verbose)
            std::fputs(feed_line(n, up.input_ms, up.buffered_ms, up.text_changed != 0, ravlin_full_text(s)).c_str(),
                       stdout);
    }
    // Reached even when `samples` is empty: the loop then feeds nothing and the stream is still
    // finalized.
    ravlin_stream_update up;
    ravlin_stream_update_init(&up);
    st = ravlin_stream_finalize(s, &up);
    // Printed for a failed finalize too, with the status in the line. The record was initialized
    // just above, so its fields can be read either way.
    if (verbose) std::fputs(finalize_line(status_text(st), up.revision, up.input_ms, up.committed_ms).c_str(), stdout);
    return st;
}

// The records every run of a file list or a single file is made with.
struct RunRecords {
    // The three members are filled as one set and used through `params`. Copying is disabled
    // because `params` can refer to the other two, and a copy would go on referring to the members
    // of the first object.
    ravlin_run_params params;
    std::vector<const char*> vocab;
    ravlin_whisper_run_ext whisper;

    RunRecords(const cli_args& args, const ravlin_model* model) {
        // The order matters: the defaults come first, the options overwrite them, and the Whisper
        // extension is attached last to the finished record.
        ravlin_run_params_init(&params);
        fill_run_params(args, params, vocab);
        attach_whisper_ext(args, model, whisper, params);
    }
    RunRecords(const RunRecords&) = delete;
    RunRecords& operator=(const RunRecords&) = delete;
};

// Runs `fn`; a failure it throws goes to `on_error` with its message instead.
template <typename Fn, typename OnError>
void guarded(Fn fn, OnError on_error) {
    // Keeps one file's exception from ending the whole batch. `on_error` runs inside the handler,
    // so the message is valid only during that call, and anything `on_error` throws itself is not
    // caught here.
    try {
        fn();
    } catch (const std::exception& e) {
        on_error(e.what());
    } catch (...) {
        on_error("unexpected failure");
    }
}

// Reads one listed file; an unreadable one is reported (and counted) here.
bool read_listed_wav(const std::string& path, std::vector<float>& samples, BatchReporter& rep) {
    // On false the file has already been reported, so the caller only skips it; reporting it again
    // would count it twice.
    std::string error;
    if (load_wav_mono_16k(path, samples, error)) return true;
    rep.wav_failed(path, error);
    return false;
}

void batch_serial(const cli_args& args, ravlin_session* s, const ravlin_model* model, const ravlin_run_params& rp,
                  const std::vector<std::string>& files, BatchReporter& rep) {
    const bool streamed = args.stream_chunk_ms > 0;
    stream_ext_choice ext;
    // Chosen once, since it depends on the options and the model and not on the file.
    if (streamed) choose_stream_ext(args, model, ext);
    const int slice = stream_slice_samples(args.stream_chunk_ms);
    for (size_t i = 0; i < files.size(); ++i) {
        guarded(
            [&] {
                std::vector<float> samples;
                // Leaves only the lambda; the loop goes on with the next file.
                if (!read_listed_wav(files[i], samples, rep)) return;
                ravlin_status st;
                if (streamed) {
                    // A feed refused before the family saw it leaves the stream active, and an
                    // active stream refuses the next begin: every file starts from idle.
                    ravlin_stream_reset(s);
                    st = drive_stream(s, rp, ext, samples, slice, false);
                } else {
                    st = ravlin_run(s, samples.data(), static_cast<int>(samples.size()), &rp);
                }
                // The result is read for failed runs as well, and the reporter gets the status
                // with it. It has to be read before the next file, whose run replaces it in the
                // session. Files are run once each here; `repeat` is not consulted.
                rep.processed(i, files[i], st, read_result({s, -1}));
            },
            [&](const char* what) { rep.file_error(i, files[i], what); });
    }
}

void batch_grouped(size_t group, ravlin_session* s, const ravlin_run_params& rp,
                   const std::vector<std::string>& files, BatchReporter& rep) {
    // `group` has to be at least 1 for the loop to advance; run_asr_batch passes 2 or more. Five
    // files in groups of 2 give the ranges [0,2), [2,4) and [4,5).
    for (size_t start = 0; start < files.size(); start += group) {
        const size_t end = std::min(files.size(), start + group);
        std::vector<std::vector<float>> audio;
        // Maps an index in `audio` back to the place in `files`, because unreadable files leave
        // gaps. If files 4, 5 and 6 form a group and 5 cannot be read, positions is {4, 6} and
        // batch entry 1 belongs to files[6].
        std::vector<size_t> positions;
        for (size_t i = start; i < end; ++i) {
            guarded(
                [&] {
                    std::vector<float> samples;
                    if (!read_listed_wav(files[i], samples, rep)) return;
                    audio.push_back(std::move(samples));
                    positions.push_back(i);
                },
                [&](const char* what) { rep.file_error(i, files[i], what); });
        }
        // Every file of the group failed to load and was reported above, so there is nothing to
        // run.
        if (audio.empty()) continue;

        // How many entries of `audio` the reporter has already been given. It lives outside the
        // guarded block so that the error handler can go on from there.
        size_t reported = 0;
        guarded(
            [&] {
                // The pointers refer to the buffers in `audio`, which must not change until the
                // batch call has returned.
                std::vector<const float*> ptrs;
                std::vector<int> counts;
                for (const std::vector<float>& a : audio) {
                    ptrs.push_back(a.data());
                    counts.push_back(static_cast<int>(a.size()));
                }
                const ravlin_status st =
                    ravlin_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(audio.size()), &rp);
                // A call that failed as a whole may still have produced results. In that case each
                // file is reported with its own entry's status; only a failure without results is
                // charged to the whole group.
                if (st == RAVLIN_OK || ravlin_batch_n_results(s) != 0) {
                    for (size_t k = 0; k < audio.size(); ++k) {
                        const auto idx = static_cast<int32_t>(k);
                        const size_t at = positions[k];
                        rep.processed(at, files[at], ravlin_batch_status(s, idx), read_result({s, idx}));
                        // Moved on only after the entry was reported. If entry 1 of 3 throws, the
                        // count is still 1, and the handler reports entries 1 and 2 as errors but
                        // not entry 0 again.
                        reported = k + 1;
                    }
                } else {
                    std::vector<std::string> paths;
                    for (size_t at : positions) paths.push_back(files[at]);
                    // Set before the report, so that an exception from call_failed does not make
                    // the handler report the same files a second time.
                    reported = audio.size();
                    rep.call_failed(paths, st);
                }
            },
            [&](const char* what) {
                for (size_t k = reported; k < audio.size(); ++k) rep.file_error(positions[k], files[positions[k]], what);
            });
    }
}

}  // namespace

// Appends one path per non-blank line. Trailing blanks, tabs and carriage returns are cut, while
// leading ones are kept as part of the path. True with no paths added means the list was readable
// but empty.
bool read_batch_list(const std::string& path, std::vector<std::string>& files) {
    std::string body;
    if (!read_whole_file(path, body)) return false;
    size_t start = 0;
    while (start < body.size()) {
        size_t nl = body.find('\n', start);
        // The last line may lack a newline, in which case the end of the text closes it.
        if (nl == std::string::npos) nl = body.size();
        // For "a.wav \r\n\nb.wav" the first newline is at 7 and `end` moves back to 5, giving
        // "a.wav". The empty line at 8 has end equal to start and is skipped, and the last line
        // runs from 9 to 14.
        size_t end = nl;
        while (end > start && (body[end - 1] == ' ' || body[end - 1] == '\t' || body[end - 1] == '\r')) --end;
        if (end > start) files.push_back(body.substr(start, end - start));
        start = nl + 1;
    }
    return true;
}

int run_asr_file(const cli_args& args, ravlin_model* model_raw, const std::vector<float>& samples, double duration_s,
                 FILE* out) {
    // Takes ownership of the caller's model at once, so each return below frees it and the caller
    // must not.
    ModelPtr model(model_raw);
    SessionPtr session = open_session(args, model.get());  // freed before the model
    if (!session) return 1;
    print_limits(session.get(), model.get());
    RunRecords run(args, model.get());

    ravlin_status st = RAVLIN_OK;
    if (args.stream_chunk_ms > 0) {
        ravlin_capabilities caps;
        ravlin_capabilities_init(&caps);
        // Checked before any streaming line is printed. Failing to read the capabilities counts as
        // not supporting streaming.
        if (ravlin_model_get_capabilities(model.get(), &caps) != RAVLIN_OK || !caps.supports_streaming) {
            std::fprintf(stderr,
                         "stream: model does not advertise supports_streaming; use a streaming-capable model or drop "
                         "--stream-chunk-ms\n");
            return 1;
        }
        const int slice = stream_slice_samples(args.stream_chunk_ms);
        std::fputs(stream_chunk_line(args.stream_chunk_ms, slice).c_str(), stdout);
        stream_ext_choice ext;
        choose_stream_ext(args, model.get(), ext);
        std::fputs(ext.line.c_str(), stdout);
        st = drive_stream(session.get(), run.params, ext, samples, slice, true);
    } else {
        // Repeats run over the same samples and stop at the first failure. Only the last run's
        // result is read afterwards, so the report and timings describe that run alone.
        for (int i = 0; i < args.repeat && st == RAVLIN_OK; ++i)
            st = ravlin_run(session.get(), samples.data(), static_cast<int>(samples.size()), &run.params);
    }
    std::printf("run: %s\n", status_text(st));

    // Read whatever the status is, because the real-time line at the end uses its timings even
    // when no text is reported.
    const run_result r = read_result({session.get(), -1});
    bool written = true;
    // A status other than RAVLIN_OK may still keep its text. The text is then printed and written,
    // but the exit code stays 1.
    if (status_keeps_text(st)) {
        std::fputs(text_report(st, r).c_str(), stdout);
        // Passes null for a missing text and an empty string for an empty one, so the writer can
        // tell them apart.
        written = write_output_file(out, args.output_path, r.has_text ? r.text.c_str() : nullptr);
    }
    // Sends out the buffered report before the library prints its timings, which keeps the two in
    // order on a terminal.
    std::fflush(stdout);
    ravlin_print_timings(session.get());
    std::fputs(realtime_line(duration_s, r.timings).c_str(), stdout);
    // Success needs both a clean run status and a written output file; a failed write alone also
    // gives 1.
    return st == RAVLIN_OK && written ? 0 : 1;
}

int run_asr_batch(const cli_args& args, FILE* out) {
    // The cheap checks on options and list come first, so a mistake there is reported before the
    // model is loaded.
    if (args.model_path.empty()) {
        std::fprintf(stderr, "error: --batch requires --model\n");
        return 1;
    }
    std::vector<std::string> files;
    if (!read_batch_list(args.batch_path, files)) {
        std::fprintf(stderr, "error: cannot open batch file %s\n", args.batch_path.c_str());
        return 1;
    }
    if (files.empty()) {
        std::fprintf(stderr, "error: batch file is empty\n");
        return 1;
    }
    // Left out for JSON lines output, as are other plain status lines of this function until the
    // summary.
    if (!args.batch_jsonl) std::fprintf(stderr, "batch: %zu files\n", files.size());

    ravlin_model_load_params lp;
    if (!fill_load_params(args, lp)) return 1;
    ravlin_model* raw = nullptr;
    const ravlin_status load = ravlin_model_load_file(args.model_path.c_str(), &lp, &raw);
    // Wrapped before the status check, so a handle returned along with a failure is freed as well.
    ModelPtr model(raw);
    if (load != RAVLIN_OK) {
        std::fprintf(stderr, "model load: %s\n", status_text(load));
        return 1;
    }
    // The role is tested as a bit, so a model that has further roles besides recognition passes.
    if (!(ravlin_model_roles(model.get()) & RAVLIN_ROLE_RECOGNITION)) {
        std::fprintf(stderr,
                     "error: --batch is ASR-only and this model has no ASR role; run it on one file instead: "
                     "ravlin-cli -m MODEL audio.wav\n");
        return 1;
    }
    SessionPtr session = open_session(args, model.get());  // freed before the model
    if (!session) return 1;
    RunRecords run(args, model.get());

    if (args.batch_jsonl) {
        ravlin_timings t;
        // The status of the next call is not checked; after this init the header still gets a
        // defined load time if that call fails.
        ravlin_timings_init(&t);
        ravlin_get_timings(session.get(), &t);
        std::fputs(batch_header_json(t.load_ms).c_str(), stdout);
        // A program reading the output gets the header before the first file is finished, instead
        // of when the buffer fills.
        std::fflush(stdout);
    }
    BatchReporter rep(args.batch_jsonl, out, args.output_path, files.size());
    // Streaming takes precedence over grouping: "--batch-size 4" with "--stream-chunk-ms 40" still
    // goes file by file. Sizes 0 (the default) and 1 also do, since a group of one gains nothing.
    if (args.batch_size < 2 || args.stream_chunk_ms > 0)
        batch_serial(args, session.get(), model.get(), run.params, files, rep);
    else
        batch_grouped(static_cast<size_t>(args.batch_size), session.get(), run.params, files, rep);
    // Goes to stderr so that stdout carries only the results.
    std::fputs(rep.summary().c_str(), stderr);
    return rep.exit_code();
}

}  // namespace ravlin_cli
