// Voxtral Realtime offline run: the padded clip, the pad-token prompt, the
// draft count, the decoder cache size and the speculative bookkeeping.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "audio_llm/session.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral_realtime {

// Widens the first factor to 64 bits before multiplying, so the product cannot overflow a 32-bit
// int.
int64_t samples_per_token(const HParams& hp) {
    return int64_t{hp.frontend.hop_length} * hp.projector.audio_length_per_tok;
}

// Layout is silent lead, audio rounded up to whole tokens, silent tail. The buffer starts as zeros
// and the pcm is copied over it, so the rounding gap is silence too. A null pcm with positive n
// still gives a silent clip of the full length; s below 1 gives an empty one.
std::vector<float> padded_clip(const float* pcm, int64_t n, int64_t s, int32_t n_delay) {
    if (s < 1) return {};
    // Rounds up to a multiple of s: with s = 1280, 1281 samples take (1281 + 1279) / 1280 = 2
    // tokens, or 2560 samples.
    const int64_t audio = n > 0 ? (n + s - 1) / s * s : 0;
    const int64_t lead = k_left_pad_tokens * s;
    const int64_t tail = (int64_t{n_delay} + k_trailing_pad_tokens) * s;
    std::vector<float> out(static_cast<size_t>(lead + audio + std::max<int64_t>(tail, 0)), 0.0f);
    if (pcm && n > 0) std::copy(pcm, pcm + n, out.begin() + lead);
    return out;
}

// One BOS, then a pad for each left-pad and delay token: 32 left pads and a delay of 30 give 1 +
// 32 + 30 = 63 ids. A negative sum is clamped to 0 and leaves BOS alone.
std::vector<int32_t> prompt_ids(const RealtimeSpecials& specials, int32_t n_delay) {
    std::vector<int32_t> ids(1, specials.bos_id);
    ids.insert(ids.end(), static_cast<size_t>(std::max(specials.n_left_pad_tokens + n_delay, 0)),
               specials.streaming_pad_id);
    return ids;
}

// A result of 0 selects the greedy loop in decode_audio; a positive one selects the verify loop
// with that many drafts.
int32_t resolve_k_drafts(const ravlin_run_params* params) {
    // The field is read only if the caller's struct_size reaches its last byte, so a caller built
    // with a shorter struct gets the default of 1 instead of a read past its memory.
    constexpr uint64_t k_min_size = offsetof(ravlin_run_params, spec_k_drafts) + sizeof(int32_t);
    if (!params || params->struct_size < k_min_size) return 1;
    const int32_t k = params->spec_k_drafts;
    if (k < 0) return 1;
    return std::min(k, k_max_drafts);
}

