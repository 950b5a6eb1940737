/*
 * Turns a run record into the token ids that start the decoder. Languages, task and punctuation
 * are resolved first, with each language mapped to its token id; a transcript prefix is encoded
 * separately, and build_prompt then lays out both in the order of the model's format. The builders
 * signal a missing id with an empty list, while the steps before them return a status.
 * validate_run encodes the prefix ahead of a run, so its token count and language rule must stay
 * in step with the builders.
 */
#include "arch/canary/canary_prompt.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "encdec/encdec_hparams.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::canary {

ravlin_status resolve_prompt_inputs(const CanaryHParams& hp, const ravlin_run_params* params, PromptInputs& out,
                                    bool log) {
    // Starts from the defaults, so a null record means English transcription with punctuation, and
    // nothing survives from an earlier use of out.
    out = PromptInputs{};
    if (params) {
        // Just null falls back to "en"; an empty string is looked up as it stands.
        out.source = params->language ? params->language : "en";
        if (params->task == RAVLIN_TASK_TRANSLATE) {
            out.target = params->target_language ? params->target_language : out.source;
            out.task = "translate";
            out.translating = true;
        } else {
            // A target given without translation is dropped: build_prompt_canary takes differing
            // ids as a request to translate.
            out.target = out.source;
        }
        out.pnc = params->pnc != 1;  // 0 (default) and 2 mean on
    }
    out.source_id = find_language_id(hp, out.source.c_str());
    out.target_id = find_language_id(hp, out.target.c_str());
    const auto refuse = [&](const char* which, const std::string& code) {
        if (log)
            log_msg(RAVLIN_LOG_ERROR, "canary run: %s language '%s' has no token id (model supports %zu langs)", which,
                    code.c_str(), hp.lang_token_codes.size());
        return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    };
    if (out.source_id < 0) return refuse("source", out.source);
    if (out.target_id < 0) return refuse("target", out.target);
    // A translation without a target checks a pair such as "fr>fr", which a model with a list must
    // name as well.
    if (out.translating && !translation_pair_allowed(hp, out.source.c_str(), out.target.c_str())) {
        if (log)
            log_msg(RAVLIN_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", out.source.c_str(),
                    out.target.c_str());
        return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    }
    return RAVLIN_OK;
}

int32_t find_language_id(const CanaryHParams& hp, const char* code) {
    if (!code) return -1;
    for (size_t i = 0; i < hp.lang_token_codes.size() && i < hp.lang_token_ids.size(); ++i)
        if (hp.lang_token_codes[i] == code) return hp.lang_token_ids[i];
    return -1;
}

