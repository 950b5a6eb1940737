// The language-identification interface: labels, allowed lists, candidates.
#include "core/langid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/role_common.h"

namespace ravlin {

// Pairs codes with names by position and maps every code and alias to that position: codes {"en",
// "de"} with "deu=de" give en 0, de 1, deu 1. All checks run on locals, and `out` is assigned only
// once they have passed.
ravlin_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                  const std::vector<std::string>& aliases, const char* family, LangidLabels& out) {
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(RAVLIN_LOG_ERROR, "%s: label table: %zu codes vs %zu names", family, codes.size(), names.size());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    auto fail = [family](const char* what, const std::string& text) {
        log_msg(RAVLIN_LOG_ERROR, "%s: label table: %s '%s'", family, what, text.c_str());
        return RAVLIN_ERR_GGUF_LOAD;
    };
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return fail("empty code at index", std::to_string(i));
        // emplace keeps the first entry and reports false on a repeat, so a second "en" is refused
        // instead of silently losing its label.
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return fail("duplicate code", codes[i]);
    }
    for (const std::string& entry : aliases) {
        const size_t eq = entry.find('=');
        // Covers no '=', nothing before it ("=en") and nothing after it ("eng="). The split is at
        // the first '=', so "a=b=c" would be alias "a" for code "b=c".
        if (eq == std::string::npos || eq == 0 || eq + 1 >= entry.size())
            return fail("malformed alias (want alias=code)", entry);
        const std::string alias = entry.substr(0, eq);
        const std::string code = entry.substr(eq + 1);
        auto it = index.find(code);
        // The index already holds aliases from earlier entries, so a hit alone does not prove a
        // code. After "eng=en", the entry "e=eng" finds label 0, but codes[0] is "en", so it is
        // refused: an alias must name a code directly.
        if (it == index.end() || codes[static_cast<size_t>(it->second)] != code)
            return fail("alias names an unknown code", entry);
        const int32_t label = it->second;
        if (!index.emplace(alias, label).second) return fail("alias collides with a code or another alias", entry);
    }
    // The moves wait until here because the alias loop still compares against `codes`.
    LangidLabels table;
    table.codes = std::move(codes);
    table.names = std::move(names);
    table.index = std::move(index);
    out = std::move(table);
    return RAVLIN_OK;
}

// Subtracts the largest masked-in logit before exponentiating, so the largest term is exp(0) = 1
// and finite logits neither overflow nor sum to 0. For {log 3, 0} the terms are 1 and 1/3, the sum
// 4/3 and the result 0.75 and 0.25. The mask must have an entry for each logit; with none set, the
// output stays all zeros.
void masked_softmax(const std::vector<float>& logits, const std::vector<bool>* mask, std::vector<float>& out) {
    // Also clears what the caller's vector held. `out` must not be the same vector as `logits`,
    // which would be zeroed here before it is read.
    out.assign(logits.size(), 0.0f);
    if (logits.empty()) return;
    auto in = [mask](size_t i) { return !mask || (*mask)[i]; };
    double m = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < logits.size(); ++i)
        if (in(i)) m = std::max(m, static_cast<double>(logits[i]));
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (!in(i)) continue;
        out[i] = static_cast<float>(std::exp(static_cast<double>(logits[i]) - m));
        // Adds the value already rounded to float, the same one that is divided by the sum below.
        sum += out[i];
    }
    for (size_t i = 0; i < logits.size(); ++i)
        if (in(i)) out[i] = static_cast<float>(static_cast<double>(out[i]) / sum);
}

}  // namespace ravlin

namespace {

using ravlin::LangidLabels;
using ravlin::LangidOps;

constexpr int k_min_samples = ravlin::k_langid_min_samples;
// An upper limit on what is scored, not on what is accepted: a longer clip is cut to its first
// 480000 samples.
constexpr int k_max_samples = 480000;  // 30 s

// May be null when the model has no such table, so callers test it or go through check_role before
// using it.
const LangidOps* ops_of(const ravlin_model* m) { return ravlin::role::table(m, &ravlin::Arch::langid_ops); }

// The label table of a model that serves the role, or null.
const LangidLabels* labels_of(const ravlin_model* m) {
    const LangidOps* ops = ops_of(m);
    if (ravlin::role::check_role(m, RAVLIN_ROLE_LANGUAGE_ID, ops) != RAVLIN_OK) return nullptr;
    return &ops->labels(m);
}

// An exact, case-sensitive match over codes and aliases alike, or -1. `code` must not be null;
// both callers refuse null first.
int32_t lookup(const LangidLabels& labels, const char* code) {
    auto it = labels.index.find(code);
    return it == labels.index.end() ? -1 : it->second;
}

// A label's code or name; null for anything out of range, and for any failure.
const char* label_text(const ravlin_model* m, int index, bool name) noexcept {
    // Fetching the family's table can throw, and an exception leaving a noexcept function would
    // end the process, so it becomes a null result.
    try {
        const LangidLabels* labels = labels_of(m);
        if (!labels || index < 0 || static_cast<size_t>(index) >= labels->codes.size()) return nullptr;
        const auto& list = name ? labels->names : labels->codes;
        // Checked against the chosen list too, since the test above covers only `codes`.
        return static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)].c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Run calls this once the arguments have passed and before the model is scored: a refused call
// keeps the last result, a failed one leaves it empty.
void clear_result(ravlin_langid_session& s) {
    s.candidates.clear();
    s.allowed_mass = 0.0f;
    ravlin::role::clear_timings(s);
}

}  // namespace

