// SenseVoice runs: the query rows of a run, greedy CTC, the detected language
// and the transcript on the host; the single and batch run slots.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/sensevoice/sensevoice.h"
#include "base/log.h"
#include "core/session.h"
#include "decode/ctc_greedy.h"
#include "decode/ctc_result.h"
#include "graph/graph_runner.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::sensevoice {
namespace {

// Null, an empty string and "auto" all mean that the caller left the language open. The null test
// must come first, since the other two read the string.
bool asks_auto(const char* language) {
    return !language || !*language || std::strcmp(language, "auto") == 0;
}

}  // namespace

// Anything that is not a listed code gets the automatic row, including "", "auto" and an
// unsupported code such as "fr"; no error is raised here. The comparison is case-sensitive, so
// "EN" also ends up there.
int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language) {
    if (!language) return hp.lang_auto;
    const std::pair<const char*, int32_t> rows[] = {{"zh", hp.lang_zh},   {"en", hp.lang_en}, {"yue", hp.lang_yue},
                                                    {"ja", hp.lang_ja},   {"ko", hp.lang_ko},
                                                    {"nospeech", hp.lang_nospeech}};
    for (const auto& [code, row] : rows)
        if (std::strcmp(language, code) == 0) return row;
    return hp.lang_auto;
}

// Only the language and text-normalisation rows depend on the caller; the event and emotion rows
// keep the defaults of QueryRows. Null parameters are allowed and behave like an open language.
QueryRows query_rows(const SenseVoiceHParams& hp, const ravlin_run_params* params) {
    QueryRows q;
    q.lid = resolve_lid_idx(hp, params ? params->language : nullptr);
    q.textnorm = params && params->itn == 1 ? hp.woitn : hp.withitn;
    return q;
}

bool warn_long_audio(int64_t n_samples, int32_t sample_rate, int32_t utterance) {
    // Guards the division below; without a valid rate no duration can be given.
    if (sample_rate <= 0) return false;
    // The product is formed in 64 bits: at 16 kHz it would pass the 32-bit range after about 134 s
    // of audio. 496000 samples give 31000 ms, which is over the limit, while exactly 30000 ms does
    // not warn.
    const int64_t ms = n_samples * 1000 / sample_rate;
    if (ms <= k_max_audio_ms) return false;
    const int window_s = static_cast<int>(k_max_audio_ms / 1000);
    const double seconds = static_cast<double>(ms) / 1000.0;
    const char* advice = "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
                         "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
                         "ravlin_capabilities.max_audio_ms.";
    char tail[512];
    std::snprintf(tail, sizeof tail, advice, window_s, window_s);
    // A negative index marks a single run, whose message names no utterance.
    if (utterance < 0)
        log_msg(RAVLIN_LOG_WARN, "sensevoice run: audio is %.1f s, %s", seconds, tail);
    else
        log_msg(RAVLIN_LOG_WARN, "sensevoice run: utterance %d: audio is %.1f s, %s", utterance, seconds, tail);
    return true;
}

// The decoder merges repeated classes and drops blanks, so there are usually far fewer ids than
// frames, and possibly none. ids is cleared first and can be reused between runs.
void greedy_ids(const float* log_probs, int32_t n_frames, int32_t vocab_size, std::vector<int32_t>& ids) {
    ids.clear();
    std::vector<CtcToken> tokens;
    ctc_greedy_decode(log_probs, n_frames, vocab_size, CtcGreedyParams{}, tokens);
    ids.reserve(tokens.size());
    for (const CtcToken& t : tokens) ids.push_back(t.id);
}

