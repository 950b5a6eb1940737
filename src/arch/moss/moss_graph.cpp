// Chunk geometry, the encoder and adaptor graphs, the chunked encoding of an
// utterance and the decoder's audio injection.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "arch/moss/moss.h"
#include "audio_llm/decoder.h"
#include "base/log.h"
#include "frontend/mel.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::moss {

// Turns samples into the embeddings the decoder reads at its audio positions. The utterance is cut
// into chunks, each is padded to full length, converted to mel frames and run through an encoder
// graph, and the frames that cover real samples are gathered in host memory. A single adaptor
// graph then merges the gathered frames into audio tokens. The length functions and the graph
// builders must agree, since the plan decides how many frames are kept. The graphs share the
// session's compute context, so an output is copied out before the next graph is built.
int32_t whisper_enc_len(int32_t n_mel_frames) { return n_mel_frames / 2; }

// Rounds up, so a started token counts. The 2 is the stride of the encoder's second convolution.
// With a hop of 160 and a merge size of 4 a token spans 1280 samples: 1280 samples give 1 token,
// 1281 give 2 and 16000 give 13. An empty input or a span of 0 gives 0.
int32_t audio_token_length(int32_t n_samples, const MossHParams& hp) {
    const int64_t span = int64_t{2} * hp.frontend.hop_length * hp.audio_merge_size;
    if (span <= 0 || n_samples <= 0) return 0;
    return static_cast<int32_t>((n_samples - 1) / span + 1);
}

// Without a configured window a chunk lasts 30 seconds, 480000 samples at 16 kHz.
int32_t chunk_samples(const MossHParams& hp) {
    return hp.frontend.n_samples > 0 ? hp.frontend.n_samples : 30 * hp.frontend.sample_rate;
}

// `real` counts the samples a chunk takes from the input, `keep` the encoder frames worth keeping.
// With chunks of 480000, 1280 samples per token and a merge size of 4, an input of 500000 gives a
// second chunk with start 480000, real 20000, tokens 16 and keep 64. No samples give an empty
// plan.
std::vector<ChunkPlan> plan_chunks(int32_t n_samples, const MossHParams& hp) {
    std::vector<ChunkPlan> out;
    const int32_t chunk = chunk_samples(hp);
    // With a chunk of 0 the loop would not advance.
    if (chunk < 1) return out;
    // The counter has 64 bits because the last addition may go past the 32-bit range.
    for (int64_t s = 0; s < n_samples; s += chunk) {
        ChunkPlan c;
        c.start = static_cast<int32_t>(s);
        c.real = static_cast<int32_t>(std::min<int64_t>(n_samples - s, chunk));
        c.tokens = audio_token_length(c.real, hp);
        c.keep = c.tokens * hp.audio_merge_size;
        out.push_back(c);
    }
    return out;
}

int32_t chunk_mel_frames(const MelFrontend& fe, std::vector<float>& mel, int32_t n_frames, int32_t chunk) {
    // A negative chunk would become a huge unsigned length, so it is raised to 0 first.
    return fe.drop_nemo_padding_frame(mel, n_frames, static_cast<uint64_t>(std::max(chunk, 0)));
}

void build_injection(int32_t H, int32_t T_prompt, const std::vector<float>& embeddings,
                     const std::vector<int32_t>& audio_positions, std::vector<float>& rows, std::vector<float>& keep) {
    audio_llm::build_injection(H, T_prompt, embeddings, audio_positions, rows, keep);
}

// ---- Graphs ------------------------------------------------------------------------

