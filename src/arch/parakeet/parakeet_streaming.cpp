// Parakeet streaming on the engine: the per-layer caches of a cache-aware
// stream, its streaming encoder graph with the graph cache and the
// positional-projection memo, the buffered window step over the offline
// graph, and the family's stream slots.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/parakeet/parakeet.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet {
namespace {

// Used both as the node limit of the streaming graph and as the graph size given to the scheduler,
// so a graph that fits the one fits the other.
constexpr int k_stream_nodes = 8192;
// The contexts sized here are created with no_alloc set, so the bytes pay for tensor headers and
// graph bookkeeping only; tensor data lives in backend buffers.
constexpr size_t k_stream_ctx_bytes = 0x1000000;
constexpr size_t k_memo_ctx_bytes = 0x400000;
constexpr size_t k_buffered_ctx_bytes = 0x400000;
constexpr int k_memo_nodes = 512;

// The input flag makes the graph allocator place the tensor up front, so a value uploaded before
// the compute is still there when the graph reads it.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    if (!t) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The output flag keeps the allocator from giving this memory to a later node. The cache outputs
// are copied out only after the whole graph has run, so without it they could be overwritten by
// then.
ggml_tensor* named_output(ggml_context* ctx, int64_t a, int64_t b, const char* fmt, int i) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    if (!t) return nullptr;
    ggml_format_name(t, fmt, i);
    ggml_set_output(t);
    return t;
}

ggml_tensor* dumped(ggml_tensor* t) {
    debug::mark_tensor_for_dump(t);
    return t;
}

// The upload takes the smaller of the tensor and vector sizes, so neither end is overrun; a vector
// that is too short leaves the tail of the tensor unwritten.
void set_input(ggml_tensor* t, const std::vector<float>& v) {
    // An input the graph does not read (a background mask without a background kernel) has no buffer.
    if (t && t->buffer) graph::upload(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

// A single row is written as a one-dimensional shape: 1 x 80 is dumped as {80}, while 2 x 80 is
// dumped as {2, 80}.
void dump_host(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage) {
    if (!debug::enabled()) return;
    if (rows == 1) {
        const int64_t shape[1] = {cols};
        debug::dump_host_f32(name, data, cols, shape, 1, stage);
        return;
    }
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, data, rows * cols, shape, 2, stage);
}

// The format must take two ints in the order a, b; callers pass the chunk index first and the
// layer second.
void dump_tensor(const char* fmt, int a, int b, const ggml_tensor* t, const char* stage) {
    if (!t || !debug::enabled()) return;
    char name[96];
    std::snprintf(name, sizeof name, fmt, a, b);
    debug::dump_tensor(name, t, stage);
}

// Frames after the causal subsampling front of n mel frames.
int32_t pre_encoded_frames(const ParakeetHParams& hp, int32_t n) {
    return static_cast<int32_t>(conformer::pre_encode_extent(n, hp.att_context_style == k_style_chunked_limited));
}

// The frame count of the convolution cache. It is the first extent of each last_time tensor and
// the left padding of the streaming convolution, and the two have to match.
int32_t conv_cache_frames(const ParakeetHParams& hp) { return stream_cache_dims(hp).k1; }

int64_t now_us() { return ggml_time_us(); }

// Creates the scheduler on first use, or again after on_scratch_released freed it. The thread
// count is applied on every call, so a changed session setting reaches an existing scheduler too.
ravlin_status ensure_stream_sched(ParakeetSession& s, const ParakeetModel& m, bool quiet = false) {
    if (!s.stream_sched) {
        std::vector<ggml_backend_t> list = m.plan.backends;
        // With an empty backend list no scheduler is made, and the check below turns that into a
        // backend error.
        if (!list.empty())
            s.stream_sched =
                ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), k_stream_nodes, false, true);
        if (!s.stream_sched) {
            if (!quiet) log_msg(RAVLIN_LOG_ERROR, "parakeet stream: sched_new failed");
            return RAVLIN_ERR_BACKEND;
        }
        // A new scheduler has nothing allocated, so a graph kept from before must be allocated on
        // it again before it can run.
        s.sched_holds_graph = false;
    }
    configure_sched_n_threads(s.stream_sched, s.threads);
    return RAVLIN_OK;
}

// Works on a half-built memo as well, since each handle is tested first. A length of -1 means
// there is no memo, and callers test for it with >= 0.
void free_memo(ParakeetStreamingCaches& c) {
    if (c.pos_proj_buffer) safe_buffer_free(c.pos_proj_buffer);
    if (c.pos_proj_ctx) ggml_free(c.pos_proj_ctx);
    c.pos_proj_buffer = nullptr;
    c.pos_proj_ctx = nullptr;
    c.pos_proj.clear();
    c.pos_proj_len = -1;
}

