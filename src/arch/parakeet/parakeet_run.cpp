#include "arch/parakeet/parakeet_run.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "prompting/prompting.h"

namespace ravlin::parakeet {
namespace {

constexpr char kWordStart[] = "\xE2\x96\x81";

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// A piece such as <en-US> or <zh-Hans>.
bool is_language_tag(const std::string& p) {
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const size_t dash = p.find('-');
    if (dash == std::string::npos) return false;
    const size_t lang = dash - 1, region = p.size() - 2 - dash;
    if (lang < 2 || lang > 3 || region < 2 || region > 4) return false;
    for (size_t i = 1; i < dash; ++i)
        if (!lower(p[i])) return false;
    for (size_t i = dash + 1; i + 1 < p.size(); ++i)
        if (!letter(p[i])) return false;
    return true;
}

// The term's ids, or false when the tokenizer cannot encode at all.
bool encode_term(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& ids) {
    ids.clear();
    return tok.encode_sentencepiece_bpe(text, ids, 0, -1, true) == RAVLIN_OK;
}

bool any_unknown(const Tokenizer& tok, const std::vector<int32_t>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](int32_t id) { return tok.is_unknown(id); });
}

int64_t frame_ms(double frame, double mspf) { return std::llround(frame * mspf); }

}  // namespace

const PhraseBoost* vocabulary_boost(VocabularyBoostCache& cache, const Tokenizer& tok, int32_t head_kind,
                                    const ravlin_run_params* params) {
    std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty() || head_kind == k_head_ctc) return nullptr;
    if (terms == cache.terms && cache.boost.nodes.size() > 1) return &cache.boost;

    std::vector<std::vector<int32_t>> phrases;
    std::vector<int32_t> ids;
    for (const std::string& term : terms) {
        if (!encode_term(tok, term, ids)) {
            log_msg(RAVLIN_LOG_WARN, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
            return nullptr;
        }
        if (any_unknown(tok, ids)) {
            log_msg(RAVLIN_LOG_WARN, "parakeet: vocabulary term '%s' has characters the model cannot write; skipped",
                    term.c_str());
            continue;
        }
        phrases.push_back(ids);
        // The same term with its first letter in the other case.
        std::string variant = prompting::strip(term);
        if (variant.empty() || !letter(variant[0])) continue;
        variant[0] =
            lower(variant[0]) ? static_cast<char>(variant[0] - 'a' + 'A') : static_cast<char>(variant[0] - 'A' + 'a');
        if (encode_term(tok, variant, ids) && !any_unknown(tok, ids)) phrases.push_back(ids);
    }
    cache.boost.build(phrases, k_vocabulary_boost);
    cache.terms = std::move(terms);
    return cache.boost.nodes.size() > 1 ? &cache.boost : nullptr;
}

ravlin_status resolve_prompt_for(const ParakeetHParams& hp, const char* language, const char* who, int32_t& id) {
    id = resolve_prompt_id(hp, language);
    if (id >= 0) return RAVLIN_OK;
    const char* quote = language ? "\"" : "";
    return log_error_status(RAVLIN_ERR_UNSUPPORTED_LANGUAGE, "%s: language %s%s%s not in prompt dictionary", who, quote,
                            language ? language : "<null>", quote);
}

bool is_strippable_special(const Tokenizer& tok, int32_t id) {
    return tok.is_strippable_special(id) || is_language_tag(tok.token(id));
}

void normalize_transcript_whitespace(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    text = std::move(out);
}

double ms_per_frame(const ParakeetHParams& hp) {
    return static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
}

int32_t resolve_timestamp_kind(const ravlin_run_params* params, int32_t model_granularity) {
    if (!params || params->timestamps == RAVLIN_TIMESTAMPS_AUTO) return model_granularity;
    return params->timestamps;
}

void apply_timestamp_filter(RecognitionResult& r, int32_t kind) {
    if (kind == RAVLIN_TIMESTAMPS_NONE || kind == RAVLIN_TIMESTAMPS_SEGMENT) {
        r.tokens.clear();
        r.words.clear();
        for (auto& s : r.segments) {
            s.first_word = s.n_words = s.first_token = s.n_tokens = 0;
            if (kind == RAVLIN_TIMESTAMPS_NONE) s.t0_ms = s.t1_ms = 0;
        }
    } else if (kind == RAVLIN_TIMESTAMPS_WORD) {
        r.tokens.clear();
        for (auto& w : r.words) w.first_token = w.n_tokens = 0;
        for (auto& s : r.segments) s.first_token = s.n_tokens = 0;
    }
    r.returned_timestamps = kind;
    r.has_result = true;
}

void build_result_from_raw_tokens(RecognitionResult& r, const std::vector<TdtToken>& raw, const Tokenizer& tok,
                                  const ParakeetHParams& hp, const ravlin_run_params* params,
                                  int32_t model_granularity) {
    const double mspf = ms_per_frame(hp);
    const bool keep_specials = params && params->raw_tokens != 0;
    std::vector<int32_t> kept;
    for (const TdtToken& t : raw) {
        if (!keep_specials && is_strippable_special(tok, t.id)) continue;
        RecognitionResult::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.p;
        e.t0_ms = frame_ms(t.frame, mspf);
        e.t1_ms = frame_ms(static_cast<double>(t.frame) + t.duration, mspf);
        e.segment = 0;
        e.word = -1;
        r.tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    if (r.tokens.empty()) return;

    // A word opens at the first token and at every piece with the word-start mark.
    for (size_t i = 0; i < r.tokens.size(); ++i) {
        const std::string& piece = tok.token(r.tokens[i].id);
        if (i == 0 || (piece.size() >= 3 && piece.compare(0, 3, kWordStart) == 0)) {
            RecognitionResult::WordEntry w;
            w.t0_ms = r.tokens[i].t0_ms;
            w.first_token = static_cast<int32_t>(i);
            r.words.push_back(std::move(w));
        }
        RecognitionResult::WordEntry& w = r.words.back();
        w.t1_ms = r.tokens[i].t1_ms;
        w.n_tokens += 1;
        r.tokens[i].word = static_cast<int32_t>(r.words.size() - 1);
    }
    for (auto& w : r.words) {
        w.text = tok.decode(kept.data() + w.first_token, w.n_tokens);
        if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
    }

    r.text = tok.decode(kept.data(), static_cast<int>(kept.size()));
    normalize_transcript_whitespace(r.text);
    std::vector<int32_t> all;
    all.reserve(raw.size());
    for (const TdtToken& t : raw) all.push_back(t.id);
    r.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));

    RecognitionResult::SegmentEntry seg;
    seg.text = r.text;
    seg.t0_ms = r.tokens.front().t0_ms;
    seg.t1_ms = r.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(r.words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(r.tokens.size());
    seg.speaker = 0;
    r.segments.push_back(std::move(seg));

    apply_timestamp_filter(r, resolve_timestamp_kind(params, model_granularity));
}

}  // namespace ravlin::parakeet
