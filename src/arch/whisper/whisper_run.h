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
#include "arch/whisper/whisper.h"

namespace ravlin::whisper {

using RunClock = StageClock::Clock;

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

// The seed of a run's sampling generator: the extension's seed, or one value
// from the system's random device when it is 0. The batch seeds every row's
// generator with the same value, so a row samples as a single run would.
uint32_t whisper_run_seed(const ravlin_whisper_run_ext& ext);

// Tokens one attempt decodes at most in a window, the first one included.
constexpr int k_whisper_max_tokens = 256;
// Positions of the step graph's cache for a decoder input of `prompt` tokens:
// 256 doubled until 256 positions follow the input, at most the text context.
int whisper_step_cap(int prompt, int n_text_ctx);

// A run's request resolved once, consumed by the single run and the batch:
// switches, task and language ids, prompt and prefix ids, a copy of the
// extension record, the fallback temperatures, the seed and the thread count.
struct WhisperPlan {
    ravlin_whisper_run_ext ext{};  // the caller's record, or the defaults
    bool timestamps = false;
    int task_id = -1;
    int lang_id = -1;                    // -1: detect
    std::vector<int32_t> prefix;         // transcript prefix ids
    std::vector<int32_t> prompt;         // prompt ids of every window but the first
    std::vector<int32_t> first_prompt;   // of the first window (room left for the prefix)
    int budget = 0;                      // prompt tokens at most
    std::vector<float> temperatures;
    int max_initial = -1;
    uint32_t seed = 0;
    int threads = 0;                     // compute threads (the session's, or the default)
};

// Resolves `params` (null: the defaults) for a session of `threads` threads;
// `report` logs the refusals. Statuses as the run's checks give them.
ravlin_status whisper_plan(const WhisperModel& m, const WhisperVocab& v, const ravlin_run_params* params, int threads,
                           bool report, WhisperPlan& out);

// Element type of the session's KV caches.
int whisper_kv_type(const WhisperSession& s, const WhisperModel& m);

// The session's scheduler over the model's backends (made again after a run released it).
ravlin_status whisper_ensure_runner(WhisperSession& s, const WhisperModel& m);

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

    // `first` also applies the begin-suppress list. Returns the id, its
    // log-probability in `lp`. The parts are timed under `stage` when a clock is given.
    int choose(std::vector<float>& logits, const std::vector<int32_t>& tokens, float temperature, bool first,
               std::mt19937& rng, std::vector<double>* scratch, float& lp, StageClock* clock, Stage stage) const;
    // The greedy choice of choose() with its log-probability added to `*sum`
    // by `later` (logits is taken over; a buffer of its size is left in its place).
    int choose_greedy(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool first,
                      GreedyLogprobs& later, double* sum, StageClock* clock, Stage stage) const;

private:
    // Suppression and the timestamp rules.
    void restrict(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool first, StageClock* clock,
                  Stage stage) const;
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
// its slices to `raw` and their text tokens to `text`. Segment times stay
// within the audio the window holds (it ends at `audio_end_ms`): later ends are
// cut there and a segment starting at or after it is dropped.
void whisper_take_window(WhisperSegmentResult& r, const WhisperVocab& v, int64_t audio_end_ms, RecognitionResult& out,
                         std::vector<int32_t>& raw, std::vector<int32_t>& text);

// Milliseconds of audio in `n_samples` samples at the model's sample rate.
int64_t whisper_audio_ms(const WhisperModel& m, int64_t n_samples);

// Full text, raw text, the single segment without timestamps, the returned
// timestamp kind and the result flag.
void whisper_publish(RecognitionResult& out, const Tokenizer& tok, const WhisperVocab& v,
                     const std::vector<int32_t>& text_tokens, const std::vector<int32_t>& raw_tokens, bool timestamps);

}  // namespace ravlin::whisper
