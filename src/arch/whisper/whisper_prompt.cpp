/*
 * Turns text supplied with a run into decoder token ids, for the transcript prefix and for the
 * vocabulary and context prompt. Both paths clear the output, encode with the model's tokenizer
 * and refuse ids at or above the end of text, because special tokens would act as control tokens
 * in the decoder input. On an error the output may already hold ids, so callers must go by the
 * status.
 */
#include "arch/whisper/whisper_prompt.h"

#include "arch/whisper/whisper.h"
#include "base/log.h"
#include "prompting/prompting.h"

namespace ravlin::whisper {
namespace {

int end_of_text(const WhisperModel& m) { return m.tok.eos_id >= 0 ? m.tok.eos_id : 50257; }

}  // namespace

ravlin_status whisper_prefix_ids(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out) {
    out.clear();
    const std::string trimmed = prompting::strip(prefix ? prefix : "");
    // A null or empty prefix is valid and gives no ids.
    if (trimmed.empty()) return RAVLIN_OK;
    if (ravlin_status st = prompting::encode_plain(model.tok, " " + trimmed, out, "prefix"); st != RAVLIN_OK) return st;
    const int eot = end_of_text(model);
    for (int32_t id : out) {
        if (id >= eot) {
            log_msg(RAVLIN_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    return RAVLIN_OK;
}

ravlin_status whisper_generic_prompt_ids(const WhisperModel& model, const ravlin_run_params& params, int budget,
                                         int eot, std::vector<int32_t>& out) {
    out.clear();
    std::string context = params.prompt ? prompting::strip(params.prompt) : std::string();
    if (!context.empty()) context = " " + context;
    const prompting::TermsFormat format{" ", ", ", ""};
    prompting::FittedPrompt fitted;
    if (ravlin_status st = prompting::fit_terms_and_context(model.tok, prompting::terms(&params), format, context,
                                                           budget, "whisper run", fitted);
        st != RAVLIN_OK)
        return st;
    // Terms go first, so the context text sits closest to the transcript that follows.
    out = std::move(fitted.term_tokens);
    out.insert(out.end(), fitted.context_tokens.begin(), fitted.context_tokens.end());
    for (int32_t id : out) {
        if (id >= eot) {
            log_msg(RAVLIN_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::whisper