bool translation_pair_allowed(const CanaryHParams& hp, const char* source, const char* target) {
    // Tested before the codes, so null codes pass when the model has no list.
    if (hp.translation_pairs.empty()) return true;
    if (!source || !*source || !target || !*target) return false;
    const std::string pair = std::string(source) + ">" + target;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

ravlin_status encode_canary2_prefix(const Tokenizer& tok, const CanaryHParams& hp, const char* prefix,
                                    const char* language, std::vector<int32_t>& out) {
    out.clear();
    if (!prefix || !*prefix) return RAVLIN_OK;
    RAVLIN_TRY(prompting::check_plain_text(tok, prefix, "prefix"));
    int32_t first = 0, end = -1;  // the whole vocabulary
    if (!hp.single_sp) {
        int64_t found = -1;
        const size_t n = std::min({hp.lang_codes.size(), hp.lang_offsets.size(), hp.lang_sizes.size()});
        // No early exit, so the last entry of a repeated code wins, unlike in find_language_id.
        for (size_t i = 0; language && i < n; ++i)
            if (hp.lang_codes[i] == language) found = static_cast<int64_t>(i);
        if (found < 0)
            return log_error_status(RAVLIN_ERR_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language '%s'",
                                    language ? language : "");
        first = hp.lang_offsets[static_cast<size_t>(found)];
        // Adds in 64 bits: offset 2000000000 plus size 1000000000 is 3000000000, cut to
        // 2147483647. The lower bound of 0 keeps a negative sum from becoming -1, which stands for
        // the whole vocabulary.
        const int64_t last = int64_t{first} + hp.lang_sizes[static_cast<size_t>(found)];
        end = static_cast<int32_t>(std::clamp<int64_t>(last, 0, std::numeric_limits<int32_t>::max()));
    }
    return tok.encode_sentencepiece_bpe(prefix, out, first, end, !hp.single_sp);
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source_id, int32_t target_id,
                                         const std::string& task, bool pnc) {
    const CanarySpecialIds& s = hp.special;
    if (s.startoftranscript < 0) return {};
    // Differing languages ask for translation whatever the task name says; without a translation
    // token the transcription token takes its place.
    const bool translate = task == "translate" || source_id != target_id;
    const int32_t task_id = translate && s.translate >= 0 ? s.translate : s.transcribe;
    const int32_t pnc_id = pnc ? s.pnc : s.nopnc;
    if (task_id < 0 || pnc_id < 0) return {};
    return {s.startoftranscript, source_id, task_id, target_id, pnc_id};
}

std::vector<int32_t> build_prompt_canary2(const Tokenizer& tok, const CanaryHParams& hp, int32_t source_id,
                                          int32_t target_id, bool pnc, const std::vector<int32_t>& prefix_ids) {
    const CanarySpecialIds& s = hp.special;
    if (s.startofcontext < 0 || s.startoftranscript < 0) return {};
    const int32_t emo = tok.find("<|emo:undefined|>");
    if (emo < 0) return {};
    std::vector<int32_t> out;
    if (hp.single_sp) {
        const int32_t space = tok.find("\xE2\x96\x81");
        if (space < 0) return {};
        out.push_back(space);
    }
    // Checks the switch that was picked, so a missing nopnc token does not matter while
    // punctuation is on. Source and target ids are not tested here; resolve_prompt_inputs does
    // that.
    const int32_t switches[4] = {pnc ? s.pnc : s.nopnc, s.noitn, s.notimestamp, s.nodiarize};
    for (int32_t id : switches)
        if (id < 0) return {};
    // Three fixed ids, two languages and four switches make 9, or 10 with the word mark.
    // canary2_prompt_head states the same count, and validate_run would judge the fit wrongly if
    // the two drifted apart.
    out.insert(out.end(), {s.startofcontext, s.startoftranscript, emo, source_id, target_id});
    out.insert(out.end(), std::begin(switches), std::end(switches));
    out.insert(out.end(), prefix_ids.begin(), prefix_ids.end());
    return out;
}

std::vector<int32_t> build_prompt(const Tokenizer& tok, const CanaryHParams& hp, const PromptInputs& in,
                                  const std::vector<int32_t>& prefix_ids) {
    if (hp.prompt_format == "canary2") return build_prompt_canary2(tok, hp, in.source_id, in.target_id, in.pnc, prefix_ids);
    if (hp.prompt_format == "canary") return build_prompt_canary(hp, in.source_id, in.target_id, in.task, in.pnc);
    return {};
}

ravlin_status check_prompt_fits(int32_t needed, int32_t ctx) {
    if (needed <= ctx) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                            "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten "
                            "the transcript prefix or raise ravlin_session_params.n_ctx",
                            needed, ctx);
}

// Has to pick the same language as resolve_prompt_inputs gives as target; otherwise a prefix would
// be validated against one sub-vocabulary and encoded with another.
const char* prefix_language(const ravlin_run_params* params) {
    if (!params) return "en";
    if (params->task == RAVLIN_TASK_TRANSLATE && params->target_language) return params->target_language;
    return params->language ? params->language : "en";
}

ravlin_status validate_run(const Tokenizer& tok, const CanaryHParams& hp, const ravlin_run_params* params,
                           int32_t session_n_ctx) {
    // The "canary" format has no place for a prefix, so one is ignored there and not refused.
    if (!params || !params->prefix || !*params->prefix || hp.prompt_format != "canary2") return RAVLIN_OK;
    std::vector<int32_t> ids;
    RAVLIN_TRY(encode_canary2_prefix(tok, hp, params->prefix, prefix_language(params), ids));
    const int64_t needed = static_cast<int64_t>(ids.size()) + canary2_prompt_head(hp);
    const int32_t ctx = encdec::decoder_context(hp.decoder.max_positions, session_n_ctx);
    return check_prompt_fits(static_cast<int32_t>(std::min<int64_t>(needed, std::numeric_limits<int32_t>::max())), ctx);
}

}  // namespace ravlin::canary
