// Moonshine Streaming hyper-parameters: keys, checks, capabilities and the header load.
#include <cstdint>
#include <memory>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "runtime/compute.h"
#include "runtime/weights.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine_streaming {
namespace {

// Logs the message and yields RAVLIN_ERR_GGUF_LOAD, so a check can return it directly.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Reads the keys into `hp` and leaves errors in the reader, so the caller must look at r.status()
// before it uses the values. The order matters in two ways: some defaults are fields read earlier,
// and each prefix() call changes where the keys after it are looked up.
void read_keys(KeyReader& r, MoonshineStreamingHParams& hp) {
    using moonshine::int_list;
    using moonshine::opt_count;
    using moonshine::opt_factor;
    // Sizes of 0 are refused by the checks below in the family's words.
    r.u32("encoder.n_layers", ceiling::layers(), hp.enc_n_layers)
        .u32("encoder.d_model", ceiling::width(), hp.enc_d_model)
        .u32("encoder.n_heads", ceiling::heads(), hp.enc_n_heads);
    // Starts a new statement because its default is the head count just read: without the key,
    // every head has its own keys and values.
    opt_count(r, "encoder.n_kv_heads", hp.enc_n_heads, ceiling::heads(), hp.enc_n_kv_heads)
        .u32("encoder.head_dim", ceiling::width(), hp.enc_head_dim)
        .u32("encoder.ffn_dim", ceiling::ff_width(), hp.enc_ffn_dim)
        .str("encoder.activation", k_any, hp.enc_activation)
        .f32("encoder.frame_ms", closed(0.0, 1.0e6), hp.frame_ms)
        .u32("encoder.frame_len", ceiling::frontend_samples(), hp.frame_len);
    // A window below 1 counts as 1.
    int_list(r, "encoder.sliding_windows", {INT32_MIN, 1 << 16, "the stream ceiling"}, hp.sliding_windows)
        .u32("decoder.n_layers", ceiling::layers(), hp.dec_n_layers)
        .u32("decoder.d_model", ceiling::width(), hp.dec_d_model)
        .u32("decoder.n_heads", ceiling::heads(), hp.dec_n_heads);
    opt_count(r, "decoder.n_kv_heads", hp.dec_n_heads, ceiling::heads(), hp.dec_n_kv_heads)
        .u32("decoder.head_dim", ceiling::width(), hp.dec_head_dim)
        .u32("decoder.ffn_dim", ceiling::ff_width(), hp.dec_ffn_dim)
        .str("decoder.activation", k_any, hp.dec_activation)
        .u32("decoder.vocab_size", ceiling::vocabulary(), hp.vocab_size)
        .u32("decoder.max_position_embeddings", ceiling::positions(), hp.max_position_embeddings)
        .opt_bool("decoder.tie_word_embeddings", false, hp.tie_word_embeddings)
        .u32("bos_token_id", moonshine::k_token_id_bounds, hp.bos_token_id)
        .u32("eos_token_id", moonshine::k_token_id_bounds, hp.eos_token_id)
        .u32("pad_token_id", moonshine::k_token_id_bounds, hp.pad_token_id)
        .u32("decoder_start_token_id", moonshine::k_token_id_bounds, hp.decoder_start_token_id);
    opt_factor(r, "partial_rotary_factor", 0.8f, positive(1.0), hp.partial_rotary_factor);
    opt_factor(r, "rope_theta", 10000.0f, ceiling::rope_base(), hp.rope_theta);
    r.opt_bool("attention_bias", false, hp.attention_bias);
    opt_count(r, "pad_head_dim_to_multiple_of", 0, moonshine::k_head_padding, hp.pad_head_dim_to_multiple_of);
    // The per-frame normalisation divides by a root of it.
    opt_factor(r, "cmvn_eps", 1e-6f, ceiling::epsilon(), hp.cmvn_eps);
    // Without the key the encoder width stands in, which then passes the comparison in check().
    // The family's own keys end with adapter_has_proj; a family key added after the prefix change
    // would be looked up under stt.frontend.
    opt_count(r, "encoder_hidden_size", hp.enc_d_model, ceiling::width(), hp.encoder_hidden_size)
        .opt_bool("adapter_has_proj", false, hp.adapter_has_proj)
        .prefix("stt.frontend.")
        .str("type", k_any, hp.frontend_type)
        .u32("sample_rate", ceiling::sample_rate(), hp.sample_rate)
        .prefix("stt.capability.")
        .opt_bool("lang_detect", false, hp.lang_detect)
        .opt_bool("translate", false, hp.translate)
        .opt_bool("timestamps", false, hp.timestamps)
        .opt_bool("streaming", true, hp.streaming);
}

// Refuses what the graph and the tensor table can't represent. Signs are checked before the
// products and the cast to size_t that rely on them, and the first failure ends the check with its
// own message.
ravlin_status check(const MoonshineStreamingHParams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_ffn_dim <= 0)
        return refuse("moonshine_streaming: encoder hparams must be positive");
    // Widened to 64 bits, since two 32-bit counts can overflow when multiplied. The encoder may be
    // wider than its heads together, as the attention matrices map between the two widths: width
    // 320 with 5 heads of 60 passes.
    if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim)
        return refuse("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                    hp.enc_n_heads, hp.enc_head_dim);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
        hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return refuse("moonshine_streaming: decoder hparams must be positive");
    // The decoder needs equality, so the same 320 with 5 heads of 60 is refused here.
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
        return refuse("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                    hp.dec_n_heads, hp.dec_head_dim);
    if (hp.enc_activation != "gelu")
        return refuse("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                    hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return refuse("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                    hp.dec_activation.c_str());
    // The tensor table always lists dec.lm_head.weight beside the token embedding, so a file with
    // tied embeddings has no place in it.
    if (hp.tie_word_embeddings)
        return refuse("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                    "separate proj_out.weight)");
    if (hp.attention_bias) return refuse("moonshine_streaming: attention_bias=true is not supported");
    if (hp.frontend_type != "raw")
        return refuse("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    // The conversion to milliseconds in moonshine_streaming_max_audio_ms divides by 16 samples and
    // holds only at this rate.
    if (hp.sample_rate != 16000)
        return refuse("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    if (hp.frame_len < 1) return refuse("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // One left and one right window per layer, in a flat list: 6 layers need 12 entries. The layer
    // count is known to be positive here, so the cast can't wrap.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return refuse("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                    hp.sliding_windows.size(), hp.enc_n_layers);
    // The adapter's tensors take their input width from encoder.d_model, so a different value here
    // would contradict their shapes.
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return refuse("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                    hp.encoder_hidden_size, hp.enc_d_model);
    // The start token is the decoder's first input; finished rows of a batched
    // decode feed the end token.
    RAVLIN_TRY(check_row_id(k_tag, "stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_token_id, hp.vocab_size,
                            "token embedding"));
    return check_row_id(k_tag, "stt.moonshine_streaming.eos_token_id", hp.eos_token_id, hp.vocab_size, "token embedding");
}

}  // namespace

// Fills `hp` from the file and accepts it only when the keys, the checks and the rotation all
// pass. After a failure `hp` may be partly filled and must not be used.
ravlin_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.moonshine_streaming.");
    read_keys(r, hp);
    // Read errors come first, so that check() doesn't judge fields that were never filled.
    RAVLIN_TRY(r.status());
    RAVLIN_TRY(check(hp));
    // The decoder rotates its heads' leading dimensions.
    return moonshine::require_rotation(r, hp.dec_head_dim, "decoder.head_dim", hp.partial_rotary_factor).status();
}

// The shared settings are applied first, so that the streaming flag set after them stands. It is
// set without looking at hp.streaming.
void apply_family_invariants(ravlin_model& model) {
    moonshine::apply_family_invariants(model);
    model.caps.supports_streaming = 1;
}

// Reads the general header, then the family's hyper-parameters, and derives the audio limit last,
// since it needs them. RAVLIN_TRY returns at the first failure, which leaves the later steps
// undone.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineStreamingHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_moonshine_streaming_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = moonshine_streaming_max_audio_ms(hp);
    return RAVLIN_OK;
}

// The adapter has one row of its position table per encoder frame, so audio with more frames than
// positions can't be encoded whole.
int32_t adapter_max_frames(const MoonshineStreamingHParams& hp) { return hp.max_position_embeddings; }

// The longest audio in milliseconds. A frame covers 4 * frame_len samples, at 16 samples per
// millisecond: 4096 positions with frame_len 80 give 4096 * 80 * 4 / 16 = 81920 ms, and 8
// positions give 160 ms. Sizes that aren't set give 0.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams& hp) {
    if (hp.max_position_embeddings <= 0 || hp.frame_len <= 0) return 0;
    const uint64_t p = static_cast<uint64_t>(hp.max_position_embeddings);
    // Unsigned 64-bit is needed: the largest 32-bit sizes give just under 2^64 before the
    // division, too much for a signed value. After it the result fits int64_t again. Multiplying
    // first also keeps frame lengths that aren't a multiple of 4 exact.
    const uint64_t by_samples = p * static_cast<uint64_t>(hp.frame_len) * 4 / 16;
    // This bound is the smaller one only for frame_len above 1000, where a frame lasts longer than
    // 250 ms.
    const uint64_t by_positions = p * 250;
    return static_cast<int64_t>(by_samples < by_positions ? by_samples : by_positions);
}