// Returns `current` untouched when it suffices, so a cache is not shrunk. Otherwise doubling
// restarts from the first size: 2047 audio tokens with 8 drafts need 2055 positions, which turns
// 2048 into 4096, while 2040 + 8 = 2048 still fits.
int32_t decoder_cache_positions(int32_t current, int32_t n_audio, int32_t k) {
    const int64_t needed = int64_t{n_audio} + std::max(k, 1);
    if (current >= needed) return current;
    int64_t n = k_first_decoder_positions;
    while (n < needed) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// Token count of one utterance by its own mel length, capped at the n_audio of the padded batch.
// With ds = 4, 999 frames give 997 / 2 + 1 = 499 encoder frames and 124 tokens; 5 frames give 2
// and therefore 0 tokens.
int32_t batch_audio_tokens(int32_t mel_frames, int32_t ds, int32_t n_audio) {
    if (ds < 1) return 0;
    const int32_t t_enc = (mel_frames - 2) / 2 + 1;  // truncating, as the encoder's frames
    return std::min(t_enc / ds, n_audio);
}

// The doubled size is strictly above `longest`: 1023 gives 1024, but 1024 gives 2048. A positive
// max_positions wins over that, so 3000 with a cap of 2500 returns 2500, fewer than asked for. A
// cap of 0 or less means no cap.
int32_t batch_cache_positions(int32_t longest, int32_t max_positions) {
    int64_t n = 1024;
    while (n <= longest) n *= 2;
    if (max_positions > 0 && n > max_positions) n = max_positions;
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// A position outside the row range falls back to the last row, so a shorter utterance can go on
// being indexed while longer ones decode. With no rows the result is 0, which is not a readable
// row.
int32_t batch_audio_row(int32_t position, int32_t n_rows) {
    if (position >= 0 && position < n_rows) return position;
    return std::max(n_rows - 1, 0);
}

// Control ids are removed before decoding, so pads and the end token leave no text behind.
// Stripping comes last and touches the outer whitespace alone: "\t a  b \r\n" becomes "a  b".
std::string detok_generated(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    std::vector<int32_t> kept;
    kept.reserve(ids.size());
    for (int32_t id : ids)
        if (!tokenizer.is_control(id)) kept.push_back(id);
    return prompting::strip(tokenizer.decode(kept.data(), static_cast<int>(kept.size())));
}

// `first` is the id chosen by the prefill. It joins the history and generated_ even when it is
// EOS, in which case done_ is set at once and nothing follows it.
Speculation::Speculation(const std::vector<int32_t>& prompt, int32_t first, int32_t n_audio, int32_t eos, int32_t k)
    : history_(prompt), generated_{first}, n_audio_(n_audio), eos_(eos), k_(k) {
    // Later duplicates overwrite earlier ones, so the table keeps the last prompt index of an id.
    // `first` is left out on purpose of lookup: an entry pointing at the end of the history would
    // have no continuation to draft from.
    for (size_t i = 0; i < prompt.size(); ++i) last_index_[prompt[i]] = static_cast<int32_t>(i);
    history_.push_back(first);
    cur_pos_ = static_cast<int32_t>(prompt.size());
    done_ = first == eos_ || cur_pos_ >= n_audio_;
}

// Drafts copy what followed the previous occurrence of the last id. Slots without a known
// continuation keep the fallback, so the result has k_ entries in all cases.
std::vector<int32_t> Speculation::drafts() const {
    std::vector<int32_t> out(static_cast<size_t>(k_), k_draft_fallback);
    const auto it = last_index_.find(last());
    if (it == last_index_.end()) return out;
    for (int32_t d = 0; d < k_; ++d) {
        const size_t at = static_cast<size_t>(it->second) + 1 + static_cast<size_t>(d);
        // The continuation may run off the history: with the match at 66 and 68 ids in total, only
        // index 67 exists, and the remaining drafts stay at the fallback.
        if (at < history_.size()) out[static_cast<size_t>(d)] = history_[at];
    }
    return out;
}

// predicted[0] follows the run's last id and predicted[u] follows drafts[u - 1], so predicted[u]
// is valid only if all drafts before it matched. The accepted drafts are committed together with
// the model's next id after them. While not done, a run with predictions either commits at least
// one id or meets EOS, so the loop in verify_loop ends.
int32_t Speculation::commit(const std::vector<int32_t>& drafts, const std::vector<int32_t>& predicted) {
    if (done_) return 0;
    const int32_t last = this->last();
    const int64_t pos = cur_pos_;
    // Leading drafts the model agrees with, while the id after each still has an audio position.
    size_t accepted = 0;
    // Position 63, n_audio 65 and four matching drafts: the first passes with 63 + 2 + 0 = 65, the
    // second fails with 66. One accepted draft plus the following prediction commits two ids, at
    // 64 and 65.
    while (accepted < drafts.size() && accepted + 1 < predicted.size() && predicted[accepted] == drafts[accepted] &&
           pos + 2 + static_cast<int64_t>(accepted) <= n_audio_)
        ++accepted;
    int32_t committed = 0;
    bool eos_seen = false;
    for (size_t u = 0; u <= accepted && u < predicted.size(); ++u) {
        const int64_t index = pos + 1 + static_cast<int64_t>(u);
        if (index > n_audio_) break;
        // EOS is neither stored nor counted here, unlike an EOS from the prefill; ids predicted
        // after it are dropped.
        if (predicted[u] == eos_) {
            eos_seen = true;
            break;
        }
        history_.push_back(predicted[u]);
        generated_.push_back(predicted[u]);
        last_index_[predicted[u]] = static_cast<int32_t>(index);
        ++committed;
    }
    // Must come after the loop and before cur_pos_ moves. If the run committed its own last id
    // again, the table should point at the older place, which has a continuation: 41 at 66
    // followed by a new 41 at 67 stays at 66 and drafts 41 next.
    last_index_[last] = cur_pos_;
    // Keeps the invariant that cur_pos_ is the history index of the last id, which is the next
    // input and is not yet in the decoder cache.
    cur_pos_ = static_cast<int32_t>(history_.size()) - 1;
    done_ = eos_seen || cur_pos_ >= n_audio_;
    return committed;
}


// ---- Offline decoding ------------------------------------------------------------

int64_t us_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

ravlin_status fresh_compute_context(Session& s, int mib) {
    // The cast precedes the shift because an int would overflow from 2048 MiB on. Graphs built in
    // the replaced context must not be used afterwards.
    if (s.runner.replace_context(size_t(mib) << 20)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                            "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
}

namespace {

// Passed to alloc_graph to tell the allocating graphs apart; nothing here computes with the
// values.
constexpr int k_site_prefill = 726;
constexpr int k_site_step = 800;
constexpr int k_site_verify = 858;
constexpr int k_site_dump = 1041;
constexpr int32_t k_dump_pad = 11;  // id the teacher-forced sequence is padded with

// The masks are added to attention scores: 0 leaves a score unchanged, and minus infinity gives it
// zero weight after the softmax.
const ggml_fp16_t k_open = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t k_closed = ggml_fp32_to_fp16(-INFINITY);

template <class T>
void upload(ggml_tensor* t, const T* data) {
    // The byte count comes from the tensor, not from the host buffer, so `data` must hold at least
    // that much. Callers rely on this to send a few rows out of the larger enc_out.
    graph::upload(t, data, 0, ggml_nbytes(t));
}

std::vector<int32_t> positions_from(int32_t first, int32_t n) {
    std::vector<int32_t> v(size_t(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; ++i) v[size_t(i)] = first + i;
    return v;
}

// Row i opens columns 0 to i, so a position sees itself and what came before. Memory grows with
// the square of T: 3000 positions take 9 million entries of 2 bytes.
std::vector<ggml_fp16_t> lower_triangle(int32_t T) {
    std::vector<ggml_fp16_t> m(size_t(T) * size_t(T), k_closed);
    for (int32_t i = 0; i < T; ++i)
        for (int32_t j = 0; j <= i; ++j) m[size_t(i) * size_t(T) + size_t(j)] = k_open;
    return m;
}

// Prefill of `ids` with the first ids.size() audio rows; fills `logits`.
ravlin_status run_prefill(Session& s, const Model& m, const std::vector<int32_t>& ids, bool all_logits, int mib,
                          int site, const char* alloc_failed, const char* compute_failed, PrefillBuild& b) {
    const int32_t T = static_cast<int32_t>(ids.size());
    // The order is fixed: context, graph, allocation, uploads, compute. Tensors have no memory to
    // upload into until the graph is allocated. The caller must have cleared the cache and filled
    // enc_out with at least T rows.
    RAVLIN_TRY(fresh_compute_context(s, mib));
    b = build_prefill_graph(s.runner.ctx, m.weights, m.hparams, s.kv, s.ada_scales, T, s.dec_use_flash, all_logits);
    if (!b.graph || !b.logits) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, b.graph, k_tag, site)) return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "%s", alloc_failed);
    const std::vector<int32_t> pos = positions_from(0, T);
    const std::vector<ggml_fp16_t> mask = lower_triangle(T);
    upload(b.ids, ids.data());
    upload(b.audio, s.enc_out.data());
    upload(b.positions, pos.data());
    upload(b.mask, mask.data());
    if (audio_llm::compute_graph(s, b.graph) != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, "%s", compute_failed);
    return RAVLIN_OK;
}

// Expects an F32 tensor: the buffer is sized by element count but filled by byte count.
std::vector<float> read_floats(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Builds the step graph once and reuses it, changing just its inputs. Needs the prompt in cache
// slots 0 to P - 1, the prefill's id in `generated`, and P below n_audio.
ravlin_status greedy_loop(Session& s, const Model& m, int32_t P, int32_t n_audio, std::vector<int32_t>& generated) {
    const int32_t H = m.hparams.decoder.hidden_size, eos = m.hparams.eos_id;
    StepBuild g = build_step_graph(s.runner.ctx, m.weights, m.hparams, s.kv, s.ada_scales, n_audio, s.dec_use_flash);
    if (!g.graph || !g.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_step))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<ggml_fp16_t> mask(size_t(n_audio), k_closed);
    int32_t last = generated.back();
    // An EOS from the prefill stays in `generated`, and no step is run.
    if (last == eos) return RAVLIN_OK;
    for (int32_t pos = P;; ++pos) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        // The first step opens the P prompt slots and its own; later steps add one slot, since the
        // mask is kept between iterations.
        if (pos == P)
            std::fill(mask.begin(), mask.begin() + P + 1, k_open);
        else
            mask[size_t(pos)] = k_open;
        const int32_t position = pos;
        const int64_t slot = pos;
        upload(g.ids, &last);
        upload(g.audio, s.enc_out.data() + size_t(pos) * size_t(H));
        upload(g.positions, &position);
        upload(g.kv_idx, &slot);
        upload(g.mask, mask.data());
        if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "voxtral_realtime run: step compute failed");
        ++s.decode_runs;
        ggml_backend_tensor_get(g.argmax, &last, 0, sizeof(last));
        if (last == eos) break;
        generated.push_back(last);
        ++s.decode_committed;
        // The step at n_audio - 1 uses the last audio row, and its id is still kept. A prompt of
        // 63 with 86 audio tokens therefore yields at most 86 - 63 + 1 = 24 ids.
        if (pos + 1 >= n_audio) break;
    }
    return RAVLIN_OK;
}

