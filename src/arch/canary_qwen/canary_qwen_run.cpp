// One utterance: log-mel, encoder and projection, the static chat prompt
// around one placeholder per audio frame, the prefill with the frames
// concatenated in, and greedy steps on the skeleton's decode loop.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "arch/canary_qwen/canary_qwen.h"
#include "base/env.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::canary_qwen {

namespace {

// run hands this to encode_utterance, which passes it on to the encoder graph's allocation and
// uses it for nothing else.
constexpr int k_site_encoder = 845;

// Accepts a null tensor, so callers can pass each tap of a graph without testing whether that
// graph has it.
void dump(ggml_tensor* t, const char* name, const char* stage) {
    if (t) debug::dump_tensor(name, t, stage);
}


// Per-step wall times of the loop, for the profiling lines.
struct StepProfile {
    bool on = false;
    std::vector<double> step_ms;
    // Restarted just before the decode loop and moved forward in after_step, so each sample spans
    // one hook call to the next.
    StageClock::Clock::time_point last;
};

// The casts drop const because ggml's accessors take a mutable graph; nothing is written to it.
void log_step_graph(const ggml_cgraph* gf) {
    const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf));
    log_msg(RAVLIN_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[GGML_OP_COUNT] = {};
    for (int i = 0; i < n; ++i) ++counts[ggml_graph_node(const_cast<ggml_cgraph*>(gf), i)->op];
    int shown = 0;
    // Walks the op codes in enum order, not by count: ops that do not occur use up none of the 12
    // lines, and codes above 100 are left out.
    for (int op = 0; op <= 100 && op < GGML_OP_COUNT && shown < 12; ++op) {
        if (counts[op] <= 0) continue;
        log_msg(RAVLIN_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                counts[op]);
        ++shown;
    }
}

