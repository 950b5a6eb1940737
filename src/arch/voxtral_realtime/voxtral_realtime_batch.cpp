// Voxtral Realtime batch run: the front ends one after another, one batched
// encoder over every utterance, one batched prefill of the pad prompt, then a
// batched greedy loop that feeds each row its own audio row at every step.
// Without flash attention, with dumps, or for one utterance, the utterances
// run one at a time.
#include <algorithm>
#include <chrono>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "audio_llm/session.h"
#include "base/log.h"
#include "decode/step_loop.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"

namespace ravlin::voxtral_realtime {
namespace {

// Each utterance keeps its index in the caller's arrays as its row in every batched tensor, so one
// that fails still takes a zero-filled row and reports its own status. The front end fills mel
// frames, the encoder turns them into audio rows, and the prefill writes cache slots 0 to P - 1
// and yields each row's first id. The step loop then continues in the same cache from position P.
// A graph or allocation failure, unlike a failed utterance, ends the whole call with that status.
constexpr int k_site_encoder = 2313;
constexpr int k_site_prefill = 2490;
constexpr int k_site_step = 2581;

// What one row carries between the stages. Read valid first: status gives the reason only when
// valid is false, and a successful row keeps its initial error value.
struct Utterance {
    bool valid = false;
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    int32_t frames = 0;
    int32_t tokens = 0;  // audio tokens
    std::vector<float> mel;
    std::vector<float> audio;  // tokens x hidden
};

// The byte count comes from the tensor, not the vector, so v must hold at least ggml_nbytes(t)
// bytes of the tensor's element type.
template <class T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
    graph::upload(t, v.data(), 0, ggml_nbytes(t));
}

// Pushes one result per utterance, in input order, for a batch in which no row reaches the
// decoder.
void status_only(Session& s, const std::vector<Utterance>& u) {
    for (const Utterance& x : u) {
        ravlin_session::ResultSet r;
        r.status = x.status;
        s.batch_results.push_back(std::move(r));
    }
}

// Every valid utterance's first frames through one batched encoder graph.
ravlin_status encode(Session& s, const Model& m, std::vector<Utterance>& u, int32_t f_max) {
    const HParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(u.size()), bins = hp.encoder.num_mel_bins;
    const size_t H = static_cast<size_t>(hp.decoder.hidden_size);
    RAVLIN_TRY(audio_llm::ensure_scheduler(s, k_tag));
    RAVLIN_TRY(fresh_compute_context(s, 64));
    const EncoderBuildBatched g = build_encoder_graph_batched(s.runner.ctx, m.weights, hp, f_max, n, s.enc_use_flash);
    if (!g.graph || !g.proj_out) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_encoder))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral_realtime run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    // The frames of all rows lie back to back, bins x f_max values each. A row that is not valid
    // appends nothing and becomes all zeros, which keeps later rows at their own index.
    std::vector<float> mel;
    mel.reserve(size_t(bins) * size_t(f_max) * size_t(n));
    for (const Utterance& x : u) {
        // The row start is taken before the append, so the resize completes exactly one row: with
        // f_max 100 and 80 frames, 20 zero frames follow.
        const size_t at = mel.size();
        if (x.valid) voxtral::append_window_frames(x.mel, bins, x.frames, 0, x.frames, mel);
        mel.resize(at + size_t(bins) * size_t(f_max), 0.0f);  // zero frames after a shorter utterance
    }
    upload(g.mel, mel);
    upload(g.positions, position_range(0, g.T_enc));
    // One mask serves every row. The encoder is causal, so the zero frames after a shorter
    // utterance cannot change its earlier outputs, and the outputs they produce are cut off below
    // by the token count.
    upload(g.mask, encoder_mask(g.T_enc, 0, g.T_enc, 0, hp.encoder.sliding_window));
    if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, "voxtral_realtime run_batch: encoder compute failed");
    std::vector<float> out(size_t(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, out.data(), 0, ggml_nbytes(g.proj_out));
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance& x = u[i];
        if (!x.valid) continue;
        x.tokens = batch_audio_tokens(x.frames, hp.projector.downsample_factor, g.n_audio);
        // Too short for a single audio token: the row drops out with its initial status while the
        // others go on.
        if (x.tokens < 1) {
            x.valid = false;
            continue;
        }
        // Rows in the output are n_audio x H values apart whatever their own length: with n_audio
        // 100 and H 32, row 2 starts at value 6400. Only the row's own tokens are copied.
        const auto row = out.begin() + static_cast<std::ptrdiff_t>(i * size_t(g.n_audio) * H);
        x.audio.assign(row, row + static_cast<std::ptrdiff_t>(size_t(x.tokens) * H));
    }
    return RAVLIN_OK;
}

}  // namespace

