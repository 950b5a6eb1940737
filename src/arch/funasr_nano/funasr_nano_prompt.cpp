// Fun-ASR-Nano chat prompt: the texts, the ITN switch, the hotword list and the
// encoding with the chat markers.
#include <cstring>
#include <string_view>

#include "arch/funasr_nano/funasr_nano.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::funasr_nano {

const char* const k_prompt_head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char* const k_prompt_tail = "<|im_end|>\n<|im_start|>assistant\n";
const char* const k_hotword_preamble =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";

namespace {

constexpr const char* k_task = "语音转写";
constexpr const char* k_task_with_language = "语音转写成";
constexpr const char* k_itn_off = "，不进行文本规整";
constexpr const char* k_task_end = "：";

// The marker texts are held as std::string so that the scan below can use their lengths to step
// past a match.
struct Markers {
    std::string im_start = "<|im_start|>";
    std::string im_end = "<|im_end|>";
};

// Built on first use; static initialisation of a local is thread-safe.
const Markers& markers() {
    static const Markers m;
    return m;
}

// Encodes into a separate vector and then appends, so ids from earlier pieces are kept. An empty
// piece adds nothing, so two adjacent markers have no ids between them.
ravlin_status append_plain(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& ids) {
    if (text.empty()) return RAVLIN_OK;
    std::vector<int32_t> part;
    RAVLIN_TRY(tokenizer.encode(std::string(text), part));
    ids.insert(ids.end(), part.begin(), part.end());
    return RAVLIN_OK;
}

}  // namespace

// An itn of 1 or 2 in the run decides outright. Null params or any other value, such as 0 or 7,
// fall back to an exact match on the model variant.
bool resolve_use_itn(const ravlin_model& model, const ravlin_run_params* params) {
    if (params && params->itn == 1) return false;
    if (params && params->itn == 2) return true;
    return model.variant == k_mlt_variant;
}

// The context argument is passed as an empty string, so the prompt field of params has no effect
// here and the budget covers the term list alone.
ravlin_status fit_hotwords(const Tokenizer& tokenizer, const ravlin_run_params* params, int32_t budget,
                           const char* label, prompting::FittedPrompt& out) {
    const prompting::TermsFormat format{k_hotword_preamble, ", ", "]\n"};
    return prompting::fit_terms_and_context(tokenizer, prompting::terms(params), format, "", budget, label, out);
}

// Appends to ids without clearing, cutting the text at whichever marker comes next. For
// "<|im_start|>hello<|im_end|>" the first pass finds start at 0, pushes its id and moves to 12;
// the second finds end at 17, encodes "hello", pushes the end id, and the third encodes the empty
// rest.
ravlin_status encode_with_chat_specials(const Tokenizer& tokenizer, const ChatTokens& chat, const std::string& text,
                                        std::vector<int32_t>& ids) {
    const Markers& m = markers();
    const std::string_view all(text);
    size_t at = 0;
    while (true) {
        const size_t start = all.find(m.im_start, at);
        const size_t end = all.find(m.im_end, at);
        if (start == std::string_view::npos && end == std::string_view::npos)
            return append_plain(tokenizer, all.substr(at), ids);
        const bool is_start = end == std::string_view::npos || (start != std::string_view::npos && start < end);
        const size_t pos = is_start ? start : end;
        RAVLIN_TRY(append_plain(tokenizer, all.substr(at, pos - at), ids));
        ids.push_back(is_start ? chat.im_start_id : chat.im_end_id);
        at = pos + (is_start ? m.im_start.size() : m.im_end.size());
    }
}

ravlin_status build_funasr_nano_prompt(const Tokenizer& tokenizer, const ChatTokens& chat,
                                       const std::string& hotword_text, const char* language, bool use_itn,
                                       int32_t n_audio, std::vector<int32_t>& ids, int32_t& audio_offset) {
    ids.clear();
    audio_offset = 0;
    std::string user = hotword_text;
    if (language && *language) {
        user += k_task_with_language;
        user += language;
    } else {
        user += k_task;
    }
    if (!use_itn) user += k_itn_off;
    user += k_task_end;
    // Head and user text are joined before encoding, so "user\n" and the task text reach the
    // tokenizer as one piece; encoding them apart could give other tokens.
    RAVLIN_TRY(encode_with_chat_specials(tokenizer, chat, k_prompt_head + user, ids));
    // Must be taken between the two encodings: it is the index of the first placeholder, or of the
    // tail when n_audio is 0.
    audio_offset = static_cast<int32_t>(ids.size());
    if (n_audio > 0) ids.insert(ids.end(), static_cast<size_t>(n_audio), k_placeholder_id);
    return encode_with_chat_specials(tokenizer, chat, k_prompt_tail, ids);
}

}  // namespace ravlin::funasr_nano