// step_ms is taken by value because it is sorted here; the caller's samples stay in step order.
void log_profile(const CanaryQwenSession& s, int32_t T_prompt, int32_t max_n_kv, int steps, bool flash,
                 std::vector<double> step_ms) {
    const StageClock& c = s.runner.clock;
    log_msg(RAVLIN_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv,
            steps, flash ? 1 : 0);
    log_msg(RAVLIN_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", c.at(Stage::prompt, Phase::compute).ms());
    // The time spent setting step inputs is booked under the alloc phase, hence the different name
    // in the output.
    const double input = c.at(Stage::step, Phase::alloc).ms(), compute = c.at(Stage::step, Phase::compute).ms(),
                 read = c.at(Stage::step, Phase::read).ms();
    log_msg(RAVLIN_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            input, compute, read);
    // With no samples, n - 1 would wrap around and front() and back() would be undefined, so the
    // report ends with the totals.
    if (step_ms.empty()) return;
    std::sort(step_ms.begin(), step_ms.end());
    const size_t n = step_ms.size();
    // Picks an existing sample by rounding the position down, without interpolation: for n = 10,
    // p90 is 0.9 * 9 = 8.1, so index 8 of the sorted times, and p50 is index 4.
    const auto q = [&](double f) { return step_ms[std::min(n - 1, static_cast<size_t>(f * static_cast<double>(n - 1)))]; };
    double sum = 0;
    for (double v : step_ms) sum += v;
    log_msg(RAVLIN_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            sum / static_cast<double>(n), q(0.5), q(0.9), q(0.99), step_ms.front(), step_ms.back());
    log_msg(RAVLIN_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", input / static_cast<double>(n));
    log_msg(RAVLIN_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", read / static_cast<double>(n));
}

}  // namespace

// Predicts the context positions a run would need from the sample count alone, computing no
// features. Returns -1 when the model lacks a mel frontend or a usable hop length, and 0 when the
// input is too short for a single frame.
int64_t CanaryQwenModel::context_need(int64_t n_samples) const {
    if (!mel || hparams.frontend.hop_length < 1) return -1;
    if (n_samples < 1) return 0;
    const auto n = static_cast<uint64_t>(n_samples);
    // Takes the smaller of the frontend's count and the whole hops in the input, so an extra
    // padding frame is not counted. With a hop of 160, 16000 samples are capped at 100 frames.
    const int64_t frames = std::min<int64_t>(mel->frames_out_for(n), static_cast<int64_t>(n / hparams.frontend.hop_length));
    if (frames < 1) return 0;
    const int64_t T_audio = conformer::pre_encode_extent(frames, false);
    // The same sum that run compares with the session context: 100 mel frames become 13 audio
    // positions, to which the fixed prompt parts and the output reserve are added.
    return static_cast<int64_t>(prefix_ids.size() + suffix_ids.size()) + T_audio + k_output_reserve;
}

std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t T_audio) {
    std::vector<int32_t> p = m.prefix_ids;
    // The clamp matters because a negative count cast to size_t would ask for an enormous
    // insertion. Each placeholder holds the position of one encoder frame, so T_audio must be the
    // count the encoder produced.
    p.insert(p.end(), static_cast<size_t>(std::max(T_audio, 0)), m.hparams.perception.audio_locator_id);
    p.insert(p.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    return p;
}

// Leaves T_audio rows of hidden_size floats in s.enc_out, overwriting those of the previous call,
// and sets T_audio only once the compute has succeeded. `quiet` suppresses this function's own
// error lines and dumps; the returned status is the same either way.
ravlin_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                               int32_t n_frames, int site, bool quiet, int32_t& T_audio) {
    const CanaryQwenHParams& hp = m.hparams;
    const auto fail = [quiet](ravlin_status st, const char* msg) {
        if (!quiet && msg) log_msg(RAVLIN_LOG_ERROR, "%s", msg);
        return st;
    };
    // Must precede the build, which places the new graph's tensors in s.runner.ctx.
    if (moss::reset_compute_ctx(&s, 32) != RAVLIN_OK)
        return fail(RAVLIN_ERR_OUT_OF_MEMORY, "canary_qwen run: ggml_init failed (encoder)");
    EncoderGraph g;
    {
        // The surrounding braces end this timer before the next phase starts; the later phases are
        // bounded in the same way.
        auto t = s.runner.clock.time(Stage::encoder, Phase::build);
        g = build_encoder_graph(s.runner.ctx, m.weights, hp, n_frames, k_ggml_type_auto, s.enc_use_flash,
                                m.backend_name.c_str());
    }
    if (!g.graph || !g.output) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(audio_llm::ensure_scheduler(s, "canary_qwen run"));
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::alloc);
        // The input tensors have no memory until the graph is allocated, so both uploads have to
        // follow this call.
        if (!audio_llm::alloc_graph(s, g.graph, k_tag, site))
            return fail(RAVLIN_ERR_OUT_OF_MEMORY, "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        // The byte count comes from the graph tensor, so `mel` must hold at least the n_frames
        // frames the graph was built for.
        graph::upload(g.mel, mel.data(), 0, ggml_nbytes(g.mel));
        if (g.pos_emb) {
            // The table has a row for each relative offset, 2T - 1 in all, and this recovers T: 25
            // rows give (25 + 1) / 2 = 13 frames.
            build_relpos_emb_host(s.pos_table, s.inv_freq, hp.encoder.d_model,
                                  static_cast<int32_t>((g.pos_emb->ne[1] + 1) / 2));
            graph::upload(g.pos_emb, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
            if (!quiet && debug::enabled()) {
                // Rows come first here, the reverse of ggml's order, where ne[0] is the dimension
                // that varies fastest.
                const int64_t shape[2] = {g.pos_emb->ne[1], g.pos_emb->ne[0]};
                debug::dump_host_f32("enc.pos_emb", s.pos_table.data(), static_cast<int64_t>(s.pos_table.size()),
                                     shape, 2, "encoder.pos_emb");
            }
        }
    }
    ggml_status gs;
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::compute);
        gs = audio_llm::compute_graph(s, g.graph);
    }
    if (gs != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(RAVLIN_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(gs));
        return RAVLIN_ERR_BACKEND;
    }
    auto t = s.runner.clock.time(Stage::encoder, Phase::read);
    if (!quiet && debug::enabled()) {
        char mid[48], last[48];
        // The tap names follow the encoder depth: 32 layers would give enc.block.16.out and
        // enc.block.31.out.
        snprintf(mid, sizeof mid, "enc.block.%d.out", hp.encoder.n_layers / 2);
        snprintf(last, sizeof last, "enc.block.%d.out", hp.encoder.n_layers - 1);
        dump(g.pre_encode, "enc.pre_encode.out", "encoder.pre_encode");
        dump(g.block_first, "enc.block.0.out", "encoder.block0");
        dump(g.block_middle, mid, "encoder.block_mid");
        dump(g.block_last, last, "encoder.block_last");
        dump(g.enc_final, "enc.final", "encoder.final");
        dump(g.output, "perception.proj.out", "perception.proj.out");
    }
    // The length is read from the graph's output, not predicted, so the prompt built from it has
    // exactly one placeholder per row of enc_out.
    T_audio = static_cast<int32_t>(g.output->ne[1]);
    // The read below copies ggml_nbytes(g.output) bytes, so the projection's width must equal the
    // decoder's hidden_size or the buffer would not match.
    s.enc_out.resize(static_cast<size_t>(hp.decoder.hidden_size) * static_cast<size_t>(T_audio));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, ggml_nbytes(g.output));
    return RAVLIN_OK;
}