// The memo of every layer's positional projection for a table of N rows, in
// place of the old one. 0, 7 or 8 (the memo then stays empty).
ravlin_status fill_pos_memo(ParakeetSession& s, const ParakeetModel& m, int32_t N) {
    const ParakeetHParams& hp = m.hparams;
    const int32_t n_layer = static_cast<int32_t>(m.tensors.blocks.size()), d = hp.d_model;
    // The table is not computed here. emit_streaming_chunk must have left at least N rows of
    // d_model floats in pos_table; with N = 143 and d_model = 512 that is 73216 values.
    if (s.pos_table.size() < static_cast<size_t>(N) * static_cast<size_t>(d)) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_table.size(), N, d);
        return RAVLIN_ERR_BACKEND;
    }
    // The current stream graph may read the old memo tensors, and it shares the scheduler used
    // below, so it has to go before either is touched.
    s.drop_stream_graph();
    ParakeetStreamingCaches& c = s.caches;
    free_memo(c);
    c.pos_proj.assign(static_cast<size_t>(n_layer), nullptr);
    // Header space for one tensor per layer plus two spare; the data comes from the backend buffer
    // allocated after the loop.
    ggml_init_params mp{static_cast<size_t>(n_layer + 2) * ggml_tensor_overhead(), nullptr, true};
    c.pos_proj_ctx = ggml_init(mp);
    if (!c.pos_proj_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    for (int32_t i = 0; i < n_layer; ++i) {
        c.pos_proj[static_cast<size_t>(i)] = ggml_new_tensor_2d(c.pos_proj_ctx, GGML_TYPE_F32, d, N);
        if (!c.pos_proj[static_cast<size_t>(i)]) {
            free_memo(c);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        ggml_format_name(c.pos_proj[static_cast<size_t>(i)], "stream.pos_proj.%d", i);
    }
    // The memo gets its own buffer on the first backend, so it outlives the temporary context and
    // the scheduler's scratch memory.
    c.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(c.pos_proj_ctx, m.plan.backends.front());
    if (!c.pos_proj_buffer) {
        free_memo(c);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    // A second, short-lived context holds the graph that computes the projections; only the memo
    // tensors remain after this function.
    ggml_init_params tp{k_memo_ctx_bytes, nullptr, true};
    ggml_context* ctx = ggml_init(tp);
    if (!ctx) {
        free_memo(c);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, k_memo_nodes, false);
    ggml_tensor* in = input(ctx, GGML_TYPE_F32, d, N, 1, 1, "pos_proj.pos_emb.in");
    for (int32_t i = 0; i < n_layer; ++i) {
        ggml_tensor* w = m.tensors.blocks[static_cast<size_t>(i)].linear_pos_w;
        ggml_tensor* p = ggml_mul_mat(ctx, w, ggml_reshape_2d(ctx, in, d, N));
        // Half-precision weights are multiplied with 32-bit accumulation to keep the memo from
        // losing accuracy.
        if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(p, GGML_PREC_F32);
        // The copy writes the product into the persistent memo tensor. Each layer's copy is
        // expanded separately because no later node consumes it.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, p, c.pos_proj[static_cast<size_t>(i)]));
    }
    ravlin_status st = ensure_stream_sched(s, m);
    if (st == RAVLIN_OK) {
        // The scheduler must be reset before it takes another graph, and whatever it held until
        // now is no longer allocated.
        ggml_backend_sched_reset(s.stream_sched);
        s.sched_holds_graph = false;
        if (!alloc_sched_graph(s.stream_sched, gf, "parakeet", 0, -1)) st = RAVLIN_ERR_OUT_OF_MEMORY;
    }
    if (st == RAVLIN_OK) {
        graph::upload(in, s.pos_table.data(), 0, ggml_nbytes(in));
        if (ggml_backend_sched_graph_compute(s.stream_sched, gf) != GGML_STATUS_SUCCESS) st = RAVLIN_ERR_BACKEND;
        // Reset again before ctx is freed, so the scheduler does not keep an allocation for
        // tensors that are about to disappear.
        ggml_backend_sched_reset(s.stream_sched);
    }
    ggml_free(ctx);
    // A failed compute may leave the projections partly written, so the memo is emptied instead of
    // kept.
    if (st != RAVLIN_OK) {
        free_memo(c);
        return st;
    }
    // Set last: the builder compares this length with the one it needs, so a memo becomes usable
    // only once it is completely filled.
    c.pos_proj_len = N;
    return RAVLIN_OK;
}

}  // namespace

// ---- caches --------------------------------------------------------------------

void free_streaming_caches(ParakeetStreamingCaches& c) {
    // The memo belongs to the caches and goes with them. Assigning a default struct afterwards
    // clears the dangling handles, the flags and the lengths in one step.
    free_memo(c);
    if (c.cache_buffer) safe_buffer_free(c.cache_buffer);
    if (c.cache_ctx) ggml_free(c.cache_ctx);
    c = ParakeetStreamingCaches{};
}

// Teardown runs from user to used: the graph refers to cache and memo tensors and is allocated on
// the scheduler, so it goes first and the caches last.
ParakeetSession::~ParakeetSession() {
    drop_stream_graph();
    if (stream_sched) safe_sched_free(stream_sched);
    stream_sched = nullptr;
    free_streaming_caches(caches);
}

// Gives back what can be rebuilt, namely the graph and the scheduler, and keeps the layer caches.
// A stream in progress can therefore go on: its next chunk builds a new graph over the same
// caches.
void ParakeetSession::on_scratch_released() {
    enc_out_tensor = nullptr;
    drop_stream_graph();
    if (stream_sched) safe_sched_free(stream_sched);
    stream_sched = nullptr;
}

// The handles in graph_cache point into stream_ctx, so they are cleared together with it. The
// scheduler survives, but code that allocates on it afterwards resets it first.
void ParakeetSession::drop_stream_graph() {
    graph_book.invalidate();
    graph_cache = StreamGraphCache{};
    sched_holds_graph = false;
    if (stream_ctx) ggml_free(stream_ctx);
    stream_ctx = nullptr;
}

// Runs its body once per session; later streams reuse the tensors. It does not clear their
// contents, so stream_begin calls zero_streaming_caches right after it.
ravlin_status init_streaming_caches(ParakeetSession& s, const ParakeetModel& m) {
    ParakeetStreamingCaches& c = s.caches;
    if (c.initialized) return RAVLIN_OK;
    const StreamCacheDims d = stream_cache_dims(m.hparams);
    RAVLIN_TRY(check_stream_cache_dims(d));
    if (m.plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Four tensors per layer plus eight spare headers: 24 layers need room for 4 * 24 + 8 = 104.
    ggml_init_params p{static_cast<size_t>(4 * d.n_layer + 8) * ggml_tensor_overhead(), nullptr, true};
    c.cache_ctx = ggml_init(p);
    if (!c.cache_ctx) return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
    const size_t n = static_cast<size_t>(d.n_layer);
    c.last_channel.assign(n, nullptr);
    c.last_time.assign(n, nullptr);
    c.last_k.assign(n, nullptr);
    c.last_v.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const int li = static_cast<int>(i);
        // Both forms of the attention cache are allocated, the layer input here and the keys and
        // values below. The builder carries just one of them, depending on whether dumps are
        // enabled.
        c.last_channel[i] = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, d.d_model, d.t_cache);
        // Time comes first here, unlike the other three caches, where the feature dimension is
        // first and time second.
        c.last_time[i] = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, d.k1, d.d_model);
        c.last_k[i] = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, d.d_model, d.t_cache);
        c.last_v[i] = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, d.d_model, d.t_cache);
        if (!c.last_channel[i] || !c.last_time[i] || !c.last_k[i] || !c.last_v[i]) {
            free_streaming_caches(c);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        ggml_format_name(c.last_channel[i], "stream.cache.last_channel.%d", li);
        ggml_format_name(c.last_time[i], "stream.cache.last_time.%d", li);
        ggml_format_name(c.last_k[i], "stream.cache.last_k.%d", li);
        ggml_format_name(c.last_v[i], "stream.cache.last_v.%d", li);
    }
    // One buffer on the first backend holds all layers. Its address also serves as the identity of
    // these caches when emit_streaming_chunk decides whether a kept graph still fits.
    c.cache_buffer = ggml_backend_alloc_ctx_tensors(c.cache_ctx, m.plan.backends.front());
    if (!c.cache_buffer) {
        free_streaming_caches(c);
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
    }
    c.channel_len = 0;
    c.initialized = true;
    return RAVLIN_OK;
}

