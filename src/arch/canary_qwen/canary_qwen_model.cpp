// The weight table, the model and session, the load-time preparation (folded
// batch norm, F32 promotions), the skeleton's tables and the family record.
#include "arch/canary_qwen/canary_qwen.h"
#include "audio_llm/messages.h"
#include "base/log.h"
#include "core/model.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/promote_f32.h"
#include "runtime/weights.h"

namespace ravlin::canary_qwen {

namespace {

using W = CanaryQwenWeights;
using Spec = weights::TensorSpec<W>;
using weights::dim;
using weights::Fill;
using weights::Kinds;

// These are slots in the weights::Dims array, not sizes. The tensor table names a slot through
// dim(kX), and canary_qwen_dims supplies its value for the model being loaded, so one static table
// serves models of any width.
enum : int { kD, kH, kO, kQ, kKV, kHd, kI, kV, kDecLayers };

// The head width has its own key, so the query and key/value widths are products and need not
// equal hidden_size. With 4 heads, 2 key/value heads and a head_dim of 8, kQ is 32 and kKV is 16.
// One factor is widened to int64_t first so that the product is not formed in 32 bits.
weights::Dims canary_qwen_dims(const CanaryQwenHParams& hp, int) {
    const audio_llm::DecoderKeys& d = hp.decoder;
    weights::Dims x{};
    x[kD] = hp.encoder.d_model, x[kH] = d.hidden_size, x[kO] = hp.perception.output_dim;
    x[kQ] = int64_t{d.n_heads} * d.head_dim, x[kKV] = int64_t{d.n_kv_heads} * d.head_dim, x[kHd] = d.head_dim;
    x[kI] = d.intermediate_size, x[kV] = d.vocab_size, x[kDecLayers] = d.n_layers;
    return x;
}

// Extents left out of the braces are value-initialised. The rank given beside each table entry
// says how many of the four count.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

// Holds the projection and the decoder only; the encoder's tensors come from encoder_table.
// Extents follow ggml's order with the input width first, so enc.proj.weight is {d_model,
// output_dim} and its bias has output_dim entries.
weights::TensorTable<W, CanaryQwenHParams> make_table() {
    weights::TensorTable<W, CanaryQwenHParams> t{k_tag, canary_qwen_dims, {}};
    t.groups.push_back({-1,
                        {
                            Spec{"enc.proj.weight", mat(dim(kD), dim(kO)), 2, Kinds::matrix, Fill::matrix,
                                 RAVLIN_SLOT(W, proj_w)},
                            Spec{"enc.proj.bias", vec(dim(kO)), 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(W, proj_b)},
                            Spec{"dec.token_embd.weight", mat(dim(kH), dim(kV)), 2, Kinds::matrix, Fill::matrix,
                                 RAVLIN_SLOT(W, dec.token_embd)},
                            Spec{"dec.output_norm.weight", vec(dim(kH)), 1, Kinds::f32, Fill::ones,
                                 RAVLIN_SLOT(W, dec.output_norm)},
                        }});
    t.groups.push_back(audio_llm::decoder_block_group<W>({kH, kQ, kKV, kHd, kI, kDecLayers}, true));
    return t;
}

// The FastConformer table's encoder groups under this family's tag.
const parakeet::ParakeetTensorTable& encoder_table() {
    // The parakeet table is copied before it is changed, so that family keeps its own tag and its
    // full list of groups. The resize keeps the leading k_encoder_groups groups, which relies on
    // the encoder's groups standing first in that table.
    static const parakeet::ParakeetTensorTable t = [] {
        parakeet::ParakeetTensorTable e = parakeet::parakeet_tensor_table();
        e.tag = k_tag;
        e.groups.resize(parakeet::k_encoder_groups);
        return e;
    }();
    return t;
}

}  // namespace

// Sizes come from the file's header, while biases, batch norm, the regular attention style and the
// -1 contexts are fixed for this family. Both the binding of the weights and the list of batched
// matrices go through this function, so the two work from the same shapes.
parakeet::ParakeetHParams encoder_hparams(const CanaryQwenHParams& hp) {
    parakeet::ParakeetHParams e;
    e.n_layers = hp.encoder.n_layers;
    e.d_model = hp.encoder.d_model;
    e.n_heads = hp.encoder.n_heads;
    e.d_ff = hp.encoder.d_ff;
    e.conv_kernel = hp.encoder.conv_kernel;
    e.subsampling_factor = hp.encoder.subsampling_factor;
    e.subsampling_channels = hp.encoder.subsampling_channels;
    e.pos_emb_max_len = hp.encoder.pos_emb_max_len;
    e.use_bias = true;
    e.xscaling = false;
    e.att_context_left = -1;
    e.att_context_right = -1;
    e.att_context_style = parakeet::k_style_regular;
    e.conv_norm_type = parakeet::k_conv_norm_batch;
    e.num_mels = hp.frontend.num_mels;
    e.sample_rate = hp.frontend.sample_rate;
    e.hop_length = hp.frontend.hop_length;
    return e;
}

const weights::TensorTable<CanaryQwenWeights, CanaryQwenHParams>& canary_qwen_tensor_table() {
    static const weights::TensorTable<CanaryQwenWeights, CanaryQwenHParams> t = make_table();
    return t;
}

const parakeet::ParakeetTensorTable& canary_qwen_encoder_table() { return encoder_table(); }

// The encoder goes into w.enc under its own table and hyperparameters, then the projection and
// decoder go into the rest of w. A failure in the first bind returns before the second is tried.
ravlin_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(weights::bind_tensors(ctx, encoder_table(), encoder_hparams(hp), w.enc));
    return weights::bind_tensors(ctx, canary_qwen_tensor_table(), hp, w);
}