extern "C" {

// Callers init a record before passing it in, because the entry points judge it by its
// struct_size.
void ravlin_langid_info_init(ravlin_langid_info* p) { ravlin::init_record(p); }
void ravlin_langid_session_params_init(ravlin_langid_session_params* p) { ravlin::init_record(p); }
void ravlin_langid_params_init(ravlin_langid_params* p) { ravlin::init_record(p); }
void ravlin_langid_result_init(ravlin_langid_result* p) { ravlin::init_record(p); }
void ravlin_langid_candidate_init(ravlin_langid_candidate* p) { ravlin::init_record(p); }

ravlin_status ravlin_langid_get_info(const ravlin_model* model, ravlin_langid_info* out) {
    if (!model || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (out->struct_size < sizeof(ravlin_langid_info)) return RAVLIN_ERR_STRUCT_SIZE;
    const LangidOps* ops = ops_of(model);
    if (ravlin_status st = ravlin::role::check_role(model, RAVLIN_ROLE_LANGUAGE_ID, ops); st != RAVLIN_OK) return st;
    return ravlin::guard("ravlin_langid_get_info", [&] {
        ravlin_langid_info info;
        ravlin::init_record(&info);
        info.sample_rate = 16000;
        info.n_labels = static_cast<int32_t>(ops->labels(model).codes.size());
        // 16 samples make a millisecond at 16 kHz: 8000 / 16 = 500 and 480000 / 16 = 30000.
        info.min_audio_ms = k_min_samples / 16;
        info.max_audio_ms = k_max_samples / 16;
        return ravlin::write_result(out, info, sizeof(ravlin_langid_info));
    });
}

// The text is not copied: it points into the model's label table, so it does not depend on a
// session.
const char* ravlin_langid_label_code(const ravlin_model* model, int index) { return label_text(model, index, false); }
const char* ravlin_langid_label_name(const ravlin_model* model, int index) { return label_text(model, index, true); }

int ravlin_langid_label_index(const ravlin_model* model, const char* code) {
    if (!code) return -1;
    // Stays -1 unless the lookup succeeds. The guard's status is dropped, so a table that throws
    // looks like an unknown code to the caller and shows only in the log.
    int result = -1;
    ravlin::guard("ravlin_langid_label_index", [&] {
        const LangidLabels* labels = labels_of(model);
        if (labels) result = lookup(*labels, code);
        return RAVLIN_OK;
    });
    return result;
}

ravlin_status ravlin_langid_session_init(ravlin_model* model, const ravlin_langid_session_params* params,
                                         ravlin_langid_session** out) {
    // The callback for role-specific setup has nothing to do here.
    return ravlin::role::init_session("ravlin_langid_session_init", model, params, RAVLIN_ROLE_LANGUAGE_ID,
                                      ops_of(model), out,
                                      [](const LangidOps&, ravlin_langid_session*) { return RAVLIN_OK; });
}

void ravlin_langid_session_free(ravlin_langid_session* session) {
    ravlin::guard_teardown("ravlin_langid_session_free", [&] { delete session; });
}

void ravlin_langid_set_abort_callback(ravlin_langid_session* session, ravlin_abort_callback callback,
                                      void* user_data) {
    ravlin::role::set_abort_callback(session, callback, user_data);
}

// Checks the arguments, then the allowed list, then the length, and only then discards the old
// result and scores the clip. The candidates are stored at the very end, so no failure leaves a
// partial list.
ravlin_status ravlin_langid_run(ravlin_langid_session* s, const float* pcm, int n_samples,
                                const ravlin_langid_params* params) {
    if (!s || !pcm || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_langid_params p;
    ravlin_langid_params_init(&p);
    // 20 is the smallest struct_size taken, less than the full record.
    if (ravlin_status st = ravlin::read_params(params, p, 20); st != RAVLIN_OK) return st;
    const LangidOps* ops = ops_of(s->model);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_langid_run", [&]() -> ravlin_status {
        const LangidLabels& labels = ops->labels(s->model);
        const size_t n_labels = labels.codes.size();
        // Without a list each label starts allowed; with one, none does until it is named. Flags
        // rather than a list of labels make repeats, and a code beside its alias, count once.
        std::vector<bool> allowed(n_labels, p.allowed == nullptr);
        if (p.allowed) {
            if (p.n_allowed < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
            // Nulls are looked for in a pass of their own, so {"xx", null} is an invalid argument
            // whatever precedes the null, and no unknown-language warning is logged.
            for (int32_t i = 0; i < p.n_allowed; ++i)
                if (!p.allowed[i]) return RAVLIN_ERR_INVALID_ARGUMENT;
            for (int32_t i = 0; i < p.n_allowed; ++i) {
                const int32_t label = lookup(labels, p.allowed[i]);
                if (label < 0 || static_cast<size_t>(label) >= n_labels) {
                    ravlin::log_msg(RAVLIN_LOG_WARN, "ravlin_langid_run: unknown language '%s'", p.allowed[i]);
                    return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
                }
                allowed[static_cast<size_t>(label)] = true;
            }
        } else if (p.n_allowed != 0) {
            // A count without a list is refused rather than read as "no restriction".
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        // Comes after the list checks, so a short clip with an unknown language reports the
        // language.
        if (n_samples < k_min_samples) return RAVLIN_ERR_AUDIO_TOO_SHORT;
        clear_result(*s);
        ravlin::role::ScratchRelease release(*s);
        std::vector<float> logits;
        if (ravlin_status st = ops->run(s, pcm, std::min(n_samples, k_max_samples), logits); st != RAVLIN_OK)
            return st;
        // The mask and both probability vectors are indexed by label below, so the counts must
        // agree.
        if (logits.size() != n_labels) {
            ravlin::log_msg(RAVLIN_LOG_ERROR, "ravlin_langid_run: %zu logits for %zu labels", logits.size(), n_labels);
            return RAVLIN_ERR_BACKEND;
        }
        // An infinite maximum would give inf - inf = NaN in the softmax, and NaN probabilities
        // would break the ordering the sort relies on.
        for (float v : logits) {
            if (!std::isfinite(v)) {
                ravlin::log_msg(RAVLIN_LOG_ERROR, "ravlin_langid_run: non-finite logit");
                return RAVLIN_ERR_BACKEND;
            }
        }
        // Two distributions: `all` tells how much probability the allowed labels hold among all
        // labels, `restricted` is renormalised over the allowed ones and is what candidates
        // report. With logits {1, 3, 2, 2} and only the third label allowed, its probability is 1
        // while the mass is about 0.197.
        std::vector<float> all, restricted;
        ravlin::masked_softmax(logits, nullptr, all);
        ravlin::masked_softmax(logits, &allowed, restricted);
        double mass = 0.0;
        bool every = true;
        std::vector<ravlin::LangidCandidateEntry> candidates;
        for (size_t i = 0; i < n_labels; ++i) {
            if (!allowed[i]) {
                every = false;
                continue;
            }
            mass += all[i];
            candidates.push_back({static_cast<int32_t>(i), restricted[i], logits[i]});
        }
        // Entries were pushed in label order and the sort is stable, so equal probabilities keep
        // that order.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.probability > b.probability; });
        s->candidates = std::move(candidates);
        // Set to exactly 1 when no label is left out, since the summed floats may miss it by
        // rounding.
        s->allowed_mass = every ? 1.0f : static_cast<float>(mass);
        return RAVLIN_OK;
    });
}

ravlin_status ravlin_langid_get_result(const ravlin_langid_session* s, ravlin_langid_result* out) {
    if (!s || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_langid_result r;
    ravlin::init_record(&r);
    // An empty list is still RAVLIN_OK, so after a failed run the caller sees 0 candidates, not an
    // error.
    r.n_candidates = static_cast<int32_t>(s->candidates.size());
    r.allowed_mass = s->allowed_mass;
    return ravlin::write_result(out, r, sizeof(ravlin_langid_result));
}

// Once `out` passes its check it is written in either case: a bad index or null session yields a
// freshly initialised record along with the error.
ravlin_status ravlin_langid_get_candidate(const ravlin_langid_session* s, int index, ravlin_langid_candidate* out) {
    if (ravlin_status st = ravlin::check_result(out, sizeof(ravlin_langid_candidate)); st != RAVLIN_OK) return st;
    ravlin_langid_candidate c;
    ravlin::init_record(&c);
    const bool found = s && index >= 0 && static_cast<size_t>(index) < s->candidates.size();
    if (found) {
        const ravlin::LangidCandidateEntry& e = s->candidates[static_cast<size_t>(index)];
        c.label_index = e.label_index;
        // Only the label index is stored, so the texts are fetched from the model at each call.
        // Should that fail they are null, with the status still RAVLIN_OK.
        c.code = label_text(s->model, e.label_index, false);
        c.name = label_text(s->model, e.label_index, true);
        c.probability = e.probability;
        c.logit = e.logit;
    }
    ravlin::write_result(out, c, sizeof(ravlin_langid_candidate));
    return found ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status ravlin_langid_get_timings(const ravlin_langid_session* s, ravlin_timings* out) {
    return ravlin::role::get_timings(s, out);
}

}  // extern "C"