// Starts a new stream without reallocating. The positional memo stays, because it depends on the
// weights and the table length and not on the audio.
void zero_streaming_caches(ParakeetSession& s) {
    if (s.caches.cache_buffer) ggml_backend_buffer_clear(s.caches.cache_buffer, 0);
    s.caches.channel_len = 0;
}

// Decoder state runs on from chunk to chunk, so it is reset only when a stream begins.
// frame_offset counts the encoder frames already decoded.
void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& m) {
    s.decoder.lstm.reset(m.hparams.predictor_n_layers, m.hparams.predictor_hidden);
    s.decoder.last_token = -1;
    s.decoder.frame_offset = 0;
}

// ---- the streaming graph ---------------------------------------------------------

EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_frames, int32_t drop_extra, StreamingEncoderCacheIO& io,
                                           int32_t kv_type, const char* backend_name, bool with_masks) {
    // Failures come back as a build whose output is still null, since output is assigned near the
    // end. The graph field alone does not show success; callers must test both.
    EncoderBuild b;
    if (!ctx || n_mel_frames <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return b;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    if (hp.att_context_style != k_style_chunked_limited) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return b;
    }
    const size_t n_layer = w.blocks.size();
    // The channel and time caches are required for each layer. The key and value caches are
    // optional here and are checked further down, where they select the mode.
    if (io.in_channel.size() != n_layer || io.in_time.size() != n_layer || n_layer == 0) {
        log_msg(RAVLIN_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                "time=%zu)",
                static_cast<int>(n_layer), io.in_channel.size(), io.in_time.size());
        return b;
    }
    EncoderOptions opt;
    opt.kv_type = kv_type;
    opt.backend_name = backend_name;
    const conformer::ConvPolicy policy = encoder_conv_policy(hp, backend_name);

    // Time is the fastest dimension, so the upload expects the mel chunk as num_mels rows of
    // n_mel_frames values.
    b.mel_in = input(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1, "stream.mel.in");
    if (!b.mel_in) return b;
    ggml_tensor* x =
        conformer::build_pre_encode(ctx, w.pre_encode, b.mel_in, policy, "stream.enc.pre_encode", "parakeet stream");
    if (!x) return b;
    b.pre_encode_out = x;
    // Scaling by the square root of the model width, for example by 32 for d_model = 1024.
    // pre_encode_out, stored above, keeps the unscaled frames.
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    // Drops leading frames after subsampling: with 5 frames and drop_extra = 2 the view starts two
    // rows in and keeps 3. ggml_cont then packs the view into contiguous memory.
    if (drop_extra > 0) {
        // At least one frame must remain, as the attention mask and the outputs below are sized by
        // the frames that are left.
        if (drop_extra >= x->ne[1]) {
            log_msg(RAVLIN_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                    static_cast<long long>(x->ne[1]));
            return b;
        }
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->ne[2], x->nb[1], x->nb[2],
                                        static_cast<size_t>(drop_extra) * x->nb[1]));
    }
    // From here on T is the number of frames the chunk really yields, after the drop; masks,
    // prompt rows and output use it.
    const int32_t T = static_cast<int32_t>(x->ne[1]);
    if (hp.has_spk_kernel) {
        // Without masks both handles stay null and are passed on as null; the caller then has
        // nothing to upload for them.
        if (with_masks) {
            b.spk_mask = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.spk_mask.in");
            b.bg_mask = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.bg_mask.in");
        }
        x = apply_spk_kernel_injection(ctx, x, w.spk_kernels, true, b.spk_mask, b.bg_mask);
    }

    // Read from the cache tensor itself. emit_streaming_chunk sizes its mask from
    // att_context_left, so the two numbers have to agree.
    const int32_t t_cache = static_cast<int32_t>(io.in_channel[0]->ne[1]);
    // Caching keys and values saves projecting the old frames again. With dumps enabled the graph
    // carries the layer inputs instead, since those are the tensors the cache dumps print.
    const bool kv = !debug::enabled() && io.in_k.size() == n_layer && io.in_v.size() == n_layer;
    const int32_t pos_len = stream_pos_len(t_cache, T);
    // The memo is used only when its table length is exactly the one this chunk needs. Otherwise
    // the graph gets a positions input, and a non-null pos_emb tells the caller to fill it.
    const bool memo = pos_len == io.pos_proj_len && io.pos_proj.size() == n_layer;
    if (!memo) b.pos_emb = input(ctx, GGML_TYPE_F32, hp.d_model, pos_len, 1, 1, "stream.pos_emb.in");
    // One row per new frame and one column per cached or new frame: with t_cache = 70 and T = 2
    // the mask is 72 wide and 2 high.
    b.chunked_mask = input(ctx, GGML_TYPE_F32, t_cache + T, T, 1, 1, "stream.attn.chunked_mask.in");
    b.graph = ggml_new_graph_custom(ctx, k_stream_nodes, false);
    if (!b.graph || !b.chunked_mask || (!memo && !b.pos_emb)) {
        b.graph = nullptr;
        return b;
    }

    conformer::BlockParams base = encoder_block_params(hp, opt);
    base.att_left = base.att_right = -1;  // the chunked mask limits the keys
    base.mask_mode = 0;
    base.attn_mask = b.chunked_mask;
    const int32_t k1 = conv_cache_frames(hp);
    // The left context of the convolution comes from the k1 cached frames, so chunks join without
    // a gap of zero padding between them.
    base.conv_pad_left = k1;
    base.conv_pad_right = std::max(hp.conv_context_right, 0);
    // The cache outputs do not lead to the encoder output, so expanding that output alone would
    // never reach them. The blocks receive the graph itself for this purpose.
    base.cache_graph = b.graph;

    // The list sizes also carry the mode: the caller sees a non-empty out_k and knows that keys
    // and values were written instead of layer inputs.
    io.out_time.assign(n_layer, nullptr);
    io.out_channel.assign(kv ? 0 : n_layer, nullptr);
    io.out_k.assign(kv ? n_layer : 0, nullptr);
    io.out_v.assign(kv ? n_layer : 0, nullptr);
    bool made = true;
    for (size_t i = 0; i < n_layer && made; ++i) {
        const int li = static_cast<int>(i);
        // New cache contents go to separate tensors and not over the inputs, because the same
        // graph still reads the old contents while it runs.
        io.out_time[i] = named_output(ctx, k1, hp.d_model, "stream.cache_tm_out.%d", li);
        made = io.out_time[i] != nullptr;
        if (kv) {
            io.out_k[i] = named_output(ctx, hp.d_model, t_cache, "stream.cache_k_out.%d", li);
            io.out_v[i] = named_output(ctx, hp.d_model, t_cache, "stream.cache_v_out.%d", li);
            made = made && io.out_k[i] && io.out_v[i];
        } else {
            io.out_channel[i] = named_output(ctx, hp.d_model, t_cache, "stream.cache_ch_out.%d", li);
            made = made && io.out_channel[i];
        }
    }
    // Returning here leaves output null although graph is already set, which the caller treats as
    // a failed build.
    if (!made) return b;
    // Called for each block to attach that layer's tensors to a copy-in and copy-out pair. It
    // captures by reference and is meant for use during build_encoder_blocks only.
    const auto per_layer = [&](int i, conformer::BlockParams& p) {
        const size_t k = static_cast<size_t>(i);
        p.attn_cache = io.in_channel[k];
        p.conv_cache = io.in_time[k];
        p.conv_cache_out = io.out_time[k];
        if (kv) {
            p.k_cache = io.in_k[k];
            p.v_cache = io.in_v[k];
            p.k_cache_out = io.out_k[k];
            p.v_cache_out = io.out_v[k];
        } else {
            p.attn_cache_out = io.out_channel[k];
        }
        if (memo) p.pos_proj = io.pos_proj[k];
    };
    x = build_encoder_blocks(ctx, w, hp, x, b.pos_emb, base, per_layer, b);
    if (!x) return b;
    b.enc_final = dumped(graph::named(x, "enc.final"));
    ggml_tensor* out = b.enc_final;
    if (hp.has_prompt) {
        b.prompt_one_hot = input(ctx, GGML_TYPE_F32, hp.num_prompts, T, 1, 1, "prompt.one_hot.in");
        if (!b.prompt_one_hot) {
            log_msg(RAVLIN_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            return b;
        }
        // With a prompt, enc_final is no longer the last node, so it needs its own output flag to
        // stay readable for dumps after the compute.
        ggml_set_output(b.enc_final);
        // Joins along the feature dimension: 1024 features and 128 prompts give 1152 values per
        // frame, and the two linear layers map these to the prompted output.
        ggml_tensor* joined = ggml_concat(ctx, x, b.prompt_one_hot, 0);
        ggml_tensor* h = ggml_relu(ctx, graph::linear(ctx, w.prompt_w0, joined, w.prompt_b0));
        b.prompted = dumped(graph::named(graph::linear(ctx, w.prompt_w2, h, w.prompt_b2), "enc.prompted"));
        out = b.prompted;
    }
    ggml_set_output(out);
    b.output = out;
    ggml_build_forward_expand(b.graph, out);
    // The prompt branch was built from x and not from enc_final, so enc_final is expanded
    // explicitly to make sure that it is part of the graph.
    if (hp.has_prompt) ggml_build_forward_expand(b.graph, b.enc_final);
    return b;
}