// Each context holds tensor descriptions and the buffer beside it holds their data. The pairs are
// filled through out-parameters by fuse_batch_norm and the two promotions, any of which may have
// left its pair null, for instance when a load stopped early.
CanaryQwenModel::~CanaryQwenModel() {
    enc_qkv.free();
    if (bn_ctx) ggml_free(bn_ctx);
    bn_ctx = nullptr;
    safe_buffer_free(bn_buf);
    bn_buf = nullptr;
    if (conv_f32_ctx) ggml_free(conv_f32_ctx);
    conv_f32_ctx = nullptr;
    safe_buffer_free(conv_f32_buf);
    conv_f32_buf = nullptr;
    if (linear_f32_ctx) ggml_free(linear_f32_ctx);
    linear_f32_ctx = nullptr;
    safe_buffer_free(linear_f32_buf);
    linear_f32_buf = nullptr;
}

// ---- Load-time preparation ------------------------------------------------------------------

ravlin_status fuse_batch_norm(CanaryQwenModel& m) {
    // With no blocks there is nothing to fold. This test stands before the backend test, so an
    // encoder of zero blocks passes even with an empty plan, and bn_ctx and bn_buf stay untouched.
    if (m.weights.enc.blocks.empty()) return RAVLIN_OK;
    if (m.plan.backends.empty()) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Folding replaces the four batch norm tensors by one multiply and one add: scale = weight /
    // sqrt(variance + eps) and shift = bias - mean x scale. Weight 2, bias 0.5, mean 1 and
    // variance 3 give about 1.1547 and -0.6547. The result is placed on the plan's last backend,
    // not on the primary.
    return parakeet::fold_block_batch_norm(m.weights.enc.blocks, m.hparams.encoder.d_model, m.plan.backends.back(),
                                           &m.bn_ctx, &m.bn_buf);
}

// The slots are addresses of the block's tensor pointers, so the helper can point them at the F32
// copies. There is no test of the backend kind here, unlike for the linears, and the depthwise
// kernel is promoted along with the two pointwise ones.
ravlin_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& m) {
    std::vector<ggml_tensor**> slots;
    for (parakeet::ParakeetBlock& b : m.weights.enc.blocks)
        slots.insert(slots.end(), {&b.pointwise1_w, &b.depthwise_w, &b.pointwise2_w});
    load_common::PromoteMessages msg;
    msg.alloc_failed = "canary_qwen: conv F16->F32 promotion buffer alloc failed";
    msg.no_trait = "canary_qwen: no f16 to_float trait \xE2\x80\x94 skipping conv promotion";
    msg.done = "canary_qwen: promoted %zu F16 conv weights to F32";
    return load_common::promote_to_f32(m.plan.primary, GGML_TYPE_F16, slots, msg, &m.conv_f32_ctx, &m.conv_f32_buf,
                                       &m.n_conv_promoted);
}