ravlin_status verify_loop(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t n_audio,
                          int32_t k, std::vector<int32_t>& generated) {
    const int32_t H = m.hparams.decoder.hidden_size, T = k + 1;
    // The last run can start at n_audio - 1 and reads k + 1 rows: with n_audio 127 and k 8 that is
    // rows 126 to 134, so 135 rows are needed.
    s.enc_out.resize(s.enc_out.size() + size_t(k) * size_t(H), 0.0f);  // rows a verify run may read past the end
    VerifyBuild g =
        build_verify_graph(s.runner.ctx, m.weights, m.hparams, s.kv, s.ada_scales, T, n_audio, s.dec_use_flash);
    if (!g.graph || !g.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_verify))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory.");
    Speculation drafting(prompt, generated.front(), n_audio, m.hparams.eos_id, k);
    std::vector<int32_t> ids(static_cast<size_t>(T)), pred(static_cast<size_t>(T));
    std::vector<int64_t> slots(static_cast<size_t>(T));
    std::vector<ggml_fp16_t> mask(size_t(n_audio) * size_t(T));
    while (!drafting.done()) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        const std::vector<int32_t> drafts = drafting.drafts();
        const int32_t cur = drafting.position();
        // Input 0 is the committed last id, whose keys are not cached yet; the drafts follow it.
        // Keys of rejected drafts need no rollback: the next run starts at the new position and
        // overwrites those slots, and no row looks beyond its own slot.
        ids[0] = drafting.last();
        std::copy(drafts.begin(), drafts.end(), ids.begin() + 1);
        const std::vector<int32_t> pos = positions_from(cur, T);
        for (int32_t r = 0; r < T; ++r) {
            slots[size_t(r)] = cur + r;
            // The mask has n_audio columns while slots may lie past them, so the open range is
            // clamped. Rows at or beyond n_audio thus see incomplete keys, which does no harm
            // because commit stops before their predictions.
            const int32_t open = std::min(cur + r, n_audio - 1);
            ggml_fp16_t* row = mask.data() + size_t(r) * size_t(n_audio);
            for (int32_t j = 0; j < n_audio; ++j) row[j] = j <= open ? k_open : k_closed;
        }
        upload(g.ids, ids.data());
        upload(g.audio, s.enc_out.data() + size_t(cur) * size_t(H));
        upload(g.positions, pos.data());
        upload(g.kv_idx, slots.data());
        upload(g.mask, mask.data());
        if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "voxtral_realtime run: verify compute failed");
        ++s.decode_runs;
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
        s.decode_committed += drafting.commit(drafts, pred);
    }
    // Replaces the single prefill id with the whole list, which starts with that same id. After an
    // abort or a failed compute the caller's vector still holds the prefill id alone.
    generated = drafting.generated();
    return RAVLIN_OK;
}