// The argument and abort checks come before clear_result, so those early returns leave the
// session's earlier result as this function found it. The run parameters are not used.
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params&) {
    auto* s = dynamic_cast<CanaryQwenSession*>(session);
    // The casts also reject a null session and a session or model of another family.
    if (n_samples < 1 || !pcm || !s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const CanaryQwenModel*>(s->model);
    if (!m || m->plan.backends.empty() || !m->mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;  // the only poll of a run
    const CanaryQwenHParams& hp = m->hparams;
    debug::init();
    s->clear_result();
    s->runner.clock.reset();

    using Clock = std::chrono::steady_clock;
    const auto t_mel = Clock::now();
    int mels = 0, frames = 0;
    if (const int st = m->mel->compute(pcm, static_cast<uint64_t>(n_samples), s->mel, mels, frames, s->threads, 0);
        st != 0)
        return log_error_status(static_cast<ravlin_status>(st), "canary_qwen run: MelFrontend::compute failed (%s)",
                                ravlin_status_string(st));
    s->mel_us = us_since(t_mel);
    // Dumped before the padding frame is dropped, so the shape shows the frontend's full frame
    // count.
    if (debug::enabled()) {
        const int64_t shape[2] = {mels, frames};
        debug::dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    // Has to come before the encoder, since this count sizes its graph and thereby T_audio and the
    // prompt.
    frames = m->mel->drop_nemo_padding_frame(s->mel, frames, static_cast<uint64_t>(n_samples));

    const auto t_enc = Clock::now();
    int32_t T_audio = 0;
    RAVLIN_TRY(encode_utterance(*s, *m, s->mel, frames, k_site_encoder, false, T_audio));
    s->encode_us = us_since(t_enc);

    const std::vector<int32_t> prompt = build_prompt(*m, T_audio);
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const int32_t L = audio_llm::session_context(*s, hp.decoder);
    // The sum is formed in 64 bits so that it cannot overflow. Equality passes: with a reserve of
    // 256, a context of T_prompt + 256 is accepted and one position less is refused.
    if (int64_t{T_prompt} + k_output_reserve > L)
        return log_error_status(
            RAVLIN_ERR_AUDIO_TOO_LONG,
            "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within "
            "the %d-token context (need %d). Shorten the audio (see ravlin_capabilities.max_audio_ms) or split it "
            "into segments.",
            T_audio, T_prompt - T_audio, L, T_prompt + k_output_reserve);
    // After the check above, L - T_prompt is at least the reserve, so the budget's floor fits. For
    // example, 125 audio frames are worth 120 tokens by the audio rate and get the floor of 256,
    // while 750 frames get 720.
    const int32_t budget =
        audio_llm::audio_generation_budget(m->ms_per_context_token, T_audio, k_output_reserve, L - T_prompt);
    const int32_t N = audio_llm::pow2_positions(int64_t{T_prompt} + budget, L);

    const auto t_dec = Clock::now();
    const audio_llm::Decoder dec = decoder_of(*m);
    const audio_llm::RunTable& table = run_table();
    RAVLIN_TRY(audio_llm::ensure_cache(*s, dec, table, m->plan.primary, N));
    audio_llm::PrefillInput in;
    // `in` holds pointers to the local prompt and into s->enc_out, so neither may be changed or
    // resized until the prefill returns.
    in.prompt = &prompt;
    in.args.T_prompt = T_prompt;
    in.args.T_audio = T_audio;
    in.args.prefix_len = static_cast<int32_t>(m->prefix_ids.size());
    in.args.suffix_len = static_cast<int32_t>(m->suffix_ids.size());
    in.args.audio = audio_llm::Audio::concat;
    in.args.flash = s->dec_use_flash;
    in.args.last_only = !debug::enabled();
    in.audio = s->enc_out.data();
    std::vector<float> logits;
    RAVLIN_TRY(audio_llm::prefill(*s, dec, table, in, logits));
    const bool profile = env::flag("RAVLIN_PERF_DEBUG");

    audio_llm::GreedyArgs ga;
    ga.T_prompt = T_prompt;
    // The prefill already yields the first output token; the loop starts from it.
    ga.first = audio_llm::argmax_first(logits);
    ga.eos = hp.eos_id;
    ga.budget = budget;
    // Computed against the cache in use, which can be larger than N when an earlier, longer run
    // left it behind.
    ga.max_n_kv = audio_llm::pow2_positions(int64_t{T_prompt} + budget, s->kv.n_ctx);
    ga.flash = s->dec_use_flash;
    StepProfile prof;
    prof.on = profile;
    prof.last = Clock::now();
    audio_llm::GreedyHooks hooks;
    hooks.after_step = [&](const std::vector<int32_t>& tokens, const audio_llm::StepGraph& graph) -> ravlin_status {
        if (prof.on) {
            // step_ms is still empty on the first step alone, so the graph is listed once.
            if (prof.step_ms.empty() && graph.graph) log_step_graph(graph.graph);
            const auto now = Clock::now();
            prof.step_ms.push_back(std::chrono::duration<double, std::milli>(now - prof.last).count());
            prof.last = now;
        }
        // Dumps a single step, the one after which eight tokens are held; shorter answers produce
        // no such dump.
        if (tokens.size() == 8 && debug::enabled() && graph.logits)
            debug::dump_tensor("dec.logits_raw.gen8", graph.logits, "decoder.logits.gen8");
        return RAVLIN_OK;
    };
    audio_llm::GreedyResult gr;
    RAVLIN_TRY(audio_llm::greedy_decode(*s, dec, table, ga, gr, hooks));
    if (profile) log_profile(*s, T_prompt, ga.max_n_kv, gr.steps, s->dec_use_flash, prof.step_ms);

    std::vector<int32_t>& tokens = gr.tokens;
    // A decode stopped by the budget or by repetition need not end in the end token, so the last
    // token is tested before it is removed.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    std::string text = m->tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // The copy must be taken before `text` is moved from below; this family's raw text equals its
    // final text.
    std::string raw = text;
    audio_llm::write_one_segment(*s, std::move(text), std::move(raw),
                                 audio_llm::duration_ms(n_samples, hp.frontend.sample_rate));
    s->truncated = gr.truncated;
    s->repetition = gr.repetition;
    s->decode_us = us_since(t_dec);
    // A truncated or repeating decode returns an error status, yet its transcript and flags are
    // already stored in the session.
    return audio_llm::one_segment_status(gr.repetition, gr.truncated);
}

}  // namespace ravlin::canary_qwen