// ---- one cache-aware chunk -------------------------------------------------------

ravlin_status emit_streaming_chunk(ParakeetSession& s, ParakeetModel& m, const float* mel, int32_t n_frames,
                                   int32_t drop_extra, int32_t n_new, const float* spk_mask, const float* bg_mask,
                                   int32_t n_mask) {
    // Runs one chunk in a fixed order: choose or build the graph, upload inputs, compute, read the
    // output, carry the caches, fill the memo, decode. The caches stay untouched until the compute
    // has succeeded.
    const ParakeetHParams& hp = m.hparams;
    ParakeetStreamingCaches& c = s.caches;
    if (!c.initialized || m.plan.backends.empty() || n_frames < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int32_t kv_type = kv_element_type(s.kv_type);
    const bool dumps = debug::enabled();
    const std::vector<int32_t> dump_layers = dumps ? stream_dump_layers(hp.n_layers) : std::vector<int32_t>{};
    // The cache inputs are dumped before the compute, since the carry step further down overwrites
    // these same tensors.
    if (dumps) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c.chunk_index);
        dump_host(name, mel, hp.num_mels, n_frames, "streaming.mel_in");
        for (int32_t l : dump_layers) {
            dump_tensor("stream.chunk.%d.cache_lc_in_%d", c.chunk_index, l, c.last_channel[static_cast<size_t>(l)],
                        "streaming.cache_in");
            dump_tensor("stream.chunk.%d.cache_lt_in_%d", c.chunk_index, l, c.last_time[static_cast<size_t>(l)],
                        "streaming.cache_in");
        }
    }
    // Speaker masks count only as a pair; if one of them is null, the other is ignored.
    const bool with_masks = spk_mask && bg_mask;
    const int32_t t_cache = hp.att_context_left;
    // The frame count is predicted here so that the plan can be made before a graph exists: 5
    // frames from the front minus a drop of 2 gives T_est = 3.
    const int32_t T_pre = pre_encoded_frames(hp, n_frames);
    const int32_t T_est = T_pre - std::max(drop_extra, 0);
    const int32_t pos_len = stream_pos_len(t_cache, T_est);
    // Holds what shapes the graph. The memo length is part of it because a graph reading the memo
    // differs from one with a positions input.
    const StreamGraphKey key{n_frames, drop_extra, c.pos_proj_len, kv_type, with_masks};

    // The book follows the memo these caches hold (a multi-speaker run swaps them).
    if (s.graph_book.memo_len() != c.pos_proj_len) {
        s.graph_book.memo_cleared();
        if (c.pos_proj_len >= 0) s.graph_book.memo_filled(c.pos_proj_len);
    }
    // A kept graph has the cache and memo tensors wired in, so equal shapes are not enough: it
    // fits only if both buffers are the very ones it was built over.
    const bool same_caches = s.graph_cache.caches == c.cache_buffer && s.graph_cache.memo == c.pos_proj_buffer;
    const StreamGraphPlan plan = s.graph_book.plan(key, pos_len, dumps, s.stream_ctx && s.stream_sched && same_caches);

    StreamingEncoderCacheIO io;
    io.in_channel = c.last_channel;
    io.in_time = c.last_time;
    io.in_k = c.last_k;
    io.in_v = c.last_v;
    io.pos_proj = c.pos_proj;
    io.pos_proj_len = c.pos_proj_len;
    // Set only when this call builds a graph that lacks a memo. It then controls both the upload
    // of the table and the memo fill after the compute.
    ggml_tensor* pos_input = nullptr;
    if (plan != StreamGraphPlan::reuse) {
        s.drop_stream_graph();
        ggml_init_params p{k_stream_ctx_bytes, nullptr, true};
        s.stream_ctx = ggml_init(p);
        if (!s.stream_ctx)
            return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
        const EncoderBuild b = build_encoder_graph_streaming(s.stream_ctx, m.tensors, hp, n_frames, drop_extra, io,
                                                             kv_type, m.backend_name.c_str(), with_masks);
        if (!b.output || !b.graph) {
            s.drop_stream_graph();
            return RAVLIN_ERR_GGUF_LOAD;
        }
        RAVLIN_TRY(ensure_stream_sched(s, m));
        ggml_backend_sched_reset(s.stream_sched);
        // Allocation binds the graph's tensors to backend memory; until then the inputs have no
        // buffer to upload into.
        if (!alloc_sched_graph(s.stream_sched, b.graph, "parakeet", 0, -1)) {
            s.drop_stream_graph();
            return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
        }
        s.sched_holds_graph = true;
        // Counts successful builds, which shows whether reuse works: a stream of equally shaped
        // chunks should stop raising it after the first few.
        s.stream_graph_builds += 1;
        StreamGraphCache& g = s.graph_cache;
        g.graph = b.graph;
        g.mel = b.mel_in;
        g.mask = b.chunked_mask;
        g.prompt = b.prompt_one_hot;
        g.spk = b.spk_mask;
        g.bg = b.bg_mask;
        g.output = b.output;
        g.out_channel = io.out_channel;
        g.out_time = io.out_time;
        g.out_k = io.out_k;
        g.out_v = io.out_v;
        // The buffers are recorded next to the handles, so a later chunk can tell whether the
        // graph still belongs to the active caches.
        g.caches = c.cache_buffer;
        g.memo = c.pos_proj_buffer;
        pos_input = b.pos_emb;
        // Derived from what the builder did and not from the plan, so the book describes the graph
        // that really exists.
        const StreamGraphPlan kept = pos_input ? StreamGraphPlan::build_with_positions : StreamGraphPlan::build_with_memo;
        s.graph_book.built(key, kept, dumps);
    } else if (!s.sched_holds_graph) {
        RAVLIN_TRY(ensure_stream_sched(s, m));
        ggml_backend_sched_reset(s.stream_sched);
        // The graph is still valid, but the scheduler does not hold it, so only the allocation is
        // repeated and the build is skipped.
        if (!alloc_sched_graph(s.stream_sched, s.graph_cache.graph, "parakeet", 0, -1)) {
            s.drop_stream_graph();
            return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
        }
        s.sched_holds_graph = true;
    } else {
        // With graph and allocation both in place, only the thread count may need refreshing.
        configure_sched_n_threads(s.stream_sched, s.threads);
    }
    const StreamGraphCache g = s.graph_cache;  // handles stay valid until the next rebuild
    // The real frame count comes from the graph output; the inputs below are sized by it and not
    // by the estimate.
    const int32_t T = static_cast<int32_t>(g.output->ne[1]);
    const int32_t n_keys = t_cache + T;

    // Inputs.
    std::vector<float> chunk(mel, mel + static_cast<size_t>(hp.num_mels) * static_cast<size_t>(n_frames));
    graph::upload(g.mel, chunk.data(), 0, ggml_nbytes(g.mel));
    // Both handles are null when the model has no speaker kernel, even if the caller supplied
    // masks.
    if (with_masks && g.spk && g.bg) {
        std::vector<float> spk, bg;
        fill_stream_speaker_masks(spk, bg, T, spk_mask, bg_mask, n_mask);
        set_input(g.spk, spk);
        set_input(g.bg, bg);
    }
    if (pos_input) {
        const int32_t N = static_cast<int32_t>(pos_input->ne[1]);
        // n_keys - 1 is the largest distance between a frame and a key: 70 cached and 2 new frames
        // give 71.
        fill_positional_table(s.pos_table, s.inv_freq, N, hp.d_model, n_keys - 1);
        set_input(pos_input, s.pos_table);
    }
    s.mask.assign(static_cast<size_t>(n_keys) * static_cast<size_t>(T), 0.0f);
    // Filled anew for each chunk, because channel_len grows while the cache fills up and the
    // cached slots not yet written must not be attended to.
    fill_streaming_chunk_mask(s.mask.data(), T, t_cache, c.att_left, c.att_right, c.channel_len);
    set_input(g.mask, s.mask);
    if (g.prompt) {
        // The language was stored when the stream began, so all chunks of a stream resolve the
        // same prompt; its id is repeated for the T frames of this chunk.
        int32_t id = -1;
        RAVLIN_TRY(resolve_prompt_for(hp, s.stream_run_params.language, "parakeet stream", id));
        std::vector<float> one_hot;
        if (!fill_prompt_one_hot(one_hot, hp.num_prompts, T, 1, {id}))
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, "parakeet stream: prompt_id %d out of range [0, %d)", id,
                                    hp.num_prompts);
        set_input(g.prompt, one_hot);
    }

    const int64_t t0 = now_us();
    if (const ggml_status rc = ggml_backend_sched_graph_compute(s.stream_sched, g.graph); rc != GGML_STATUS_SUCCESS) {
        // Forces the next chunk to build from scratch instead of running a graph whose scheduler
        // state is unknown after the failure.
        s.drop_stream_graph();
        return log_error_status(RAVLIN_ERR_BACKEND, "parakeet stream: graph_compute failed (%d)", static_cast<int>(rc));
    }
    s.encode_us += now_us() - t0;

    const int32_t dim = static_cast<int32_t>(g.output->ne[0]);
    s.enc_out.resize(static_cast<size_t>(dim) * static_cast<size_t>(T));
    // Copies to host memory as T rows of dim floats. The decoder reads this copy, so the graph may
    // be dropped before decoding starts.
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (dumps) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c.chunk_index);
        dump_host(name, s.enc_out.data(), T, dim, "streaming.enc_out");
        for (int32_t l : dump_layers) {
            const size_t k = static_cast<size_t>(l);
            // out_channel is empty when keys and values are carried, so the index is checked
            // before it is used.
            if (k < g.out_channel.size())
                dump_tensor("stream.chunk.%d.cache_lc_out_%d", c.chunk_index, l, g.out_channel[k],
                            "streaming.cache_out");
            dump_tensor("stream.chunk.%d.cache_lt_out_%d", c.chunk_index, l, g.out_time[k], "streaming.cache_out");
        }
    }

    // Carry the caches.
    const bool kv = !g.out_k.empty();
    // Each layer has up to three pairs to copy. In key/value mode they are k, v and time;
    // otherwise the middle pair is null and is skipped.
    for (size_t i = 0; i < c.last_time.size(); ++i) {
        ggml_tensor* src[3] = {kv ? g.out_k[i] : g.out_channel[i], kv ? g.out_v[i] : nullptr, g.out_time[i]};
        ggml_tensor* dst[3] = {kv ? c.last_k[i] : c.last_channel[i], kv ? c.last_v[i] : nullptr, c.last_time[i]};
        for (int j = 0; j < 3; ++j) {
            if (!dst[j]) continue;
            // An output without a buffer was never made part of the graph, so copying it would
            // carry no valid state into the next chunk.
            if (!src[j] || !src[j]->buffer)
                return log_error_status(RAVLIN_ERR_BACKEND,
                                        "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — "
                                        "builder bug",
                                        static_cast<int>(i), c.att_right);
            ggml_backend_tensor_copy(src[j], dst[j]);
        }
    }
    // Counts the valid cached frames up to the cache size: with t_cache = 70 and T = 2 it goes 0,
    // 2, 4 and so on, and stays at 70.
    c.channel_len = std::min(c.channel_len + T, t_cache);

    // Must come after the output has been read and the caches carried, because fill_pos_memo drops
    // this graph and reuses its scheduler. For a steady stream the first chunk thus builds with
    // positions, the second with the memo, and later ones can reuse that graph.
    if (pos_input && c.pos_proj_len != static_cast<int32_t>(pos_input->ne[1])) {
        const int32_t N = static_cast<int32_t>(pos_input->ne[1]);
        // A failed fill costs speed and not correctness: the memo is left empty, so the next chunk
        // computes its projections from the table again.
        if (const ravlin_status st = fill_pos_memo(s, m, N); st != RAVLIN_OK)
            log_msg(RAVLIN_LOG_WARN, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    ravlin_status_string(st));
        // Brings the book in line with the memo as it is now, whether the fill succeeded or not.
        s.graph_book.memo_cleared();
        if (c.pos_proj_len >= 0) s.graph_book.memo_filled(c.pos_proj_len);
    }
    if (dumps) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c.chunk_index);
        const float v = static_cast<float>(c.channel_len);
        dump_host(name, &v, 1, 1, "streaming.channel_len");
    }
    // Raised after the last dump, so the input, cache and output dumps of one chunk share the same
    // number.
    c.chunk_index += 1;

    const int64_t t1 = now_us();
    // Continues from the saved predictor state and last token, and collects the tokens in
    // raw_tokens, which keeps growing over the whole stream.
    RAVLIN_TRY(decode_rnnt_greedy_streaming(m.host_decoder, s.enc_out.data(), T, dim, s.decoder.lstm,
                                            s.decoder.last_token, static_cast<int32_t>(s.decoder.frame_offset),
                                            compute_threads(s.threads), s.raw_tokens));
    s.decode_us += now_us() - t1;
    // Keeps frame positions continuous across chunks: chunks of 3, 2 and 2 frames are decoded at
    // offsets 0, 3 and 5.
    s.decoder.frame_offset += T;
    (void)n_new;
    return RAVLIN_OK;
}