void dump(const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Every position again with the generated ids as inputs, for the dumps.
ravlin_status teacher_forced_pass(Session& s, const Model& m, std::vector<int32_t> sequence, int32_t P,
                                  int32_t n_audio) {
    // Pads a short sequence and also cuts a full one: a run without EOS ends with n_audio + 1 ids,
    // and the last has no audio row.
    sequence.resize(size_t(n_audio), k_dump_pad);
    s.kv.clear();
    PrefillBuild b;
    RAVLIN_TRY(run_prefill(s, m, sequence, true, 256, k_site_dump,
                           "voxtral_realtime run: tail-forward graph allocation failed \xE2\x80\x94 out of memory.",
                           "voxtral_realtime run: teacher-forced dump compute failed", b));
    for (const ggml_tensor* t : {b.dumps.token_emb, b.dumps.injected, b.dumps.block_first, b.dumps.block_middle,
                                 b.dumps.block_last, b.dumps.before_head})
        dump(t, "dec");
    const std::vector<float> logits = read_floats(b.logits);
    const int64_t V = b.logits->ne[0];
    const int64_t shape[1] = {V};
    // Row P - 1 is the last prompt position, whose logits chose the first generated id. Row P + 7
    // likewise belongs to generated index 8 and exists only if the clip is long enough.
    debug::dump_host_f32("dec.logits_raw", logits.data() + size_t(P - 1) * size_t(V), V, shape, 1, "dec");
    if (P + 7 < n_audio)
        debug::dump_host_f32("dec.logits_raw.gen8", logits.data() + size_t(P + 7) * size_t(V), V, shape, 1, "dec");
    return RAVLIN_OK;
}

}  // namespace

