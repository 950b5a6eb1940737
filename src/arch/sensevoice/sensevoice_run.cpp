// SenseVoice run work on the host: the query rows of a run, greedy CTC, the
// detected language and the transcript.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/sensevoice/sensevoice.h"
#include "base/log.h"
#include "core/session.h"
#include "decode/ctc_greedy.h"
#include "decode/ctc_result.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::sensevoice {
namespace {

bool asks_auto(const char* language) {
    return !language || !*language || std::strcmp(language, "auto") == 0;
}

}  // namespace

int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language) {
    if (!language) return hp.lang_auto;
    const std::pair<const char*, int32_t> rows[] = {{"zh", hp.lang_zh},   {"en", hp.lang_en}, {"yue", hp.lang_yue},
                                                    {"ja", hp.lang_ja},   {"ko", hp.lang_ko},
                                                    {"nospeech", hp.lang_nospeech}};
    for (const auto& [code, row] : rows)
        if (std::strcmp(language, code) == 0) return row;
    return hp.lang_auto;
}

QueryRows query_rows(const SenseVoiceHParams& hp, const ravlin_run_params* params) {
    QueryRows q;
    q.lid = resolve_lid_idx(hp, params ? params->language : nullptr);
    q.textnorm = params && params->itn == 1 ? hp.woitn : hp.withitn;
    return q;
}

bool warn_long_audio(int64_t n_samples, int32_t sample_rate, int32_t utterance) {
    if (sample_rate <= 0) return false;
    const int64_t ms = n_samples * 1000 / sample_rate;
    if (ms <= k_max_audio_ms) return false;
    const int window_s = static_cast<int>(k_max_audio_ms / 1000);
    const double seconds = static_cast<double>(ms) / 1000.0;
    const char* advice = "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
                         "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
                         "ravlin_capabilities.max_audio_ms.";
    char tail[512];
    std::snprintf(tail, sizeof tail, advice, window_s, window_s);
    if (utterance < 0)
        log_msg(RAVLIN_LOG_WARN, "sensevoice run: audio is %.1f s, %s", seconds, tail);
    else
        log_msg(RAVLIN_LOG_WARN, "sensevoice run: utterance %d: audio is %.1f s, %s", utterance, seconds, tail);
    return true;
}

void greedy_ids(const float* log_probs, int32_t n_frames, int32_t vocab_size, std::vector<int32_t>& ids) {
    ids.clear();
    std::vector<CtcToken> tokens;
    ctc_greedy_decode(log_probs, n_frames, vocab_size, CtcGreedyParams{}, tokens);
    ids.reserve(tokens.size());
    for (const CtcToken& t : tokens) ids.push_back(t.id);
}

std::string detect_language(const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                            const char* requested_language) {
    if (ids.empty() || !asks_auto(requested_language) || !tokenizer.is_control(ids.front())) return {};
    const std::string text = without_leading_space(tokenizer.decode(ids.data(), 1));
    if (text.size() <= 4 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0) return {};
    const std::string code = text.substr(2, text.size() - 4);
    for (const char* known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     bool keep_raw, const char* requested_language, int64_t n_samples, int32_t sample_rate) {
    if (ids.empty()) return;
    result.detected_language = detect_language(tokenizer, ids, requested_language);
    std::vector<int32_t> words;
    for (const int32_t id : ids) {
        RecognitionResult::TokenEntry t;
        t.id = id;
        t.text = tokenizer.decode(&id, 1);
        result.tokens.push_back(std::move(t));
        if (!tokenizer.is_control(id)) words.push_back(id);
    }
    const std::vector<int32_t>& shown = keep_raw ? ids : words;
    result.text = without_leading_space(tokenizer.decode(shown.data(), static_cast<int>(shown.size())));
    result.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
    RecognitionResult::SegmentEntry segment;
    segment.text = result.text;
    segment.t1_ms = sample_rate > 0 ? std::llround(static_cast<double>(n_samples) * 1000.0 / sample_rate) : 0;
    segment.n_tokens = static_cast<int32_t>(result.tokens.size());
    result.segments.push_back(std::move(segment));
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    result.has_result = true;
}

}  // namespace ravlin::sensevoice
