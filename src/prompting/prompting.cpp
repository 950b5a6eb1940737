/*
 * Turns vocabulary terms and a context prompt into token ids that fit a budget, refusing text that
 * spells a control token. The terms are rendered to one string, checked and encoded; when they
 * exceed the budget, whole terms are dropped from the end and the shorter list is encoded again.
 * The context is encoded once and cut at token level. Encoding goes through the control-token
 * check first, and no state is kept between calls.
 */
#include "prompting/prompting.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::prompting {
namespace {

// Counted in bytes with both brackets; longer bracketed text passes the check even when it is a
// piece.
constexpr size_t k_max_candidate = 48;  // longest bracketed text looked up as a piece

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Encodes a rendering that passed the check; the empty text gives no ids.
ravlin_status encode_checked(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out,
                             const char* label) {
    // The check precedes the clear, so a refused text leaves `out` as the caller had it.
    if (ravlin_status st = check_plain_text(tok, text, label); st != RAVLIN_OK) return st;
    out.clear();
    if (text.empty()) return RAVLIN_OK;
    return tok.encode(text, out);
}

}  // namespace

std::vector<std::string> terms(const ravlin_run_params* params) {
    std::vector<std::string> out;
    if (!params || !params->vocabulary || params->n_vocabulary <= 0) return out;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char* t = params->vocabulary[i];
        // Skipped entries still count towards n_vocabulary, so the result can be shorter than
        // that.
        if (t && *t) out.emplace_back(t);
    }
    return out;
}

std::string strip(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_ascii_space(text[b])) ++b;
    while (e > b && is_ascii_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && separator) out += separator;
        out += items[i];
    }
    return out;
}

std::string render_terms(const std::vector<std::string>& list, const TermsFormat& format, size_t k) {
    // A k beyond the list means the whole list; at 0 the prefix and suffix are left out too.
    k = std::min(k, list.size());
    if (k == 0) return {};
    std::string out = format.prefix;
    for (size_t i = 0; i < k; ++i) {
        if (i > 0) out += format.separator;
        out += list[i];
    }
    out += format.suffix;
    return out;
}

ravlin_status check_plain_text(const Tokenizer& tok, std::string_view text, const char* label) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char open = text[i];
        if (open != '[' && open != '<') continue;
        const char close = open == '[' ? ']' : '>';
        // Only a closing byte that keeps the candidate within the length limit matters.
        const size_t limit = std::min(text.size(), i + k_max_candidate);
        size_t j = i + 1;
        while (j < limit && text[j] != close) ++j;
        // No closing byte in reach. From i = 0 the last j tried is 47, which gives a 48-byte
        // candidate.
        if (j >= limit) continue;
        const std::string candidate(text.substr(i, j - i + 1));
        const int32_t id = tok.find(candidate);
        // The scan goes on at the next byte, not after the closing one, so an opening bracket
        // inside this candidate gets its own lookup.
        if (id < 0) continue;
        const size_t n = candidate.size();
        // The minimum of 4 makes the bars two separate bytes; in "<|>" one bar would satisfy both
        // tests.
        const bool barred = n >= 4 && candidate[1] == '|' && candidate[n - 2] == '|';
        // Barred pieces are refused whatever their type; others only as control, bos or eos.
        if (!barred && !tok.is_control(id) && id != tok.bos_id && id != tok.eos_id) continue;
        log_msg(RAVLIN_LOG_ERROR,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                label ? label : "", candidate.c_str(), id);
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    return RAVLIN_OK;
}

ravlin_status encode_plain(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out,
                           const char* label) {
    return encode_checked(tok, text, out, label);
}

ravlin_status fit_terms_and_context(const Tokenizer& tok, const std::vector<std::string>& list,
                                    const TermsFormat& format, const std::string& context, int32_t budget,
                                    const char* label, FittedPrompt& out) {
    out.term_tokens.clear();
    out.context_tokens.clear();
    out.n_terms_kept = 0;
    out.terms_text.clear();
    // Clamped before the cast, as a negative value would wrap to a huge budget.
    const size_t B = budget < 0 ? 0 : static_cast<size_t>(budget);
    const size_t N = list.size();

    if (N > 0) {
        // Encoding the full list first also checks terms that may be dropped later.
        if (ravlin_status st = encode_checked(tok, render_terms(list, format, N), out.term_tokens, "vocabulary");
            st != RAVLIN_OK)
            return st;
    }
    if (ravlin_status st = encode_checked(tok, context, out.context_tokens, "prompt"); st != RAVLIN_OK) return st;
    const size_t T = out.term_tokens.size();
    const size_t C = out.context_tokens.size();

    size_t kept = N;
    if (T + C > B) {
        // With T = 4, C = 6 and B = 7 the context keeps 3 tokens. The comparison keeps the
        // unsigned subtraction from wrapping.
        const size_t keep_ctx = std::min(C, B > T ? B - T : 0);
        out.context_tokens.erase(out.context_tokens.begin(), out.context_tokens.end() - static_cast<ptrdiff_t>(keep_ctx));
        if (B < T) {
            size_t low = 0;
            std::vector<int32_t> best;
            if (N >= 2) {
                size_t high = N;
                std::vector<int32_t> probe;
                // Binary search: `low` terms fit and `high` terms do not. It relies on the token
                // count not falling as terms are added.
                while (high - low > 1) {
                    const size_t k = low + (high - low) / 2;
                    if (ravlin_status st = encode_checked(tok, render_terms(list, format, k), probe, "vocabulary");
                        st != RAVLIN_OK)
                        return st;
                    if (probe.size() <= B) {
                        low = k;
                        // `best` holds the ids for `low` terms; the swapped-out buffer is cleared
                        // by the next encoding.
                        best.swap(probe);
                    } else {
                        high = k;
                    }
                }
            }
            kept = low;
            out.term_tokens = low > 0 ? std::move(best) : std::vector<int32_t>{};
        }
        char terms_part[96] = "";
        char ctx_part[96] = "";
        if (kept < N) std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms", N - kept, N);
        if (keep_ctx < C) std::snprintf(ctx_part, sizeof ctx_part, "kept the last %zu of %zu context tokens", keep_ctx, C);
        // At least one part is filled here, since exceeding the budget cuts terms, context or
        // both.
        log_msg(RAVLIN_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", label ? label : "", terms_part,
                terms_part[0] && ctx_part[0] ? "; " : "", ctx_part, B);
    }
    out.n_terms_kept = kept;
    out.terms_text = render_terms(list, format, kept);
    return RAVLIN_OK;
}

}  // namespace ravlin::prompting
