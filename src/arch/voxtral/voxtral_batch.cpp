// The batch run: log-mels side by side, one encoder graph over every window
// of every utterance, then the skeleton's batched prefill and step loop; the
// whole batch goes through `run` when it cannot be batched.
#include <algorithm>
#include <chrono>

#include "arch/voxtral/voxtral.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral {

namespace {

constexpr int k_site_encoder_batched = 4230;
constexpr int k_encoder_mib = 64;
// Both prompt layouts place three tokens ahead of the placeholders, so the audio positions are
// computed from this constant and the `prefix` the builders return is not read here. A change to
// either layout's opening tokens has to change this value too.
constexpr int32_t k_audio_start = 3;  // BOS, "[INST]", "[BEGIN_AUDIO]"

// State of one input over the whole batch, kept at the input's own index. `windows` stays 0 unless
// its log-mel passes the checks, and that later decides `valid`. `status` is rewritten only when
// the prompt does not fit the context, so it carries meaning only where `valid` is 0.
struct Utterance {
    uint8_t valid = 0;
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    int32_t windows = 0;
    int32_t n_frames = 0;
    // Bin-major as the front end leaves it: bin b of frame f is at b x n_frames + f.
    std::vector<float> mel;
    std::vector<float> audio;  // windows x Ta x hidden
};

// Every (utterance, window) pair through one encoder graph; pair p's tokens
// go to its utterance's rows at its window's offset.
ravlin_status encode_pairs(VoxtralSession& s, const VoxtralModel& m, const WindowGeometry& geo,
                           std::vector<Utterance>& u) {
    // The caller must have sized each valid `audio` and found at least one window, since the graph
    // builder refuses a count of 0.
    const VoxtralHParams& hp = m.hparams;
    const size_t H = static_cast<size_t>(hp.decoder.hidden_size), Ta = static_cast<size_t>(geo.audio_tokens);
    std::vector<std::pair<size_t, int32_t>> pairs;
    std::vector<float> input;
    for (size_t i = 0; i < u.size(); ++i)
        for (int32_t w = 0; w < u[i].windows; ++w) {
            // Pairs and input grow together, so a pair's index is also its window's place in the
            // graph's third dimension. Utterances of 2 and 1 windows give (0,0), (0,1), (1,0); one
            // with no windows adds nothing.
            pairs.emplace_back(i, w);
            append_window_frames(u[i].mel, hp.encoder.num_mel_bins, u[i].n_frames, w * geo.mel_frames,
                                 geo.mel_frames, input);
        }
    if (moss::reset_compute_ctx(&s, k_encoder_mib) != RAVLIN_OK)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
    const BatchedEncoderGraph g = build_encoder_graph_batched(s.runner.ctx, m.weights, hp, geo.mel_frames,
                                                              static_cast<int32_t>(pairs.size()), s.enc_use_flash);
    if (!g.graph || !g.proj_out) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_encoder_batched))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    // The input tensor has memory only after the allocation above. Its byte size matches the host
    // buffer because each pair appended exactly mel_frames x bins floats, with zeros where frames
    // were absent.
    graph::upload(g.mel, input.data(), 0, ggml_nbytes(g.mel));
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::compute);
        if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return RAVLIN_ERR_BACKEND;
    }
    std::vector<float> all(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, all.data(), 0, ggml_nbytes(g.proj_out));
    for (size_t p = 0; p < pairs.size(); ++p) {
        const auto [i, w] = pairs[p];
        // The source offset counts pairs over the batch, the target offset counts windows within
        // one utterance. With Ta = 4 and H = 2, pair 2 = (1,0) is read from float 16 and written
        // at float 0 of utterance 1.
        std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(p * Ta * H), Ta * H,
                    u[i].audio.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(w) * Ta * H));
    }
    return RAVLIN_OK;
}

}  // namespace

