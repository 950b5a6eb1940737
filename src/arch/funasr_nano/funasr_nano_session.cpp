// One utterance: Kaldi filterbank frames, the encoder and adaptor graphs, the
// chat prompt with one placeholder per eight LFR frames, the prefill with the
// first adapted frames spliced in, and greedy steps on the shared decode loop.
#include <chrono>
#include <cmath>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_llm/messages.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "graph/sanm.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::funasr_nano {

namespace {

// Each graph of this family has its own allocation site number: 1 and 2 here, 3 and 4 for
// site_bprefill and site_bstep in run_table. A new graph needs a number outside 1 to 4.
constexpr int k_site_encoder = 1;
constexpr int k_site_adaptor = 2;

// Built on the first call and kept for the life of the process, so the pointer that decoder_of
// hands out never dangles.
const audio_llm::DecoderTable& decoder_table() {
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d{};
        // The text is joined at run time in a temporary std::string, so it passes through
        // lasting_text before the long-lived table keeps it.
        d.msg.prefill_invalid =
            audio_llm::lasting_text(std::string(k_tag) + " decoder: invalid arg (T_prompt=%d, T_audio=%d)");
        d.msg.prefill_lengths = audio_llm::lasting_text(
            std::string(k_tag) + " decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)");
        audio_llm::set_row_messages(d.msg, k_tag);
        audio_llm::chunk_as_prefill(d.msg);
        audio_llm::set_batched_invalid(d.msg, k_tag);
        d.names.audio = "dec.audio_in";
        d.names.injected = "dec.inputs_embeds.with_audio";
        d.names.logits = "dec.logits_raw.prefill";
        d.injected_stage = "dec.audio_injected";
        d.logits_stage = "decoder.logits.prefill";
        d.audio_optional = true;
        return d;
    }();
    return t;
}

// Allocates and computes `gf` on the session scheduler: 7 or 8 after the messages.
ravlin_status compute(FunAsrNanoSession& s, ggml_cgraph* gf, int site, Stage stage, const char* alloc_failed,
                      const char* compute_failed, const std::function<void()>& inputs) {
    {
        // The inner block ends this timer before the compute timer starts. The uploads in inputs()
        // count as allocation time, and they have to follow alloc_graph because the input tensors
        // have no storage before it.
        auto t = s.runner.clock.time(stage, Phase::alloc);
        if (!audio_llm::alloc_graph(s, gf, k_tag, site)) return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "%s", alloc_failed);
        inputs();
    }
    auto t = s.runner.clock.time(stage, Phase::compute);
    // compute_failed is itself the format string and must hold exactly one %d, for the ggml
    // status. alloc_failed above is printed through "%s" and takes no arguments.
    if (const ggml_status gs = audio_llm::compute_graph(s, gf); gs != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, compute_failed, static_cast<int>(gs));
    return RAVLIN_OK;
}

// Writes the kept tensors of a graph that `stage_of` labels (null: not
// written; the inputs, whose host copies are dumped where they are made).
template <class StageOf>
void dump_kept(const std::vector<ggml_tensor*>& kept, StageOf&& stage_of) {
    // The std::string handed to stage_of is gone before dump_tensor runs, so stage_of must return
    // a pointer that does not point into its argument, such as a literal.
    for (ggml_tensor* t : kept)
        if (const char* stage = stage_of(std::string(ggml_get_name(t)))) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Matches whole names only. "adaptor.blocks.0.out" gives a stage, while "adaptor.blocks.1.out"
// gives null and dump_kept passes over it.
const char* adaptor_dump_stage(const std::string& name) {
    static const std::pair<const char*, const char*> stages[] = {{"adaptor.linear1.out", "adaptor.linear1"},
                                                                 {"adaptor.linear2.out", "adaptor.linear2"},
                                                                 {"adaptor.blocks.0.out", "adaptor.blocks.0"},
                                                                 {"adaptor.out", "adaptor.out"}};
    for (const auto& [tensor, stage] : stages)
        if (name == tensor) return stage;
    return nullptr;
}

}  // namespace

// Starts from the shared table for the tag and then overrides fields, so the assignments must stay
// after run_table_for.
const audio_llm::RunTable& run_table() {
    static const audio_llm::RunTable t = [] {
        audio_llm::RunTable r = audio_llm::run_table_for(k_tag);
        r.prefill_mib = 16;
        r.step_mib = 8;
        r.site_bprefill = 3;
        r.site_bstep = 4;
        audio_llm::set_memory_messages(r, k_tag);
        r.context_failed = "funasr_nano run: ggml_init for compute_ctx failed";
        r.prefill_compute = "funasr_nano run: prefill graph compute failed (%d)";
        r.step_compute = "funasr_nano run: step graph compute failed (%d)";
        r.poll_abort = false;  // polled once, at the start of a run
        return r;
    }();
    return t;
}