// ---- tensor table ---------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = MoonshineStreamingWeights;
using Spec = weights::TensorSpec<W>;

// Indices into the array that streaming_dims fills. The tensor specs name a size by its index, so
// a single table serves models of every size.
enum : int { kE, kD, kFrame, kAttn, kFe, kFd, kVocab, kPos, kEncLayers, kDecLayers, kProj };

// Puts the model's sizes in the slots named above. A new index needs its assignment here, or its
// size stays 0.
weights::Dims streaming_dims(const MoonshineStreamingHParams& hp, int) {
    weights::Dims d{};
    d[kE] = hp.enc_d_model, d[kD] = hp.dec_d_model, d[kFrame] = hp.frame_len;
    // The width of all heads together, in 64 bits. It can be smaller than the encoder width, which
    // is why the attention matrices have a dimension of their own.
    d[kAttn] = int64_t{hp.enc_n_heads} * hp.enc_head_dim, d[kFe] = hp.enc_ffn_dim, d[kFd] = hp.dec_ffn_dim;
    d[kVocab] = hp.vocab_size, d[kPos] = hp.max_position_embeddings;
    d[kEncLayers] = hp.enc_n_layers, d[kDecLayers] = hp.dec_n_layers;
    d[kProj] = hp.adapter_has_proj ? 1 : 0;  // the projection is a group of one tensor, or of none
    return d;
}