ravlin_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& m) {
    // Any primary other than the CPU leaves the BF16 weights as they are and still reports
    // success.
    if (!m.plan.primary || m.plan.primary_kind != BackendKind::cpu || !is_cpu_like_kind(m.plan.primary_kind))
        return RAVLIN_OK;
    CanaryQwenWeights& w = m.weights;
    // The list has 1 front matrix, 9 for each encoder block, the projection and the embedding, and
    // 7 for each decoder block. Two blocks on each side make 1 + 18 + 2 + 14 = 35. Gate and up are
    // listed singly because they are not packed together yet at this point.
    std::vector<ggml_tensor**> slots = {&w.enc.pre_encode.out_w};
    for (parakeet::ParakeetBlock& b : w.enc.blocks)
        slots.insert(slots.end(), {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                                   &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w});
    slots.insert(slots.end(), {&w.proj_w, &w.dec.token_embd});
    for (audio_llm::DecoderBlock& b : w.dec.blocks)
        slots.insert(slots.end(), {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down});
    load_common::PromoteMessages msg;
    msg.alloc_failed = "canary_qwen: BF16\xE2\x86\x92" "F32 linear promotion buffer alloc failed";
    msg.no_trait = "canary_qwen: no bf16 to_float trait \xE2\x80\x94 skipping linear promotion";
    msg.done = "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend";
    return load_common::promote_to_f32(m.plan.primary, GGML_TYPE_BF16, slots, msg, &m.linear_f32_ctx,
                                       &m.linear_f32_buf, &m.n_linear_promoted);
}

namespace {

// Every block's weights against the geometry the graph builds with.
ravlin_status check_encoder_blocks(const CanaryQwenModel& m) {
    conformer::BlockParams p;
    p.d_model = m.hparams.encoder.d_model;
    p.n_heads = m.hparams.encoder.n_heads;
    p.conv_kernel = m.hparams.encoder.conv_kernel;
    // Stops at the first block that does not fit, so a bad file yields one refusal instead of one
    // for every block.
    for (const parakeet::ParakeetBlock& b : m.weights.enc.blocks) RAVLIN_TRY(conformer::check_block_view(b.view(), p, k_tag));
    return RAVLIN_OK;
}

// The order matters. The fold and the promotions change what the block's pointers refer to, so the
// geometry check comes after them and sees the tensors that the graph will use. Stacking comes
// last because it takes its inputs from those final pointers.
ravlin_status prepare(CanaryQwenModel& m) {
    RAVLIN_TRY(fuse_batch_norm(m));
    RAVLIN_TRY(promote_conv_pw_to_f32_on_cpu(m));
    RAVLIN_TRY(promote_linears_bf16_to_f32_on_cpu(m));
    RAVLIN_TRY(check_encoder_blocks(m));
    // The inputs are copied as plain pointers, so collecting them before the promotions would
    // stack the old BF16 tensors. Only qkv_w and qkv_b are passed by address, since stack_qkv
    // fills them in.
    std::vector<conformer::QkvSlots> slots;
    for (parakeet::ParakeetBlock& b : m.weights.enc.blocks)
        slots.push_back({b.linear_q_w, b.linear_q_b, b.linear_k_w, b.linear_k_b, b.linear_v_w, b.linear_v_b,
                         b.linear_out_w, &b.qkv_w, &b.qkv_b});
    return conformer::stack_qkv(m.plan.primary, slots, m.enc_qkv, k_tag);
}

}  // namespace

// ---- Tables of the skeleton ---------------------------------------------------------------

const audio_llm::DecoderTable& decoder_table() {
    // Built once, on first use, and then kept for the life of the program. decoder_of hands out
    // its address, so it must not become a local or a temporary.
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d{};
        audio_llm::DecoderMessages& m = d.msg;
        m.prefill_invalid = "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)";
        // The four arguments follow the order of the text. A prefix of 14, 10 audio positions and
        // a suffix of 5 need a prompt of 29; any other prompt length is what this line reports.
        m.prefill_lengths = "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)";
        audio_llm::set_row_messages(m, k_tag);
        audio_llm::chunk_as_prefill(m);
        // The batched builders log only their argument check.
        audio_llm::set_batched_invalid(m, k_tag);
        d.names.audio = "dec.audio_in";
        d.names.logits = "dec.logits_raw.gen0";
        d.audio_optional = true;
        d.name_middle = true;
        return d;
    }();
    return t;
}

