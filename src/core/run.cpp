// Sessions, ravlin_run and its checks, timings, limits and ravlin_tokenize.
#include "core/run.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/log.h"
#include "base/records.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
namespace {

bool has_feature(const ravlin_model& m, unsigned bit) { return ravlin_model_supports(&m, bit); }

// Falls back to a placeholder for a missing family, a null name or an empty one, so the result can
// go straight into a %s.
const char* family_name(const ravlin_model& m) {
    return m.arch && m.arch->name && *m.arch->name ? m.arch->name : "(unknown)";
}

const char* variant_name(const ravlin_model& m) { return m.variant.empty() ? "(unknown)" : m.variant.c_str(); }

bool empty_text(const char* s) { return !s || !*s; }

// Logs and hands the status back, which lets each check below log and fail in a single return
// statement.
ravlin_status prompting_error(const char* text, ravlin_status status) {
    log_msg(RAVLIN_LOG_ERROR, "ravlin_run: %s", text);
    return status;
}

// Vocabulary is checked for every task, then the rules split: outside the instruct task only an
// unsupported prefix is an error, while an unsupported prompt passes here and is dropped with a
// warning in prepare_prompting.
ravlin_status validate_prompting(const ravlin_model& m, const ravlin_run_params& p) {
    // A count of 0 accepts any vocabulary pointer, null or not, since the loop below then reads
    // nothing.
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && !p.vocabulary))
        return prompting_error("vocabulary is NULL or n_vocabulary is negative", RAVLIN_ERR_INVALID_ARGUMENT);
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (!p.vocabulary[i]) return prompting_error("vocabulary has a NULL entry", RAVLIN_ERR_INVALID_ARGUMENT);
    if (p.task != RAVLIN_TASK_INSTRUCT) {
        if (!empty_text(p.prefix) && !has_feature(m, RAVLIN_FEATURE_TRANSCRIPT_PREFIX))
            return prompting_error(
                "this model does not support a transcript prefix (RAVLIN_FEATURE_TRANSCRIPT_PREFIX)",
                RAVLIN_ERR_INVALID_ARGUMENT);
        return RAVLIN_OK;
    }
    if (!has_feature(m, RAVLIN_FEATURE_INSTRUCT))
        return prompting_error("this model does not support RAVLIN_TASK_INSTRUCT (RAVLIN_FEATURE_INSTRUCT)",
                               RAVLIN_ERR_UNSUPPORTED_TASK);
    if (empty_text(p.prompt))
        return prompting_error("RAVLIN_TASK_INSTRUCT requires a non-empty prompt", RAVLIN_ERR_INVALID_ARGUMENT);
    // This tests the pointer, not the text, so even an empty target_language is refused; an empty
    // prefix below counts as absent.
    if (p.target_language)
        return prompting_error("RAVLIN_TASK_INSTRUCT does not take a target_language", RAVLIN_ERR_INVALID_ARGUMENT);
    if (p.timestamps > RAVLIN_TIMESTAMPS_AUTO)
        return prompting_error("RAVLIN_TASK_INSTRUCT supports timestamps NONE or AUTO only",
                               RAVLIN_ERR_INVALID_ARGUMENT);
    if (!empty_text(p.prefix))
        return prompting_error("a transcript prefix is not supported with RAVLIN_TASK_INSTRUCT",
                               RAVLIN_ERR_INVALID_ARGUMENT);
    return RAVLIN_OK;
}

// Rank of a requested kind (none 0, segment 1, word 2, token 3).
int request_rank(int32_t kind) { return kind == RAVLIN_TIMESTAMPS_NONE ? 0 : kind - 1; }

// Rank of the model's finest kind; -1 for auto or any value out of range.
int model_rank(int32_t kind) {
    // The -1 ranks below every request, so a model with such a value passes only AUTO requests in
    // validate_run_params_common.
    switch (kind) {
        case RAVLIN_TIMESTAMPS_NONE: return 0;
        case RAVLIN_TIMESTAMPS_SEGMENT: return 1;
        case RAVLIN_TIMESTAMPS_WORD: return 2;
        case RAVLIN_TIMESTAMPS_TOKEN: return 3;
        default: return -1;
    }
}