// Shapes have four slots; the ones not given are value-initialized.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
// Input width first, the order of ggml's dimensions. The convolution kernels follow it too: conv1
// is {5, E, 2E}, conv2 is {5, 2E, E}.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(W, member)
// `block` is a name inside RAVLIN_SLOT's expansion, not in make_table, so this works only as a
// slot of a repeated group.
#define ENC(member) RAVLIN_SLOT(W, enc_blocks[static_cast<size_t>(block)].member)

// Lists every tensor with its name, shape, kind and the member that receives it. A group opens
// with the index of its repeat count, or -1 when it occurs once. In repeated groups %d is the
// block number, and the function at the end sizes the block vector, which has to happen before a
// slot indexes it.
weights::TensorTable<W, MoonshineStreamingHParams> make_table() {
    const auto E = dim(kE), D = dim(kD), A = dim(kAttn), Fe = dim(kFe);
    weights::TensorTable<W, MoonshineStreamingHParams> t{k_tag, streaming_dims, {}};
    t.groups.push_back(
        {-1,
         {
             Spec{"enc.embedder.comp.log_k", vec(fixed(1)), 1, Kinds::f32, Fill::zeros, WS(comp_log_k)},
             Spec{"enc.embedder.linear.weight", mat(dim(kFrame), E), 2, Kinds::matrix, Fill::matrix, WS(emb_linear_w)},
             Spec{"enc.embedder.conv1.weight", {fixed(5), E, dim(kE, 2)}, 3, Kinds::kernel, Fill::kernel,
                  WS(emb_conv1_w)},
             Spec{"enc.embedder.conv1.bias", vec(dim(kE, 2)), 1, Kinds::f32, Fill::bias, WS(emb_conv1_b)},
             Spec{"enc.embedder.conv2.weight", {fixed(5), dim(kE, 2), E}, 3, Kinds::kernel, Fill::kernel,
                  WS(emb_conv2_w)},
             Spec{"enc.embedder.conv2.bias", vec(E), 1, Kinds::f32, Fill::bias, WS(emb_conv2_b)},
             Spec{"enc.final_norm.weight", vec(E), 1, Kinds::f32, Fill::ones, WS(enc_final_norm_w)},
         }});
    // Queries, keys and values go from the encoder width E to the attention width A, and the
    // output matrix goes back to E, so the residual sum fits even when A is smaller.
    t.groups.push_back(
        {kEncLayers,
         {
             Spec{"enc.blocks.%d.norm_attn.weight", vec(E), 1, Kinds::f32, Fill::ones, ENC(norm_attn_w)},
             Spec{"enc.blocks.%d.attn.q.weight", mat(E, A), 2, Kinds::matrix, Fill::matrix, ENC(attn.q_w)},
             Spec{"enc.blocks.%d.attn.k.weight", mat(E, A), 2, Kinds::matrix, Fill::matrix, ENC(attn.k_w)},
             Spec{"enc.blocks.%d.attn.v.weight", mat(E, A), 2, Kinds::matrix, Fill::matrix, ENC(attn.v_w)},
             Spec{"enc.blocks.%d.attn.out.weight", mat(A, E), 2, Kinds::matrix, Fill::matrix, ENC(attn.out_w)},
             Spec{"enc.blocks.%d.norm_ffn.weight", vec(E), 1, Kinds::f32, Fill::ones, ENC(norm_ffn_w)},
             Spec{"enc.blocks.%d.ffn.fc1.weight", mat(E, Fe), 2, Kinds::matrix, Fill::matrix, ENC(fc1_w)},
             Spec{"enc.blocks.%d.ffn.fc1.bias", vec(Fe), 1, Kinds::f32, Fill::bias, ENC(fc1_b)},
             Spec{"enc.blocks.%d.ffn.fc2.weight", mat(Fe, E), 2, Kinds::matrix, Fill::matrix, ENC(fc2_w)},
             Spec{"enc.blocks.%d.ffn.fc2.bias", vec(E), 1, Kinds::f32, Fill::bias, ENC(fc2_b)},
         },
         [](W& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), MoonshineStreamingEncBlock{}); }});
    // One row of encoder width per position; this is the table that limits the frame count in
    // adapter_max_frames.
    t.groups.push_back({-1,
                        {Spec{"adapter.pos_emb.weight", mat(E, dim(kPos)), 2, Kinds::matrix, Fill::table,
                              WS(adapter_pos_emb)}}});
    // Present once or not at all, depending on adapter_has_proj. When absent its slot is never
    // written, so the pointer must be cleared before binding.
    t.groups.push_back(
        {kProj, {Spec{"adapter.proj.weight", mat(E, D), 2, Kinds::matrix, Fill::matrix, WS(adapter_proj)}}});
    t.groups.push_back({-1,
                        {
                            Spec{"dec.token_embd.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                 WS(token_embd)},
                            Spec{"dec.final_norm.weight", vec(D), 1, Kinds::f32, Fill::ones, WS(dec_final_norm_w)},
                            Spec{"dec.lm_head.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                 WS(lm_head)},
                        }});
    // Only the decoder and feed-forward widths are passed. That suffices because check() has made
    // the width of all heads together equal to the decoder width.
    t.groups.push_back({kDecLayers, moonshine::decoder_block_specs<W>(kD, kFd),
                        [](W& w, int n) { w.dec_blocks.assign(static_cast<size_t>(n), MoonshineStreamingDecBlock{}); }});
    return t;
}

#undef WS
#undef ENC

}  // namespace