// ---- one buffered window ---------------------------------------------------------

ravlin_status emit_buffered_chunk(ParakeetSession& s, ParakeetModel& m, const BufferedWindow& w,
                                  const std::vector<float>& samples) {
    // Encodes a whole window of left context, chunk and right context with the offline graph, then
    // decodes only the rows after the left context. No encoder state is carried between windows;
    // only the decoder state is.
    if (!m.frontend) return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
    const ParakeetHParams& hp = m.hparams;
    const BufferedGeometry& geo = s.buffered_feed.geometry();
    const int64_t spf = geo.samples_per_frame;
    // The frame size is a divisor when the left context is skipped below, so zero has to be
    // rejected first.
    if (spf <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", w.index);
    debug::push_name_prefix(prefix);
    // Removes the name prefix on each way out, including the early returns hidden in RAVLIN_TRY; a
    // leftover prefix would end up in the names of later dumps.
    struct Pop {
        ~Pop() { debug::pop_name_prefix(); }
    } pop;
    if (debug::enabled()) dump_host("audio_in", samples.data(), 1, static_cast<int64_t>(samples.size()),
                                    "buffered_streaming.audio_in");

    int n_mels = 0, F = 0;
    const int64_t t0 = now_us();
    if (const int st = m.frontend->compute(samples.data(), samples.size(), s.mel, n_mels, F, compute_threads(0));
        st != 0) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", ravlin_status_string(st));
        return static_cast<ravlin_status>(st);
    }
    s.mel_us += now_us() - t0;

    // The buffered window replaces any cache-aware graph.
    s.drop_stream_graph();
    // The handle points into the context of the previous window, which replace_context is about to
    // discard.
    s.enc_out_tensor = nullptr;
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "parakeet buffered"));
    ggml_context* ctx = s.runner.replace_context(k_buffered_ctx_bytes);
    if (!ctx) return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "parakeet buffered: ggml_init for compute_ctx failed");
    // Limits attention to the stream's left, chunk and right frames and to the valid part of the
    // window, in place of the mask settings the offline graph would use.
    const BufferedStreamMaskOverride ov{geo.left_frames, geo.chunk_frames, geo.right_frames, w.valid_frames};
    EncoderOptions opt;
    opt.kv_type = kv_element_type(s.kv_type);
    opt.backend_name = m.backend_name.c_str();
    opt.override_mask = &ov;
    // Built anew for each window from the mel frame count F; the graph book is not used in this
    // mode.
    const EncoderBuild b = build_encoder_graph(ctx, m.tensors, hp, F, opt);
    if (!b.mel_in || !b.output || !b.graph) return RAVLIN_ERR_GGUF_LOAD;
    if (!s.runner.allocate(b.graph, 0, "parakeet")) return RAVLIN_ERR_OUT_OF_MEMORY;

    graph::upload(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
    const int32_t X = static_cast<int32_t>(b.output->ne[1]);
    if (b.pos_emb) {
        const int32_t N = static_cast<int32_t>(b.pos_emb->ne[1]);
        // The table is centred on its middle row: N = 9 rows give (9 - 1) / 2 = 4, with four rows
        // on either side.
        fill_positional_table(s.pos_table, s.inv_freq, N, hp.d_model, (N - 1) / 2);
        set_input(b.pos_emb, s.pos_table);
    }
    if (b.conv_pad_mask) {
        const int64_t V = ggml_nelements(b.conv_pad_mask);
        std::vector<float> pad(static_cast<size_t>(V), 0.0f);
        // Marks real frames with 1 and padding with 0: for V = 10 and 7 valid frames, seven ones
        // and three zeros. The clamp keeps the fill inside the vector when valid_frames is
        // negative or exceeds V.
        std::fill(pad.begin(), pad.begin() + std::clamp<int64_t>(w.valid_frames, 0, V), 1.0f);
        set_input(b.conv_pad_mask, pad);
        if (debug::enabled()) dump_host("enc.conv.pad_mask", pad.data(), 1, V, "encoder.conv.pad_mask");
    }
    if (b.chunked_mask) {
        const int32_t W = static_cast<int32_t>(b.chunked_mask->ne[0]);
        // Sized by the element count of the tensor, so the upload covers all of it, while W gives
        // the function the row width.
        s.mask.assign(static_cast<size_t>(ggml_nelements(b.chunked_mask)), 0.0f);
        compute_chunked_limited_with_rc_mask(s.mask.data(), W, geo.left_frames, geo.chunk_frames, geo.right_frames,
                                             w.valid_frames);
        set_input(b.chunked_mask, s.mask);
    }
    if (b.prompt_one_hot) {
        int32_t id = -1;
        RAVLIN_TRY(resolve_prompt_for(hp, s.stream_run_params.language, "parakeet buffered", id));
        std::vector<float> one_hot;
        if (!fill_prompt_one_hot(one_hot, hp.num_prompts, static_cast<int32_t>(b.prompt_one_hot->ne[1]), 1, {id}))
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, "parakeet buffered: prompt_id %d out of range [0, %d)", id,
                                    hp.num_prompts);
        set_input(b.prompt_one_hot, one_hot);
    }
    const int64_t t1 = now_us();
    if (const ggml_status rc = s.runner.try_compute(b.graph); rc != GGML_STATUS_SUCCESS)
        return log_error_status(RAVLIN_ERR_BACKEND, "parakeet buffered: sched_graph_compute failed (%d)",
                                static_cast<int>(rc));
    s.encode_us += now_us() - t1;
    // Published only after a successful compute, so the handle never refers to an output that was
    // not calculated.
    s.enc_out_tensor = b.output;
    if (debug::enabled()) {
        debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");
        dump_encoder_stages(b);
    }
    if (X < 1) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "parakeet buffered: encoder produced %d frames", X);
    const int32_t dim = static_cast<int32_t>(b.output->ne[0]);
    s.enc_out.resize(static_cast<size_t>(dim) * static_cast<size_t>(X));
    ggml_backend_tensor_get(b.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (debug::enabled()) {
        debug::dump_tensor("enc.final", b.enc_final, "encoder.final");
        if (b.prompted) debug::dump_tensor("enc.prompted", b.prompted, "encoder.prompted");
    }

    // The number of rows to decode depends on the window and on the X frames available. Below one,
    // the window still succeeds but adds no tokens and leaves the decoder state alone.
    const int32_t n = buffered_decode_frames(w, spf, X);
    if (n >= 1) {
        // Skips the left context, which is there only to inform the encoder: 64000 samples at 1280
        // per frame are 50 rows, so decoding starts 50 * dim floats in.
        const int64_t lf = w.left_samples / spf;
        const float* first = s.enc_out.data() + static_cast<size_t>(lf) * static_cast<size_t>(dim);
        // The dump shows all rows after the left context, X - lf of them, while the decoder is
        // given only the first n.
        if (debug::enabled()) dump_host("enc_out", first, X - lf, dim, "buffered_streaming.enc_out");
        const int64_t t2 = now_us();
        RAVLIN_TRY(decode_rnnt_greedy_streaming(m.host_decoder, first, n, dim, s.decoder.lstm, s.decoder.last_token,
                                                static_cast<int32_t>(s.decoder.frame_offset),
                                                compute_threads(s.threads), s.raw_tokens));
        s.decode_us += now_us() - t2;
        // Advances by the decoded rows and not by the window length, since windows overlap and the
        // context frames must not be counted twice.
        s.decoder.frame_offset += n;
    }
    return RAVLIN_OK;
}