// The decoder only points at the model's keys and weights, which makes it cheap to rebuild for a
// run, but it must not outlive the model.
audio_llm::Decoder decoder_of(const FunAsrNanoModel& m) {
    audio_llm::Decoder d;
    d.table = &decoder_table();
    d.keys = &m.dec_keys;
    d.w = &m.weights.dec;
    return d;
}

// Encoder then adaptor over the session's T feature rows, into `enc_out` and `adaptor_out`.
ravlin_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T, bool dumps) {
    // The two graphs run one after the other in the same compute context. The encoder output
    // therefore goes through host memory, s.enc_out, and is uploaded again as the adaptor's input.
    const FunAsrNanoHParams& hp = m.hparams;
    if (moss::reset_compute_ctx(&s, 32) != RAVLIN_OK)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    const EncoderGraph eg = build_encoder_graph(s.runner.ctx, m.weights, hp, T);
    if (!eg.ok()) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(audio_llm::ensure_scheduler(s, "funasr_nano run"));
    std::vector<float> pe;
    // The table is as wide as a feature row, d_input, with one row for each of the T positions. It
    // stays alive until the upload because compute calls the lambda before it returns.
    sanm::build_sinusoidal_pe(pe, hp.enc.d_input, T);
    RAVLIN_TRY(compute(s, eg.graph, k_site_encoder, Stage::encoder,
                       "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
                       "funasr_nano run: encoder graph compute failed (%d)", [&] {
                           // The byte count comes from the tensor, not the vector, so s.feats must
                           // already hold T rows of d_input floats. With T = 100 and d_input = 560
                           // that is 56000 floats.
                           graph::upload(eg.features, s.feats.data(), 0, ggml_nbytes(eg.features));
                           graph::upload(eg.pe, pe.data(), 0, ggml_nbytes(eg.pe));
                       }));
    if (dumps) dump_kept(eg.named, [&](const std::string& name) { return sanm::encoder_dump_stage(name, hp.enc); });
    // The vector is sized by elements and the copy by bytes. The two agree only while the output
    // is a tensor of 32-bit floats.
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.output)));
    ggml_backend_tensor_get(eg.output, s.enc_out.data(), 0, ggml_nbytes(eg.output));

    // This starts the context afresh for the adaptor, so nothing of eg may be used from here on.
    // The dumps and the copy into enc_out have to come first.
    if (moss::reset_compute_ctx(&s, 8) != RAVLIN_OK)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    const AdaptorGraph ag = build_adaptor_graph(s.runner.ctx, m.weights, hp, T);
    if (!ag.ok()) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(compute(s, ag.graph, k_site_adaptor, Stage::encoder,
                       "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.",
                       "funasr_nano run: adaptor graph compute failed (%d)",
                       [&] { graph::upload(ag.input, s.enc_out.data(), 0, ggml_nbytes(ag.input)); }));
    if (dumps) dump_kept(ag.named, adaptor_dump_stage);
    s.adaptor_out.resize(static_cast<size_t>(ggml_nelements(ag.output)));
    ggml_backend_tensor_get(ag.output, s.adaptor_out.data(), 0, ggml_nbytes(ag.output));
    return RAVLIN_OK;
}

// Drops at most one end token, and only from the end: [12, 7, eos] decodes as [12, 7]. A decode
// cut short has none there and keeps all its tokens. The empty() test must come first, since
// back() on an empty vector is undefined.
void write_result(RecognitionResult& out, const FunAsrNanoModel& m, std::vector<int32_t> tokens, int n_samples) {
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    std::string text = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // The raw text is the same as the text here. The copy is made before text is moved away in the
    // next call.
    std::string raw = text;
    audio_llm::write_one_segment(out, std::move(text), std::move(raw),
                                 audio_llm::duration_ms(n_samples, m.hparams.fe.sample_rate));
}

