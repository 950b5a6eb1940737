// The run of one utterance: stacked log-mel rows, the encoder, the windowed
// projector, the chat prompt around the audio positions, one prefill with the
// Granite multipliers and greedy decoding over one step graph.
#include <chrono>
#include <vector>

#include "arch/granite/granite.h"
#include "arch/granite/granite_prompt.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite {

namespace {

// Takes one utterance from PCM to text. encode_audio turns samples into stacked mel rows in
// s.features. encode_features then runs the encoder and the projector as two separate graphs, with
// the encoder output held in host memory between them, and leaves the audio embeddings in
// s.enc_out. run wraps those embeddings in prompt ids, sizes the cache, prefills and decodes
// greedily. The session carries the state between these steps, so each step relies on the one
// before it having succeeded. GraniteModel::context_need estimates the positions a sample count
// takes without running a graph.
constexpr int k_site_encoder = 11;
constexpr int k_site_projector = 12;

void dump(ggml_tensor* t, const char* stage) {
    // A null tensor is skipped, so callers can pass optional dump outputs without checking them
    // first.
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// `run_tag` starts every message: "granite run" or "granite encode_one".
ravlin_status failed(ravlin_status st, const char* run_tag, const char* what) {
    return log_error_status(st, "%s: %s", run_tag, what);
}

}  // namespace

// Expects T_enc stacked rows in s.features. On success the projector output is in s.enc_out and
// its number of positions in n_audio; on an early return neither has been written.
ravlin_status encode_features(GraniteSession& s, const GraniteModel& m, int32_t T_enc, int32_t& n_audio,
                              const char* run_tag) {
    const GraniteHParams& hp = m.hparams;
    StageClock& clock = s.runner.clock;
    if (moss::reset_compute_ctx(&s, 32) != RAVLIN_OK)
        return failed(RAVLIN_ERR_OUT_OF_MEMORY, run_tag, "compute context allocation failed \xE2\x80\x94 out of memory.");
    EncoderBuild e;
    {
        auto t = clock.time(Stage::encoder, Phase::build);
        e = build_encoder_graph(s.runner.ctx, m.weights, hp, T_enc);
    }
    if (!e.graph || !e.out) return RAVLIN_ERR_GGUF_LOAD;
    // The scheduler must exist before the first alloc_graph; the projector graph below goes
    // through the same one.
    RAVLIN_TRY(audio_llm::ensure_scheduler(s, run_tag));
    {
        auto t = clock.time(Stage::encoder, Phase::alloc);
        if (!audio_llm::alloc_graph(s, e.graph, k_tag, k_site_encoder))
            return failed(RAVLIN_ERR_OUT_OF_MEMORY, run_tag, "encoder graph allocation failed \xE2\x80\x94 out of memory.");
        // Inputs are written only after allocation, because a ggml tensor has no backing memory to
        // write to before that.
        set_encoder_inputs(e, hp, s.features.data());
    }
    {
        auto t = clock.time(Stage::encoder, Phase::compute);
        if (const ggml_status gs = audio_llm::compute_graph(s, e.graph); gs != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "%s: encoder graph compute failed (%d)", run_tag,
                                    static_cast<int>(gs));
    }
    // Encoder output goes through host memory because its tensors belong to the compute context
    // that is reset before the projector is built. The copy below reads four bytes per element, so
    // e.out has to be f32.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(e.out)));
    {
        auto t = clock.time(Stage::encoder, Phase::read);
        if (debug::enabled())
            for (ggml_tensor* d : {e.dump_input, e.dump_first, e.dump_middle, e.dump_last, e.dump_out}) dump(d, "encoder");
        ggml_backend_tensor_get(e.out, enc.data(), 0, enc.size() * sizeof(float));
    }

    if (moss::reset_compute_ctx(&s, 16) != RAVLIN_OK)
        return failed(RAVLIN_ERR_OUT_OF_MEMORY, run_tag,
                      "projector compute context allocation failed \xE2\x80\x94 out of memory.");
    ProjectorBuild p;
    {
        auto t = clock.time(Stage::encoder, Phase::build);
        p = build_projector_graph(s.runner.ctx, m.weights, hp, T_enc);
    }
    if (!p.graph || !p.out) return RAVLIN_ERR_GGUF_LOAD;
    {
        auto t = clock.time(Stage::encoder, Phase::alloc);
        if (!audio_llm::alloc_graph(s, p.graph, k_tag, k_site_projector))
            return failed(RAVLIN_ERR_OUT_OF_MEMORY, run_tag,
                          "projector graph allocation failed \xE2\x80\x94 out of memory.");
        // The byte count comes from the projector input, not from enc, so p.enc_in must not be
        // larger than the encoder output.
        graph::upload(p.enc_in, enc.data(), 0, ggml_nbytes(p.enc_in));
        // When the graph has a padding input it must be filled explicitly, since allocation gives
        // a tensor no defined contents.
        if (p.enc_pad) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(p.enc_pad)), 0.0f);
            graph::upload(p.enc_pad, zeros.data(), 0, ggml_nbytes(p.enc_pad));
        }
    }
    {
        auto t = clock.time(Stage::encoder, Phase::compute);
        if (const ggml_status gs = audio_llm::compute_graph(s, p.graph); gs != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "%s: projector graph compute failed (%d)", run_tag,
                                    static_cast<int>(gs));
    }
    auto t = clock.time(Stage::encoder, Phase::read);
    if (debug::enabled()) {
        dump(p.qformer_out, "projector");
        dump(p.out, "projector");
    }
    // n_audio comes from the projector build, and run later reserves exactly this many prompt
    // positions for the rows in enc_out.
    n_audio = p.n_audio;
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(p.out)));
    ggml_backend_tensor_get(p.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    return RAVLIN_OK;
}

