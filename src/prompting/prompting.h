// Biasing inputs of a run (vocabulary terms, context prompt) turned into token
// ids: control-token checks and fitting into a token budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravlin.h"

namespace ravlin {
class Tokenizer;
}

namespace ravlin::prompting {

// How a list of terms is rendered: prefix, term, separator, term, ..., suffix.
// No terms render as the empty string.
struct TermsFormat {
    std::string prefix;
    std::string separator;
    std::string suffix;
};

struct FittedPrompt {
    std::vector<int32_t> term_tokens;     // ids of the rendered kept terms
    std::vector<int32_t> context_tokens;  // ids of the kept context tail
    size_t n_terms_kept = 0;              // kept terms, from the start of the list
    std::string terms_text;               // rendering of the kept terms
};

// The first n_vocabulary terms of the run parameters, skipping null and empty ones.
std::vector<std::string> terms(const ravlin_run_params* params);

// Copy without leading and trailing ASCII white space.
std::string strip(std::string_view text);

// The items with `separator` between them.
std::string join(const std::vector<std::string>& items, const char* separator);

// The first `k` terms rendered with `format`.
std::string render_terms(const std::vector<std::string>& terms, const TermsFormat& format, size_t k);

// 0 when `text` holds no control token of the vocabulary; else logs and returns 1.
ravlin_status check_plain_text(const Tokenizer& tok, std::string_view text, const char* label);

// check_plain_text, then the tokenizer's encoding of `text` into `out` (cleared first).
ravlin_status encode_plain(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out,
                           const char* label);

// Fits the rendered terms and the context into `budget` tokens. The terms get
// the budget first (the longest fitting prefix of the list when all do not
// fit); the context keeps its last tokens in what is left.
ravlin_status fit_terms_and_context(const Tokenizer& tok, const std::vector<std::string>& terms,
                                    const TermsFormat& format, const std::string& context, int32_t budget,
                                    const char* label, FittedPrompt& out);

}  // namespace ravlin::prompting