ravlin_status decode_audio(Session& s, const Model& m, int32_t n_audio, int32_t n_delay, int32_t k, bool debug,
                           std::vector<int32_t>& generated) {
    const HParams& hp = m.hparams;
    const DecoderHParams& d = hp.decoder;
    generated.clear();
    s.decode_runs = s.decode_committed = 0;
    // The scales depend on the delay and are handed to the graph builders below, so they must be
    // ready before the prefill graph is built.
    RAVLIN_TRY(compute_ada_scales(s, m, n_delay));
    const std::vector<int32_t> prompt = prompt_ids(m.specials, n_delay);
    const int32_t P = static_cast<int32_t>(prompt.size());
    // At least one audio position must remain after the prompt: 63 prompt ids need 64 audio tokens
    // or more.
    if (n_audio <= P)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    // Equality is refused too, because the id after the last audio row counts as a position: 111
    // audio tokens are reported as 112.
    if (n_audio >= d.max_position_embeddings)
        return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, "
                                "~2.9 h). See ravlin_capabilities.max_audio_ms.",
                                n_audio + 1, d.max_position_embeddings);
    // Room for every slot a verify run writes: up to n_audio - 1 + k.
    const int32_t n_ctx = decoder_cache_positions(s.kv.n_ctx, n_audio, k);
    // The cache survives from run to run and is rebuilt only when it is missing or too small.
    // Freeing first avoids holding the old and the new one together.
    if (n_ctx != s.kv.n_ctx || !s.kv.k) {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m.plan.primary, n_ctx, d.n_kv_heads, d.head_dim, d.n_layers,
                                audio_llm::kv_cache_type(s)))
            return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                    "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");
    }

    const auto t_dec = std::chrono::steady_clock::now();
    // A reused cache may still hold the previous clip's state.
    s.kv.clear();
    PrefillBuild b;
    RAVLIN_TRY(run_prefill(s, m, prompt, false, 64, k_site_prefill,
                           "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory.",
                           "voxtral_realtime run: prefill compute failed", b));
    // The logits must be read before the next line replaces the context that their tensor belongs
    // to.
    generated.push_back(audio_llm::argmax_first(read_floats(b.logits)));
    RAVLIN_TRY(fresh_compute_context(s, 128));
    RAVLIN_TRY(k > 0 ? verify_loop(s, m, prompt, n_audio, k, generated) : greedy_loop(s, m, P, n_audio, generated));
    // Taken before the debug pass, so the dumps do not count as decoding time.
    s.decode_us = us_since(t_dec);
    if (debug) {
        std::vector<int32_t> sequence = prompt;
        sequence.insert(sequence.end(), generated.begin(), generated.end());
        RAVLIN_TRY(teacher_forced_pass(s, m, std::move(sequence), P, n_audio));
    }
    return RAVLIN_OK;
}

