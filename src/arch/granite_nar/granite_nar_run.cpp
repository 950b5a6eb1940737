// Granite Speech NAR run: features, one encoder, projector and decoder pass,
// and the host functions that form the hypothesis from the BPE window ids,
// slot it for insertions, clean up the decoder's ids and fill the result.
#include <algorithm>
#include <functional>

#include "arch/granite/granite_context.h"
#include "arch/granite_nar/granite_nar.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::granite_nar {
namespace {

constexpr float k_min_mass = 1e-9f;  // a window this light carries no token
// Floor on the decoder's text length: it takes effect for hypotheses of up to three ids, since 2 *
// 3 + 1 = 7 is raised to 8 while four ids already need 9.
constexpr int32_t k_min_slots = 8;

// Appends a window's class to the hypothesis unless it is the blank or repeats
// the previous window's class; ids shift down by one behind a blank of 0.
struct Collapse {
    int32_t blank;
    std::vector<int32_t>& out;
    // -1 equals no class index, so the first window cannot pass for a repeat.
    int32_t prev = -1;
    // prev keeps the raw class, blanks included, so a blank between two equal classes lets both
    // through: with blank 0, the classes 5, 5, 0, 5 append 4, 4.
    void push(int32_t id) {
        if (id != blank && id != prev) out.push_back(blank == 0 ? id - 1 : id);
        prev = id;
    }
};

}  // namespace

// Turns a tap entry into a zero-based block index, or -1 when it lies outside the encoder.
// Positive entries count from 1, negative ones from the end, and 0 is taken as the first block:
// with 16 layers, 1 gives 0, 16 gives 15, -1 gives 15 and 17 gives -1.
int32_t tap_block(int32_t entry, int32_t n_layers) {
    const int64_t block = entry >= 1 ? int64_t{entry} - 1 : entry < 0 ? int64_t{n_layers} + entry : 0;
    return block >= 0 && block < n_layers ? static_cast<int32_t>(block) : -1;
}

// False means the two lists differ in length, and out is then empty. Two empty lists succeed with
// an empty hypothesis. out is cleared before ids is read, so they must be different vectors.
bool collapse_bpe_window_ids(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                             std::vector<int32_t>& out) {
    out.clear();
    if (ids.size() != masses.size()) return false;
    Collapse c{blank_id, out};
    // A light window is pushed as a blank instead of being skipped, because it still has to
    // separate equal neighbours: 7, light, 7 yields two tokens, not one.
    for (size_t i = 0; i < ids.size(); ++i) c.push(masses[i] <= k_min_mass ? blank_id : ids[i]);
    return true;
}

// Ids land on the odd positions with a slot before, between and after them, and any padding up to
// the minimum follows at the end: a, b becomes s a s b s s s s. ids and out must be different
// vectors.
void add_insertion_slots(const std::vector<int32_t>& ids, int32_t slot_id, std::vector<int32_t>& out) {
    out.assign(std::max(2 * ids.size() + 1, static_cast<size_t>(k_min_slots)), slot_id);
    for (size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
}

// eos_id updates prev although it is not emitted, so it separates repeats as a blank does: 5, 5,
// eos, 5 gives 5, 5.
void collapse_drop_eos(const std::vector<int32_t>& ids, int32_t eos_id, std::vector<int32_t>& out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t id : ids) {
        if (id != eos_id && id != prev) out.push_back(id);
        prev = id;
    }
}

// Host counterpart of the graph's argmax, used when the decoder pass returns full logits. Without
// usable logits the rows keep class 0.
void argmax_collapse_drop_eos(const float* logits, int32_t V, int32_t rows, int32_t eos_id,
                              std::vector<int32_t>& out) {
    std::vector<int32_t> best(static_cast<size_t>(std::max(rows, 0)), 0);
    for (int32_t r = 0; logits && V >= 2 && r < rows; ++r) {
        const float* x = logits + static_cast<size_t>(r) * V;
        int32_t k = 0;
        // The strict comparison gives a tie to the lowest class.
        for (int32_t v = 1; v < V; ++v)
            if (x[v] > x[k]) k = v;
        best[r] = k;
    }
    collapse_drop_eos(best, eos_id, out);
}