// The context length 2048 stands both as an argument and as plain text in the message, so the two
// must change together. The message's three %d are for heads, head width and layers.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return audio_llm::new_session<FunAsrNanoModel, FunAsrNanoSession>(
        arch, model, params, out, decoder_of, 2048,
        "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) "
        "\xE2\x80\x94 out of memory.");
}

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params) {
    // The cast gives null for a null session and for one of another family, so the single test of
    // s below covers both.
    auto* s = dynamic_cast<FunAsrNanoSession*>(session);
    if (n_samples < 1 || !pcm || !s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const FunAsrNanoModel*>(s->model);
    if (!m || m->plan.backends.empty() || !m->frontend) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;  // the only poll of a run
    const FunAsrNanoHParams& hp = m->hparams;
    debug::init();
    // Bad arguments and an abort return before this point and leave the session's earlier result
    // alone. Any later failure leaves the cleared one.
    s->clear_result();
    s->runner.clock.reset();

    using Clock = std::chrono::steady_clock;
    const auto t_fe = Clock::now();
    const int32_t T = m->frontend->compute(pcm, static_cast<uint64_t>(n_samples), s->feats);
    s->mel_us = us_since(t_fe);
    if (T <= 0)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                                n_samples);
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc.d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s->feats.data(), static_cast<int64_t>(s->feats.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    RAVLIN_TRY(encode_utterance(*s, *m, T, debug::enabled()));
    s->encode_us = s->runner.clock.at(Stage::encoder, Phase::compute).us;  // the encoder's and adaptor's computes

    // The adaptor yields T rows but the decoder takes only n_audio of them. This one count sizes
    // the placeholders in the prompt, the spliced audio and the prefill arguments, which must all
    // agree.
    const int32_t n_audio = compute_fake_token_len(T, hp.use_low_frame_rate);
    const int32_t C = usable_context(s->n_ctx_cap, hp.max_position_embeddings);
    prompting::FittedPrompt hot;
    // The hotwords get what the context has left after the audio and both reserves. With C = 2048
    // and n_audio = 20 that is 2028 less the two reserves. Long audio can make the number
    // negative, and it is passed on as it is.
    RAVLIN_TRY(fit_hotwords(m->tok, &params, C - n_audio - k_prompt_reserve - k_output_reserve, "funasr_nano run", hot));
    std::vector<int32_t> prompt;
    int32_t offset = 0;
    RAVLIN_TRY(build_funasr_nano_prompt(m->tok, m->chat, hot.terms_text, params.language,
                                        resolve_use_itn(*m, &params), n_audio, prompt, offset));
    const int32_t P = static_cast<int32_t>(prompt.size());
    // Needs the final prompt length, so it follows the prompt build. It comes before ensure_cache
    // so that a prompt without room fails before the decoder cache is prepared.
    RAVLIN_TRY(check_output_room(n_audio, P, C));
    std::vector<float> audio;
    RAVLIN_TRY(splice_audio_frames(s->adaptor_out, T, hp.llm_dim, n_audio, audio));
    const int32_t B = generation_budget(m->ms_per_context_token, n_audio, P, C);

    const auto t_dec = Clock::now();
    const audio_llm::Decoder dec = decoder_of(*m);
    const audio_llm::RunTable& table = run_table();
    RAVLIN_TRY(audio_llm::ensure_cache(*s, dec, table, m->plan.primary, kv_length(P, B, C)));
    audio_llm::PrefillInput in;
    // The input holds pointers to prompt and audio, so both vectors must stay alive and unchanged
    // until prefill returns.
    in.prompt = &prompt;
    in.args.T_prompt = P;
    in.args.T_audio = n_audio;
    in.args.prefix_len = offset;
    // The three parts must add up to T_prompt. With P = 60, offset = 20 and n_audio = 10 the
    // suffix is 30, and 20 + 10 + 30 = 60.
    in.args.suffix_len = P - offset - n_audio;
    in.args.audio = audio_llm::Audio::concat;
    in.args.flash = s->dec_use_flash;
    // With dumps on, the prefill logits are not limited to the last prompt position.
    in.args.last_only = !debug::enabled();
    in.audio = audio.data();
    std::vector<float> logits;
    RAVLIN_TRY(audio_llm::prefill(*s, dec, table, in, logits));

    audio_llm::GreedyArgs ga;
    ga.T_prompt = P;
    // The prefill already yields the first generated token, so the greedy loop starts from it.
    ga.first = audio_llm::argmax_first(logits);
    ga.eos = hp.eos_id;
    ga.budget = B;
    // Worked out again from the length of the cache the session now holds, whereas ensure_cache
    // above was asked for a length bounded by C.
    ga.max_n_kv = kv_length(P, B, s->kv.n_ctx);
    ga.flash = s->dec_use_flash;
    audio_llm::GreedyResult gr;
    audio_llm::GreedyHooks hooks;
    if (debug::enabled())
        hooks.after_step = [step = 0](const std::vector<int32_t>&, const audio_llm::StepGraph& g) mutable {
            // The counter lives in the lambda and starts at 0 for each run, so 7 is the eighth
            // step. A shorter decode writes no such dump.
            if (step++ == 7) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
            return RAVLIN_OK;
        };
    RAVLIN_TRY(audio_llm::greedy_decode(*s, dec, table, ga, gr, hooks));

    // Only the tokens are moved out of gr. Its two flags are still read below.
    write_result(*s, *m, std::move(gr.tokens), n_samples);
    s->truncated = gr.truncated;
    s->repetition = gr.repetition;
    s->decode_us = us_since(t_dec);
    // The result is already written here, so a transcript that was truncated or stopped for
    // repetition stays readable in the session whatever status is returned.
    return audio_llm::one_segment_status(gr.repetition, gr.truncated);
}

}  // namespace ravlin::funasr_nano