// Built at the first call and kept until the program ends, so references to it stay valid. C++
// makes the initialization of a local static safe when threads arrive together.
const weights::TensorTable<MoonshineStreamingWeights, MoonshineStreamingHParams>& moonshine_streaming_tensor_table() {
    static const weights::TensorTable<MoonshineStreamingWeights, MoonshineStreamingHParams> table = make_table();
    return table;
}

ravlin_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                MoonshineStreamingWeights& w) {
    // Null marks a model without a projection. Binding doesn't touch the slot in that case, so a
    // value from earlier use would otherwise remain.
    w.adapter_proj = nullptr;
    return weights::bind_tensors(ctx, moonshine_streaming_tensor_table(), hp, w);
}

// ---- model, session and the family record ----------------------------------------

MoonshineStreamingModel::~MoonshineStreamingModel() {
    // The stacked heads are memory of their own, created by load_weights on the primary backend,
    // and so are released apart from the tensor context. This body runs before the members and
    // bases are destroyed, while the plan still exists.
    tensors.enc_heads.free();
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

MoonshineStreamingSession::~MoonshineStreamingSession() { kv.free(); }

// Turns the public session into this family's types. A null session or one of another type fails
// the dynamic_cast. The comparison with `arch` is what makes the static_cast of the model valid.
// Callers may use `s` and `m` only after RAVLIN_OK, since `s` can be set even when the call is
// refused.
ravlin_status session_of(ravlin_session* session, MoonshineStreamingSession*& s, MoonshineStreamingModel*& m) {
    s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (!s || !s->model || s->model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    m = static_cast<MoonshineStreamingModel*>(s->model);
    return m->plan.backends.empty() ? RAVLIN_ERR_INVALID_ARGUMENT : RAVLIN_OK;
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return moonshine::load_family_header<MoonshineStreamingModel>(loader, arch, read_model_header, out);
}

// Binds the tensors first, because the stacking afterwards reads the attention weights of every
// encoder block.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    RAVLIN_TRY(moonshine::load_family_weights<MoonshineStreamingModel>(loader, params, model, k_tag,
                                                                       build_moonshine_streaming_weights));
    auto* m = static_cast<MoonshineStreamingModel*>(model);
    const MoonshineStreamingHParams& hp = m->hparams;
    std::vector<const graph::AttnWeights*> attn;
    // These pointers lead into enc_blocks, so the vector must not be resized while they are in
    // use.
    for (const MoonshineStreamingEncBlock& b : m->tensors.enc_blocks) attn.push_back(&b.attn);
    return graph::stack_heads(
        m->plan.primary, attn, hp.enc_n_heads, hp.enc_head_dim,
        moonshine::encoder_head_width(hp.enc_head_dim, hp.pad_head_dim_to_multiple_of), m->tensors.enc_heads, k_tag);
}

