// Pieces of the single Whisper run that the batch run shares: vocabulary
// facts, run settings, prompts, the encoder on one window, language detection,
// token choice and the publication of the decoded text.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/whisper_decode.h"
#include "arch/whisper/whisper_model.h"

namespace ravlin::whisper {

using RunClock = std::chrono::steady_clock;

inline int64_t us_since(RunClock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(RunClock::now() - t0).count();
}

// Everything a run needs of the model's vocabulary, read once.
struct WhisperVocab {
    int64_t V = 0;
    int E = 50257;  // end of text
    int N = 0;      // no timestamps; N - 1 is the no-speech id
    int T = 0;      // first timestamp
    int sot = 0;
    int prev = -1;  // previous-text id
    int n_text_ctx = 0;
    bool multilingual = false;
};
WhisperVocab whisper_vocab(const WhisperModel& m);

bool is_text_token(int32_t id, int first_ts, int64_t n_vocab);
std::string trim_ws(const std::string& s);

// Timestamp switch, task id and language id of the run parameters (null: the
// defaults). Word timestamps are status 12; `report` logs the refusals.
ravlin_status whisper_run_tokens(const WhisperModel& m, const WhisperVocab& v, const ravlin_run_params* params,
                                 bool report, bool& timestamps, int& task_id, int& lang_id);

// Checks the extension's prompt settings and returns its prompt ids (the given
// ids, or the encoded initial prompt).
ravlin_status whisper_extension_prompt_ids(const WhisperModel& m, const WhisperVocab& v,
                                           const ravlin_whisper_run_ext& ext, bool report, std::vector<int32_t>& out);

int whisper_prompt_budget(const ravlin_whisper_run_ext& ext, int n_text_ctx);

// The prompt within `budget`: the generic prompt when the run parameters carry
// vocabulary terms or a context prompt, else the last extension ids.
ravlin_status whisper_select_prompt(const WhisperModel& m, const WhisperVocab& v, const ravlin_run_params* params,
                                    const std::vector<int32_t>& ext_ids, int budget, bool report,
                                    std::vector<int32_t>& out);

std::vector<float> whisper_temperatures(const ravlin_whisper_run_ext& ext);

// Element type of the session's KV caches.
int whisper_kv_type(const WhisperSession& s, const WhisperModel& m);

// Resets the scheduler and allocates `graph` at call site `site` (status 7 on
// failure, logging `alloc_msg` when given).
ravlin_status whisper_alloc_graph(WhisperSession& s, ggml_cgraph* graph, int site, const char* alloc_msg);

// The encoder over one window of `frames` frame-major mel frames, into the
// session's encoder-output buffer; `first` enables the encoder dumps.
ravlin_status run_whisper_encoder_on_window(WhisperSession& s, WhisperModel& m, const float* mel, int frames,
                                            bool first, int32_t& n_enc);

// Language detection over the session's encoder output of n_enc positions.
// lang_id stays -1 and code_index -1 when no language token qualifies.
ravlin_status whisper_detect_language(WhisperSession& s, const WhisperModel& m, const WhisperVocab& v,
                                      int32_t n_enc, std::vector<float>& logits, int& lang_id, int& code_index);

// Suppression, timestamp rules and the choice of one token.
struct WhisperTokenRules {
    const WhisperHParams* hp = nullptr;
    WhisperVocab v;
    bool timestamps = false;
    int max_initial = -1;

    // Per-stage timers (suppress, ts, sample, logprob); any may be null.
    struct Timers {
        StageTimer* suppress = nullptr;
        StageTimer* ts = nullptr;
        StageTimer* sample = nullptr;
        StageTimer* logprob = nullptr;
    };
    // `first` also applies the begin-suppress list. Returns the id, its
    // log-probability in `lp`.
    int choose(std::vector<float>& logits, const std::vector<int32_t>& tokens, float temperature, bool first,
               std::mt19937& rng, std::vector<double>* scratch, float& lp, const Timers& timers) const;
};

// Probability of token `id` under a softmax over the finite entries of n
// logits; 0 when nothing is finite or the id is out of range.
float whisper_no_speech_prob(const float* logits, size_t n, int id);

// The test of one decoding attempt against the extension's thresholds.
struct WhisperAttemptTest {
    float ratio = 0.0f;        // compression ratio of the tokens (and end of text)
    float avg_logprob = 0.0f;  // -inf without sampled tokens
    bool no_speech = false;
    bool good = false;
};
WhisperAttemptTest whisper_attempt_test(const std::vector<int32_t>& tokens, bool ended_by_eot, double logprob_sum,
                                        int sampled, float no_speech_prob, const WhisperVocab& v,
                                        const ravlin_whisper_run_ext& ext);

// Moves the retrieved segments of a window to `out` and appends the tokens of
// its slices to `raw` and their text tokens to `text`.
void whisper_take_window(WhisperSegmentResult& r, const WhisperVocab& v, RecognitionResult& out,
                         std::vector<int32_t>& raw, std::vector<int32_t>& text);

// Full text, raw text, the single segment without timestamps, the returned
// timestamp kind and the result flag.
void whisper_publish(RecognitionResult& out, const Tokenizer& tok, const WhisperVocab& v,
                     const std::vector<int32_t>& text_tokens, const std::vector<int32_t>& raw_tokens, bool timestamps);

}  // namespace ravlin::whisper