// Failures come in two kinds. A bad log-mel, prompt or length marks only its own utterance and the
// call still returns 0, while a scheduler, encoder or decode failure returns its status for the
// batch as a whole.
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats) {
    VoxtralSession* s = nullptr;
    const VoxtralModel* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcm, n_samples, n, s, m));
    // The batched graphs need flash attention; a dump needs one utterance's graphs.
    if (!s->dec_use_flash || !s->enc_use_flash || debug::init() || n == 1 || params.task == RAVLIN_TASK_INSTRUCT)
        return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats);
    const VoxtralHParams& hp = m->hparams;
    const WindowGeometry geo = window_geometry(hp);
    if (geo.samples < 1 || geo.mel_frames < 1 || geo.audio_tokens < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int32_t chunk = causal_lm::prefill_chunk_size();
    // The padded audio tokens alone are compared with the chunk, before any log-mel is computed,
    // and a single long utterance sends all of them to the serial path. Null inputs are skipped.
    for (int i = 0; i < n; ++i)
        if (pcm[i] && needs_chunked_prefill(n_samples[i], geo, chunk)) {
            log_msg(RAVLIN_LOG_DEBUG,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch "
                    "serially so prefill can chunk",
                    i, static_cast<long long>(geo.audio_tokens) * window_count(n_samples[i], geo.samples), chunk);
            return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats);
        }
    std::string instruction;
    // Instruct tasks have already left through the serial path, so true here means a translation.
    const bool instruct = instruct_instruction(&params, instruction);

    // Log-mels side by side, one front-end thread each.
    std::vector<Utterance> u(static_cast<size_t>(n));
    // Each call writes only its own element of `u`, which must therefore not be resized while the
    // front ends run.
    const int64_t mel_us = audio_llm::front_ends(*s, pcm, n_samples, n, [&](int i) {
        Utterance& x = u[static_cast<size_t>(i)];
        const int32_t windows = window_count(n_samples[i], geo.samples);
        // Zero padding to whole windows lets the log-mel cover the last window in full. With
        // windows of 480000 samples, 500000 samples become 960000, the last 460000 of them
        // silence.
        std::vector<float> padded(static_cast<size_t>(windows) * static_cast<size_t>(geo.samples), 0.0f);
        std::copy_n(pcm[i], n_samples[i], padded.begin());
        int bins = 0, frames = 0;
        // Frames beyond windows x mel_frames are accepted and never read. When a check fails
        // `windows` stays 0, which marks the utterance invalid below.
        if (m->mel->compute(padded.data(), padded.size(), x.mel, bins, frames, 1, 0) == 0 &&
            bins == hp.encoder.num_mel_bins && int64_t{frames} >= int64_t{windows} * geo.mel_frames) {
            x.windows = windows;
            x.n_frames = frames;
        }
    });
    const auto finalize = [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> tokens) {
        // The caller's sample count is passed, not the padded one, so the segment ends with the
        // real audio: 40000 samples at 16 kHz end at 2500 ms.
        finalize_result(out, *m, std::move(tokens), n_samples[i]);
    };
    std::vector<uint8_t> valid(u.size(), 0);
    std::vector<int32_t> statuses(u.size(), RAVLIN_ERR_INVALID_ARGUMENT);
    bool any = false;
    for (Utterance& x : u) {
        x.valid = x.windows > 0;
        any = any || x.valid;
    }
    // Both vectors still hold their initial values here, which is right for this case: nothing is
    // valid and each status is the argument error.
    if (!any) {
        audio_llm::push_batch_results(*s, valid, statuses, {}, {}, finalize);
        return RAVLIN_OK;
    }

    // One encoder graph over every window.
    s->runner.clock.reset();
    RAVLIN_TRY(audio_llm::ensure_scheduler(*s, "voxtral run"));
    const size_t H = static_cast<size_t>(hp.decoder.hidden_size), Ta = static_cast<size_t>(geo.audio_tokens);
    for (Utterance& x : u)
        if (x.valid) x.audio.assign(static_cast<size_t>(x.windows) * Ta * H, 0.0f);
    RAVLIN_TRY(encode_pairs(*s, *m, geo, u));
    const int64_t encode_us = s->runner.clock.at(Stage::encoder, Phase::compute).us;

    // Prompts, each with its audio from position 3 on.
    const int32_t cap = audio_llm::session_context(*s, hp.decoder);
    std::vector<audio_llm::BatchRow> rows(u.size());
    // The two maxima may come from different utterances. A T_max of 0 also means that no row
    // survived, as an accepted prompt holds at least its fixed tokens.
    int32_t T_max = 0, A_max = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance& x = u[i];
        if (!x.valid) continue;
        const int32_t n_audio = x.windows * geo.audio_tokens;
        audio_llm::BatchRow& r = rows[i];
        int32_t prefix = 0, suffix = 0;
        const ravlin_status st =
            instruct ? build_instruct_prompt(m->tok, m->specials, hp.audio_token_id, instruction, n_audio, r.prompt,
                                             prefix, suffix)
                     : build_transcription_prompt(m->tok, m->specials, hp.audio_token_id, params.language, n_audio,
                                                  r.prompt, prefix, suffix);
        const int32_t T = static_cast<int32_t>(r.prompt.size());
        // The builder's own status is dropped; the utterance keeps the argument error it started
        // with.
        if (st != RAVLIN_OK) {
            x.valid = 0;
            continue;
        }
        if (check_batch_context(static_cast<int32_t>(i), n_audio, T, cap) != RAVLIN_OK) {
            x.valid = 0;
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            continue;
        }
        r.valid = true;
        // The row only points at the audio, so `u` has to stay alive and unmoved until
        // `batch_decode` returns.
        r.frames = &x.audio;
        for (int32_t a = 0; a < n_audio; ++a) r.audio_positions.push_back(k_audio_start + a);
        T_max = std::max(T_max, T);
        A_max = std::max(A_max, n_audio);
    }
    // Copied only now because the prompt loop can still turn a valid utterance into a failed one.
    for (size_t i = 0; i < u.size(); ++i) valid[i] = u[i].valid, statuses[i] = u[i].status;
    if (T_max == 0) {
        audio_llm::push_batch_results(*s, valid, statuses, {}, {}, finalize);
        return RAVLIN_OK;
    }

    // One batched prefill and the shared step loop over rows of one length.
    const int32_t budget = generation_budget(A_max, T_max, cap);
    const int32_t L = step_length(int64_t{T_max} + budget, cap);
    audio_llm::BatchDecode decoded;
    RAVLIN_TRY(audio_llm::batch_decode(*s, decoder_of(*m), run_table(), m->plan.primary, rows, budget, L, hp.eos_id,
                                       decoded));
    audio_llm::BatchTotals totals;
    totals.mel_us = mel_us;
    totals.encode_us = encode_us;
    totals.decode_us = decoded.prefill_us + decoded.step_us;
    audio_llm::push_batch_results(*s, valid, statuses, decoded, totals, finalize);
    // Counts the utterances that reached the batched decode, not n.
    if (stats) stats->batched += static_cast<int>(std::count(valid.begin(), valid.end(), uint8_t{1}));
    return RAVLIN_OK;
}

ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    return run_batch_with(session, pcm, n_samples, n, params, nullptr);
}

}  // namespace ravlin::voxtral