// ---- slots ---------------------------------------------------------------------

namespace {

// Yields null for a null session and for a session of another model family, so the slots can test
// the result instead of the type.
ParakeetSession* session_of(ravlin_session* session) { return dynamic_cast<ParakeetSession*>(session); }

// Accepts null, which lets callers chain it with session_of. The static cast relies on a Parakeet
// session always being paired with a Parakeet model.
ParakeetModel* ready_model(ParakeetSession* s) {
    if (!s || !s->model || s->model->plan.backends.empty()) return nullptr;
    return static_cast<ParakeetModel*>(s->model);
}

// After a feed or flush: the result from the tokens when their count changed.
void publish_tokens(ParakeetSession& s, const ParakeetModel& m, size_t before, bool force) {
    // Tokens are appended, so comparing the count is enough to notice new ones. force rebuilds the
    // result even without new tokens.
    if (s.raw_tokens.size() == before && !force) return;
    const int64_t received = stream_received_us(s.buffered_mode ? s.buffered_feed.samples_fed() : s.cache_feed.samples_fed());
    // Rebuilt from all tokens of the stream and not just the new ones, so the result always covers
    // the text so far.
    rebuild_streaming_result(s, s.raw_tokens, m.tok, m.hparams, s.stream_run_params.raw_tokens != 0, s.buffered_mode,
                             received);
    s.stream.has_text = s.has_result ? 1 : 0;
}

// The returned callable refers to the session by reference, so it must not outlive the call it is
// passed to.
AbortPoll abort_poll(ParakeetSession& s) {
    return [&s] { return s.should_abort(); };
}

}  // namespace