// Works out the window classes on the host: each window of w frames becomes the
// importance-weighted mean of its score rows, and the best class of that mean goes through the
// same collapse as the graph's window ids. The last window may be short: T = 10 with w = 4 pools
// frames 0-3, 4-7 and 8-9.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const float* scores, int32_t V,
                                        int32_t T, int32_t w, int32_t blank_id, std::vector<int32_t>& out) {
    out.clear();
    if (V <= 0 || T <= 0 || w <= 0) return;
    if (importance.size() < static_cast<size_t>(T)) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
        return;
    }
    if (V < 2 || !scores) return;
    Collapse c{blank_id, out};
    std::vector<double> pooled(static_cast<size_t>(V));
    // 64-bit, so that start + w cannot overflow for a T near the int32 maximum.
    for (int64_t start = 0; start < T; start += w) {
        const int64_t end = std::min<int64_t>(T, start + w);
        double total = 0.0;
        for (int64_t t = start; t < end; ++t) total += importance[static_cast<size_t>(t)];
        // Also keeps the division by total below away from zero.
        if (total <= 1e-9) {
            c.push(blank_id);
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0);
        for (int64_t t = start; t < end; ++t) {
            // Dividing by the total makes the weights sum to one: importances 1 and 3 count as
            // 0.25 and 0.75.
            const double weight = importance[static_cast<size_t>(t)] / total;
            const float* x = scores + static_cast<size_t>(t) * V;
            for (int32_t v = 0; v < V; ++v) pooled[v] += weight * x[v];
        }
        int32_t k = 0;
        for (int32_t v = 1; v < V; ++v)
            if (pooled[v] > pooled[k]) k = v;
        c.push(k);
    }
}

// Drops the projector's trailing embeddings that stand for padding: T = 107 at a rate of 5 gives
// 21 even if the projector produced 24. A rate below 1 keeps the whole projector count and avoids
// the division. The inner max keeps the upper bound at 0 or more, as std::clamp requires.
int32_t audio_embedding_count(int32_t projector_count, int32_t T, int32_t downsample_rate) {
    if (downsample_rate < 1) return std::max(projector_count, 0);
    return std::clamp(T / downsample_rate, 0, std::max(projector_count, 0));
}

int32_t decoder_context_limit(const GraniteNarHParams& hp, int32_t session_cap) {
    return granite_context::context_limit(hp.text.max_position_embeddings, session_cap);
}

// The sum is 64-bit so two large counts cannot wrap, and an exact fit is accepted: 4000 + 96
// passes a limit of 4096, 4000 + 97 does not.
ravlin_status check_decoder_room(int32_t n_audio, int32_t n_text, int32_t limit) {
    if (int64_t{n_audio} + n_text <= limit) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. "
                            "Shorten audio or see ravlin_capabilities.max_audio_ms.",
                            n_audio, n_text, limit);
}

// Divides by the same multiplier that GraniteNarModel::decoder passes on as embedding_scale, so
// that scaling by it later restores the projector's values: with 12, an entry of 6 becomes 0.5.
void unscale_audio_embeddings(std::vector<float>& embeddings, float embedding_multiplier) {
    // Written as a negation so that NaN is turned away together with zero and negative values.
    if (!(embedding_multiplier > 0)) return;
    for (float& x : embeddings) x /= embedding_multiplier;
}

// The segment is appended, not substituted, so the result must arrive without segments. The one
// segment ends with the audio: 24000 samples at 16000 Hz give 1500 ms.
void set_transcript(RecognitionResult& result, const std::string& text, int64_t n_samples, int32_t sample_rate) {
    result.text = text;
    result.raw_text = text;
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    result.has_result = true;
    RecognitionResult::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    result.segments.push_back(std::move(seg));
}

