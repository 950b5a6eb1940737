/*
 * Spells the task prompt as text pieces and turns them into ids with the loaded model's tokenizer,
 * giving either all ten or none.
 */
#include "arch/cohere/cohere.h"

#include "base/log.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::cohere {

// Punctuation always on; inverse normalisation, timestamps and diarization always off.
std::vector<std::string> task_prompt_pieces(const char* language) {
    // The language goes in unchecked, so "de" becomes "<|de|>"; an unsupported one shows up only
    // when its lookup fails.
    const std::string lang = std::string("<|") + (language ? language : "en") + "|>";
    return {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
            "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

ravlin_status task_prompt_ids(const Tokenizer& tok, const char* language, std::vector<int32_t>& out) {
    out.clear();
    for (const std::string& piece : task_prompt_pieces(language)) {
        const int32_t id = tok.find(piece);
        if (id < 0) {
            // Drops the ids already found, so no caller sees half a prompt.
            out.clear();
            return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", piece.c_str());
        }
        out.push_back(id);
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::cohere