bool accepts_ext_kind_slot(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind) {
    const auto* m = dynamic_cast<const ParakeetModel*>(model);
    return m && accepts_ext_kind(m->hparams, slot, kind);
}

// Only checks the request against the model's hyperparameters and changes nothing in the session.
ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params& params,
                              const ravlin_stream_params& stream) {
    ParakeetModel* m = ready_model(session_of(session));
    if (!m) return RAVLIN_ERR_INVALID_ARGUMENT;
    return validate_stream_request(m->hparams, &params, &stream);
}

// Selects one of two modes by attention style: with right context the stream runs in overlapping
// buffered windows, otherwise in cache-aware chunks. stream_feed and stream_finalize follow
// buffered_mode from then on.
ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params& params,
                           const ravlin_stream_params& stream) {
    ParakeetSession* s = session_of(session);
    ParakeetModel* m = ready_model(s);
    if (!m) return RAVLIN_ERR_INVALID_ARGUMENT;
    debug::init();
    const ParakeetHParams& hp = m->hparams;
    if (hp.att_context_style != k_style_chunked_limited && hp.att_context_style != k_style_chunked_limited_with_rc)
        return RAVLIN_ERR_NOT_IMPLEMENTED;
    // Vocabulary terms only cause a warning here; the stream starts without them.
    if (params.n_vocabulary > 0)
        log_msg(RAVLIN_LOG_WARN,
                "parakeet: vocabulary terms are not applied on the streaming API yet; ignoring %d term(s) (use "
                "ravlin_run)",
                params.n_vocabulary);
    s->mel_us = s->encode_us = s->decode_us = 0;
    if (hp.att_context_style == k_style_chunked_limited_with_rc) {
        int32_t L = 0, C = 0, R = 0;
        // Resolved before the old tokens are cleared, so a request with an unusable geometry
        // leaves the previous transcript in place.
        RAVLIN_TRY(resolve_buffered_stream_geom(hp, &stream, &L, &C, &R, true));
        s->buffered_feed.begin(buffered_geometry(hp, L, C, R));
        s->buffered_mode = true;
        s->raw_tokens.clear();
        s->stream_run_params = params;
        reset_streaming_decoder_state(*s, *m);
        return RAVLIN_OK;
    }
    s->buffered_mode = false;
    int32_t left = 0, right = 0;
    RAVLIN_TRY(resolve_cache_aware_stream_geom(hp, &stream, &left, &right));
    s->raw_tokens.clear();
    s->stream_run_params = params;
    if (params.diarize == 2 && m->diarizer)
        log_msg(RAVLIN_LOG_WARN,
                "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
                "(use ravlin_run for multitalker)");
    // The first call allocates the caches and later calls find them ready; the clearing below is
    // what separates this stream from the one before.
    RAVLIN_TRY(init_streaming_caches(*s, *m));
    zero_streaming_caches(*s);
    reset_streaming_decoder_state(*s, *m);
    const CacheAwareGeometry g = cache_aware_geometry(hp, left, right);
    // Kept with the caches because emit_streaming_chunk reads both limits from there when it fills
    // the attention mask.
    s->caches.att_left = g.att_left;
    s->caches.att_right = g.att_right;
    s->caches.chunk_index = 0;
    s->cache_feed.begin(g);
    return RAVLIN_OK;
}

