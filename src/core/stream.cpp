// ravlin_stream_*: the stream lifecycle around the family's stream operations,
// the text policy and the revision counter.
#include "core/stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/boundary.h"
#include "base/log.h"
#include "base/records.h"
#include "core/run.h"
#include "prompting/prompting.h"

namespace ravlin {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Counts bytes, so the result can end inside a UTF-8 character; callers pass it through
// cut_to_char_start() before cutting text there.
size_t common_prefix(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t k = 0;
    while (k < n && a[k] == b[k]) ++k;
    return k;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Agreed length under the rule over committed result entries.
size_t entry_rule_target(const ravlin_session& s, const std::string& F) {
    const StreamState& st = s.stream;
    // A token count takes precedence over word and segment counts, because joined token texts can
    // be located in F byte by byte. The count is clamped to the tokens present.
    if (st.committed_tokens >= 1) {
        if (s.tokens.empty()) return 0;
        const size_t n = std::min(static_cast<size_t>(st.committed_tokens), s.tokens.size());
        std::string S;
        for (size_t i = 0; i < n; ++i) S += s.tokens[i].text;
        if (starts_with(F, S)) return S.size();
        // Token texts may begin with a blank that the observable text lacks. With tokens " Hello"
        // and " world" and F "Hello world", the first comparison fails; dropping one blank makes S
        // match and gives 11.
        if (!S.empty() && is_blank(S[0]) && !(!F.empty() && is_blank(F[0]))) {
            S.erase(0, 1);
            if (starts_with(F, S)) return S.size();
        }
        // The tokens and the text disagree, so the bytes they share count as agreed. S "Hello
        // there" against F "Hello you" gives 6, the length of "Hello ".
        const size_t k = common_prefix(F, S);
        return k >= F.size() ? F.size() : cut_to_char_start(F, k);
    }
    // Word and segment counts are not mapped to a byte position here, so this is all or nothing:
    // the whole text once every word or every segment is committed, otherwise 0. A count of 0
    // never qualifies, even with an empty list.
    const bool words_done = st.committed_words > 0 && static_cast<size_t>(st.committed_words) >= s.words.size();
    const bool segments_done =
        st.committed_segments > 0 && static_cast<size_t>(st.committed_segments) >= s.segments.size();
    return words_done || segments_done ? F.size() : 0;
}

// Agreed length under the rule over the last N observable texts.
size_t agreement_rule_target(StreamState& st, const std::string& F) {
    // N is the number of successive texts that must agree, 3 when the caller left it at 0. With N
    // of 1 the newest text agrees with itself, so it is taken whole and no history is kept.
    const size_t N = st.stable_prefix == 0 ? 3 : static_cast<size_t>(st.stable_prefix);
    if (N == 1) return F.size();
    st.history.push_back(F);
    while (st.history.size() > N) st.history.pop_front();
    // Until N texts have been seen nothing is agreed, so with N of 3 the first two updates give 0.
    if (st.history.size() < N) return 0;
    const std::string& oldest = st.history.front();
    size_t w = oldest.size();
    // Comparing every text with the oldest is enough to find the prefix common to all. "the cat",
    // "the car" and "the cab" give 6, the length of "the ca".
    for (const auto& q : st.history) {
        size_t k = common_prefix(oldest, q);
        if (k < oldest.size()) k = cut_to_char_start(oldest, k);
        w = std::min(w, k);
    }
    return w >= F.size() ? F.size() : cut_to_char_start(F, w);
}

// The session's stream has failed with `status`.
void fail_stream(ravlin_session& s, ravlin_status status) {
    // Feed and finalize demand the active phase, so they refuse from here on; a new begin is still
    // allowed, as is a reset.
    s.stream.phase = StreamPhase::failed;
    s.stream.last_status = status;
}

// Runs `body` at the boundary named `fn`; a failing or thrown result fails the stream.
template <typename F>
ravlin_status stream_step(ravlin_session& s, const char* fn, F&& body) {
    const ravlin_status st = guard(fn, std::forward<F>(body));
    if (st != RAVLIN_OK) fail_stream(s, st);
    return st;
}

// Checks an update record and clears it (its size kept).
ravlin_status prepare_update(ravlin_stream_update* u) {
    if (!u) return RAVLIN_OK;
    // 40 bytes is the smallest record accepted; the two change flags beyond that are optional and
    // are checked by size before they are written.
    if (u->struct_size < 40) return RAVLIN_ERR_STRUCT_SIZE;
    const uint64_t size = u->struct_size;
    // The smaller of both sizes bounds the clearing: a shorter caller record is not overrun, and
    // the tail of a longer one is left untouched. The size field is wiped too, hence the saved
    // copy.
    std::memset(static_cast<void*>(u), 0, std::min<uint64_t>(size, sizeof(ravlin_stream_update)));
    u->struct_size = size;
    return RAVLIN_OK;
}

// What the caller could observe before a family operation. The committed and tentative texts are
// absent because apply_stream_text_policy() reports their changes itself.
struct Before {
    int32_t revision;
    std::string text;
    int32_t has_text;
};

Before remember(const ravlin_session& s) { return {s.stream.revision, s.text, s.stream.has_text}; }

void publish_observable_delta(ravlin_session& s, ravlin_stream_update* u, const Before& before,
                              const StreamTextDelta& delta) {
    StreamState& st = s.stream;
    const bool unchanged = st.has_text == before.has_text && s.text == before.text && !delta.committed_changed &&
                           !delta.tentative_changed;
    // A family can force the change path by setting text_changed in the update itself, even when
    // the text and the split look the same.
    if (unchanged && !(u && u->text_changed == 1)) {
        if (!u) return;
        // A family may have raised the revision without altering the text; that still counts as a
        // change for the caller.
        u->text_changed = st.revision != before.revision ? 1 : 0;
        u->revision = st.revision;
        // A 40-byte record ends before both flags, a 41-byte one holds the first, and 42 bytes
        // hold both.
        if (u->struct_size > 40) u->committed_changed = 0;
        if (u->struct_size > 41) u->tentative_changed = 0;
        return;
    }
    // One step adds at most one here. From revision 4, a family that left it at 4 gets 5, while
    // one that already moved it to 5 keeps 5.
    if (st.revision == before.revision) ++st.revision;
    if (!u) return;
    u->text_changed = 1;
    u->revision = st.revision;
    if (u->struct_size > 40) u->committed_changed = delta.committed_changed ? 1 : 0;
    if (u->struct_size > 41) u->tentative_changed = delta.tentative_changed ? 1 : 0;
}

const Arch* arch_of(const ravlin_session* s) { return s && s->model ? s->model->arch : nullptr; }

// Copies the run inputs into the session and points the copy at them.
void own_run_inputs(ravlin_session& s, ravlin_run_params& p) {
    // The family may use these inputs after begin has returned, when the caller's strings can be
    // gone. A null string stays null in `p`, although its stored copy becomes empty.
    StreamState& st = s.stream;
    st.language = p.language ? p.language : "";
    if (p.language) p.language = st.language.c_str();
    st.target_language = p.target_language ? p.target_language : "";
    if (p.target_language) p.target_language = st.target_language.c_str();
    st.terms = prompting::terms(&p);
    st.term_ptrs.clear();
    // The pointers are taken after `terms` is complete, since a growing vector would move its
    // strings and leave earlier pointers dangling.
    for (const auto& t : st.terms) st.term_ptrs.push_back(t.c_str());
    p.vocabulary = st.term_ptrs.empty() ? nullptr : st.term_ptrs.data();
    p.n_vocabulary = static_cast<int32_t>(st.term_ptrs.size());
    st.prompt = p.prompt ? p.prompt : "";
    if (p.prompt) p.prompt = st.prompt.c_str();
    // Neither of these is copied, so the caller's pointers are dropped rather than kept past the
    // call.
    p.ext = nullptr;
    p.prefix = nullptr;
}

ravlin_status begin_checked(ravlin_session* s, const ravlin_run_params* params,
                            const ravlin_stream_params* stream_params) {
    if (!s) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    if (ravlin_status st = read_params(params, p, 68); st != RAVLIN_OK) return st;
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    if (ravlin_status st = read_params(stream_params, sp, 16); st != RAVLIN_OK) return st;
    // The unsigned casts fold the lower bound into the same test: -1 becomes a huge value and is
    // refused. Accepted are policies 0 to 2 and prefixes 0 to 32.
    if (static_cast<uint32_t>(sp.text_policy) > 2 || static_cast<uint32_t>(sp.stable_prefix) > 32)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    // A running stream must be finalized or reset first; idle, finalized and failed sessions may
    // begin. Refusals up to start_fresh_result() return directly, so they do not mark the stream
    // as failed.
    if (s->stream.phase == StreamPhase::active) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_model* m = s->model;
    const Arch* a = arch_of(s);
    // These three operations are required of a streaming family; stream_validate and stream_reset
    // are optional and tested where they are used.
    if (!m || !a || !m->caps.supports_streaming || !a->stream_begin || !a->stream_feed || !a->stream_finalize)
        return log_error_status(RAVLIN_ERR_NOT_IMPLEMENTED, "ravlin_stream_begin: the %s model does not stream",
                                a && a->name ? a->name : "session's");
    if (ravlin_status st = validate_run_params_common(*m, p); st != RAVLIN_OK) return st;
    if (p.task == RAVLIN_TASK_TRANSLATE || p.task == RAVLIN_TASK_INSTRUCT) return RAVLIN_ERR_UNSUPPORTED_TASK;
    if (p.prefix && *p.prefix) {
        log_msg(RAVLIN_LOG_ERROR, "ravlin_stream_begin: a transcript prefix is not accepted for streaming");
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    if (sp.ext) {
        const auto* hdr = static_cast<const ravlin_ext_header*>(sp.ext);
        // The header's size is checked before its kind is trusted for the slot lookup.
        if (hdr->struct_size < sizeof(ravlin_ext_header)) return RAVLIN_ERR_STRUCT_SIZE;
        if (!ravlin_model_accepts_ext_kind(m, RAVLIN_EXT_SLOT_STREAM, hdr->kind)) return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    warn_unsupported_advisory(*m, p);
    if (ravlin_status st = prepare_prompting(*m, p); st != RAVLIN_OK) return st;
    if (a->stream_validate)
        if (ravlin_status st = a->stream_validate(s, p, sp); st != RAVLIN_OK) return st;

    start_fresh_result(*s);
    // The phase turns active before the family runs, and the input copies are made inside the
    // guarded step, so an allocation failure there ends in the failed phase instead of leaving a
    // half-begun active stream.
    s->stream.phase = StreamPhase::active;
    s->stream.text_policy = sp.text_policy;
    s->stream.stable_prefix = sp.stable_prefix;
    return stream_step(*s, "ravlin_stream_begin", [&] {
        own_run_inputs(*s, p);
        return a->stream_begin(s, p, sp);
    });
}

}  // namespace

// This selects the family's rule and is separate from StreamState::stable_prefix, which holds the
// number of texts that must agree. A null arch gets the agreement rule.
int stream_stable_prefix_impl_for_arch(const Arch* arch) { return arch ? static_cast<int>(arch->stable_prefix) : 0; }

// UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte.
// In "né" (6E C3 A9) position 2 becomes 1. A position at or past the end is returned as it is, not
// clamped.
size_t cut_to_char_start(const std::string& text, size_t pos) {
    if (pos >= text.size()) return pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

StreamTextDelta apply_stream_text_policy(ravlin_session& s, bool end_of_stream) {
    StreamState& st = s.stream;
    const std::string& F = s.text;
    const std::string committed_before = st.committed;
    const std::string tentative_before = st.tentative;
    // Without published text there is nothing to split; what was committed stays.
    if (st.has_text == 0) {
        st.tentative.clear();
    } else if (end_of_stream) {
        // The whole final text is committed, also when it revises what was
        // committed while streaming: committed plus tentative is then the final text.
        st.committed = F;
        st.committed_len = F.size();
        st.tentative.clear();
    } else {
        size_t f = 0;
        // Policy 1 leaves the target at 0, so nothing new is committed before the end of the
        // stream and the agreement history is not fed.
        if (st.text_policy != 1) {
            f = stream_stable_prefix_impl_for_arch(arch_of(&s)) != 0 ? entry_rule_target(s, F)
                                                                     : agreement_rule_target(st, F);
        }
        const size_t t = cut_to_char_start(F, std::min(st.committed_len, F.size()));
        const size_t o = cut_to_char_start(F, std::min(f, F.size()));
        // Committed text grows only where the new text still begins with it. With "the ca"
        // committed, F "the cab sat" and a target of 11, t is 6 and "b sat" is appended. If F is
        // shorter or differs in those bytes, the committed text stays frozen.
        if (o > t && st.committed.size() == t && F.compare(0, t, st.committed) == 0) {
            st.committed.append(F, t, o - t);
            st.committed_len = o;
        }
        // The remainder is cut by length, not by content, so after a revision of committed bytes
        // the two parts need not join up to F until the stream ends. A text shorter than the
        // committed length gives an empty remainder.
        st.tentative = F.substr(cut_to_char_start(F, std::min(st.committed_len, F.size())));
    }
    return {st.committed != committed_before, st.tentative != tentative_before};
}

}  // namespace ravlin

// ---- Exported functions -------------------------------------------------------

using ravlin::StreamPhase;

extern "C" {

void ravlin_stream_params_init(ravlin_stream_params* p) { ravlin::init_record(p); }
void ravlin_stream_update_init(ravlin_stream_update* p) { ravlin::init_record(p); }
void ravlin_stream_text_init(ravlin_stream_text* p) { ravlin::init_record(p); }

ravlin_status ravlin_stream_begin(ravlin_session* s, const ravlin_run_params* params,
                                  const ravlin_stream_params* stream_params) {
    return ravlin::guard("ravlin_stream_begin", [&] { return ravlin::begin_checked(s, params, stream_params); });
}

ravlin_status ravlin_stream_feed(ravlin_session* s, const float* samples, int32_t n_samples,
                                 ravlin_stream_update* update) {
    // The update is cleared before the other arguments are checked, so a refused call leaves no
    // stale fields in it. Refusals before stream_step() keep the stream active, and the caller may
    // feed again.
    if (ravlin_status st = ravlin::prepare_update(update); st != RAVLIN_OK) return st;
    if (!s || !samples || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->stream.phase != StreamPhase::active) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!ravlin::all_finite(samples, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const ravlin::Arch* a = ravlin::arch_of(s);
    if (!a || !a->stream_feed) return RAVLIN_ERR_NOT_IMPLEMENTED;
    return ravlin::stream_step(*s, "ravlin_stream_feed", [&]() -> ravlin_status {
        // Taken before the family runs, because the family may change the text and the revision
        // itself.
        const ravlin::Before before = ravlin::remember(*s);
        if (ravlin_status st = a->stream_feed(s, samples, n_samples, update); st != RAVLIN_OK) return st;
        const ravlin::StreamTextDelta delta = ravlin::apply_stream_text_policy(*s, false);
        const bool hold = s->stream.text_policy == 1;
        // Under policy 1 the family's own commit counts are zeroed, so the getters agree with a
        // committed text that is held back until finalize.
        if (hold) s->stream.committed_segments = s->stream.committed_words = s->stream.committed_tokens = 0;
        ravlin::publish_observable_delta(*s, update, before, delta);
        if (hold && update) update->committed_ms = 0;
        return RAVLIN_OK;
    });
}

ravlin_status ravlin_stream_finalize(ravlin_session* s, ravlin_stream_update* update) {
    if (ravlin_status st = ravlin::prepare_update(update); st != RAVLIN_OK) return st;
    if (!s || s->stream.phase != StreamPhase::active) return RAVLIN_ERR_INVALID_ARGUMENT;
    const ravlin::Arch* a = ravlin::arch_of(s);
    if (!a || !a->stream_finalize) return RAVLIN_ERR_NOT_IMPLEMENTED;
    // Declared outside the lambdas because the snapshot taken in the first step is compared in the
    // second, after the family has produced its final text.
    ravlin::Before before{};
    const ravlin_status st = ravlin::stream_step(*s, "ravlin_stream_finalize", [&] {
        before = ravlin::remember(*s);
        return a->stream_finalize(s, update);
    });
    // Set after the family has written the record and before the status is looked at, so a failed
    // finalize is marked final too.
    if (update) update->is_final = 1;
    if (st != RAVLIN_OK) return st;
    return ravlin::stream_step(*s, "ravlin_stream_finalize", [&] {
        const ravlin::StreamTextDelta delta = ravlin::apply_stream_text_policy(*s, true);
        ravlin::publish_observable_delta(*s, update, before, delta);
        // Comes last, so an exception while committing or publishing leaves the stream failed, not
        // finalized.
        s->stream.phase = StreamPhase::finalized;
        return RAVLIN_OK;
    });
}

void ravlin_stream_reset(ravlin_session* s) {
    if (!s) return;
    // An exception from the family's reset is held back so that the session is still cleared and
    // made idle; it is then rethrown inside the teardown guard, which handles it at the C
    // boundary.
    std::exception_ptr held;
    const ravlin::Arch* a = ravlin::arch_of(s);
    if (a && a->stream_reset) {
        try {
            a->stream_reset(s);
        } catch (...) {
            held = std::current_exception();
        }
    }
    s->clear_result();
    // clear_result() leaves the phase and the abort flag alone, so both are set here.
    s->stream.phase = StreamPhase::idle;
    s->aborted = false;
    if (held) ravlin::guard_teardown("ravlin_stream_reset", [&] { std::rethrow_exception(held); });
}

// This and the getters below give 0 for a null session, which for the state is the same value as
// idle.
int32_t ravlin_stream_get_state(const ravlin_session* s) { return s ? static_cast<int32_t>(s->stream.phase) : 0; }
int32_t ravlin_stream_revision(const ravlin_session* s) { return s ? s->stream.revision : 0; }
int32_t ravlin_stream_n_committed_segments(const ravlin_session* s) { return s ? s->stream.committed_segments : 0; }
int32_t ravlin_stream_n_committed_words(const ravlin_session* s) { return s ? s->stream.committed_words : 0; }
int32_t ravlin_stream_n_committed_tokens(const ravlin_session* s) { return s ? s->stream.committed_tokens : 0; }
int32_t ravlin_stream_last_status(const ravlin_session* s) { return s ? s->stream.last_status : 0; }

ravlin_status ravlin_stream_get_text(const ravlin_session* s, ravlin_stream_text* out) {
    if (ravlin_status st = ravlin::check_result(out, sizeof(ravlin_stream_text)); st != RAVLIN_OK) return st;
    ravlin_stream_text t{};
    t.struct_size = out->struct_size;
    // Empty strings, not null pointers, stand in when there is no session or no published text.
    t.text = t.committed = t.tentative = "";
    if (s && s->stream.has_text == 1) {
        const ravlin::StreamState& st = s->stream;
        // The pointers refer to the session's own strings, so a later feed, finalize, begin or
        // reset can invalidate them.
        t.text = s->text.c_str();
        t.text_len = s->text.size();
        t.committed = st.committed.c_str();
        t.committed_len = st.committed.size();
        t.tentative = st.tentative.c_str();
        t.tentative_len = st.tentative.size();
        // The observable text may have shrunk since the commit: 11 committed bytes over a text of
        // 7 are reported as 7.
        t.committed_prefix_len = std::min<uint64_t>(st.committed_len, s->text.size());
    }
    return ravlin::write_result(out, t, sizeof(ravlin_stream_text));
}

}  // extern "C"
