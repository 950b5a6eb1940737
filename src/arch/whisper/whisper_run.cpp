// Long-form Whisper decoding: 30 s windows, temperature fallback, prompt
// conditioning and language detection.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_prompt.h"
#include "base/env.h"
#include "base/log.h"
#include "decode/step_loop.h"
#include "graph/build.h"
#include "graph/graph_runner.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::whisper {
namespace {

using Clock = RunClock;
// Stands for a forbidden token's logit and is the starting value of maximum searches, since it
// compares below every finite logit. It is also the average of an attempt without samples, which
// then misses any finite threshold.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int kNodes = 8192;

using Vocab = WhisperVocab;

}  // namespace

// Collects the special ids that the run code tests against. Timestamps start directly after the
// no-timestamps token, so an N of 50363 gives a T of 50364. The id before previous text comes from
// the header if set, else from a vocabulary lookup; a negative value is treated as "the model has
// none" by the prompt code.
WhisperVocab whisper_vocab(const WhisperModel& m) {
    const WhisperHParams& hp = m.hparams;
    WhisperVocab v;
    v.V = hp.vocab_size;
    v.E = m.tok.eos_id >= 0 ? m.tok.eos_id : 50257;
    v.N = hp.no_timestamps_token_id;
    v.T = v.N + 1;
    v.sot = hp.decoder_start_token_id;
    v.prev = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m.tok.find("<|startofprev|>");
    v.n_text_ctx = hp.max_target_positions;
    v.multilingual = m.caps.supports_lang_detect != 0;
    return v;
}

// Decides which ids reach the visible text. Special tokens from 50257 on fail the fixed bound, and
// the range [first_ts, n_vocab) takes out timestamps wherever the model places them.
bool is_text_token(int32_t id, int first_ts, int64_t n_vocab) {
    return id >= 0 && id <= 50256 && !(id >= first_ts && id < n_vocab);
}