// Hands the samples to the active feeder, which calls the step for each window or chunk that is
// ready. One call may therefore run no encoder pass, one or several.
ravlin_status stream_feed(ravlin_session* session, const float* samples, int n_samples, ravlin_stream_update* update) {
    ParakeetSession* s = session_of(session);
    if (!s) return RAVLIN_ERR_INVALID_ARGUMENT;
    ParakeetModel* m = ready_model(s);
    if (!m || !m->frontend) return RAVLIN_ERR_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    const size_t before = s->raw_tokens.size();
    int64_t decoded_us = 0;
    if (s->buffered_mode) {
        const WindowStep step = [&](const BufferedWindow& w, const std::vector<float>& win) {
            return emit_buffered_chunk(*s, *m, w, win);
        };
        RAVLIN_TRY(s->buffered_feed.feed(samples, n_samples, abort_poll(*s), step));
        // decoded_us stays 0 when this call did not complete a window.
        decoded_us = s->buffered_feed.stepped() ? s->buffered_feed.decoded_us() : 0;
    } else {
        // The feeder's mel time is a running total, so only the growth during this call is added
        // to the session's timer.
        const int64_t mel_before = s->cache_feed.mel_us();
        const ChunkStep step = [&](const std::vector<float>& mel, int32_t n_frames, int32_t drop, int32_t n_new) {
            return emit_streaming_chunk(*s, *m, mel.data(), n_frames, drop, n_new);
        };
        const ravlin_status st =
            s->cache_feed.feed(*m->frontend, hp, samples, n_samples, s->threads, abort_poll(*s), step);
        // Added before the status is checked, so the time is counted even when the feed fails.
        s->mel_us += s->cache_feed.mel_us() - mel_before;
        RAVLIN_TRY(st);
        decoded_us = stream_decoded_us(s->cache_feed.consumed_frames(), hp);
    }
    const bool changed = s->raw_tokens.size() != before;
    if (changed) {
        publish_tokens(*s, *m, before, false);
        s->stream.committed_tokens = static_cast<int32_t>(s->tokens.size());
        // While the stream is open only tokens are reported as committed; words and segments
        // follow in stream_finalize.
        s->stream.committed_words = s->stream.committed_segments = 0;
        s->stream.revision += 1;
    }
    const int64_t fed = s->buffered_mode ? s->buffered_feed.samples_fed() : s->cache_feed.samples_fed();
    // Written on each successful call, also when no token was added; changed and the unraised
    // revision then tell the caller that nothing is new.
    write_stream_update(update, changed, s->stream.revision, stream_received_us(fed), decoded_us);
    return RAVLIN_OK;
}

// Pushes the remaining audio through the same steps as stream_feed and then commits the whole
// result.
ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update) {
    ParakeetSession* s = session_of(session);
    ParakeetModel* m = ready_model(s);
    if (!m || !m->frontend) return RAVLIN_ERR_INVALID_ARGUMENT;
    const ParakeetHParams& hp = m->hparams;
    const size_t before = s->raw_tokens.size();
    if (s->buffered_mode) {
        const WindowStep step = [&](const BufferedWindow& w, const std::vector<float>& win) {
            return emit_buffered_chunk(*s, *m, w, win);
        };
        RAVLIN_TRY(s->buffered_feed.flush(abort_poll(*s), step));
    } else {
        const int64_t mel_before = s->cache_feed.mel_us();
        const ChunkStep step = [&](const std::vector<float>& mel, int32_t n_frames, int32_t drop, int32_t n_new) {
            return emit_streaming_chunk(*s, *m, mel.data(), n_frames, drop, n_new);
        };
        // Unlike the buffered flush, this call is given no abort poll.
        const ravlin_status st = s->cache_feed.finalize(*m->frontend, hp, s->threads, step);
        s->mel_us += s->cache_feed.mel_us() - mel_before;
        RAVLIN_TRY(st);
    }
    // Forces a result when none exists yet, so a stream that produced no tokens also goes through
    // the rebuild once.
    publish_tokens(*s, *m, before, !s->has_result);
    s->stream.committed_tokens = static_cast<int32_t>(s->tokens.size());
    s->stream.committed_words = static_cast<int32_t>(s->words.size());
    s->stream.committed_segments = static_cast<int32_t>(s->segments.size());
    // Raised unconditionally, because the commit counts change here even when the text does not.
    s->stream.revision += 1;
    const int64_t fed = s->buffered_mode ? s->buffered_feed.samples_fed() : s->cache_feed.samples_fed();
    const int64_t received = stream_received_us(fed);
    // The received time is passed for the decoded time as well, as no audio is left waiting after
    // the flush.
    write_stream_update(update, s->has_result, s->stream.revision, received, received);
    return RAVLIN_OK;
}

// Clears only the audio held by the two feeders. Tokens, result, caches and graph stay, so the
// transcript remains readable and the next stream_begin can reuse the allocations.
void stream_reset(ravlin_session* session) {
    ParakeetSession* s = session_of(session);
    if (!s) return;
    s->cache_feed.clear_audio();
    s->buffered_feed.clear_audio();
}

}  // namespace ravlin::parakeet