namespace {

constexpr float k_ln_eps = 1e-5f;
constexpr int k_encoder_nodes = 8192;
constexpr int k_adaptor_nodes = 2048;

// GELU of a padded 1-D convolution of x [T, C] plus the bias per output channel.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);  // [T', D]
    // ggml_add repeats its second operand over the first, so the D bias values are shaped [1, D]
    // to spread over the time axis.
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])));
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t n_mel_frames,
                                 bool use_flash) {
    EncoderGraph out;
    // The second convolution halves the frames, so an odd count is refused. On failure the
    // returned struct has no graph, which encode_one tests for.
    if (!ctx || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(RAVLIN_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
        return out;
    }
    const int32_t T = whisper_enc_len(n_mel_frames);
    // The position table has one row per source position; a longer input would need rows it does
    // not have.
    if (T > hp.encoder.max_source_positions) {
        log_msg(RAVLIN_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.encoder.max_source_positions);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
        return out;
    }
    // The frames are the inner dimension, so the uploaded mel data must hold the frames of one bin
    // next to each other, bin after bin.
    out.mel_in = g.input(GGML_TYPE_F32, {n_mel_frames, hp.encoder.num_mel_bins}, "enc.mel.in");
    ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, out.mel_in, 1);
    // Stride 2 brings the frames down to T, for example from 3000 to 1500, which the position
    // embeddings below rely on.
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);
    // The blocks expect the features in the inner dimension. A transpose is just a view in ggml;
    // the copy gives it contiguous memory.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]
    ggml_tensor* pos = w.pos_emb;
    // An input shorter than the table uses its first T rows.
    if (T != hp.encoder.max_source_positions) pos = ggml_view_2d(ctx, pos, pos->ne[0], T, pos->nb[1], 0);
    x = out.pos_add = g.cb(ggml_add(ctx, x, pos), "enc.pos_add.out");
    const int n = static_cast<int>(w.enc.size());
    for (int l = 0; l < n; ++l) {
        x = graph::build_prenorm_block(g, w.enc[static_cast<size_t>(l)], x, nullptr, l, hp.encoder.n_heads, use_flash,
                                       graph::Activation::gelu_erf, k_ln_eps);
        if (l == 0) out.block_first = g.cb(x, "enc.block.0.out");
        // In an encoder of one layer the first block is also the last, and the tensor keeps the
        // name it already has.
        if (l == n - 1) out.block_last = l == 0 ? out.block_first : g.cb(x, "enc.block.%d.out", l);
    }
    out.output = g.output(g.cb(
        graph::build_norm(ctx, x, {w.final_norm_w, w.final_norm_b}, graph::NormKind::layer, k_ln_eps), "enc.ln_post.out"));
    if (g.dumping())
        for (ggml_tensor* t : {out.pos_add, out.block_first, out.block_last}) g.expand(t);
    out.graph = g.gf;
    return out;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim) {
    AdaptorGraph out;
    const int32_t m = hp.audio_merge_size;
    // A remainder would leave frames that fill no token, so T_trim must be a multiple of the merge
    // size: 64 frames merged by 4 give 16 tokens.
    if (!ctx || T_trim < 1 || m < 1 || T_trim % m != 0) {
        log_msg(RAVLIN_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, m);
        return out;
    }
    graph::GraphContext g(ctx, k_adaptor_nodes, "", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return out;
    }
    out.T_audio = T_trim / m;
    const int64_t D = hp.encoder.d_model;
    out.input = g.input(GGML_TYPE_F32, {D, T_trim}, "enc.merge.in");
    // m consecutive frames side by side: the input is already laid out that way.
    ggml_tensor* y = out.merge = g.cb(ggml_cont(ctx, ggml_reshape_2d(ctx, out.input, D * m, out.T_audio)), "enc.merge.out");
    y = ggml_silu(ctx, graph::linear(ctx, w.fc1_w, y, w.fc1_b));
    y = graph::linear(ctx, w.fc2_w, y, w.fc2_b);
    // The epsilon comes from the decoder's parameters here, not from k_ln_eps as in the encoder.
    y = graph::build_norm(ctx, y, {w.norm_out_w, w.norm_out_b}, graph::NormKind::layer, hp.decoder.rms_norm_eps);
    out.output = g.output(g.cb(y, "enc.adaptor.out"));
    if (g.dumping()) g.expand(out.merge);
    out.graph = g.gf;
    return out;
}

// ---- Encoding ------------------------------------------------------------------------

ravlin_status ensure_sched(MossSession& s, const MossModel&) { return audio_llm::ensure_scheduler(s, "moss run"); }

