// Canary decoder prompts: the run record resolved into languages and task,
// the "canary" and "canary2" prompt formats, transcript-prefix encoding and
// the check a run makes before it starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "ravlin.h"

namespace ravlin {
class Tokenizer;
}  // namespace ravlin

namespace ravlin::canary {

struct PromptInputs {
    std::string source = "en";  // language codes
    std::string target = "en";
    std::string task = "asr";  // "asr" or "translate"
    bool translating = false;
    int32_t source_id = -1;  // language-token ids
    int32_t target_id = -1;
    bool pnc = true;
};

// The run record (may be null) as prompt inputs: 0, or 10 for a source or
// target language without a language token or a translation pair the model
// does not list. With `log` the run's error line is logged.
ravlin_status resolve_prompt_inputs(const CanaryHParams& hp, const ravlin_run_params* params, PromptInputs& out,
                                    bool log);

// The language-token id of a code (exact match, first entry), or -1 (also for null).
int32_t find_language_id(const CanaryHParams& hp, const char* code);

// True when the model lists no pairs, else exactly when "source>target" is listed.
bool translation_pair_allowed(const CanaryHParams& hp, const char* source, const char* target);

// The ids of a transcript prefix (cleared first; null or empty: none): the
// whole vocabulary with single_sp, else the language's sub-vocabulary (the last
// entry of a code listed twice). 0; the plain-text check's status; 10 after
// "canary run: no tokenizer for prefix language '%s'"; or the encoder's status.
ravlin_status encode_canary2_prefix(const Tokenizer& tok, const CanaryHParams& hp, const char* prefix,
                                    const char* language, std::vector<int32_t>& out);

// startoftranscript, source, task, target, punctuation; empty when an id is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source_id, int32_t target_id,
                                         const std::string& task, bool pnc);

// ["▁" with single_sp], startofcontext, startoftranscript, "<|emo:undefined|>",
// source, target, punctuation, noitn, notimestamp, nodiarize, then the prefix
// ids; empty when a piece or id is missing.
std::vector<int32_t> build_prompt_canary2(const Tokenizer& tok, const CanaryHParams& hp, int32_t source_id,
                                          int32_t target_id, bool pnc, const std::vector<int32_t>& prefix_ids);

// The prompt of the model's format (prefix ids only for "canary2"); empty for
// another format or a prompt that cannot be built.
std::vector<int32_t> build_prompt(const Tokenizer& tok, const CanaryHParams& hp, const PromptInputs& in,
                                  const std::vector<int32_t>& prefix_ids);

// Tokens of a "canary" prompt: start of transcript, source, task, target, punctuation.
inline constexpr int32_t k_canary_prompt_tokens = 5;

// Tokens of a "canary2" prompt before the prefix.
inline int32_t canary2_prompt_head(const CanaryHParams& hp) { return hp.single_sp ? 10 : 9; }

// 0 when a prompt of `needed` tokens fits a decoder context of `ctx`, else 1
// after the run's message.
ravlin_status check_prompt_fits(int32_t needed, int32_t ctx);

// The language a run record's transcript prefix is written in: its language
// or "en"; for a translation with a target, the target.
const char* prefix_language(const ravlin_run_params* params);

// The run-validation slot's check over the model's tokenizer and keys and the
// session's n_ctx: 0 unless a "canary2" run record carries a transcript prefix
// that cannot be encoded (its status) or whose prompt does not fit the decoder
// context (1).
ravlin_status validate_run(const Tokenizer& tok, const CanaryHParams& hp, const ravlin_run_params* params,
                           int32_t session_n_ctx);

}  // namespace ravlin::canary