// The prefill has used positions 0 to P - 1, so last[b] is fed at position P together with audio
// row P. A row of 100 tokens with P 63 has a budget of 37 steps, positions 63 to 99. generated
// must already have one entry per row; the loop's ids are appended after the prefill's.
ravlin_status run_batch_step_loop(Session& s, const StepBuildBatched& g, int32_t max_n_kv, int32_t eos,
                                  int32_t hidden, int32_t P, const std::vector<const std::vector<float>*>& audio,
                                  const std::vector<int32_t>& audio_tokens, std::vector<int32_t>& last,
                                  std::vector<std::vector<int32_t>>& generated) {
    const size_t n = audio.size(), H = static_cast<size_t>(hidden);
    std::vector<decode::StepRow> rows(n);
    int32_t longest = 0;
    for (size_t b = 0; b < n; ++b) {
        // A row sits out when its utterance failed (null audio), when the prefill already gave the
        // end token, or when no audio position is left after the prompt.
        rows[b].active = audio[b] && last[b] != eos && audio_tokens[b] > P;
        rows[b].feed = {last[b]};
        rows[b].n_past = P;
        rows[b].budget = std::max(audio_tokens[b] - P, 1);
        if (rows[b].active) longest = std::max(longest, audio_tokens[b] - P);
    }
    // With no active row the graph is never run, and generated keeps just what the prefill gave.
    if (longest < 1) return RAVLIN_OK;
    std::vector<float> in(n * H, 0.0f);
    std::vector<int32_t> next(n);
    decode::StepLoopHooks hooks;
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        for (size_t b = 0; b < n; ++b) {
            float* dst = in.data() + b * H;
            const std::vector<float>* a = audio[b];
            // The graph has a fixed number of rows, so failed ones still need input; they are fed
            // zeros.
            const int32_t rows_held = a ? static_cast<int32_t>(a->size() / H) : 0;
            if (rows_held < 1) {
                std::fill(dst, dst + H, 0.0f);
                continue;
            }
            // A row past its end repeats its last audio row, which keeps the index in range while
            // longer rows go on: position 103 of a 100-row utterance reads row 99.
            const size_t r = static_cast<size_t>(batch_audio_row(f.positions[b], rows_held));
            std::copy_n(a->begin() + static_cast<std::ptrdiff_t>(r * H), H, dst);
        }
        upload(g.ids, f.tokens);
        upload(g.audio, in);
        upload(g.positions, f.positions);
        upload(g.kv_idx, f.slots);
        upload(g.mask, f.mask);
        if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "voxtral_realtime run_batch: step compute failed");
        return RAVLIN_OK;
    };
    // The argmax ids of all rows are fetched in one read, and only for a step whose result is
    // used; choose then picks from next.
    hooks.observe = [&](const decode::StepFeed&, bool choosing) -> ravlin_status {
        if (choosing) ggml_backend_tensor_get(g.argmax, next.data(), 0, n * sizeof(int32_t));
        return RAVLIN_OK;
    };
    hooks.choose = [&](size_t b, bool) { return next[b]; };
    decode::StepLoopOptions o;
    o.tag = "voxtral_realtime run_batch";
    o.session = &s;
    o.end_token = eos;
    o.budget = longest;
    // The step graph was built for max_n_kv cache positions, so the loop's limit and its mask
    // width must be that same number.
    o.cap = max_n_kv;
    o.window = max_n_kv;
    std::vector<std::vector<int32_t>> tokens;
    const decode::StepLoopResult r = decode::run_step_loop(o, hooks, rows, tokens);
    if (r.status != RAVLIN_OK) return r.status;
    for (size_t b = 0; b < n; ++b)
        if (b < tokens.size()) generated[b].insert(generated[b].end(), tokens[b].begin(), tokens[b].end());
    return RAVLIN_OK;
}

