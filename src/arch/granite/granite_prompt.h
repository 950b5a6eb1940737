// Granite Speech prompts and answers: the run check, the task sentence and the
// chat layout around the audio positions, the output budget and the context
// arithmetic of a run, and the answer turned into text, words from «[T:n]»
// tags or speaker turns from «[Speaker n]:» tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "core/session.h"
#include "ravlin.h"

namespace ravlin::granite {

inline constexpr const char* k_saa_instruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";

// The run-validation slot: a transcript prefix only in plain transcription (1),
// speaker attribution only when transcribing (1) and without segment, word or
// token timestamps (12). A session without a model passes.
ravlin_status run_validate(ravlin_session* session, const ravlin_run_params& params);

// Both given, the model offers speaker attribution and diarize is on.
bool diarize_requested(const ravlin_model* model, const ravlin_run_params* params);

// The language name a translation sentence uses for a target code (ASCII case
// ignored), or null when the code is not offered.
const char* translation_language_name(const std::string& code);

// The ids before and after the audio positions. `budget` bounds the fitted
// vocabulary terms; `fitted_tokens` (optional) receives their token count and
// is left alone when no term was fitted. 0, or 1 with its message for a
// request the prompt cannot carry, or an encoder's status.
ravlin_status build_granite_affixes(const GraniteModel& model, const ravlin_run_params* params, int32_t budget,
                                    std::vector<int32_t>& prefix, std::vector<int32_t>& suffix,
                                    int32_t* fitted_tokens = nullptr);

// Output tokens a clip of n_audio audio positions may need: 12 per second of
// audio (n_audio without a known duration per position), tripled for word
// timestamps; 0 for n_audio < 1.
int32_t granite_predicted_tokens(const GraniteModel& model, const ravlin_run_params* params, int32_t n_audio);

// The decoded answer into a cleared result (a session's or a batch set's):
// raw text, then words from time tags, speaker turns, or one segment over the
// clip. Marks the result valid.
void finalize_granite_result(const GraniteModel& model, const ravlin_run_params* params, const std::string& decoded,
                             int64_t duration_ms, RecognitionResult& target);

// finalize_granite_result for a single run that may carry a transcript
// prefix: the continuation loses its leading spaces first, and the raw text
// becomes the prefix followed by the continuation as decoded.
void finalize_with_prefix(const GraniteModel& model, const ravlin_run_params* params, const std::string& decoded,
                          int64_t duration_ms, RecognitionResult& target);

// Words closed by «[T:n]» tags (n centiseconds, counted again from 0 after every
// 10 s; values above 2147483647 are literal text) and, after the last tag, a
// word running to the clip's end; one segment over them when there are any.
// Text without any tag gives no word. Returns the words joined by single blanks.
std::string parse_granite_word_timestamps(const std::string& text, int64_t duration_ms,
                                          std::vector<RecognitionResult::WordEntry>& words,
                                          std::vector<RecognitionResult::SegmentEntry>& segments);

// Speaker turns opened by «[Speaker n]» tags (n >= 1, an optional ":" and blank
// after them). Without a tag: false, nothing touched. Otherwise the segments,
// speaker segments and `text` are replaced by the turns.
bool split_speaker_turns(const std::string& text, std::vector<RecognitionResult::SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& out_text);

// The decoder context C of a run.
int32_t granite_context_limit(const GraniteHParams& hp, int32_t session_cap);
// Positions a run keeps for the answer.
inline constexpr int32_t k_min_output_tokens = 256;
// 0 when a prompt of n_audio audio and n_text prompt positions leaves 256
// positions of C for the answer; else 17 after the single run's message, or
// the batch's when `utterance` is not negative.
ravlin_status check_output_room(int32_t n_audio, int32_t n_text, int32_t C, int32_t utterance = -1);
// Tokens a run may generate: max(predicted, 256), at most C - T_prompt, at least 0.
int32_t output_budget(int32_t predicted, int32_t C, int32_t T_prompt);
// Rows of the single-run cache: min(C, T_prompt + budget) rounded up to 256.
int32_t kv_capacity(int32_t C, int32_t T_prompt, int32_t budget);
// Rows per utterance of the batch cache: the smallest 1024 x 2^k holding
// `needed`, at most C.
int32_t batch_kv_capacity(int32_t C, int64_t needed);

}  // namespace ravlin::granite