const audio_llm::RunTable& run_table() {
    static const audio_llm::RunTable t = [] {
        // The shared defaults for the tag come first and the assignments below replace some of
        // them, so moving this call down would lose them.
        audio_llm::RunTable r = audio_llm::run_table_for(k_tag);
        audio_llm::set_memory_messages(r, k_tag);
        // The batched passes get the same sizes as their single counterparts, 32 for prefill and
        // 16 for a step.
        r.prefill_mib = 32;
        r.step_mib = 16;
        r.bprefill_mib = 32;
        r.bstep_mib = 16;
        r.site_prefill = 994;
        r.site_step = 1134;
        r.site_bprefill = 1525;
        r.site_bstep = 1609;
        r.context_failed = "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.";
        r.prefill_compute = "canary_qwen run: prefill compute failed (%d)";
        r.step_compute = "canary_qwen run: step compute failed (%d)";
        r.poll_abort = false;  // polled once, at the start of a run
        return r;
    }();
    return t;
}

// The result only borrows: keys and w point into m, so the model must outlive every Decoder made
// from it.
audio_llm::Decoder decoder_of(const CanaryQwenModel& m) {
    audio_llm::Decoder d;
    d.table = &decoder_table();
    d.keys = &m.hparams.decoder;
    d.w = &m.weights.dec;
    return d;
}

// ---- Slots ----------------------------------------------------------------------------------

namespace {

// Creates the model object and fills its tokenizer, hyperparameters, chat data and prompt ids.
// load_weights depends on this having succeeded, since it reads m.hparams and casts the base
// pointer back to CanaryQwenModel.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return audio_llm::new_model<CanaryQwenModel>(arch, out, [&loader](CanaryQwenModel& m) {
        return read_canary_qwen_header(loader, m, m.tok, m.hparams, m.chat, m.prefix_ids, m.suffix_ids);
    });
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto& m = static_cast<CanaryQwenModel&>(*base);
    // Token ids are checked before any weights are loaded. Ids run from 0 to the vocabulary size
    // less one, so an id equal to the size is already refused.
    RAVLIN_TRY(check_file_token_ids(m.hparams));
    audio_llm::LoadSpec load = audio_llm::family_load_spec(m, k_messages, m.hparams.frontend, m.hparams.decoder,
                                                           build_canary_qwen_weights);
    // The preparation has to run before the decoder's gate and up matrices are packed into
    // gate_up. Run later, it would promote the single matrices while the packed one kept BF16.
    load.before_pack = [&m](audio_llm::Model&) { return prepare(m); };
    load.batched = [&m] { return weights::batched_matrices(encoder_table(), encoder_hparams(m.hparams), m.weights.enc); };
    return audio_llm::load_weights(loader, params, m, load);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    // The doubled parentheses keep the comma between the template arguments from splitting the
    // macro's argument. The cache length stands both as the argument 2048 and inside the message
    // text, so a change must touch both.
    RAVLIN_TRY((audio_llm::new_session<CanaryQwenModel, CanaryQwenSession>(
        arch, model, params, out, decoder_of, 2048,
        "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) "
        "\xE2\x80\x94 out of memory.")));
    // The encoder runs without flash attention unless the environment forces it.
    auto* s = static_cast<CanaryQwenSession*>(*out);
    // These values are the defaults and are passed by reference, so they must be set before the
    // overrides are applied. The outcome then replaces whatever flags the new session started
    // with.
    bool enc = false, dec = true;
    flash::apply_env_overrides(enc, dec);
    s->enc_use_flash = enc;
    s->dec_use_flash = dec;
    return RAVLIN_OK;
}

}  // namespace

// load_header creates the model, load_weights completes it and init_context builds a session on
// top. Designated initialisers must keep the order in which Arch declares its fields.
const Arch arch = {
    .name = "canary_qwen",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::canary_qwen