// For "  a b " the first kept index is 2 and the last is 4, so three characters are copied. A
// string of whitespace alone returns empty before the subtraction.
std::string trim_ws(const std::string& s) {
    const char* ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Settles timestamps, task and language from the parameters; null parameters mean transcribing
// without timestamps or a named language. An id of -1 means that no token was chosen: for the task
// on an English-only model, and for the language also when a multilingual run has to detect it.
// `report` switches the messages only, not the status.
ravlin_status whisper_run_tokens(const WhisperModel& m, const WhisperVocab& v, const ravlin_run_params* params,
                                 bool report, bool& timestamps, int& task_id, int& lang_id) {
    const WhisperHParams& hp = m.hparams;
    task_id = lang_id = -1;
    const int kind = params ? params->timestamps : RAVLIN_TIMESTAMPS_NONE;
    if (kind == RAVLIN_TIMESTAMPS_WORD) return RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS;
    const bool has_prefix = params && params->prefix && *params->prefix;
    // AUTO turns timestamps off when a prefix is given, while an explicit SEGMENT request keeps
    // them on even then.
    timestamps = kind == RAVLIN_TIMESTAMPS_SEGMENT || (kind == RAVLIN_TIMESTAMPS_AUTO && !has_prefix);

    const int task = params ? params->task : RAVLIN_TASK_TRANSCRIBE;
    if (v.multilingual) {
        task_id = task == RAVLIN_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        if (task_id < 0) {
            if (report)
                log_msg(RAVLIN_LOG_ERROR, "whisper run: the model names no %s token (stt.whisper.%s_token_id)",
                        task == RAVLIN_TASK_TRANSLATE ? "translate" : "transcribe",
                        task == RAVLIN_TASK_TRANSLATE ? "translate" : "transcribe");
            return RAVLIN_ERR_GGUF_LOAD;
        }
    } else if (task == RAVLIN_TASK_TRANSLATE) {
        if (report)
            log_msg(RAVLIN_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    if (params && params->language && *params->language) {
        const char* lang = params->language;
        // An English-only model accepts "en" but leaves lang_id at -1, because its decoder input
        // carries no language token.
        if (v.multilingual) {
            auto it = std::find(m.lang_codes.begin(), m.lang_codes.end(), lang);
            const size_t i = static_cast<size_t>(it - m.lang_codes.begin());
            // Covers a code that is not in the table, a code beyond the end of a shorter id table,
            // and an entry with a negative id. With 99 codes and 98 ids the last code would be
            // refused here instead of reading past the ids.
            if (it == m.lang_codes.end() || i >= m.lang_token_ids.size() || m.lang_token_ids[i] < 0) {
                if (report)
                    log_msg(RAVLIN_LOG_ERROR,
                            "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                            lang);
                return RAVLIN_ERR_INVALID_ARGUMENT;
            }
            lang_id = m.lang_token_ids[i];
        } else if (std::strcmp(lang, "en") != 0) {
            if (report)
                log_msg(RAVLIN_LOG_ERROR,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    return RAVLIN_OK;
}

// Checks and encodes the prompt of the Whisper extension. Token ids take precedence, and
// initial_prompt is not read when they are given. The result is not cut to the budget here;
// whisper_select_prompt does that later, possibly twice with different room.
ravlin_status whisper_extension_prompt_ids(const WhisperModel& m, const WhisperVocab& v,
                                           const ravlin_whisper_run_ext& ext, bool report, std::vector<int32_t>& out) {
    out.clear();
    if (ext.prompt_condition == RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
        if (report)
            log_msg(RAVLIN_LOG_ERROR,
                    "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    const bool has_tokens = ext.prompt_tokens && ext.n_prompt_tokens != 0;
    const bool has_initial = ext.initial_prompt && *ext.initial_prompt;
    // Previous text is only ever introduced by this token, so a model without it refuses the
    // request instead of dropping the prompt silently.
    if (v.prev < 0 && (has_tokens || has_initial || ext.condition_on_prev_tokens)) {
        if (report)
            log_msg(RAVLIN_LOG_ERROR,
                    "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                    "unavailable");
        return RAVLIN_ERR_GGUF_LOAD;
    }
    if (has_tokens) {
        // The loop below refuses this id too when it lies at or above v.E; the separate test gives
        // the caller a message that explains the mistake.
        if (ext.prompt_tokens[0] == v.prev) {
            if (report)
                log_msg(RAVLIN_LOG_ERROR,
                        "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                        "prepends it. See ravlin_whisper_run_ext docs.",
                        v.prev);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        // Every id must be an ordinary token of the vocabulary.
        for (uint64_t i = 0; i < ext.n_prompt_tokens; ++i) {
            const int32_t id = ext.prompt_tokens[i];
            if (id < 0 || id >= v.E) {
                if (report)
                    log_msg(RAVLIN_LOG_ERROR,
                            "whisper run: prompt_tokens contains id %d outside the text vocabulary [0, %d)", id, v.E);
                return RAVLIN_ERR_INVALID_ARGUMENT;
            }
        }
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return RAVLIN_OK;
    }
    if (!has_initial) return RAVLIN_OK;
    const std::string trimmed = trim_ws(ext.initial_prompt);
    if (trimmed.empty()) return RAVLIN_OK;
    // Whisper's vocabulary stores the space as part of the word that follows it, so the leading
    // space makes the first word encode as it would in running text.
    const std::string text = " " + trimmed;
    // Looks for spelled-out special tokens before encoding. "<|en|>" names an id above the end of
    // text and is refused, while a piece whose lookup gives an id below v.E, negative included,
    // stays ordinary text. The search resumes two characters after each "<|", so an opening inside
    // an unmatched one is still seen.
    for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at + 2)) {
        const size_t close = text.find("|>", at + 2);
        if (close == std::string::npos) break;
        const std::string piece = text.substr(at, close + 2 - at);
        const int32_t id = m.tok.find(piece);
        if (id >= v.E) {
            if (report)
                log_msg(RAVLIN_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                        piece.c_str(), id);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    std::vector<int32_t> ids;
    if (m.tok.encode(text, ids) != RAVLIN_OK) {
        if (report) log_msg(RAVLIN_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return RAVLIN_ERR_GGUF_LOAD;
    }
    // A second guard on the ids themselves, which catches a special token that the tokenizer
    // produced from text the scan let through.
    for (int32_t id : ids) {
        if (id >= v.E) {
            if (report) log_msg(RAVLIN_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    out = std::move(ids);
    return RAVLIN_OK;
}

// Zero or a negative maximum picks the default: a context of 448 gives 448 / 2 - 1 = 223. Such a
// prompt and the one token that introduces it fill exactly half of the context.
int whisper_prompt_budget(const ravlin_whisper_run_ext& ext, int n_text_ctx) {
    return ext.max_prompt_tokens > 0 ? ext.max_prompt_tokens : n_text_ctx / 2 - 1;
}

// Chooses between the two prompt sources. Vocabulary or prompt text in the run parameters replaces
// the extension's ids altogether; the two are not merged.
ravlin_status whisper_select_prompt(const WhisperModel& m, const WhisperVocab& v, const ravlin_run_params* params,
                                    const std::vector<int32_t>& ext_ids, int budget, bool report,
                                    std::vector<int32_t>& out) {
    out.clear();
    const bool generic =
        params && ((params->n_vocabulary > 0 && params->vocabulary) || (params->prompt && *params->prompt));
    if (generic) {
        if (v.prev < 0) {
            if (report) log_msg(RAVLIN_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return RAVLIN_ERR_GGUF_LOAD;
        }
        return whisper_generic_prompt_ids(m, *params, budget, v.E, out);
    }
    // Keeps the end of the prompt, the part nearest the new transcript: 300 ids under a budget of
    // 223 lose their first 77. The budget can be negative when a long prefix has used up the room,
    // and then nothing is kept.
    const size_t keep = std::min(ext_ids.size(), static_cast<size_t>(std::max(budget, 0)));
    out.assign(ext_ids.end() - static_cast<long>(keep), ext_ids.end());
    return RAVLIN_OK;
}

// Lists the temperatures to try in order. Starting at 0 with a step of 0.2 gives 0, 0.2, 0.4, 0.6,
// 0.8 and 1.0; the bound of 1.0001 keeps the last one although repeated float addition may land
// slightly above 1. A step of zero or less would never reach the bound, so it yields a single
// attempt.
std::vector<float> whisper_temperatures(const ravlin_whisper_run_ext& ext) {
    std::vector<float> out{ext.temperature};
    if (ext.temperature_inc > 0.0f) {
        for (float t = ext.temperature + ext.temperature_inc; t <= 1.0001f; t += ext.temperature_inc) out.push_back(t);
    }
    return out;
}

// A session kv_type of 1 forces 32-bit floats, and 0 follows the weights, judged by the first
// decoder block's query matrix. Everything else, quantized weights included, gets 16-bit floats.
int whisper_kv_type(const WhisperSession& s, const WhisperModel& m) {
    if (s.kv_type == 1) return GGML_TYPE_F32;
    if (s.kv_type == 0 && !m.tensors.dec_blocks.empty() && m.tensors.dec_blocks[0].self_attn.q_w->type == GGML_TYPE_F32)
        return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

// A seed of 0 asks for a random one, so sampled runs differ from each other; any other value is
// used as given.
uint32_t whisper_run_seed(const ravlin_whisper_run_ext& ext) { return ext.seed ? ext.seed : std::random_device{}(); }

// Doubles from 256 until the prompt and 256 more tokens fit, then limits the result to the
// context. A prompt of 4 needs 260, so the cap becomes 512 and then 448 for a context of 448.
int whisper_step_cap(int prompt, int n_text_ctx) {
    int cap = 256;
    while (cap < prompt + 256) cap *= 2;
    return std::min(cap, n_text_ctx);
}

// Turns the parameters into everything a run needs before any decoding, and returns the first
// error it meets. The steps depend on each other: the budget needs the extension, and the first
// window's prompt needs the length of the encoded prefix.
ravlin_status whisper_plan(const WhisperModel& m, const WhisperVocab& v, const ravlin_run_params* params, int threads,
                           bool report, WhisperPlan& out) {
    out = WhisperPlan{};
    if (ravlin_status st = whisper_run_tokens(m, v, params, report, out.timestamps, out.task_id, out.lang_id);
        st != RAVLIN_OK)
        return st;
    const void* ext = params ? params->ext : nullptr;
    // Has to precede the copy below, which reads a whole struct from the caller's pointer. Without
    // an extension the defaults from init remain.
    if (ravlin_status st = ravlin_ext_check(ext, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), sizeof(ravlin_whisper_run_ext));
        st != RAVLIN_OK)
        return st;
    ravlin_whisper_run_ext_init(&out.ext);
    if (ext) std::memcpy(&out.ext, ext, sizeof out.ext);
    out.seed = whisper_run_seed(out.ext);
    out.threads = compute_threads(threads);

    std::vector<int32_t> ext_prompt;
    if (ravlin_status st = whisper_extension_prompt_ids(m, v, out.ext, report, ext_prompt); st != RAVLIN_OK) return st;
    out.budget = whisper_prompt_budget(out.ext, v.n_text_ctx);
    if (ravlin_status st = whisper_prefix_ids(m, params ? params->prefix : nullptr, out.prefix); st != RAVLIN_OK)
        return st;
    if (ravlin_status st = whisper_select_prompt(m, v, params, ext_prompt, out.budget, report, out.prompt);
        st != RAVLIN_OK)
        return st;
    out.first_prompt = out.prompt;
    // The prefix is decoded in the first window only, so only that window's prompt gives up room
    // for it. With a budget of 223 and a prefix of 20 ids, the first prompt may hold 203 and later
    // ones 223.
    if (!out.prefix.empty()) {
        const int room = out.budget - static_cast<int>(out.prefix.size());
        if (ravlin_status st = whisper_select_prompt(m, v, params, ext_prompt, room, report, out.first_prompt);
            st != RAVLIN_OK)
            return st;
    }
    out.temperatures = whisper_temperatures(out.ext);
    out.max_initial = max_initial_timestamp_index(out.ext.max_initial_timestamp);
    return RAVLIN_OK;
}

// Called at the start of a run and again by the encoder pass, so that pass can also be used
// without a run around it.
ravlin_status whisper_ensure_runner(WhisperSession& s, const WhisperModel& m) {
    return s.runner.ensure(m.plan.backends, s.threads, "whisper run");
}

// Masks the tokens that may not come next by setting their logits to minus infinity. The timestamp
// rules run second and therefore see logits from which suppressed tokens are already gone.
void WhisperTokenRules::restrict(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool first,
                                 StageClock* clock, Stage stage) const {
    using Scope = StageClock::Scope;
    auto timer = [&](Phase p) { return clock ? &clock->at(stage, p) : nullptr; };
    {
        Scope t(timer(Phase::suppress));
        auto forbid = [&](const std::vector<int32_t>& ids) {
            // The lists come from the model file, so an id outside the vocabulary is skipped
            // instead of written out of bounds.
            for (int32_t x : ids)
                if (x >= 0 && x < v.V) logits[static_cast<size_t>(x)] = kNegInf;
        };
        forbid(hp->suppress_tokens);
        if (first) forbid(hp->begin_suppress_tokens);
    }
    {
        Scope t(timer(Phase::rules));
        apply_whisper_timestamp_rules(logits, tokens, timestamps, v.N, v.T, v.V, v.E, max_initial);
    }
}

// Picks the best token at once but hands its log-probability to `later`. The caller must wait on
// `later` before reading *sum, which is incomplete until then.
int WhisperTokenRules::choose_greedy(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool first,
                                     GreedyLogprobs& later, double* sum, StageClock* clock, Stage stage) const {
    restrict(logits, tokens, first, clock, stage);
    StageClock::Scope t(clock ? &clock->at(stage, Phase::sample) : nullptr);
    float peak = kNegInf;
    const int id = greedy_argmax(logits, peak);
    later.add(logits, id, peak, sum);
    return id;
}

// Applies the masks, then takes the best token at temperature 0 or below and draws one otherwise.
// The greedy path leaves `rng` untouched, so greedy tokens do not shift the random sequence of
// later sampled ones. The log-probability is computed from the masked logits in both cases.
int WhisperTokenRules::choose(std::vector<float>& logits, const std::vector<int32_t>& tokens, float temperature,
                              bool first, std::mt19937& rng, std::vector<double>* scratch, float& lp,
                              StageClock* clock, Stage stage) const {
    using Scope = StageClock::Scope;
    auto timer = [&](Phase p) { return clock ? &clock->at(stage, p) : nullptr; };
    restrict(logits, tokens, first, clock, stage);
    if (temperature <= 0.0f) {
        Scope t(timer(Phase::sample));
        return sample_argmax_and_logprob(logits, lp);
    }
    int id = 0;
    {
        Scope t(timer(Phase::sample));
        id = sample_from_logits(logits, temperature, rng, scratch);
    }
    Scope t(timer(Phase::logprob));
    lp = logprob_of_token_hf(logits, id, temperature);
    return id;
}

// A softmax for one id. Subtracting the maximum keeps each exponential at 1 or less, so large
// logits cannot overflow. For logits {2, 2, -inf} id 0 gives 1 / (1 + 1) = 0.5 and id 2 gives 0.
// An empty row, a row without finite values or an id out of range also gives 0.
float whisper_no_speech_prob(const float* logits, size_t n, int id) {
    float m = kNegInf;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(logits[i]) && logits[i] > m) m = logits[i];
    if (!std::isfinite(m) || id < 0 || static_cast<size_t>(id) >= n) return 0.0f;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(logits[i])) sum += std::exp(static_cast<double>(logits[i] - m));
    const float x = logits[id];
    if (sum > 0.0 && std::isfinite(x)) return static_cast<float>(std::exp(static_cast<double>(x - m)) / sum);
    return 0.0f;
}

WhisperAttemptTest whisper_attempt_test(const std::vector<int32_t>& tokens, bool ended_by_eot, double logprob_sum,
                                        int sampled, float no_speech_prob, const WhisperVocab& v,
                                        const ravlin_whisper_run_ext& ext) {
    std::vector<int32_t> seq = tokens;
    // The token list does not hold the end token, so it is added back for the compression ratio.
    // The count of sampled tokens already includes it.
    if (ended_by_eot) seq.push_back(v.E);
    WhisperAttemptTest t;
    t.ratio = compute_compression_ratio_hf(seq, v.V);
    t.avg_logprob = sampled > 0 ? static_cast<float>(logprob_sum / sampled) : kNegInf;
    // Both conditions are needed: a high no-speech probability does not discard text the decoder
    // was confident about. It also means an attempt cannot be silent and good at once.
    t.no_speech = t.avg_logprob < ext.logprob_threshold && no_speech_prob > ext.no_speech_threshold;
    t.good = t.avg_logprob >= ext.logprob_threshold && t.ratio <= ext.compression_ratio_threshold;
    return t;
}

// Moves a window's segments into the result and appends its tokens to the lists that span the run.
// Segment texts are moved out and the list is cleared, while the slices are only read. With audio
// ending at 4200 ms, a segment from 4000 to 6000 is cut to end at 4200, and one starting at 5000
// is left out.
void whisper_take_window(WhisperSegmentResult& r, const WhisperVocab& v, int64_t audio_end_ms, RecognitionResult& out,
                         std::vector<int32_t>& raw, std::vector<int32_t>& text) {
    for (auto& seg : r.segments) {
        // A timestamp past the end of the audio (the padding of a short or last
        // window) is no time of the audio.
        if (seg.start_ms >= audio_end_ms) continue;
        RecognitionResult::SegmentEntry e;
        e.text = std::move(seg.text);
        e.t0_ms = seg.start_ms;
        e.t1_ms = std::min(seg.end_ms, audio_end_ms);
        out.segments.push_back(std::move(e));
    }
    r.segments.clear();
    for (const auto& slice : r.slices) {
        raw.insert(raw.end(), slice.begin(), slice.end());
        for (int32_t id : slice)
            if (is_text_token(id, v.T, v.V)) text.push_back(id);
    }
}

// Multiplying in 64 bits before dividing keeps the milliseconds: 17600 samples at 16000 Hz give
// 1100. A model without a sample rate is taken as 16000 Hz, which also avoids dividing by zero.
int64_t whisper_audio_ms(const WhisperModel& m, int64_t n_samples) {
    const int64_t rate = m.caps.sample_rate > 0 ? m.caps.sample_rate : 16000;
    return n_samples * 1000 / rate;
}

// Builds the final texts from the tokens of the whole run. The text tokens are decoded in one
// call, so characters and words spread over several tokens are joined even across windows. Without
// timestamps, one segment carrying the full text is added.
void whisper_publish(RecognitionResult& out, const Tokenizer& tok, const WhisperVocab& v,
                     const std::vector<int32_t>& text_tokens, const std::vector<int32_t>& raw_tokens, bool timestamps) {
    const std::string text = trim_ws(tok.decode(text_tokens.data(), static_cast<int>(text_tokens.size())));
    if (!timestamps) {
        RecognitionResult::SegmentEntry e;
        e.text = text;
        out.segments.push_back(std::move(e));
    }
    out.raw_text = whisper_decode_raw(tok, raw_tokens, v.T);
    out.text = text;
    out.returned_timestamps = timestamps ? RAVLIN_TIMESTAMPS_SEGMENT : RAVLIN_TIMESTAMPS_NONE;
    out.has_result = true;
}

// Runs the decoder once on the start token alone and compares the logits of the language tokens.
// Both outputs stay -1 when the model has no languages to choose from. Needs the encoder output of
// the current window in s.enc_out.
ravlin_status whisper_detect_language(WhisperSession& s, const WhisperModel& m, const WhisperVocab& v,
                                      int32_t n_enc, std::vector<float>& logits, int& lang_id, int& code_index) {
    lang_id = code_index = -1;
    if (!v.multilingual || m.lang_token_ids.empty()) return RAVLIN_OK;
    s.enc_out_host.resize(static_cast<size_t>(ggml_nelements(s.enc_out.tensor)));
    // This graph takes the encoder output as an input of its own, so the values go through host
    // memory and are uploaded again below.
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, ggml_nbytes(s.enc_out.tensor));
    // `g` lives outside the callbacks because build fills it and the input and read steps then use
    // its tensors.
    DecoderGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::detect;
    pass.what = "language detection";
    pass.build = [&](ggml_context* ctx) {
        g = build_decoder_prefill_graph(ctx, m.tensors, m.hparams, 1, n_enc, s.flash_dec);
        return g.token_ids ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        const int32_t sot = m.hparams.decoder_start_token_id;
        graph::upload(g.token_ids, &sot, 0, sizeof sot);
        graph::upload(g.encoder_out, s.enc_out_host.data(), 0, ggml_nbytes(g.encoder_out));
    };
    pass.read = [&] {
        logits.resize(static_cast<size_t>(v.V));
        ggml_backend_tensor_get(g.output, logits.data(), 0, logits.size() * sizeof(float));
    };
    if (ravlin_status st = s.runner.run(pass); st != RAVLIN_OK) return st;
    int best = -1;
    for (size_t i = 0; i < m.lang_token_ids.size(); ++i) {
        const int32_t id = m.lang_token_ids[i];
        if (id < 0 || id >= v.V) continue;
        // The comparison is strict, so equal logits keep the language listed first. Ids outside
        // the vocabulary were skipped above and cannot index past the logits.
        if (best < 0 || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(m.lang_token_ids[best])])
            best = static_cast<int>(i);
    }
    if (best >= 0) {
        lang_id = m.lang_token_ids[static_cast<size_t>(best)];
        // The id table may be longer than the code table; the token is still usable then, and only
        // the code is left unknown.
        if (static_cast<size_t>(best) < m.lang_codes.size()) code_index = best;
    }
    return RAVLIN_OK;
}

// Encodes one window and leaves the result in s.enc_out, where language detection and the
// cross-attention pass read it. `frames` must match the data behind `mel`, because the upload size
// comes from the graph's input tensor.
ravlin_status run_whisper_encoder_on_window(WhisperSession& s, WhisperModel& m, const float* mel, int frames,
                                            bool first, int32_t& n_enc) {
    if (ravlin_status st = whisper_ensure_runner(s, m); st != RAVLIN_OK) return st;
    EncoderGraph g;
    // The build callback can only report failure by returning null, so running out of memory is
    // carried out through this variable and preferred over the runner's general status.
    ravlin_status failed = RAVLIN_OK;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "encoder";
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_encoder_graph(ctx, m.tensors, m.hparams, frames, s.flash_enc);
        if (!g.mel_in || !g.output || !g.graph) return nullptr;
        // The output tensor is reallocated only when its shape changes. Windows are padded to one
        // length, so this normally happens once.
        if (!s.enc_out.tensor || s.enc_out.d_model != g.output->ne[0] || s.enc_out.t_enc != g.output->ne[1]) {
            if (!enc_out_init(s.enc_out, m.plan.primary, static_cast<int32_t>(g.output->ne[0]),
                              static_cast<int32_t>(g.output->ne[1]))) {
                log_msg(RAVLIN_LOG_ERROR, "whisper run: enc_out_init failed");
                failed = RAVLIN_ERR_OUT_OF_MEMORY;
                return nullptr;
            }
        }
        // The copy into the session's tensor is part of the graph, so the result outlives this
        // graph when the runner builds the next one. Without the expand call the copy would not
        // belong to the graph and would never be computed.
        ggml_tensor* dst =
            ggml_view_2d(ctx, s.enc_out.tensor, g.output->ne[0], g.output->ne[1], s.enc_out.tensor->nb[1], 0);
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, g.output, dst));
        return g.graph;
    };
    pass.inputs = [&] { graph::upload(g.mel_in, mel, 0, ggml_nbytes(g.mel_in)); };
    if (ravlin_status st = s.runner.run(pass); st != RAVLIN_OK) return failed != RAVLIN_OK ? failed : st;
    if (first) graph::dump_named(g.dumped, "encoder");
    s.n_enc = n_enc = static_cast<int32_t>(g.output->ne[1]);
    return RAVLIN_OK;
}

namespace {

// The outcome of decoding one window at one temperature. The end token counts in `sampled` and
// `logprob_sum` but is not stored in `tokens`.
struct Attempt {
    int32_t first = 0;  // the token the prompt pass chose
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    double logprob_sum = 0.0;
    int sampled = 0;
    bool ended_by_eot = false;
};

// The state of a single whisper_run call. go() computes the features, calls setup() once, then
// window() until the audio is used up, and finish() publishes. The session, model and parameters
// are borrowed and must outlive the object. History, token lists and random state carry over from
// window to window, while the input and logits buffers are refilled.
class Run {
public:
    Run(WhisperSession& s, WhisperModel& m, const ravlin_run_params* params)
        : s_(s), m_(m), hp_(m.hparams), params_(params) {}

    ravlin_status go(const float* samples, int n_samples);

private:
    ravlin_status setup();
    ravlin_status window(int seek, int total_frames);
    ravlin_status detect_language();
    ravlin_status caches();
    ravlin_status prompt_pass(Attempt& a, float temperature, bool first_attempt, float& no_speech_prob);
    ravlin_status step_loop(Attempt& a, float temperature, bool dumps);
    ravlin_status choose(std::vector<float>& logits, const Attempt& a, float temperature, bool prompt, int& id,
                         float& lp);
    void finish();
    void perf_log() const;

    WhisperSession& s_;
    WhisperModel& m_;
    const WhisperHParams& hp_;
    const ravlin_run_params* params_;
    Vocab v_;
    WhisperPlan plan_;
    int lang_id_ = -1;  // the plan's, or the detected language
    int window_frames_ = 3000;
    int window_samples_ = 480000;
    int64_t audio_ms_ = 0;  // length of the input
    std::mt19937 rng_;
    // One entry per accepted slice, oldest first, with the caller's prompt in front for
    // FIRST_SEGMENT.
    std::vector<std::vector<int32_t>> history_;
    // Whether the next window may be prompted with history; window() decides it anew after each
    // one.
    bool conditioning_ = false;
    std::vector<int32_t> raw_tokens_;
    std::vector<int32_t> text_tokens_;
    std::vector<float> logits_;
    std::vector<int32_t> input_;
    WhisperTokenRules rules_;
    // Index of the start of transcript in input_, which is also the output row that the no-speech
    // probability is read from.
    int sot_pos_ = 0;
    // Start of the current window in mel frames of 10 ms.
    int seek_ = 0;
    bool decode_clock_started_ = false;
    Clock::time_point decode_t0_;
};

// Clears the session's earlier result only after the plan has succeeded, so refused parameters
// leave that result in place.
ravlin_status Run::setup() {
    v_ = whisper_vocab(m_);
    if (ravlin_status st = whisper_plan(m_, v_, params_, s_.threads, true, plan_); st != RAVLIN_OK) return st;
    s_.clear_result();
    s_.chunk_traces.clear();
    raw_tokens_.reserve(256);
    text_tokens_.reserve(256);
    logits_.assign(static_cast<size_t>(v_.V), 0.0f);
    lang_id_ = plan_.lang_id;
    rng_.seed(plan_.seed);
    // The prefix is given to the decoder and not produced by it, so it has to be put into the raw
    // tokens by hand.
    raw_tokens_ = plan_.prefix;
    // As the oldest history entry the prompt is treated like earlier text: when the history
    // outgrows the budget, it is the first thing to be cut.
    if (plan_.ext.prompt_condition == RAVLIN_WHISPER_PROMPT_FIRST_SEGMENT && !plan_.first_prompt.empty())
        history_.push_back(plan_.first_prompt);
    conditioning_ = plan_.ext.condition_on_prev_tokens != 0;
    rules_ = WhisperTokenRules{&hp_, v_, plan_.timestamps, plan_.max_initial};
    return RAVLIN_OK;
}

// Does nothing when the caller named a language. Otherwise the language found in the first window
// holds for the whole run, since window() calls this at the start of the audio only.
ravlin_status Run::detect_language() {
    if (lang_id_ >= 0) return RAVLIN_OK;
    int code = -1;
    if (ravlin_status st = whisper_detect_language(s_, m_, v_, s_.n_enc, logits_, lang_id_, code); st != RAVLIN_OK)
        return st;
    if (code >= 0) s_.detected_language = m_.lang_codes[static_cast<size_t>(code)];
    return RAVLIN_OK;
}

// Prepares the decoder's key/value cache for the encoded window. The memory is kept while its
// dimensions fit, but the cross-attention entries are computed for each window, because they
// depend on its encoder output.
ravlin_status Run::caches() {
    WhisperKvCache& kv = s_.kv;
    const bool fits = kv.buffer && kv.n_rows == 1 && kv.n_ctx == v_.n_text_ctx && kv.n_enc == s_.n_enc;
    if (!fits) {
        const int type = whisper_kv_type(s_, m_);
        if (!kv_cache_init(kv, m_.plan.primary, v_.n_text_ctx, s_.n_enc, hp_.dec_d_model, hp_.dec_n_layers, type)) {
            log_msg(RAVLIN_LOG_ERROR, "whisper run: KV cache init failed");
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
    }
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) {
        return build_cross_kv_graph(ctx, m_.tensors, hp_, kv, s_.enc_out.tensor, s_.n_enc).graph;
    };
    if (ravlin_status st = s_.runner.run(pass); st != RAVLIN_OK) return st;
    kv.cross_ready = true;
    return RAVLIN_OK;
}

// Suppression, timestamp rules and the choice of one token.
ravlin_status Run::choose(std::vector<float>& logits, const Attempt& a, float temperature, bool prompt, int& id,
                          float& lp) {
    // `prompt` marks the first token of an attempt: it brings in the suppression list for the
    // first step and books the time under the prompt stage.
    id = rules_.choose(logits, a.tokens, temperature, prompt, rng_, &s_.sample_scratch, lp, &s_.runner.clock,
                       prompt ? Stage::prompt : Stage::step);
    return RAVLIN_OK;
}

// Feeds the whole decoder input through the cache at positions 0 to L - 1 and chooses the first
// new token. That token goes into a.first; step_loop() starts the token list with it.
ravlin_status Run::prompt_pass(Attempt& a, float temperature, bool first_attempt, float& no_speech_prob) {
    const int L = static_cast<int>(input_.size());
    const int n_enc = s_.n_enc;
    const int pad = kv_pad_self_attn(static_cast<int>(m_.plan.primary_kind), s_.flash_dec);
    const bool dumps = first_attempt && seek_ == 0;
    DecoderGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::prompt;
    pass.what = "prompt";
    pass.build = [&](ggml_context* ctx) {
        g = build_decoder_graph_kv(ctx, m_.tensors, hp_, s_.kv, L, 0, n_enc, pad, false, s_.flash_dec);
        return g.token_ids ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(g.token_ids, input_.data(), 0, input_.size() * sizeof(int32_t));
        std::vector<int32_t> pos(static_cast<size_t>(L));
        for (int i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
        graph::upload(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        if (g.causal_mask) {
            const int64_t w = g.causal_mask->ne[0];
            std::vector<float> mask(static_cast<size_t>(w * L));
            // Each row sees itself and the rows before it. With L = 3 and a width of 4, row 1
            // becomes 0, 0, -1e9, -1e9; columns past L are padding and stay closed in every row.
            for (int r = 0; r < L; ++r)
                for (int64_t c = 0; c < w; ++c) mask[static_cast<size_t>(r * w + c)] = (c <= r && c < L) ? 0.0f : -1e9f;
            graph::upload(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (g.cross_mask) {
            const int64_t c = g.cross_mask->ne[0];
            // The mask may be wider than the encoder output, so only the first n_enc columns are
            // opened.
            std::vector<float> mask(static_cast<size_t>(c * L), -1e9f);
            for (int r = 0; r < L; ++r) std::fill_n(mask.begin() + r * c, n_enc, 0.0f);
            graph::upload(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
    };
    pass.read = [&] {
        const size_t row = static_cast<size_t>(v_.V) * sizeof(float);
        // The probability is read in the first attempt only, since the prompt and its output do
        // not depend on the temperature. It belongs to the token just below the no-timestamps one,
        // at the start of transcript's row. This read must come first, because the next one reuses
        // the same buffer for the last row.
        if (first_attempt && v_.N > 0 && v_.N <= v_.V) {
            ggml_backend_tensor_get(g.output, logits_.data(), static_cast<size_t>(sot_pos_) * row, row);
            no_speech_prob = whisper_no_speech_prob(logits_.data(), logits_.size(), v_.N - 1);
        }
        ggml_backend_tensor_get(g.output, logits_.data(), static_cast<size_t>(L - 1) * row, row);
    };
    if (ravlin_status st = s_.runner.run(pass); st != RAVLIN_OK) return st;
    // The cache now holds the prompt, and the steps continue at position L.
    s_.kv.n_filled = L;
    if (dumps) graph::dump_named(g.dumped, "decoder");
    auto t = s_.runner.clock.time(Stage::prompt, Phase::host);
    int id = 0;
    float lp = 0.0f;
    choose(logits_, a, temperature, true, id, lp);
    a.logprob_sum = lp;
    a.sampled = 1;
    a.first = id;
    return RAVLIN_OK;
}

// Continues from the token chosen by prompt_pass() until the end token, the token budget or the
// cache limit. With `dumps` off, the grow hook builds a graph that the step hook reuses. For each
// token the step computes, observe reads the logits and choose picks the next token from them.
ravlin_status Run::step_loop(Attempt& a, float temperature, bool dumps) {
    const int L = static_cast<int>(input_.size());
    const int n_enc = s_.n_enc;
    // Nothing was said: the token list stays empty and the attempt counts as properly ended.
    if (a.first == v_.E) {
        a.ended_by_eot = true;
        return RAVLIN_OK;
    }
    std::vector<std::vector<int32_t>> out(1, std::vector<int32_t>{a.first});
    out[0].reserve(k_whisper_max_tokens);

    // One step graph serves many steps; only its inputs change. It attends over a
    // window that starts just past the prompt and doubles up to the cap when the
    // sequence reaches its end, so early steps do not walk the masked tail. With
    // dumps on, each step builds its own single-token graph instead.
    StepGraph sg;
    StageClock& clock = s_.runner.clock;
    decode::StepLoopHooks hooks;
    hooks.grow = [&](const decode::StepFeed& f) -> ravlin_status {
        {
            auto t = clock.time(Stage::step, Phase::build);
            ggml_context* ctx = s_.runner.begin(kNodes);
            if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
            sg = build_step_graph(ctx, m_.tensors, hp_, s_.kv, f.window, n_enc, s_.flash_dec);
        }
        if (!sg.logits || !sg.graph) {
            log_msg(RAVLIN_LOG_ERROR, "whisper run: build_step_graph failed");
            return RAVLIN_ERR_GGUF_LOAD;
        }
        auto t = clock.time(Stage::step, Phase::alloc);
        // The masks keep their memory between steps (inputs alone may be reused),
        // so a step only writes the one entry of the self mask that changes.
        ggml_set_output(sg.self_mask);
        if (sg.cross_mask) ggml_set_output(sg.cross_mask);
        if (ravlin_status st = s_.runner.alloc(sg.graph, "step"); st != RAVLIN_OK) return st;
        // A freshly allocated graph has no mask contents, so the full mask goes up here, including
        // the positions already decoded. The encoder part is the same for every step and is
        // uploaded only with a new graph.
        graph::upload(sg.self_mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        if (sg.cross_mask) {
            std::vector<float> cm(static_cast<size_t>(sg.cross_mask->ne[0]), -1e9f);
            std::fill_n(cm.begin(), n_enc, 0.0f);
            graph::upload(sg.cross_mask, cm.data(), 0, cm.size() * sizeof(float));
        }
        return RAVLIN_OK;
    };
    ggml_tensor* logits_t = nullptr;
    const int pad = kv_pad_self_attn(static_cast<int>(m_.plan.primary_kind), s_.flash_dec);
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        // The loop runs with a single row, so entry 0 of each list is the only one.
        const int32_t tok = f.tokens[0], pos = f.positions[0];
        if (!dumps) {
            {
                auto t = clock.time(Stage::step, Phase::alloc);
                const int64_t idx = f.slots[0];
                graph::upload(sg.token_ids, &tok, 0, sizeof tok);
                graph::upload(sg.pos_ids, &pos, 0, sizeof pos);
                graph::upload(sg.kv_idx, &idx, 0, sizeof idx);
                const size_t at = static_cast<size_t>(idx);  // only the new position's entry changes
                graph::upload(sg.self_mask, &f.mask[at], at * sizeof(ggml_fp16_t), sizeof(ggml_fp16_t));
            }
            auto t = clock.time(Stage::step, Phase::compute);
            logits_t = sg.logits;
            return s_.runner.compute(sg.graph, "step");
        }
        DecoderGraph g;
        graph::GraphRunner::Pass pass;
        pass.stage = Stage::step;
        pass.what = "step";
        pass.build = [&](ggml_context* ctx) {
            g = build_decoder_graph_kv(ctx, m_.tensors, hp_, s_.kv, 1, pos, n_enc, pad, true, s_.flash_dec);
            if (f.steps == 19) debug::mark_tensor_for_dump(g.output);
            return g.graph;
        };
        pass.inputs = [&] {
            graph::upload(g.token_ids, &tok, 0, sizeof tok);
            graph::upload(g.pos_ids, &pos, 0, sizeof pos);
            if (g.causal_mask) {
                std::vector<float> cm(static_cast<size_t>(g.causal_mask->ne[0]), -1e9f);
                // The new token sees itself and everything before it: position 5 opens the first
                // six columns, limited to the width of the mask.
                std::fill_n(cm.begin(), std::min<int64_t>(pos + 1, g.causal_mask->ne[0]), 0.0f);
                graph::upload(g.causal_mask, cm.data(), 0, cm.size() * sizeof(float));
            }
            if (g.cross_mask) {
                std::vector<float> cm(static_cast<size_t>(g.cross_mask->ne[0]), -1e9f);
                std::fill_n(cm.begin(), n_enc, 0.0f);
                graph::upload(g.cross_mask, cm.data(), 0, cm.size() * sizeof(float));
            }
        };
        if (ravlin_status st = s_.runner.run(pass); st != RAVLIN_OK) return st;
        if (f.steps == 19) debug::dump_tensor("dec.logits_raw.gen20", g.output, "decoder.logits_raw.gen20");
        logits_t = g.output;
        return RAVLIN_OK;
    };
    hooks.observe = [&](const decode::StepFeed& f, bool) -> ravlin_status {
        {
            auto t = clock.time(Stage::step, Phase::read);
            ggml_backend_tensor_get(logits_t, logits_.data(), 0, logits_.size() * sizeof(float));
        }
        // The step has just stored its token, so the fill count is one past its position: position
        // 4 gives 5.
        s_.kv.n_filled = f.positions[0] + 1;
        return RAVLIN_OK;
    };
    // Greedy steps sum their log-probabilities on a second thread, during the next step.
    GreedyLogprobs later;
    // Passes false for the first-token flag, because prompt_pass() has already chosen the first
    // token and applied its special suppression list.
    hooks.choose = [&](size_t, bool) -> int32_t {
        auto t = clock.time(Stage::step, Phase::host);
        ++a.sampled;
        if (temperature <= 0.0f) return rules_.choose_greedy(logits_, out[0], false, later, &a.logprob_sum, &clock, Stage::step);
        float lp = 0.0f;
        const int next =
            rules_.choose(logits_, out[0], temperature, false, rng_, &s_.sample_scratch, lp, &clock, Stage::step);
        a.logprob_sum += lp;
        return next;
    };
    if (dumps) hooks.grow = nullptr;

    decode::StepLoopOptions o;
    o.tag = "whisper run";
    o.session = &s_;
    o.end_token = v_.E;
    o.budget = k_whisper_max_tokens;
    // The dump path has no growing window, so it uses the full context from the start.
    o.cap = dumps ? v_.n_text_ctx : whisper_step_cap(L, v_.n_text_ctx);
    o.window = dumps ? o.cap : 0;
    o.first_window = 64;
    decode::StepRow row;
    row.feed = {a.first};
    row.n_past = L;
    if (L >= o.cap) {  // the prompt fills the cache: the first token is all there is
        a.tokens = out[0];
    } else {
        const decode::StepLoopResult r = decode::run_step_loop(o, hooks, {row}, out);
        // The second thread adds to a.logprob_sum, so it must have finished before the attempt is
        // scored.
        later.wait();
        if (r.status != RAVLIN_OK) return r.status;
        // Stopping at the token budget or the cache limit leaves this false, and the score then
        // leaves out the end token.
        a.ended_by_eot = r.reasons[0] == decode::StopReason::end;
        a.tokens = std::move(out[0]);
    }
    for (int32_t id : a.tokens)
        if (is_text_token(id, v_.T, v_.V)) a.text_tokens.push_back(id);
    return RAVLIN_OK;
}

// Handles one window from encoding to result: cut and pad the features, encode, assemble the
// decoder input, try the temperatures, then record the outcome and move seek_. The encoder must
// run before language detection and caches(), which both read its output.
ravlin_status Run::window(int seek, int total_frames) {
    const int bins = hp_.num_mel_bins;
    // The last window is usually shorter: with 6500 frames in all and a seek of 6000, k is 500 and
    // the remaining frames stay zero. Encoding a constant length lets the encoder output and
    // caches be reused.
    const int k = std::min(window_frames_, total_frames - seek);
    std::vector<float> mel(static_cast<size_t>(window_frames_) * bins, 0.0f);
    std::copy_n(s_.mel_features.begin() + static_cast<long>(seek) * bins, static_cast<size_t>(k) * bins, mel.begin());
    const auto t_enc0 = Clock::now();
    int32_t n_enc = 0;
    if (ravlin_status st = run_whisper_encoder_on_window(s_, m_, mel.data(), window_frames_, seek == 0, n_enc);
        st != RAVLIN_OK)
        return st;
    if (seek == 0) {
        // Only the first window's encoder time is reported as encoding; the decode clock starts
        // here and covers the encoding of later windows too.
        s_.encode_us = us_since(t_enc0);
        decode_t0_ = Clock::now();
        decode_clock_started_ = true;
        if (ravlin_status st = detect_language(); st != RAVLIN_OK) return st;
    }
    if (v_.multilingual && lang_id_ < 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run: could not resolve a decoder language token");
        return RAVLIN_ERR_GGUF_LOAD;
    }

    // Decoder input: previous text, start of transcript, language, task, switches, prefix.
    input_.clear();
    const std::vector<int32_t>& prompt = seek == 0 ? plan_.first_prompt : plan_.prompt;
    // With earlier text available, the input starts with the end of that text. ALL_SEGMENTS puts
    // the caller's prompt ahead of it in each such window.
    if (conditioning_ && v_.prev >= 0 && !history_.empty()) {
        input_.push_back(v_.prev);
        if (plan_.ext.prompt_condition == RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS) input_.insert(input_.end(), prompt.begin(), prompt.end());
        std::vector<int32_t> flat;
        for (const auto& h : history_) {
            size_t n = h.size();
            // A slice that ends in two timestamps gives up the last one, so the history keeps a
            // single closing time: {T, 1000, T+50, T+50} contributes its first three ids.
            if (n >= 3 && h[n - 2] >= v_.T && h[n - 2] < v_.V) --n;
            flat.insert(flat.end(), h.begin(), h.begin() + static_cast<long>(n));
        }
        // Only the most recent tokens are kept when the history exceeds the budget.
        const size_t keep = std::min(flat.size(), static_cast<size_t>(std::max(plan_.budget, 0)));
        input_.insert(input_.end(), flat.end() - static_cast<long>(keep), flat.end());
    } else if (v_.prev >= 0 && !prompt.empty() &&
               (seek == 0 || plan_.ext.prompt_condition == RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS)) {
        // Without usable history the caller's prompt stands alone, in the first window or, with
        // ALL_SEGMENTS, in later ones as well.
        input_.push_back(v_.prev);
        input_.insert(input_.end(), prompt.begin(), prompt.end());
    }
    // Counts the tokens in front: 0 without previous text, or 224 for a prompt of 223 and its
    // introducing token.
    sot_pos_ = static_cast<int>(input_.size());
    input_.push_back(hp_.decoder_start_token_id);
    if (v_.multilingual) {
        input_.push_back(lang_id_);
        input_.push_back(plan_.task_id);
    }
    if (!plan_.timestamps) input_.push_back(v_.N);
    // The prefix is the beginning of the transcript, so it follows the switches and goes into the
    // first window only.
    if (seek == 0) input_.insert(input_.end(), plan_.prefix.begin(), plan_.prefix.end());
    // An input equal to the context is refused too, as it would leave no position for a new token.
    if (static_cast<int64_t>(input_.size()) >= v_.n_text_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                static_cast<int>(input_.size()), static_cast<long long>(v_.n_text_ctx));
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    if (ravlin_status st = caches(); st != RAVLIN_OK) return st;

    // Temperature fallback.
    const std::vector<int32_t> base_input = input_;
    float no_speech_prob = 0.0f;
    bool no_speech = false;
    Attempt kept;
    float kept_t = 0.0f, kept_ratio = 0.0f, kept_avg = kNegInf;
    int kept_index = 0;
    for (size_t i = 0; i < plan_.temperatures.size(); ++i) {
        const float t = plan_.temperatures[i];
        // Empties the self-attention part for the new attempt. The cross-attention entries stay
        // valid, since all attempts decode the same encoded window.
        s_.kv.n_filled = 0;
        input_ = base_input;
        Attempt a;
        a.tokens.reserve(128);
        a.text_tokens.reserve(64);
        const bool dumps = i == 0 && seek == 0 && debug::enabled();
        if (ravlin_status st = prompt_pass(a, t, i == 0, no_speech_prob); st != RAVLIN_OK) return st;
        if (ravlin_status st = step_loop(a, t, dumps); st != RAVLIN_OK) return st;
        const WhisperAttemptTest test =
            whisper_attempt_test(a.tokens, a.ended_by_eot, a.logprob_sum, a.sampled, no_speech_prob, v_, plan_.ext);
        const float ratio = test.ratio, avg = test.avg_logprob;
        const bool silent = test.no_speech, good = test.good;
        // The latest attempt replaces the earlier one unconditionally. If none passes, the window
        // keeps the result of the last temperature, not the one with the best score.
        kept = std::move(a);
        kept_t = t;
        kept_ratio = ratio;
        kept_avg = avg;
        kept_index = static_cast<int>(i);
        if (silent) no_speech = true;
        // Silence ends the search as well, so higher temperatures get no chance to invent text for
        // it.
        if (no_speech || good) break;
    }

    // Commit the window.
    if (no_speech) {
        // A silent window adds no text, but it still gets a trace and is stepped over below.
        kept.tokens.clear();
        kept.text_tokens.clear();
    }
    ravlin_whisper_chunk_trace trace;
    ravlin_whisper_chunk_trace_init(&trace);
    // Frames are 10 ms apart, so a seek of 3000 starts at 30000 ms.
    trace.t0_ms = static_cast<int64_t>(seek) * 10;
    trace.t1_ms = static_cast<int64_t>(seek + k) * 10;
    trace.temperature = kept_t;
    trace.compression_ratio = kept_ratio;
    trace.avg_logprob = kept_avg;
    trace.no_speech_prob = no_speech_prob;
    trace.no_speech = no_speech ? 1 : 0;
    trace.temperature_index = kept_index;
    s_.chunk_traces.push_back(trace);
    // Text that needed a high temperature is less reliable and could mislead the next window. With
    // steps of 0.2, a window settled at 0.4 still passes its text on and one at 0.6 does not.
    conditioning_ = kept_t < 0.5f && plan_.ext.condition_on_prev_tokens;

    WhisperSegmentResult r =
        whisper_retrieve_segment(kept.tokens, m_.tok, static_cast<int64_t>(seek) * 10, k, plan_.timestamps, v_.T, v_.V);
    // Only the accepted slices count: a tail resumed by the next window is decoded
    // again there, so it is not taken from this one.
    if (!no_speech) history_.insert(history_.end(), r.slices.begin(), r.slices.end());
    // A padded window reaches past the input, so the true audio length limits it: 4200 ms of audio
    // in a window of 3000 frames ends at 4200, not 30000.
    const int64_t audio_end = std::min<int64_t>(static_cast<int64_t>(seek + k) * 10, audio_ms_);
    whisper_take_window(r, v_, audio_end, s_, raw_tokens_, text_tokens_);
    // Resumes where the accepted slices end. A silent window, or one without progress, is skipped
    // whole; k is at least 1 here, so seek_ grows every time and the loop in go() ends.
    seek_ += (no_speech || r.seek_advance <= 0) ? k : r.seek_advance;
    return RAVLIN_OK;
}

// Also runs after an abort, when it publishes the windows completed so far. The decode time is 0
// if the first window was never encoded.
void Run::finish() {
    s_.decode_us = decode_clock_started_ ? us_since(decode_t0_) : 0;
    whisper_publish(s_, m_.tok, v_, text_tokens_, raw_tokens_, plan_.timestamps);
    perf_log();
}

// Prints stage times when RAVLIN_PERF_DEBUG is set. The figures cover one run, because go() resets
// the clock at its start.
void Run::perf_log() const {
    if (!env::flag("RAVLIN_PERF_DEBUG")) return;
    const StageClock& c = s_.runner.clock;
    auto ms = [&](Stage s, Phase p) { return c.at(s, p).ms(); };
    auto avg = [&](Phase p) { return c.at(Stage::step, p).avg_us(); };
    auto total = [&](Stage s, std::initializer_list<Phase> ps) {
        double t = 0.0;
        for (Phase p : ps) t += ms(s, p);
        return t;
    };
    using P = Phase;
    log_msg(RAVLIN_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", c.windows,
            static_cast<int>(c.at(Stage::encoder, P::compute).count), static_cast<int>(c.at(Stage::cross, P::compute).count),
            static_cast<int>(c.at(Stage::prompt, P::compute).count), static_cast<int>(c.at(Stage::step, P::compute).count));
    for (Stage st : {Stage::encoder, Stage::cross, Stage::prompt, Stage::step}) {
        const char* name = st == Stage::encoder ? "enc   " : st == Stage::cross ? "cross " : st == Stage::prompt ? "prompt" : "step  ";
        if (st == Stage::cross) {
            log_msg(RAVLIN_LOG_DEBUG, "[whisper-perf] %s total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f", name,
                    total(st, {P::build, P::alloc, P::compute}), ms(st, P::build), ms(st, P::alloc), ms(st, P::compute));
        } else if (st == Stage::encoder) {
            log_msg(RAVLIN_LOG_DEBUG,
                    "[whisper-perf] %s total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f", name,
                    total(st, {P::build, P::alloc, P::compute, P::read}), ms(st, P::build), ms(st, P::alloc),
                    ms(st, P::compute), ms(st, P::read));
        } else {
            log_msg(RAVLIN_LOG_DEBUG,
                    "[whisper-perf] %s total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                    name, total(st, {P::build, P::alloc, P::compute, P::read, P::host}), ms(st, P::build),
                    ms(st, P::alloc), ms(st, P::compute), ms(st, P::read), ms(st, P::host));
        }
    }
    log_msg(RAVLIN_LOG_DEBUG, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            avg(P::build), avg(P::alloc), avg(P::compute), avg(P::read), avg(P::host));
    const char* v = env::str("RAVLIN_PERF_DEBUG");
    // A value containing "cpu" or "all" also breaks down the host time spent choosing tokens.
    if (v && (std::strstr(v, "cpu") || std::strstr(v, "all"))) {
        for (Stage st : {Stage::prompt, Stage::step})
            log_msg(RAVLIN_LOG_DEBUG,
                    "[whisper-perf] %s cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                    st == Stage::prompt ? "prompt" : "step  ", ms(st, P::suppress), ms(st, P::rules), ms(st, P::sample),
                    ms(st, P::logprob));
        log_msg(RAVLIN_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                avg(P::suppress), avg(P::rules), avg(P::sample), avg(P::logprob));
    }
}

// Computes the mel features of the whole input once and then walks over them in windows. The
// parameters are checked in setup(), after the features, so an abort or a feature error is
// reported before a bad parameter.
ravlin_status Run::go(const float* samples, int n_samples) {
    if (s_.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    if (ravlin_status st = whisper_ensure_runner(s_, m_); st != RAVLIN_OK) return st;
    s_.runner.clock.reset();
    const auto t_mel0 = Clock::now();
    if (!m_.mel) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return RAVLIN_ERR_GGUF_LOAD;
    }
    window_samples_ = hp_.fe.n_samples > 0 ? hp_.fe.n_samples : 480000;
    window_frames_ = hp_.fe.nb_max_frames > 0 ? hp_.fe.nb_max_frames : 3000;
    audio_ms_ = whisper_audio_ms(m_, n_samples);
    const bool short_form = n_samples <= window_samples_;
    std::vector<float> padded;
    const float* audio = samples;
    uint64_t n = static_cast<uint64_t>(n_samples);
    // Input that fits in one window is padded with zeros to its exact length, which is why the
    // frame count can be checked strictly below. Longer input goes in as it is, and window() pads
    // its last part.
    if (short_form) {
        padded.assign(static_cast<size_t>(window_samples_), 0.0f);
        std::copy_n(samples, n_samples, padded.begin());
        audio = padded.data();
        n = padded.size();
    }
    std::vector<float> mel;
    int bins = 0, frames = 0;
    if (int st = m_.mel->compute(audio, n, mel, bins, frames, compute_threads(s_.threads)); st != 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        return st;
    }
    if (bins != hp_.num_mel_bins) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", bins, hp_.num_mel_bins);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    if (short_form && frames != window_frames_) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames, window_frames_);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    s_.mel_features.resize(static_cast<size_t>(bins) * frames);
    // Turns rows of bins into rows of frames, so that a window is one contiguous range that
    // window() can copy. With 80 bins, frame 2 and bin 5 land at 2 * 80 + 5 = 165.
    for (int m = 0; m < bins; ++m)
        for (int f = 0; f < frames; ++f)
            s_.mel_features[static_cast<size_t>(f) * bins + m] = mel[static_cast<size_t>(m) * frames + f];
    s_.mel_us = us_since(t_mel0);
    if (frames < 1) return RAVLIN_ERR_GGUF_LOAD;

    if (ravlin_status st = setup(); st != RAVLIN_OK) return st;

    seek_ = 0;
    while (seek_ < frames) {
        // Checked between windows; an abort inside one comes back as the status of window(). Both
        // publish what is done, whereas other errors return without publishing.
        if (s_.should_abort()) {
            finish();
            return RAVLIN_ERR_ABORTED;
        }
        ++s_.runner.clock.windows;
        const ravlin_status st = window(seek_, frames);
        if (st == RAVLIN_ERR_ABORTED) {
            finish();
            return st;
        }
        if (st != RAVLIN_OK) return st;
        // Short audio is one padded window: resuming inside the padding would
        // only decode silence past the end of the audio.
        if (short_form) break;
    }
    finish();
    return RAVLIN_OK;
}

}  // namespace

// Entry point of a run. The dynamic cast turns away sessions of other families, and the check of
// the model's arch is what makes the static cast to WhisperModel valid.
ravlin_status whisper_run(ravlin_session* session, const float* samples, int n_samples,
                          const ravlin_run_params& params) {
    if (n_samples < 1 || !samples || !session) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto* s = dynamic_cast<WhisperSession*>(session);
    if (!s || !s->model || s->model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto* m = static_cast<WhisperModel*>(s->model);
    if (m->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A struct_size of 0 means that no parameters were given, and the run then uses its defaults.
    Run run(*s, *m, params.struct_size == 0 ? nullptr : &params);
    return run.go(samples, n_samples);
}

}  // namespace ravlin::whisper