void advise(const ravlin_model& m, int32_t value, unsigned bit, const char* what, const char* control, const char* on,
            const char* off, const char* bit_name) {
    // A value of 0 expresses no wish and stays silent. Of the others, 2 prints the `on` word and 1
    // the `off` word, so transcript_style 1 is reported as VERBATIM.
    if (value == 0 || has_feature(m, bit)) return;
    const char* shown = value == 2 ? on : value == 1 ? off : "?";
    char buf[512];
    // snprintf cuts the text at 511 characters plus the terminator, so long family or variant
    // names shorten the message and cannot overrun the buffer.
    std::snprintf(buf, sizeof buf,
                  "ravlin_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output will "
                  "use the model's default behavior. Use ravlin_model_supports(model, %s) to pre-check.",
                  what, shown, family_name(m), variant_name(m), control, bit_name);
    // The finished text goes through "%s" because it contains names from the model, where a
    // percent sign would otherwise be read as a format.
    log_msg(RAVLIN_LOG_WARN, "%s", buf);
}

}  // namespace

bool all_finite(const float* samples, int n_samples) {
    for (int i = 0; i < n_samples; ++i)
        if (!std::isfinite(samples[i])) return false;
    return true;
}

// The range check comes first because the later steps rely on it: request_rank does plain
// arithmetic on the timestamp kind. Nothing is changed or logged until validate_prompting, whose
// refusals write an error line.
ravlin_status validate_run_params_common(const ravlin_model& m, const ravlin_run_params& p) {
    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and is above every
    // maximum used here.
    const auto above = [](int32_t v, uint32_t max) { return static_cast<uint32_t>(v) > max; };
    if (above(p.task, 2) || above(p.timestamps, 4) || above(p.pnc, 2) || above(p.itn, 2) || above(p.diarize, 2) ||
        above(p.transcript_style, 2))
        return RAVLIN_ERR_INVALID_ARGUMENT;
    // A request may be coarser than the model's finest kind but not finer: word (rank 2) on a
    // segment model (rank 1) is refused, segment on a word model passes. AUTO skips the
    // comparison.
    if (p.timestamps != RAVLIN_TIMESTAMPS_AUTO &&
        request_rank(p.timestamps) > model_rank(m.caps.timestamp_granularity))
        return RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS;
    // A null language skips this check and the pair check below.
    if (p.language && !m.accepts_language(p.language)) return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    if (p.task == RAVLIN_TASK_TRANSLATE && p.target_language) {
        const auto& targets = m.translate_targets();
        // An empty target list restricts nothing, so the target is then judged only by the pair
        // check, and only if a source language was given too.
        if (!targets.empty()) {
            bool listed = false;
            for (const auto& t : targets) listed = listed || t == p.target_language;
            if (!listed) return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
        }
        if (p.language && !m.allows_translation_pair(p.language, p.target_language))
            return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    }
    return validate_prompting(m, p);
}

void warn_unsupported_advisory(const ravlin_model& m, const ravlin_run_params& p) {
    advise(m, p.pnc, RAVLIN_FEATURE_PNC, "pnc", "pnc control", "ON", "OFF", "RAVLIN_FEATURE_PNC");
    advise(m, p.itn, RAVLIN_FEATURE_ITN, "itn", "itn control", "ON", "OFF", "RAVLIN_FEATURE_ITN");
    advise(m, p.diarize, RAVLIN_FEATURE_DIARIZATION, "diarize", "diarization control", "ON", "OFF",
           "RAVLIN_FEATURE_DIARIZATION");
    advise(m, p.transcript_style, RAVLIN_FEATURE_TRANSCRIPT_STYLE, "transcript_style", "transcript style control",
           "CLEAN", "VERBATIM", "RAVLIN_FEATURE_TRANSCRIPT_STYLE");
}

