// Voxtral run: prompt layouts, window geometry, context budget and the
// step-length and prefill-chunk arithmetic of one utterance.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "arch/voxtral/voxtral.h"
#include "base/log.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral {

const std::array<LangName, 8> k_lang_names = {{
    {"en", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"nl", "Dutch"},
    {"hi", "Hindi"},
}};

namespace {

constexpr int32_t k_prompt_prefix = 3;  // BOS, "[INST]", "[BEGIN_AUDIO]"

void open_prompt(const PromptSpecials& s, int32_t audio_token_id, int32_t n_audio, std::vector<int32_t>& ids) {
    ids.clear();
    ids.insert(ids.end(), {s.bos, s.inst, s.begin_audio});
    ids.insert(ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), audio_token_id);
}

void close_prompt(const std::vector<int32_t>& ids, int32_t n_audio, int32_t& prefix, int32_t& suffix) {
    prefix = k_prompt_prefix;
    suffix = static_cast<int32_t>(ids.size()) - (n_audio > 0 ? n_audio : 0) - k_prompt_prefix;
}

}  // namespace

bool instruct_instruction(const ravlin_run_params* params, std::string& out) {
    if (!params) return false;
    if (params->task == RAVLIN_TASK_INSTRUCT) {
        // A record too short to hold the prompt has none.
        const bool has_prompt = params->struct_size >= offsetof(ravlin_run_params, prompt) + sizeof(params->prompt);
        if (!has_prompt || !params->prompt) return false;
        out = params->prompt;
        return true;
    }
    if (params->task != RAVLIN_TASK_TRANSLATE) return false;
    const char* target = params->target_language;
    std::string name = "English";
    if (target && *target) {
        name = target;
        for (const LangName& l : k_lang_names)
            if (std::strcmp(l.code, target) == 0) name = l.name;
    }
    out = "Translate this to " + name + ".";
    return true;
}