namespace {

constexpr int k_mib = 16;

void dump(const char* stage, ggml_tensor* t) {
    // An encoder without layers leaves the block tensors unset, so null is skipped.
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

}  // namespace

// Adds its times to mel_us and encode_us, so the caller sets them to zero; `emb` and `T_audio` are
// written at the very end, after both kinds of graph have succeeded. The mel buffer and the
// compute context of the session are overwritten, so two utterances cannot be encoded at once on
// one session.
ravlin_status encode_one(MossSession& s, const MossModel& m, const float* pcm, int32_t n_samples, bool allow_dumps,
                         std::vector<float>& emb, int32_t& T_audio, int64_t& mel_us, int64_t& encode_us) {
    using Clock = StageClock::Clock;
    const MossHParams& hp = m.hparams;
    const int32_t chunk = chunk_samples(hp);
    RAVLIN_TRY(ensure_sched(s, m));
    if (n_samples < 1 || !pcm || !m.mel) {
        log_msg(RAVLIN_LOG_ERROR, "moss encode: bad T_trim_total=%d", 0);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    const size_t D = static_cast<size_t>(hp.encoder.d_model);
    const bool dumping = allow_dumps && debug::enabled();
    std::vector<float> buffer(static_cast<size_t>(chunk)), frames, trimmed;
    bool first = true;
    for (const ChunkPlan& c : plan_chunks(n_samples, hp)) {
        if (c.tokens < 1) {
            log_msg(RAVLIN_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", c.real);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        // The buffer is reused, and a short last chunk would otherwise be followed by samples of
        // the chunk before.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        std::copy_n(pcm + c.start, c.real, buffer.begin());
        auto t0 = Clock::now();
        int mels = 0, n_frames = 0;
        // The mel is computed over the padded length, so a short chunk yields as many frames as a
        // full one; its real length comes back in through `keep`.
        if (const int st = m.mel->compute(buffer.data(), static_cast<uint64_t>(chunk), s.mel, mels, n_frames, s.threads, 0);
            st != 0)
            return log_error_status(static_cast<ravlin_status>(st), "moss encode: mel compute failed (%s)",
                                    ravlin_status_string(st));
        // The upload below reads as many bytes as the graph input has, and that size is taken from
        // num_mel_bins.
        if (mels != hp.encoder.num_mel_bins)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, "moss encode: %d mel bins, the encoder takes %d", mels,
                                    hp.encoder.num_mel_bins);
        // Has to come before the graph is built, which takes its width from this count and accepts
        // even counts only.
        n_frames = chunk_mel_frames(*m.mel, s.mel, n_frames, chunk);
        mel_us += us_since(t0);
        if (first && dumping) {
            const int64_t shape[2] = {n_frames, mels};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        t0 = Clock::now();
        if (reset_compute_ctx(&s, k_mib) != RAVLIN_OK) return RAVLIN_ERR_OUT_OF_MEMORY;
        const EncoderGraph g = build_encoder_graph(s.runner.ctx, m.weights, hp, n_frames, s.enc_use_flash);
        if (!g.graph || !g.output) return RAVLIN_ERR_GGUF_LOAD;
        // The input tensor has no memory until the graph is allocated, so the upload follows.
        if (!audio_llm::alloc_graph(s, g.graph, k_tag, 0)) return RAVLIN_ERR_OUT_OF_MEMORY;
        graph::upload(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
        {
            // The braces end the timer right after the compute, leaving the copies out of it.
            auto tm = s.runner.clock.time(Stage::encoder, Phase::compute);
            if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
                log_msg(RAVLIN_LOG_ERROR, "moss encode: encoder graph compute failed");
                return RAVLIN_ERR_BACKEND;
            }
        }
        encode_us += us_since(t0);
        if (first && allow_dumps && debug::enabled()) {
            dump("enc.pos_add", g.pos_add);
            dump("enc.block.0", g.block_first);
            dump("enc.block.last", g.block_last);
            dump("enc.ln_post", g.output);
        }
        first = false;
        const int32_t T_whisper = static_cast<int32_t>(g.output->ne[1]);
        // The output spans the padded chunk, for example 1500 frames of which 64 are kept. With
        // fewer frames than `keep` the insert below would read past the end of `frames`.
        if (T_whisper < c.keep) {
            log_msg(RAVLIN_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", c.keep, T_whisper);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        frames.resize(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, frames.data(), 0, ggml_nbytes(g.output));
        // The output is [D, T], frame after frame, so the first keep * D values are the first
        // `keep` frames: 64 frames of 1024 values are 65536 floats.
        trimmed.insert(trimmed.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(size_t(c.keep) * D));
    }
    const int32_t T_trim = static_cast<int32_t>(trimmed.size() / std::max<size_t>(D, 1));
    if (T_trim < 1 || hp.audio_merge_size < 1 || T_trim % hp.audio_merge_size != 0) {
        log_msg(RAVLIN_LOG_ERROR, "moss encode: bad T_trim_total=%d", T_trim);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    const auto t0 = Clock::now();
    if (reset_compute_ctx(&s, k_mib) != RAVLIN_OK) return RAVLIN_ERR_OUT_OF_MEMORY;
    // One graph takes the frames of the whole utterance. Each chunk added a multiple of the merge
    // size, so no token mixes frames of two chunks.
    const AdaptorGraph g = build_adaptor_graph(s.runner.ctx, m.weights, hp, T_trim);
    if (!g.graph || !g.output) return RAVLIN_ERR_GGUF_LOAD;
    if (!audio_llm::alloc_graph(s, g.graph, k_tag, 0)) return RAVLIN_ERR_OUT_OF_MEMORY;
    graph::upload(g.input, trimmed.data(), 0, ggml_nbytes(g.input));
    {
        auto tm = s.runner.clock.time(Stage::encoder, Phase::compute);
        if (audio_llm::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "moss encode: adaptor graph compute failed");
            return RAVLIN_ERR_BACKEND;
        }
    }
    encode_us += us_since(t0);
    if (dumping) {
        dump("enc.merge", g.merge);
        dump("enc.adaptor", g.output);
    }
    T_audio = g.T_audio;
    // Copied to the caller's vector because the next graph built in this session reuses the
    // context the output lives in.
    emb.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, emb.data(), 0, ggml_nbytes(g.output));
    return RAVLIN_OK;
}

}  // namespace ravlin::moss