// Creates a session for a model of this family. Until the end the unique_ptr owns it, so a failure
// in open_session frees it and leaves `out` unchanged; on success the caller takes ownership.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MoonshineStreamingSession>();
    s->flash_encoder = s->flash_decoder = true;
    // Flash attention is on by default for both halves; the environment is read after that so it
    // can change either one.
    flash::apply_env_overrides(s->flash_encoder, s->flash_decoder);
    const int32_t layers = static_cast<MoonshineStreamingModel*>(model)->hparams.dec_n_layers;
    // One entry per decoder layer for the cross-attention keys and values, so code that indexes by
    // layer finds its slot.
    s->cross_k_host.assign(static_cast<size_t>(layers), {});
    s->cross_v_host.assign(static_cast<size_t>(layers), {});
    RAVLIN_TRY(moonshine::open_session(*s, model, params, k_tag));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

// The functions through which the runtime reaches this family. session_of and init_context compare
// the address of this object, not its name, so a copy of it would not be recognized. With
// common_beginning, a stream commits the beginning that its recent partial decodes share.
const Arch arch = {
    .name = "moonshine_streaming",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = moonshine_streaming_run,
    .run_batch = moonshine_streaming_run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
    .stable_prefix = StablePrefix::common_beginning,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::moonshine_streaming