namespace {

constexpr int k_site_encoder = 565;

// The whole padded clip's mel (n_frames frames) through the encoder graph:
// `enc_out` holds n_audio rows of hidden floats.
ravlin_status encode_clip(Session& s, const Model& m, int32_t n_frames, bool debug, int32_t& n_audio) {
    const HParams& hp = m.hparams;
    // Replaces the context of any earlier run, so dumps and the read-back below must finish before
    // decode_audio replaces it again.
    RAVLIN_TRY(fresh_compute_context(s, 64));
    const EncoderBuild g = build_encoder_graph(s.runner.ctx, m.weights, hp, n_frames, s.enc_use_flash);
    if (!g.graph || !g.proj_out) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_encoder))
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<float> frames;
    voxtral::append_window_frames(s.mel, hp.encoder.num_mel_bins, n_frames, 0, n_frames, frames);
    upload(g.mel, frames.data());
    // The vectors here and in the next line are temporaries that die with the statement, so their
    // contents must be in the tensor by then.
    upload(g.positions, position_range(0, g.T_enc).data());
    upload(g.mask, encoder_mask(g.T_enc, 0, g.T_enc, 0, hp.encoder.sliding_window).data());
    if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, "voxtral_realtime run: encoder compute failed");
    if (debug) {
        for (const ggml_tensor* b : g.blocks) dump(b, "enc.block");
        dump(g.embedder_out, "enc");
        dump(g.enc_out, "enc");
        dump(g.proj_out, "proj");
    }
    n_audio = g.n_audio;
    // Sizing to the projector output also drops the k zero rows that verify_loop may have appended
    // in an earlier run.
    s.enc_out.resize(size_t(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, s.enc_out.data(), 0, ggml_nbytes(g.proj_out));
    return RAVLIN_OK;
}

}  // namespace

ravlin_status forward_buffer(Session& s, const Model& m, const float* pcm, int n, int32_t n_delay, bool debug,
                             int32_t k, std::string& text) {
    const HParams& hp = m.hparams;
    if (!m.mel) return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    // Mel, encoder and decoder all work on the padded clip, so the frame and token counts include
    // the silence.
    const std::vector<float> clip = padded_clip(pcm, n, samples_per_token(hp), n_delay);
    const auto t_mel = std::chrono::steady_clock::now();
    int bins = 0, frames = 0;
    if (const int st = m.mel->compute(clip.data(), clip.size(), s.mel, bins, frames, s.threads, 0); st != 0)
        return log_error_status(static_cast<ravlin_status>(st), "voxtral_realtime run: mel compute failed (%s)",
                                ravlin_status_string(st));
    if (bins != hp.encoder.num_mel_bins)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "voxtral_realtime run: mel bins %d != %d", bins,
                                hp.encoder.num_mel_bins);
    s.mel_us = us_since(t_mel);
    if (debug) {
        const int64_t shape[2] = {bins, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel");
    }
    // Comes before encode_clip, the first step that allocates a graph.
    RAVLIN_TRY(audio_llm::ensure_scheduler(s, k_tag));
    const auto t_enc = std::chrono::steady_clock::now();
    int32_t n_audio = 0;
    RAVLIN_TRY(encode_clip(s, m, frames, debug, n_audio));
    s.encode_us = us_since(t_enc);
    std::vector<int32_t> generated;
    RAVLIN_TRY(decode_audio(s, m, n_audio, n_delay, k, debug, generated));
    text = detok_generated(m.tok, generated);
    // Unlike `text`, the raw form is decoded from all generated ids, control tokens included, and
    // is not stripped.
    s.raw_text = m.tok.decode(generated.data(), static_cast<int>(generated.size()));
    return RAVLIN_OK;
}

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params) {
    auto* s = dynamic_cast<Session*>(session);
    // The cast yields null for a null session as well as for a session of another type, so one
    // test covers both.
    if (!s || !pcm || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const Model*>(s->model);
    if (!m || m->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    const bool dumping = debug::enabled();
    const int32_t k = resolve_k_drafts(&params);
    std::string text;
    if (const ravlin_status st = forward_buffer(*s, *m, pcm, n_samples, k_offline_delay, dumping, k, text);
        st != RAVLIN_OK) {
        // Drops any raw text left in the session, so a failed run does not expose an earlier
        // result.
        s->raw_text.clear();
        return st;
    }
    std::string raw = std::move(s->raw_text);
    // The duration uses the caller's sample count, not the padded clip: one second of audio gives
    // a segment ending at 1000 ms, although 86 tokens were encoded.
    audio_llm::write_one_segment(*s, std::move(text), std::move(raw),
                                 audio_llm::duration_ms(n_samples, m->hparams.frontend.sample_rate));
    return RAVLIN_OK;
}

}  // namespace ravlin::voxtral_realtime