ravlin_status build_transcription_prompt(const Tokenizer& tokenizer, const PromptSpecials& specials,
                                         int32_t audio_token_id, const char* language, int32_t n_audio,
                                         std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix) {
    open_prompt(specials, audio_token_id, n_audio, ids);
    ids.push_back(specials.end_inst);
    if (language && *language) {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> lang;
        if (ravlin_status st = tokenizer.encode(text, lang); st != RAVLIN_OK) {
            log_msg(RAVLIN_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            return st;
        }
        ids.insert(ids.end(), lang.begin(), lang.end());
    }
    ids.push_back(specials.transcribe);
    close_prompt(ids, n_audio, prefix, suffix);
    return RAVLIN_OK;
}

ravlin_status build_instruct_prompt(const Tokenizer& tokenizer, const PromptSpecials& specials,
                                    int32_t audio_token_id, const std::string& instruction, int32_t n_audio,
                                    std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix) {
    open_prompt(specials, audio_token_id, n_audio, ids);
    std::vector<int32_t> text;
    if (ravlin_status st = prompting::encode_plain(tokenizer, instruction, text, "prompt"); st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    ids.insert(ids.end(), text.begin(), text.end());
    ids.push_back(specials.end_inst);
    close_prompt(ids, n_audio, prefix, suffix);
    return RAVLIN_OK;
}

WindowGeometry window_geometry(const VoxtralHParams& hp) {
    const FrontendHParams& f = hp.frontend;
    WindowGeometry g;
    if (f.n_samples > 0) {
        g.samples = f.n_samples;
    } else {
        const int64_t seconds = f.chunk_length > 0 ? f.chunk_length : k_default_chunk_seconds;
        g.samples = seconds * (f.sample_rate > 0 ? f.sample_rate : 0);
    }
    if (f.nb_max_frames > 0)
        g.mel_frames = f.nb_max_frames;
    else if (f.hop_length > 0)
        g.mel_frames = static_cast<int32_t>(g.samples / f.hop_length);
    const int32_t p = hp.encoder.max_source_positions, k = hp.projector.downsample_factor;
    g.audio_tokens = p > 0 && k > 0 ? p / k : 0;
    return g;
}

int32_t window_count(int64_t n_samples, int64_t window_samples) {
    if (window_samples < 1) return 0;
    const int64_t n = n_samples > 0 ? (n_samples + window_samples - 1) / window_samples : 0;
    return n < 1 ? 1 : static_cast<int32_t>(n);
}

int32_t context_cap(int32_t requested, int32_t max_positions) {
    return requested > 0 && requested < max_positions ? requested : max_positions;
}

bool prompt_fits(int32_t t_prompt, int32_t cap) { return int64_t{t_prompt} + k_generation_reserve <= cap; }

ravlin_status check_run_context(int32_t n_audio, int32_t t_prompt, int32_t cap) {
    if (prompt_fits(t_prompt, cap)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token "
                            "context (need %lld incl. generation reserve). Shorten the audio (see "
                            "ravlin_capabilities.max_audio_ms) or split it into segments.",
                            n_audio, t_prompt - n_audio, cap, static_cast<long long>(t_prompt) + k_generation_reserve);
}

ravlin_status check_batch_context(int32_t index, int32_t n_audio, int32_t t_prompt, int32_t cap) {
    if (prompt_fits(t_prompt, cap)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt "
                            "exceed the %d-token context (need %lld incl. generation reserve). Shorten the audio (see "
                            "ravlin_capabilities.max_audio_ms) or split it into segments.",
                            index, n_audio, t_prompt - n_audio, cap,
                            static_cast<long long>(t_prompt) + k_generation_reserve);
}

bool needs_chunked_prefill(int64_t n_samples, const WindowGeometry& g, int32_t chunk) {
    if (n_samples <= 0 || g.samples <= 0 || g.audio_tokens <= 0) return false;
    return int64_t{g.audio_tokens} * window_count(n_samples, g.samples) > chunk;
}

int32_t generation_budget(int32_t n_audio, int32_t t_prompt, int32_t cap) {
    int64_t budget = n_audio > k_generation_reserve ? n_audio : k_generation_reserve;
    const int64_t left = int64_t{cap} - t_prompt;
    if (budget > left) budget = left;
    return budget < 0 ? 0 : static_cast<int32_t>(budget);
}

int32_t max_new_tokens(int32_t task, int32_t budget, int32_t t_prompt, int32_t cap) {
    if (task != RAVLIN_TASK_INSTRUCT) return budget;
    const int64_t left = int64_t{cap} - t_prompt;
    return left < 0 ? 0 : static_cast<int32_t>(left);
}

int32_t step_length(int64_t needed, int32_t limit) {
    int64_t n = k_first_step_length;
    while (n < needed && n < limit) n *= 2;
    return n > limit ? limit : static_cast<int32_t>(n);
}

int32_t grown_step_length(int32_t current, int32_t cap) {
    if (current >= cap) return 0;
    const int64_t doubled = int64_t{current} * 2;
    return doubled > cap ? cap : static_cast<int32_t>(doubled);
}

int32_t prefill_chunk_count(int32_t t_prompt, int32_t chunk) {
    if (t_prompt < 1 || chunk < 1) return 0;
    return static_cast<int32_t>((int64_t{t_prompt} + chunk - 1) / chunk);
}

PrefillChunk prefill_chunk(int32_t index, int32_t chunk, int32_t t_prompt, int32_t prefix, int32_t n_audio) {
    const auto at_least_0 = [](int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v); };
    PrefillChunk c;
    const int64_t s = int64_t{index} * chunk;
    const int64_t tc = std::min<int64_t>(t_prompt - s, chunk);
    const int64_t e = s + tc;
    c.start = static_cast<int32_t>(s);
    c.length = at_least_0(tc);
    c.end = static_cast<int32_t>(e);
    c.prefix = at_least_0(std::min<int64_t>(prefix, e) - s);
    const int64_t audio_begin = std::max<int64_t>(prefix, s);
    c.audio = at_least_0(std::min<int64_t>(int64_t{prefix} + n_audio, e) - audio_begin);
    c.suffix = c.length - c.audio - c.prefix;
    c.audio_row = at_least_0(audio_begin - prefix);
    return c;
}

}  // namespace ravlin::voxtral