std::string detect_language(const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                            const char* requested_language) {
    // The tag counts only as the first token and only when the caller left the language open. The
    // empty test protects front().
    if (ids.empty() || !asks_auto(requested_language) || !tokenizer.is_control(ids.front())) return {};
    const std::string text = without_leading_space(tokenizer.decode(ids.data(), 1));
    // A usable tag needs more than the four characters of its two markers, which also keeps the
    // substring length below from reaching zero.
    if (text.size() <= 4 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0) return {};
    // For "<|en|>" this takes 6 - 4 = 2 characters from position 2, giving "en".
    const std::string code = text.substr(2, text.size() - 4);
    // Other control tokens have the same form, so the code must be in this list: "<|BGM|>" passes
    // the marker test and still yields no language.
    for (const char* known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

// Appends to result, so the caller must have cleared it. With no ids it returns at once and
// has_result stays as it was, which is how an all-blank clip ends without a result.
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
        // Control tokens remain in the token list and are left out only of the ids used for the
        // readable text.
        if (!tokenizer.is_control(id)) words.push_back(id);
    }
    // A reference is enough, as both vectors live until the end of the function.
    const std::vector<int32_t>& shown = keep_raw ? ids : words;
    // The ids are decoded together, and the leading space of the first word is removed. raw_text
    // below keeps that space and the control tokens.
    result.text = without_leading_space(tokenizer.decode(shown.data(), static_cast<int>(shown.size())));
    result.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
    RecognitionResult::SegmentEntry segment;
    segment.text = result.text;
    // One segment spans the whole clip, so its end is the clip's length: 8000 samples at 16 kHz
    // give 500 ms.
    segment.t1_ms = sample_rate > 0 ? std::llround(static_cast<double>(n_samples) * 1000.0 / sample_rate) : 0;
    // Counts control tokens too, so that it matches the token list and not the visible words.
    segment.n_tokens = static_cast<int32_t>(result.tokens.size());
    result.segments.push_back(std::move(segment));
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    result.has_result = true;
}

}  // namespace ravlin::sensevoice

// ---- The run slots -----------------------------------------------------------

#include <algorithm>

