// The chat prompt and the answer's post-processing; the run joins them here.
#include <algorithm>
#include <cstring>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/log.h"
#include "core/session.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::qwen3_asr {

namespace {

constexpr const char* k_asr_text = "<asr_text>";
constexpr const char* k_language_lead = "language ";

}  // namespace

const std::vector<Language>& language_names() {
    static const std::vector<Language> table = {
        {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
        {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
        {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
        {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
        {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
        {"fa", "Persian"},    {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
    };
    return table;
}

ravlin_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (!code || !*code) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::vector<Language>& table = language_names();
    const auto row = std::find_if(table.begin(), table.end(), [&](const Language& l) { return std::strcmp(l.code, code) == 0; });
    if (row == table.end())
        return log_error_status(RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
                                "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    if (!tok.has_encoder())
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    const int32_t marker = tok.find(k_asr_text);
    if (marker < 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    RAVLIN_TRY(tok.encode(std::string(k_language_lead) + row->name, out));
    out.push_back(marker);
    return RAVLIN_OK;
}

ravlin_status encode_system_context(const Tokenizer& tok, const ravlin_run_params* params, int32_t budget,
                                    std::vector<int32_t>& out) {
    out.clear();
    if (!params) return RAVLIN_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt ? params->prompt : "";
    if (!terms.empty() && !context.empty()) context = " " + context;
    prompting::FittedPrompt fitted;
    RAVLIN_TRY(prompting::fit_terms_and_context(tok, terms, {"", " ", ""}, context, std::max(budget, 0),
                                                "qwen3_asr run", fitted));
    out = std::move(fitted.term_tokens);
    out.insert(out.end(), fitted.context_tokens.begin(), fitted.context_tokens.end());
    return RAVLIN_OK;
}

void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& chat, int32_t T_enc,
                         const std::vector<int32_t>& system_tokens, const std::vector<int32_t>* language_tokens,
                         std::vector<int32_t>& prompt, std::vector<int64_t>& audio_positions) {
    prompt.clear();
    audio_positions.clear();
    const auto append = [&prompt](std::initializer_list<int32_t> ids) { prompt.insert(prompt.end(), ids); };
    append({chat.im_start, chat.system, chat.newline});
    prompt.insert(prompt.end(), system_tokens.begin(), system_tokens.end());
    append({chat.im_end, chat.newline, chat.im_start, chat.user, chat.newline, hp.audio_start_token_id});
    for (int32_t i = 0; i < T_enc; ++i) {
        audio_positions.push_back(static_cast<int64_t>(prompt.size()));
        prompt.push_back(hp.audio_token_id);
    }
    append({hp.audio_end_token_id, chat.im_end, chat.newline, chat.im_start, chat.assistant, chat.newline});
    if (language_tokens) prompt.insert(prompt.end(), language_tokens->begin(), language_tokens->end());
}

std::string postprocess_answer(const std::string& answer, bool language_forced, std::string& detected_language) {
    const size_t m = answer.find(k_asr_text);
    if (m == std::string::npos) return answer;
    if (!language_forced) {
        const size_t lead = answer.find(k_language_lead);
        if (lead < m) {
            size_t end = m;
            const size_t start = lead + std::strlen(k_language_lead);
            while (end > start && (answer[end - 1] == ' ' || answer[end - 1] == '\t' || answer[end - 1] == '\n')) --end;
            const std::string name = answer.substr(start, end - start);
            for (const Language& l : language_names())
                if (name == l.name) {
                    detected_language = l.code;
                    break;
                }
        }
    }
    return answer.substr(m + std::strlen(k_asr_text));
}

void finalize_utterance(RecognitionResult& out, const Tokenizer& tok, const QwenAsrHParams& hp,
                        std::vector<int32_t> tokens, bool language_forced, int64_t n_samples) {
    out.clear_entries();
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    std::string raw = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    std::string transcript = postprocess_answer(raw, language_forced, out.detected_language);
    audio_llm::write_one_segment(out, std::move(transcript), std::move(raw),
                                 audio_llm::duration_ms(n_samples, hp.frontend.sample_rate));
}

}  // namespace ravlin::qwen3_asr