// Returns -1 when the model cannot give an answer (no mel front end, unusable window geometry, or
// affixes that fail to build) and 0 when the audio is too short to give an encoder row. Otherwise
// it is audio positions plus affix tokens plus the minimum output, using default run parameters.
int64_t GraniteModel::context_need(int64_t n_samples) const {
    // Queries per window. A downsample rate of zero, or one above the window size, gives q = 0 and
    // so -1 below, which also keeps the division by W valid.
    const int64_t W = hparams.window_size, q = hparams.downsample_rate > 0 ? W / hparams.downsample_rate : 0;
    if (!mel || W < 1 || q < 1) return -1;
    if (n_samples < 1) return 0;
    const int64_t frames = mel->frames_out_for(static_cast<uint64_t>(n_samples));
    const int64_t T_enc = granite_conformer::paired_frame_rows(frames);
    if (T_enc < 1) return 0;
    ravlin_run_params params;
    ravlin_run_params_init(&params);
    std::vector<int32_t> prefix, suffix;
    if (build_granite_affixes(*this, &params, 0, prefix, suffix) != RAVLIN_OK) return -1;
    // Rounds up to whole windows, each giving q positions. With W = 15 and q = 3, 50 rows make (50
    // + 14) / 15 = 4 windows and 12 positions.
    const int64_t n_audio = q * ((T_enc + W - 1) / W);
    return n_audio + static_cast<int64_t>(prefix.size() + suffix.size()) + k_min_output_tokens;
}