// Rows are dropped at three points: the front end, the encoder's token count and the length checks
// before the cache is sized. The call still returns 0 with one result per utterance, even if all
// of them drop out.
ravlin_status run_batch(ravlin_session* session, const float* const* pcms, const int* counts, int n_utt,
                        const ravlin_run_params& params) {
    Session* s = nullptr;
    const Model* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcms, counts, n_utt, s, m));
    debug::init();
    if (!s->dec_use_flash || debug::enabled() || n_utt == 1) return audio_llm::run_serially(*s, run, pcms, counts, n_utt, params, nullptr);
    const HParams& hp = m->hparams;
    const DecoderHParams& d = hp.decoder;
    const int32_t H = d.hidden_size, eos = hp.eos_id;

    // Front ends.
    std::vector<Utterance> u(static_cast<size_t>(n_utt));
    const auto t_mel = std::chrono::steady_clock::now();
    int32_t f_max = 0;
    for (int i = 0; i < n_utt; ++i) {
        Utterance& x = u[size_t(i)];
        // A null or empty clip is skipped and keeps the invalid-argument status; it does not stop
        // the batch.
        if (!pcms[i] || counts[i] <= 0) continue;
        const std::vector<float> clip = padded_clip(pcms[i], counts[i], samples_per_token(hp), k_offline_delay);
        int bins = 0, frames = 0;
        if (m->mel->compute(clip.data(), clip.size(), x.mel, bins, frames, s->threads, 0) != 0 ||
            bins != hp.encoder.num_mel_bins)
            continue;
        x.valid = true;
        x.frames = frames;
        f_max = std::max(f_max, frames);
    }
    audio_llm::BatchTotals totals;
    totals.mel_us = us_since(t_mel);
    // Also covers the case where no front end succeeded, as f_max is then still 0.
    if (f_max <= 4) {
        status_only(*s, u);
        return RAVLIN_OK;
    }

    const auto t_enc = std::chrono::steady_clock::now();
    RAVLIN_TRY(encode(*s, *m, u, f_max));
    totals.encode_us = us_since(t_enc);
    // Both decoder graphs below take s->ada_scales, so the scales for this delay must exist before
    // either is built.
    RAVLIN_TRY(compute_ada_scales(*s, *m, k_offline_delay));

    // Eligibility and the batched cache.
    const std::vector<int32_t> prompt = prompt_ids(m->specials, k_offline_delay);
    const int32_t P = static_cast<int32_t>(prompt.size());
    int32_t D = 0;
    for (int i = 0; i < n_utt; ++i) {
        Utterance& x = u[size_t(i)];
        if (!x.valid) continue;
        // The prefill copies P audio rows and the first step needs row P, so at least P + 1 tokens
        // are required: 63 are refused, 64 allow one step.
        if (x.tokens <= P) {
            x.valid = false;
        } else if (d.max_position_embeddings > 0 && x.tokens >= d.max_position_embeddings) {
            log_msg(RAVLIN_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the "
                    "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "ravlin_capabilities.max_audio_ms.",
                    i, x.tokens, d.max_position_embeddings);
            x.valid = false;
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
        } else {
            D = std::max(D, x.tokens);
        }
    }
    if (D == 0) {
        status_only(*s, u);
        return RAVLIN_OK;
    }
    // D is below the position cap when there is one, so the capped size still holds the longest
    // row. A D of 900 gives 1024 positions, and 1024 gives 2048.
    const int32_t W = batch_cache_positions(D, d.max_position_embeddings);
    // The cache is kept between batches. Its row count must match exactly, but a longer one than
    // needed will do.
    if (!s->kv_batched.k || s->batched_rows != n_utt || s->kv_batched.n_ctx < W) {
        s->kv_batched.free();
        // Zeroed before the allocation, so that a failure does not leave counts describing a cache
        // already freed.
        s->batched_rows = s->batched_n_ctx = 0;
        if (!causal_lm::kv_init_batched(s->kv_batched, m->plan.primary, W, d.n_kv_heads, d.head_dim, d.n_layers,
                                        n_utt, audio_llm::kv_cache_type(*s)))
            return log_error_status(
                RAVLIN_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        s->batched_rows = n_utt;
        s->batched_n_ctx = W;
    }
    // A reused cache still holds the previous batch's keys and values.
    s->kv_batched.clear();

    // Prefill of the pad prompt in every row.
    const auto t_dec = std::chrono::steady_clock::now();
    RAVLIN_TRY(fresh_compute_context(*s, 64));
    const PrefillBuildBatched pb =
        build_prefill_graph_batched(s->runner.ctx, m->weights, hp, s->kv_batched, s->ada_scales, P, n_utt,
                                    s->dec_use_flash);
    if (!pb.graph || !pb.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(*s, pb.graph, k_tag, k_site_prefill))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    {
        // The answer is taken at the last prompt position, P - 1, in every row.
        std::vector<int32_t> ids, positions = position_range(0, P), last_idx(size_t(n_utt), P - 1);
        std::vector<int64_t> slots;
        std::vector<float> dense(size_t(n_utt) * size_t(P) * size_t(H), 0.0f);
        std::vector<ggml_fp16_t> mask = audio_llm::causal_mask(P, P, 0);
        for (int i = 0; i < n_utt; ++i) {
            ids.insert(ids.end(), prompt.begin(), prompt.end());
            // Slots count from 0 again in each row, since every row fills its own part of the
            // cache.
            for (int32_t p = 0; p < P; ++p) slots.push_back(p);
            // Rows still valid here have more than P tokens, so the copy stays inside their audio;
            // the others keep zeros.
            if (u[size_t(i)].valid)
                std::copy_n(u[size_t(i)].audio.begin(), size_t(P) * size_t(H),
                            dense.begin() + static_cast<std::ptrdiff_t>(size_t(i) * size_t(P) * size_t(H)));
        }
        upload(pb.ids, ids);
        upload(pb.audio, dense);
        upload(pb.positions, positions);
        upload(pb.mask, mask);
        upload(pb.kv_idx, slots);
        upload(pb.last_idx, last_idx);
    }
    if (audio_llm::compute_graph(*s, pb.graph) != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, "voxtral_realtime run_batch: prefill compute failed");
    std::vector<int32_t> last(static_cast<size_t>(n_utt));
    // Read back before the compute context is renewed for the step graph.
    ggml_backend_tensor_get(pb.argmax, last.data(), 0, last.size() * sizeof(int32_t));
    audio_llm::BatchDecode decoded;
    decoded.tokens.resize(size_t(n_utt));
    for (int i = 0; i < n_utt; ++i)
        if (u[size_t(i)].valid) decoded.tokens[size_t(i)] = {last[size_t(i)]};

    // Steps.
    RAVLIN_TRY(fresh_compute_context(*s, 32));
    // The step graph covers just the positions the longest row can reach, not the whole rounded-up
    // cache.
    const int32_t max_n_kv = std::min(W, D);
    const StepBuildBatched sb = build_step_graph_batched(s->runner.ctx, m->weights, hp, s->kv_batched, s->ada_scales,
                                                         max_n_kv, n_utt, s->dec_use_flash);
    if (!sb.graph || !sb.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(*s, sb.graph, k_tag, k_site_step))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
    // A null entry marks a failed row for the step loop. The pointers refer into u, which must not
    // be resized until the loop returns.
    std::vector<const std::vector<float>*> audio(size_t(n_utt), nullptr);
    std::vector<int32_t> audio_tokens(size_t(n_utt), 0);
    for (int i = 0; i < n_utt; ++i)
        if (u[size_t(i)].valid) {
            audio[size_t(i)] = &u[size_t(i)].audio;
            audio_tokens[size_t(i)] = u[size_t(i)].tokens;
        }
    RAVLIN_TRY(run_batch_step_loop(*s, sb, max_n_kv, eos, H, P, audio, audio_tokens, last, decoded.tokens));
    totals.decode_us = us_since(t_dec);

    std::vector<uint8_t> valid(static_cast<size_t>(n_utt));
    std::vector<int32_t> statuses(static_cast<size_t>(n_utt));
    for (int i = 0; i < n_utt; ++i) {
        valid[size_t(i)] = u[size_t(i)].valid ? 1 : 0;
        statuses[size_t(i)] = u[size_t(i)].status;
    }
    // The raw text decodes every id, while the segment's text goes through detok_generated. The
    // duration comes from the caller's sample count, so the silence added by padding is not
    // included.
    audio_llm::push_batch_results(*s, valid, statuses, decoded, totals,
                                  [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> ids) {
                                      std::string raw = m->tok.decode(ids.data(), static_cast<int>(ids.size()));
                                      audio_llm::write_one_segment(
                                          out, detok_generated(m->tok, ids), std::move(raw),
                                          audio_llm::duration_ms(counts[i], hp.frontend.sample_rate));
                                  });
    return RAVLIN_OK;
}

}  // namespace ravlin::voxtral_realtime