// Works on the run's own copy of the parameters, so nulling a field leaves the caller's record
// alone. Unsupported inputs are dropped before the text checks, which means a prompt the model
// ignores cannot fail the run through its content.
ravlin_status prepare_prompting(ravlin_model& m, ravlin_run_params& p) {
    if (p.n_vocabulary >= 1 && !has_feature(m, RAVLIN_FEATURE_VOCABULARY)) {
        log_msg(RAVLIN_LOG_WARN,
                "ravlin_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                "ravlin_model_supports(model, RAVLIN_FEATURE_VOCABULARY) to pre-check.",
                family_name(m), p.n_vocabulary);
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // For the instruct task an empty prompt never gets this far, as validate_prompting has already
    // refused it.
    if (empty_text(p.prompt)) {
        p.prompt = nullptr;
    } else if (p.task != RAVLIN_TASK_INSTRUCT && !has_feature(m, RAVLIN_FEATURE_CONTEXT_PROMPT)) {
        log_msg(RAVLIN_LOG_WARN,
                "ravlin_run: model '%s' has no context-prompt slot; ignoring prompt. Use ravlin_model_supports(model, "
                "RAVLIN_FEATURE_CONTEXT_PROMPT) to pre-check, or RAVLIN_TASK_INSTRUCT on models with "
                "RAVLIN_FEATURE_INSTRUCT.",
                family_name(m));
        p.prompt = nullptr;
    }
    if (empty_text(p.prefix)) p.prefix = nullptr;
    const Tokenizer* tok = m.tokenizer();
    // Without a tokenizer there is nothing to check the texts against, so they go on unchecked.
    if (!tok) return RAVLIN_OK;
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (ravlin_status st = prompting::check_plain_text(*tok, p.vocabulary[i], "vocabulary"); st != RAVLIN_OK)
            return st;
    if (p.prompt)
        if (ravlin_status st = prompting::check_plain_text(*tok, p.prompt, "prompt"); st != RAVLIN_OK) return st;
    if (p.prefix)
        if (ravlin_status st = prompting::check_plain_text(*tok, p.prefix, "prefix"); st != RAVLIN_OK) return st;
    return RAVLIN_OK;
}

// The order decides which error a caller sees when several apply. Since `p` is edited in place,
// the family's run must be given this same record afterwards, not the caller's.
ravlin_status check_run(ravlin_session& s, ravlin_run_params& p) {
    ravlin_model* m = s.model;
    if (p.ext && m && m->arch) {
        const auto* hdr = static_cast<const ravlin_ext_header*>(p.ext);
        // The size is tested before `kind` is used, because a shorter record might not contain
        // that field.
        if (hdr->struct_size < sizeof(ravlin_ext_header)) return RAVLIN_ERR_STRUCT_SIZE;
        if (!ravlin_model_accepts_ext_kind(m, RAVLIN_EXT_SLOT_RUN, hdr->kind)) return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    // A session without a model passes; run_proper then clears the old result and answers
    // RAVLIN_ERR_NOT_IMPLEMENTED.
    if (!m) return RAVLIN_OK;
    if (ravlin_status st = validate_run_params_common(*m, p); st != RAVLIN_OK) return st;
    // The warnings come before the remaining checks, so a run that is refused further down may
    // already have logged some.
    warn_unsupported_advisory(*m, p);
    if (p.task == RAVLIN_TASK_TRANSLATE && !m->caps.supports_translate) return RAVLIN_ERR_UNSUPPORTED_TASK;
    if (ravlin_status st = prepare_prompting(*m, p); st != RAVLIN_OK) return st;
    // The hook is optional and runs last, so it sees the prepared parameters, with dropped or
    // empty texts already null.
    if (m->arch && m->arch->run_validate)
        if (ravlin_status st = m->arch->run_validate(&s, p); st != RAVLIN_OK) return st;
    return RAVLIN_OK;
}

void start_fresh_result(ravlin_session& s) {
    s.clear_result();
    s.aborted = false;
    s.truncated = false;
    s.repetition = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
}

ravlin_status run_proper(ravlin_session* s, const float* samples, int n_samples, const ravlin_run_params* params,
                         bool& touched) {
    // An empty clip is an error, not an empty transcript.
    if (!s || !samples || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_run_params p;
    // Defaults are filled in before the caller's record is read over them.
    ravlin_run_params_init(&p);
    if (ravlin_status st = read_params(params, p, 68); st != RAVLIN_OK) return st;
    // An active stream blocks a run, which would otherwise wipe the result the stream is building.
    if (s->stream.phase == StreamPhase::active) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (ravlin_status st = check_run(*s, p); st != RAVLIN_OK) return st;
    // From here on the previous result is lost. A refusal above this line leaves it readable and
    // `touched` false, so the caller does not release scratch either.
    touched = true;
    start_fresh_result(*s);
    // Any other phase, such as that of an ended stream, returns to idle because its text has just
    // been cleared.
    s->stream.phase = StreamPhase::idle;
    if (!s->model || !s->model->arch || !s->model->arch->run) return RAVLIN_ERR_NOT_IMPLEMENTED;
    return s->model->arch->run(s, samples, n_samples, p);
}

void release_scratch_quietly(SessionCore& s, const char* fn) noexcept {
    guard_teardown(fn, [&] { s.release_scratch(); });
}

}  // namespace ravlin

// ---- Exported functions -------------------------------------------------------

using ravlin::guard;
using ravlin::guard_teardown;
using ravlin::log_msg;

extern "C" {

// The out pointer is nulled before the other checks, so a caller that passed one finds null after
// any failure. The model is borrowed: it must outlive the session unless ravlin_open later marks
// it as owned.
ravlin_status ravlin_session_init(ravlin_model* model, const ravlin_session_params* params,
                                  ravlin_session** out_session) {
    if (!out_session) return RAVLIN_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (!model) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!(model->roles & RAVLIN_ROLE_RECOGNITION)) return RAVLIN_ERR_ROLE_NOT_SERVED;
    if (ravlin_status st = ravlin::reject_metadata_only(model, "ravlin_session_init"); st != RAVLIN_OK) return st;
    ravlin_session_params p;
    ravlin_session_params_init(&p);
    if (ravlin_status st = ravlin::read_params(params, p, 16); st != RAVLIN_OK) return st;
    if (p.n_threads < 0 || p.kv_type < 0 || p.kv_type > 2 || p.n_ctx < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!model->arch || !model->arch->init_context) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ravlin_session* made = nullptr;
    const ravlin_status st = guard("ravlin_session_init", [&] { return model->arch->init_context(model, p, &made); });
    if (st != RAVLIN_OK) {
        // The family may have stored a session before failing; it is deleted here because the
        // caller never receives it.
        if (made) guard_teardown("ravlin_session_init", [&] { delete made; });
        return st;
    }
    // Guards against a family that reports success without storing a session.
    if (!made) return RAVLIN_ERR_NOT_IMPLEMENTED;
    *out_session = made;
    return RAVLIN_OK;
}

ravlin_status ravlin_open(const char* path, const ravlin_model_load_params* load_params,
                          const ravlin_session_params* session_params, ravlin_session** out_session) {
    if (!out_session) return RAVLIN_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    return guard("ravlin_open", [&]() -> ravlin_status {
        ravlin_model* model = nullptr;
        if (ravlin_status st = ravlin_model_load_file(path, load_params, &model); st != RAVLIN_OK) return st;
        ravlin_session* s = nullptr;
        if (ravlin_status st = ravlin_session_init(model, session_params, &s); st != RAVLIN_OK) {
            // No session exists to own the model at this point, so it has to be freed here or it
            // would leak.
            ravlin_model_free(model);
            return st;
        }
        // Ownership passes only after both steps succeeded; from now on ravlin_session_free
        // deletes the model as well.
        s->owns_model = true;
        *out_session = s;
        return RAVLIN_OK;
    });
}

void ravlin_session_free(ravlin_session* session) {
    if (!session) return;
    // The model pointer is read out first because the session is gone by the time the model is
    // deleted. The session goes before the model, since it holds a pointer to it.
    ravlin_model* model = session->owns_model ? session->model : nullptr;
    guard_teardown("ravlin_session_free", [&] { delete session; });
    if (model) guard_teardown("ravlin_session_free", [&] { delete model; });
}

void ravlin_close(ravlin_session* session) { ravlin_session_free(session); }

// The pointer stays owned as before: for a session from ravlin_open the caller must not free it,
// as closing the session does.
ravlin_model* ravlin_get_model(const ravlin_session* session) { return session ? session->model : nullptr; }

void ravlin_set_abort_callback(ravlin_session* session, ravlin_abort_callback callback, void* user_data) {
    if (!session) return;
    session->abort_cb = callback;
    session->abort_ud = user_data;
}

bool ravlin_was_aborted(const ravlin_session* session) { return session && session->aborted; }
bool ravlin_was_truncated(const ravlin_session* session) { return session && session->truncated; }

ravlin_status ravlin_run(ravlin_session* session, const float* samples, int n_samples,
                         const ravlin_run_params* params) {
    // Runs before anything is cleared, so a NaN or infinite sample leaves both the last result and
    // the batch results intact.
    if (samples && n_samples > 0 && !ravlin::all_finite(samples, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Batch results go as soon as the arguments are plausible, even if run_proper then refuses the
    // parameters and keeps the single-run result.
    if (session && samples && n_samples > 0) session->batch_results.clear();
    return guard("ravlin_run", [&]() -> ravlin_status {
        // Declared outside the try block so that the handler can tell whether the run got past its
        // checks.
        bool touched = false;
        ravlin_status st;
        try {
            st = ravlin::run_proper(session, samples, n_samples, params, touched);
        } catch (...) {
            // The noexcept release keeps a second failure from replacing the exception that is
            // rethrown to the guard.
            if (touched) ravlin::release_scratch_quietly(*session, "ravlin_run");
            throw;
        }
        if (touched) session->release_scratch();
        return st;
    });
}

void ravlin_print_timings(const ravlin_session* session) {
    if (!session) return;
    ravlin_timings t;
    ravlin_timings_init(&t);
    ravlin_get_timings(session, &t);
    log_msg(RAVLIN_LOG_INFO, "timings: load=%.2f ms  mel=%.2f ms  encode=%.2f ms  decode=%.2f ms",
            static_cast<double>(t.load_ms), static_cast<double>(t.mel_ms), static_cast<double>(t.encode_ms),
            static_cast<double>(t.decode_ms));
}

void ravlin_reset_timings(ravlin_session* session) {
    if (!session) return;
    // Only the run counters are reset; the load time is stored in the model.
    session->mel_us = session->encode_us = session->decode_us = 0;
}

ravlin_status ravlin_session_get_limits(const ravlin_session* session, ravlin_session_limits* out) {
    if (!session || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The caller must set struct_size beforehand; a smaller record is refused, not partly filled.
    if (out->struct_size < sizeof(ravlin_session_limits)) return RAVLIN_ERR_STRUCT_SIZE;
    ravlin_session_limits l{};
    const ravlin_model* m = session->model;
    if (m && m->context_limited && m->max_context > 0) {
        const int32_t cap = session->n_ctx_cap;
        // The session cap can only lower the model's limit: with max_context 4096, a cap of 1024
        // gives 1024, while 0 or 8192 gives 4096.
        const int32_t eff = cap > 0 && cap < m->max_context ? cap : m->max_context;
        l.n_ctx = eff;
        l.max_audio_ms = m->fixed_max_audio ? m->caps.max_audio_ms : m->max_audio_ms_within(eff);
        // kv_type 1 takes 4 bytes per value, the others 2. Widening first keeps the product out of
        // 32-bit range: 4096 tokens of 320000 values at 2 bytes make 2621440000, above INT32_MAX.
        l.kv_bytes = int64_t{eff} * m->kv_values_per_token * (session->kv_type == 1 ? 4 : 2);
    } else if (m) {
        // Without a context limit n_ctx and kv_bytes stay 0; without a model the whole record
        // does.
        l.max_audio_ms = m->caps.max_audio_ms;
    }
    return ravlin::write_result(out, l, sizeof(ravlin_session_limits));
}

// Returns the number of ids written, or the negated number needed when `capacity` is too small: 12
// ids with room for 8 give -12 and write nothing. It catches exceptions itself because its result
// is a count, not a status.
int32_t ravlin_tokenize(const ravlin_model* model, const char* text, int32_t* tokens, uint64_t capacity) {
    constexpr int32_t k_fail = INT32_MIN;
    if (!model || !text) return k_fail;
    try {
        // tokenizer() is a query; the model is not changed.
        const ravlin::Tokenizer* tok = const_cast<ravlin_model*>(model)->tokenizer();
        if (!tok) return k_fail;
        // SentencePiece vocabularies as the families encode plain text: the
        // whole vocabulary, spaces squeezed.
        std::vector<int32_t> ids;
        // Empty text skips the encoder and yields 0 ids, which succeeds even with null `tokens`.
        const ravlin_status st = !*text ? RAVLIN_OK
                                 : tok->vocab_kind == ravlin::VocabKind::sentencepiece
                                     ? tok->encode_sentencepiece_bpe(text, ids, 0, -1, true)
                                     : tok->encode(text, ids);
        if (st != RAVLIN_OK) return k_fail;
        // With the count capped at INT32_MAX, the lowest negated count is -2147483647, so it
        // cannot be mistaken for k_fail.
        if (ids.size() > static_cast<size_t>(INT32_MAX)) return k_fail;
        const auto n = static_cast<int32_t>(ids.size());
        // Tested before the null check, so a caller can pass null `tokens` with capacity 0 to
        // learn the size.
        if (ids.size() > capacity) return -n;
        if (n > 0 && !tokens) return k_fail;
        if (n > 0) std::memcpy(tokens, ids.data(), ids.size() * sizeof(int32_t));
        return n;
    } catch (const std::exception& e) {
        log_msg(RAVLIN_LOG_ERROR, "%s: caught backend exception: %s", "ravlin_tokenize", e.what());
    } catch (...) {
        log_msg(RAVLIN_LOG_ERROR, "%s: caught unknown backend exception", "ravlin_tokenize");
    }
    return k_fail;
}

}  // extern "C"