ravlin_status encode_audio(GraniteSession& s, const GraniteModel& m, const float* pcm, int n_samples,
                           int32_t threads, int32_t& n_audio) {
    int32_t T_enc = 0;
    using Clock = std::chrono::steady_clock;
    const auto t_mel = Clock::now();
    if (const ravlin_status st = compute_mel_encoder_input(*m.mel, pcm, n_samples, threads, s.features, T_enc);
        st != RAVLIN_OK)
        return log_error_status(st, "granite run: mel/stack failed (%s)", ravlin_status_string(st));
    s.mel_us = us_since(t_mel);
    if (debug::enabled()) {
        const int64_t shape[2] = {T_enc, m.hparams.encoder.input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    // Started after the debug dump, so dump time counts in neither mel_us nor encode_us.
    const auto t_enc = Clock::now();
    RAVLIN_TRY(encode_features(s, m, T_enc, n_audio, "granite run"));
    s.encode_us = us_since(t_enc);
    return RAVLIN_OK;
}

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params) {
    // dynamic_cast yields null for a null session as well as for one of another type, so the check
    // below covers both before s is used.
    auto* s = dynamic_cast<GraniteSession*>(session);
    if (n_samples < 1 || !pcm || !s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const GraniteModel*>(s->model);
    if (!m || m->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    debug::init();
    if (!m->mel) return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    const GraniteHParams& hp = m->hparams;
    // Must come before encoding, which adds its stage times to this clock.
    s->runner.clock.reset();

    int32_t n_audio = 0;
    RAVLIN_TRY(encode_audio(*s, *m, pcm, n_samples, s->threads, n_audio));
    s->n_audio = n_audio;

    const auto t_dec = std::chrono::steady_clock::now();
    const int32_t C = granite_context_limit(hp, s->n_ctx_cap);
    std::vector<int32_t> prefix, suffix;
    // The third argument is the token room for vocabulary terms after the audio is counted: with C
    // = 342 and 12 audio positions it is 342 - 12 - 320 = 10.
    RAVLIN_TRY(build_granite_affixes(*m, &params, C - n_audio - 320, prefix, suffix));
    const int32_t n_prefix = static_cast<int32_t>(prefix.size()), n_suffix = static_cast<int32_t>(suffix.size());
    RAVLIN_TRY(check_output_room(n_audio, n_prefix + n_suffix, C));
    std::vector<int32_t> prompt = prefix;
    // The audio span is filled with id 0 to keep positions right; the real content comes from
    // in.audio, placed by prefix_len and T_audio.
    prompt.resize(prompt.size() + static_cast<size_t>(n_audio), 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const int32_t budget = output_budget(granite_predicted_tokens(*m, &params, n_audio), C, T_prompt);

    const audio_llm::Decoder dec = decoder_of(*m);
    const audio_llm::RunTable& table = run_table();
    // The budget has to be known by now because the cache capacity depends on it as well as on the
    // prompt length.
    RAVLIN_TRY(audio_llm::ensure_cache(*s, dec, table, m->plan.primary, kv_capacity(C, T_prompt, budget)));
    if (s->kv.n_ctx < T_prompt)
        return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T_prompt,
                                s->kv.n_ctx);
    audio_llm::PrefillInput in;
    // The input holds pointers to prompt and, below, to enc_out, so neither may be resized before
    // prefill returns.
    in.prompt = &prompt;
    in.args.T_prompt = T_prompt;
    in.args.T_audio = n_audio;
    in.args.prefix_len = n_prefix;
    in.args.suffix_len = n_suffix;
    in.args.audio = audio_llm::Audio::concat;
    in.args.flash = s->dec_use_flash;
    in.args.last_only = !debug::enabled();
    in.audio = s->enc_out.data();
    std::vector<float> logits;
    RAVLIN_TRY(audio_llm::prefill(*s, dec, table, in, logits));

    audio_llm::GreedyArgs ga;
    ga.T_prompt = T_prompt;
    // Prefill already yields the logits for the first answer token, so decoding starts from that
    // token.
    ga.first = audio_llm::argmax_first(logits);
    ga.eos = hp.eos_id;
    ga.budget = budget;
    ga.max_n_kv = s->kv.n_ctx;
    ga.flash = s->dec_use_flash;
    audio_llm::GreedyResult gr;
    // With no budget nothing is decoded: the token list stays empty, the text is empty and the run
    // counts as truncated.
    if (budget < 1) {
        gr.truncated = true;  // no room for a token
    } else {
        RAVLIN_TRY(audio_llm::greedy_decode(*s, dec, table, ga, gr));
    }
    std::vector<int32_t>& tokens = gr.tokens;
    // The end token may close the list and must not reach the text; if it was the only token, the
    // answer is empty.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    const std::string text = m->tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    const int64_t duration = audio_llm::duration_ms(n_samples, hp.frontend.sample_rate);
    // The result is stored before the status is chosen, so a truncated run still gives its partial
    // text.
    finalize_with_prefix(*m, &params, text, duration, *s);
    s->truncated = gr.truncated;
    s->repetition = gr.repetition;
    s->decode_us = us_since(t_dec);
    return audio_llm::one_segment_status(gr.repetition, gr.truncated);
}

}  // namespace ravlin::granite