#include "core/run_batch.h"
#include "ggml-backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::sensevoice {
namespace {

// 8 MiB for the context in which the encoder graph is built.
constexpr size_t k_compute_ctx_bytes = size_t{8} << 20;

struct DumpStage {
    const char* name;
    const char* stage;
};
// Maps graph tensor names to dump labels. A tensor renamed in the graph must be renamed here as
// well, or it falls through to the encoder labels.
constexpr DumpStage k_dump_stages[] = {
    {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
    {"enc.prefix.lid_emb", "encoder.prefix.lid"},
    {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
    {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
    {"enc.input.with_prefix", "encoder.input.with_prefix"},
    {"ctc.logits.raw", "ctc.logits.raw"},
    {"ctc.log_probs", "ctc.log_probs"},
};

// The stage label of a named graph tensor: the fixed ones above, else the
// encoder stack's.
const char* dump_stage(const std::string& name, const SenseVoiceHParams& hp) {
    for (const DumpStage& d : k_dump_stages)
        if (name == d.name) return d.stage;
    // Must stay after the table, so that a fixed name wins; a null answer becomes the general
    // label "encoder".
    const char* s = sanm::encoder_dump_stage(name, hp.enc);
    return s ? s : "encoder";
}

const char* const k_oom_advice =
    "— out of memory. Split long audio into shorter segments (see ravlin_capabilities.max_audio_ms).";

// One graph over B utterances padded to T frames (frame-major, utterance
// after utterance in s.features); `lengths` holds each one's T_i + 4 when the
// batch is ragged. The log-probabilities go to s.log_probs.
ravlin_status encode(SenseVoiceSession& s, const SenseVoiceModel& m, const ravlin_run_params* params, int T, int B,
                     const std::vector<int>& lengths, bool ragged, bool batch) {
    const SenseVoiceHParams& hp = m.hp;
    if (ravlin_status st = s.runner.ensure(m.plan.backends, s.threads, "sensevoice run"); st != RAVLIN_OK) return st;
    // The session's former compute context is replaced, so tensors of an earlier graph must not be
    // used after this point.
    ggml_context* ctx = s.runner.replace_context(k_compute_ctx_bytes);
    if (!ctx)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "sensevoice run: compute context allocation failed %s",
                                k_oom_advice);
    const EncoderGraph g = build_encoder_graph(ctx, m.w, hp, T, B, ragged);
    if (!g.ok()) return RAVLIN_ERR_GGUF_LOAD;
    // Allocation has to precede the uploads, because the input tensors have no memory to write to
    // before it.
    if (!s.runner.allocate(g.graph, batch ? 705 : 469, k_tag))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "sensevoice run: encoder graph allocation failed %s",
                                k_oom_advice);
    const QueryRows q = query_rows(hp, params);
    // Both indices go up in one tensor, event first and emotion second.
    const int32_t event_emo[2] = {q.event, q.emotion};
    // The byte count comes from the tensor, so s.features must already hold T x B rows of the
    // input width.
    graph::upload(g.features, s.features.data(), 0, ggml_nbytes(g.features));
    graph::upload(g.lid_idx, &q.lid, 0, sizeof(int32_t));
    graph::upload(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    graph::upload(g.textnorm_idx, &q.textnorm, 0, sizeof(int32_t));
    // The query rows stand in front of the audio, so positions and masks cover T + 4 frames: 17
    // feature rows make 21.
    const int L = T + k_prefix_frames;
    sanm::build_sinusoidal_pe(s.pe, hp.enc.d_input, L);
    graph::upload(g.pe, s.pe.data(), 0, ggml_nbytes(g.pe));
    // The lengths are read only when the graph has masks, which is why a single run can pass an
    // empty list. They must already include the four prefix frames.
    if (g.attn_pad_mask) RAVLIN_TRY(fill_keypad_mask(g.attn_pad_mask, lengths, L, B));
    if (g.conv_pad_mask) RAVLIN_TRY(fill_valid_frame_mask(g.conv_pad_mask, lengths, L, B));
    // The dump describes one utterance as T rows by input width; that shape would not fit a padded
    // batch.
    if (!batch) {
        const int64_t shape[2] = {T, hp.enc.d_input};
        debug::dump_host_f32("frontend.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "frontend.in");
    }
    s.runner.set_threads(s.threads);
    const auto t_enc = StageClock::Clock::now();
    // A failed compute returns before the time and the scores are stored, so s.log_probs is not to
    // be read after an error.
    if (const ggml_status st = s.runner.try_compute(g.graph); st != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, batch ? "sensevoice run_batch: graph compute failed (%d)"
                                                          : "sensevoice run: graph compute failed (%d)",
                                static_cast<int>(st));
    s.encode_us = us_since(t_enc);
    if (debug::enabled())
        for (ggml_tensor* t : g.named) debug::dump_tensor(ggml_get_name(t), t, dump_stage(ggml_get_name(t), hp));
    // The scores are copied to host memory, so decoding does not depend on the graph or its
    // backend buffers.
    s.log_probs.resize(static_cast<size_t>(ggml_nelements(g.log_probs)));
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    return RAVLIN_OK;
}

const char* requested_language(const ravlin_run_params* params) { return params ? params->language : nullptr; }

}  // namespace

// Shared by the single run and each batch slice. n_samples must be the utterance's own sample
// count, since the segment's end is computed from it.
void decode_and_populate(SenseVoiceSession& s, const SenseVoiceModel& m, const ravlin_run_params* params,
                         const float* log_probs, int32_t n_frames, int32_t vocab_size, const char* language,
                         int64_t n_samples) {
    const auto t_dec = StageClock::Clock::now();
    greedy_ids(log_probs, n_frames, vocab_size, s.ids);
    // The ids are produced before this call and used after it, so clear_result must leave s.ids
    // alone.
    s.clear_result();
    fill_transcript(s, m.tok, s.ids, params && params->raw_tokens != 0, language, n_samples, m.hp.fe.sample_rate);
    s.decode_us = us_since(t_dec);
}

ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params) {
    // The pointers are tested before the casts, and the casts rely on the session belonging to
    // this family.
    if (!session || !samples || n_samples <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<SenseVoiceSession&>(*session);
    const auto& m = static_cast<const SenseVoiceModel&>(*session->model);
    if (m.plan.backends.empty() || !m.frontend) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The abort request is polled before any work, so an aborted call never reaches the front end.
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    // Clearing before the front end runs ensures that a clip refused further down does not leave
    // the previous transcript in the session.
    s.clear_result();
    s.mel_us = s.encode_us = s.decode_us = 0;
    const SenseVoiceHParams& hp = m.hp;
    warn_long_audio(n_samples, hp.fe.sample_rate);

    const auto t_mel = StageClock::Clock::now();
    const int T = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.features);
    s.mel_us = us_since(t_mel);
    // No stacked row means that there is nothing to encode, so the call stops here instead of
    // building a graph with prefix rows only.
    if (T <= 0)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    RAVLIN_TRY(encode(s, m, &params, T, 1, {}, false, false));
    // The graph returns scores for the prefix rows too, so all T + 4 rows are decoded. The
    // language tag is looked for at the very start of that output.
    decode_and_populate(s, m, &params, s.log_probs.data(), T + k_prefix_frames, hp.vocab_size,
                        requested_language(&params), n_samples);
    return RAVLIN_OK;
}

// Computes features in parallel, encodes all utterances in one padded graph and decodes them one
// by one. If any utterance has no features, the whole batch takes the serial path instead.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params) {
    if (!session || !samples || !n_samples || n_utt <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<SenseVoiceSession&>(*session);
    const auto& m = static_cast<const SenseVoiceModel&>(*session->model);
    if (m.plan.backends.empty() || !m.frontend) return RAVLIN_ERR_INVALID_ARGUMENT;
    debug::init();
    const SenseVoiceHParams& hp = m.hp;

    // Every utterance has its own feature vector and its own length slot, so the workers write
    // without locking.
    std::vector<std::vector<float>> feats(static_cast<size_t>(n_utt));
    std::vector<int> T(static_cast<size_t>(n_utt), 0);
    const auto t_mel = StageClock::Clock::now();
    const bool ok = parallel_for_all(n_utt, compute_threads(s.threads), [&](int i) {
        // A null or empty clip is only marked as failed here; which error it gets is settled in
        // the serial path.
        if (!samples[i] || n_samples[i] <= 0) return false;
        T[size_t(i)] = m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), feats[size_t(i)]);
        return T[size_t(i)] > 0;
    });
    const int64_t mel_us = us_since(t_mel);
    // The serial path computes the features again through run, which gives each utterance its own
    // status, so one short clip does not cost the others their results.
    if (!ok)
        return run_batch_serial(session, samples, n_samples, n_utt,
                                [&](const float* pcm, int n) { return run(session, pcm, n, params); });