namespace {

// Reads an F32 graph tensor into `out`.
void read_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// The I32 values of argmax tensors, chunk after chunk.
std::vector<int32_t> read_ids(const std::vector<ggml_tensor*>& chunks) {
    std::vector<int32_t> ids;
    for (const ggml_tensor* t : chunks) {
        // Offset of this chunk in ids, taken before the resize so the chunk lands behind the
        // earlier ones.
        const size_t first = ids.size();
        ids.resize(first + static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, ids.data() + first, 0, ggml_nbytes(t));
    }
    return ids;
}

// Accepts null because the callers' lists include tensors a graph may not have.
void dump(const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// A pass whose graph could not be built is 4 (after the builder's message);
// otherwise the runner's status.
ravlin_status run_pass(GraniteNarSession& s, Stage stage, const char* what, int n_nodes,
                       const std::function<bool(ggml_context*, ggml_cgraph*&)>& build,
                       const std::function<void()>& inputs, const std::function<void()>& read) {
    graph::GraphRunner::Pass pass;
    pass.stage = stage;
    pass.what = what;
    pass.n_nodes = n_nodes;
    // Set by the build callback alone, which lets the return line tell a graph that was not built
    // from a failure later in the pass.
    bool built = false;
    pass.build = [&](ggml_context* ctx) {
        ggml_cgraph* gf = nullptr;
        built = build(ctx, gf);
        return built ? gf : nullptr;
    };
    pass.inputs = inputs;
    pass.read = read;
    const ravlin_status st = s.runner.run(pass);
    return st != RAVLIN_OK && !built ? RAVLIN_ERR_GGUF_LOAD : st;
}

}  // namespace

// Stage results travel through the session: features feed the encoder, enc_out the projector,
// audio_embd the decoder. The hypothesis is formed between the encoder and projector passes, and
// its slotted form fixes the decoder's text length, so the passes cannot be reordered. The session
// is also the result that set_transcript fills.
ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params&) {
    if (!session || !samples || n <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    debug::init();
    auto& s = static_cast<GraniteNarSession&>(*session);
    const auto& m = static_cast<const GraniteNarModel&>(*session->model);
    if (!m.mel) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    const GraniteNarHParams& hp = m.hp;
    s.runner.clock.reset();  // the stage times of this run only

    // Features.
    const auto t_mel = StageClock::Clock::now();
    int32_t T = 0;
    if (ravlin_status st = compute_mel_encoder_input(*m.mel, samples, n, compute_threads(s.threads), s.features, T);
        st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", ravlin_status_string(st));
        return st;
    }
    s.n_frames = T;
    s.mel_us = us_since(t_mel);
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.encoder.input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "granite_nar run"));

    // Encoder: the tap concatenation, window masses and window ids.
    EncoderBuild enc;
    std::vector<float> masses;
    std::vector<int32_t> window_ids;
    const auto t_enc = StageClock::Clock::now();
    RAVLIN_TRY(run_pass(
        s, Stage::encoder, "granite_nar encoder", 16384,
        [&](ggml_context* ctx, ggml_cgraph*& gf) {
            enc = build_encoder_graph(ctx, m.w, hp, T);
            gf = enc.graph;
            return enc.ok();
        },
        [&] { set_encoder_inputs(enc, hp, s.features.data()); },
        [&] {
            read_f32(enc.cat_out, s.enc_out);
            // Without a BPE head or a window both lists stay empty, which leads to an empty
            // transcript below.
            if (enc.bpe_mass && enc.n_windows >= 1) {
                read_f32(enc.bpe_mass, masses);
                window_ids = read_ids(enc.bpe_argmax);
            }
            if (!debug::enabled()) return;
            for (const ggml_tensor* t : {enc.dump_input, enc.dump_first, enc.dump_stages.post_ff1,
                                         enc.dump_stages.post_attn, enc.dump_stages.post_conv,
                                         enc.dump_stages.post_ff2, enc.dump_before_mid, enc.dump_mid, enc.dump_last,
                                         enc.dump_ctc})
                dump(t, "encoder");
        }));
    s.encode_us = us_since(t_enc);

    std::vector<int32_t> hypothesis;
    if (enc.bpe_mass && enc.n_windows >= 1 && !collapse_bpe_window_ids(window_ids, masses, hp.encoder.bpe_blank_id, hypothesis))
        return log_error_status(RAVLIN_ERR_BACKEND, "granite_nar run: BPE head emitted %zu window ids but %zu window masses",
                                window_ids.size(), masses.size());
    if (hypothesis.empty()) {
        // Nothing to refine: the projector and the decoder do not run.
        set_transcript(s, "", n, hp.frontend.sample_rate);
        return RAVLIN_OK;
    }

    // Projector: one audio embedding per query of the windows that hold real frames.
    ProjectorBuild prj;
    RAVLIN_TRY(run_pass(
        s, Stage::cross, "granite_nar projector", 4096,
        [&](ggml_context* ctx, ggml_cgraph*& gf) {
            prj = build_projector_graph(ctx, m.w, hp, T);
            gf = prj.graph;
            return prj.ok();
        },
        [&] {
            // The byte count comes from the tensor, so enc_out must still hold the whole tap
            // concatenation read by the encoder pass.
            graph::upload(prj.enc_in, s.enc_out.data(), 0, ggml_nbytes(prj.enc_in));
            // Graph memory is not zeroed on allocation, so the padding has to be written
            // explicitly.
            if (prj.pad_in) {
                const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(prj.pad_in)), 0.0f);
                graph::upload(prj.pad_in, zeros.data(), 0, ggml_nbytes(prj.pad_in));
            }
        },
        [&] {
            s.n_audio = audio_embedding_count(prj.n_out, T, hp.projector.downsample_rate);
            s.audio_embd.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.projector.llm_dim));
            // Reads just the first n_audio rows of llm_dim values; the rows behind them belong to
            // padding.
            ggml_backend_tensor_get(prj.out, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
            if (debug::enabled())
                for (const ggml_tensor* t : {prj.qformer_out, prj.out}) dump(t, "projector");
        }));

    std::vector<int32_t> slotted;
    // The end-of-sequence id doubles as the empty slot, so a slot the decoder leaves at that id
    // disappears in collapse_drop_eos.
    add_insertion_slots(hypothesis, m.tok.eos_id, slotted);
    const int32_t n_text = static_cast<int32_t>(slotted.size());
    // Checked on the slotted length, about twice the hypothesis, and before the decoder graph is
    // built.
    RAVLIN_TRY(check_decoder_room(s.n_audio, n_text, decoder_context_limit(hp, s.n_ctx_cap)));
    // audio_embd is rewritten by each projector pass, so the division does not build up over runs
    // of one session.
    unscale_audio_embeddings(s.audio_embd, hp.text.embedding_multiplier);

    // Decoder: one pass over the audio and the slotted hypothesis.
    const bool logits = debug::enabled();
    ForwardBuild dec;
    std::vector<int32_t> ids;
    const auto t_dec = StageClock::Clock::now();
    RAVLIN_TRY(run_pass(
        s, Stage::prompt, "granite_nar decoder", 16384,
        [&](ggml_context* ctx, ggml_cgraph*& gf) {
            dec = build_forward_graph(ctx, m, s.n_audio, n_text, s.dec_use_flash, logits);
            gf = dec.graph;
            return dec.ok();
        },
        [&] {
            graph::upload(dec.audio_in, s.audio_embd.data(), 0, ggml_nbytes(dec.audio_in));
            graph::upload(dec.text_ids, slotted.data(), 0, ggml_nbytes(dec.text_ids));
            std::vector<int32_t> pos(static_cast<size_t>(dec.n_total));
            // Positions run from 0 without a gap across the whole sequence, with no restart
            // between audio and text.
            for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
            graph::upload(dec.positions, pos.data(), 0, ggml_nbytes(dec.positions));
        },
        [&] {
            if (dec.logits) {
                std::vector<float> v;
                read_f32(dec.logits, v);
                // ne[0] is the innermost dimension, here the vocabulary; there is one row per
                // slotted text position and none for audio.
                argmax_collapse_drop_eos(v.data(), static_cast<int32_t>(dec.logits->ne[0]), n_text, m.tok.eos_id,
                                         ids);
                dump(dec.flat_embeds, "decoder");
                dump(dec.logits, "decoder");
            } else {
                collapse_drop_eos(read_ids(dec.argmax), m.tok.eos_id, ids);
            }
        }));
    s.decode_us = us_since(t_dec);
    set_transcript(s, m.tok.decode(ids.data(), static_cast<int>(ids.size())), n, hp.frontend.sample_rate);
    return RAVLIN_OK;
}

}  // namespace ravlin::granite_nar