    // n_utt is at least 1 here, so the maximum exists.
    const int T_max = *std::max_element(T.begin(), T.end());
    const bool ragged = std::any_of(T.begin(), T.end(), [&](int t) { return t != T_max; });
    const size_t D = static_cast<size_t>(hp.enc.d_input), stride = static_cast<size_t>(T_max) * D;
    // Filling with zeros pads the short utterances. With 10 and 6 rows of width 56, the second
    // starts at 560, fills 336 values and leaves 224 zeros.
    s.features.assign(stride * static_cast<size_t>(n_utt), 0.0f);
    std::vector<int> lengths(static_cast<size_t>(n_utt));
    for (int i = 0; i < n_utt; ++i) {
        // Called here because the serial path already warns inside run; each long clip is
        // therefore reported once, here with its index.
        warn_long_audio(n_samples[i], hp.fe.sample_rate, i);
        std::copy(feats[size_t(i)].begin(), feats[size_t(i)].end(),
                  s.features.begin() + static_cast<ptrdiff_t>(stride * static_cast<size_t>(i)));
        lengths[size_t(i)] = T[size_t(i)] + k_prefix_frames;
    }
    RAVLIN_TRY(encode(s, m, &params, T_max, n_utt, lengths, ragged, true));
    // Taking the scores out of the session gives the decoding loop a buffer of its own, which
    // stays valid while each utterance's result is written into s.
    const std::vector<float> log_probs = std::move(s.log_probs);
    const int32_t V = hp.vocab_size;
    // The slice is the padded size, the same for all utterances and larger than what a short one
    // uses. The 64-bit product avoids overflow with a large vocabulary.
    const int64_t slice = static_cast<int64_t>(T_max + k_prefix_frames) * V;
    return decode_batch_slices(session, n_utt, log_probs.data(), slice, s.encode_us, mel_us,
                               [&](int i, const float* rows) -> ravlin_status {
                                   // Only the utterance's own rows are dumped and decoded. The
                                   // rows after them come from padding and could add tokens that
                                   // were never spoken.
                                   const int L = lengths[size_t(i)];
                                   if (debug::enabled()) {
                                       const std::string name = "ctc.log_probs.b" + std::to_string(i);
                                       const int64_t shape[2] = {L, V};
                                       debug::dump_host_f32(name.c_str(), rows, int64_t{L} * V, shape, 2,
                                                            "ctc.log_probs");
                                   }
                                   decode_and_populate(s, m, &params, rows, L, V, requested_language(&params),
                                                       n_samples[i]);
                                   return RAVLIN_OK;
                               });
}

}  // namespace ravlin::sensevoice
