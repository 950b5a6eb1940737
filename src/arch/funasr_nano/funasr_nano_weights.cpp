// Fun-ASR-Nano weights: the tensor table, the load slots and the family record.
#include <memory>

#include "arch/funasr_nano/funasr_nano.h"
#include "base/log.h"
#include "core/model.h"
#include "ggml.h"
#include "runtime/weights.h"

namespace ravlin::funasr_nano {
namespace {

using W = FunAsrNanoWeights;
using Entry = weights::TensorSpec<W>;
using weights::dim;
using weights::Fill;
using weights::Kinds;

// These are indices into weights::Dims, filled by funasr_nano_dims. The last, kLayers, is 17, so
// 18 slots are in use. A new entry also needs its assignment there, or its extent stays 0.
enum : int { kDin, kD, kFF, kK, kBlocks, kTp, kEnc, kPre, kLlm, kAff, kAdBlocks, kH, kQ, kKV, kHd, kI, kV, kLayers };
// Tells the shared encoder groups which indices hold their sizes. It is constexpr because
// make_table passes it as a template argument.
constexpr sanm::SanmDims k_sanm{kDin, kD, kFF, kK, kBlocks, kTp};

// Turns one model's hyper-parameters into the numbers behind the dim(...) indices. The table
// itself holds no sizes, so a single table serves every model.
weights::Dims funasr_nano_dims(const FunAsrNanoHParams& hp, int) {
    weights::Dims d{};
    d[kDin] = hp.enc.d_input, d[kD] = hp.enc.d_model, d[kFF] = hp.enc.d_ff, d[kK] = hp.enc.kernel_size;
    // kBlocks leaves one encoder block out of the count: n_blocks = 50 gives 49.
    d[kBlocks] = hp.enc.n_blocks - 1, d[kTp] = hp.enc.tp_blocks;
    d[kEnc] = hp.encoder_dim, d[kPre] = hp.pre_ffn_dim, d[kLlm] = hp.llm_dim, d[kAff] = hp.block_ffn_dim;
    d[kAdBlocks] = hp.adaptor_n_blocks;
    // The query width is heads times head width and need not equal hidden_size: 16 heads of 128
    // give 2048 even where hidden_size is 1024. The int64_t makes the product 64-bit.
    d[kH] = hp.hidden_size, d[kQ] = int64_t{hp.dec_n_heads} * hp.head_dim;
    d[kKV] = int64_t{hp.n_kv_heads} * hp.head_dim, d[kHd] = hp.head_dim, d[kI] = hp.intermediate_size;
    d[kV] = hp.vocab_size, d[kLayers] = hp.n_layers;
    return d;
}

#define S(member) RAVLIN_SLOT(W, member)
// Gives a reference to one tensor pointer of adaptor block b, for the binder to fill. The index is
// unchecked, so w.adaptor must already have its blocks, which the last lambda of the adaptor group
// sees to.
#define A(m) [](W& w, int b) -> ggml_tensor*& { return w.adaptor[static_cast<size_t>(b)].m; }

weights::TensorTable<W, FunAsrNanoHParams> make_table() {
    weights::TensorTable<W, FunAsrNanoHParams> t{k_tag, funasr_nano_dims, {}};
    sanm::add_sanm_encoder_groups<W, FunAsrNanoHParams, &W::enc, k_sanm>(t);
    // A group count of -1 marks tensors that occur once, with no %d in the name. Extents follow
    // ggml order, input width first: linear1 maps kEnc to kPre and linear2 maps kPre to kLlm.
    t.groups.push_back(
        {-1,
         {Entry{"adaptor.linear1.weight", {dim(kEnc), dim(kPre)}, 2, Kinds::matrix, Fill::matrix, S(linear1_w)},
          Entry{"adaptor.linear1.bias", {dim(kPre)}, 1, Kinds::f32, Fill::bias, S(linear1_b)},
          Entry{"adaptor.linear2.weight", {dim(kPre), dim(kLlm)}, 2, Kinds::matrix, Fill::matrix, S(linear2_w)},
          Entry{"adaptor.linear2.bias", {dim(kLlm)}, 1, Kinds::f32, Fill::bias, S(linear2_b)}}});
    // The attention matrices are D by D, so a block keeps the decoder's width. Only the
    // feed-forward part widens to F, and fc2 brings it back to D.
    const auto D = dim(kLlm), F = dim(kAff);
    // The group repeats d[kAdBlocks] times, with the block index in place of %d. The closing
    // lambda replaces w.adaptor with n empty blocks, which drops pointers from an earlier bind and
    // gives the slots valid elements to refer to.
    t.groups.push_back({kAdBlocks,
                        {
                            Entry{"adaptor.blocks.%d.norm_attn.weight", {D}, 1, Kinds::f32, Fill::ones, A(norm_attn_w)},
                            Entry{"adaptor.blocks.%d.norm_attn.bias", {D}, 1, Kinds::f32, Fill::zeros, A(norm_attn_b)},
                            Entry{"adaptor.blocks.%d.attn.q.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, A(q_w)},
                            Entry{"adaptor.blocks.%d.attn.q.bias", {D}, 1, Kinds::f32, Fill::bias, A(q_b)},
                            Entry{"adaptor.blocks.%d.attn.k.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, A(k_w)},
                            Entry{"adaptor.blocks.%d.attn.k.bias", {D}, 1, Kinds::f32, Fill::bias, A(k_b)},
                            Entry{"adaptor.blocks.%d.attn.v.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, A(v_w)},
                            Entry{"adaptor.blocks.%d.attn.v.bias", {D}, 1, Kinds::f32, Fill::bias, A(v_b)},
                            Entry{"adaptor.blocks.%d.attn.out.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, A(out_w)},
                            Entry{"adaptor.blocks.%d.attn.out.bias", {D}, 1, Kinds::f32, Fill::bias, A(out_b)},
                            Entry{"adaptor.blocks.%d.norm_ffn.weight", {D}, 1, Kinds::f32, Fill::ones, A(norm_ffn_w)},
                            Entry{"adaptor.blocks.%d.norm_ffn.bias", {D}, 1, Kinds::f32, Fill::zeros, A(norm_ffn_b)},
                            Entry{"adaptor.blocks.%d.ffn.fc1.weight", {D, F}, 2, Kinds::matrix, Fill::matrix, A(fc1_w)},
                            Entry{"adaptor.blocks.%d.ffn.fc1.bias", {F}, 1, Kinds::f32, Fill::bias, A(fc1_b)},
                            Entry{"adaptor.blocks.%d.ffn.fc2.weight", {F, D}, 2, Kinds::matrix, Fill::matrix, A(fc2_w)},
                            Entry{"adaptor.blocks.%d.ffn.fc2.bias", {D}, 1, Kinds::f32, Fill::bias, A(fc2_b)},
                        },
                        [](W& w, int n) { w.adaptor.assign(static_cast<size_t>(n), AdaptorBlock{}); }});
    // Kept as a named variable because find has to be set before the entry is copied into its
    // group.
    Entry embd{"dec.token_embd.weight", {dim(kH), dim(kV)}, 2, Kinds::matrix, Fill::matrix, S(dec.token_embd)};
    embd.find = audio_llm::find_tied_token_embd;
    t.groups.push_back({-1, {embd}});
    // The braces list decoder indices by position: hidden, query, key/value and head widths,
    // feed-forward width, layer count. Swapping two would still compile and give wrong shapes.
    t.groups.push_back(audio_llm::decoder_block_group<W>({kH, kQ, kKV, kHd, kI, kLayers}, true, true));
    // The table has no entry of its own for an output projection. Besides its blocks, the decoder
    // binds just the token embedding and this norm.
    t.groups.push_back(
        {-1, {Entry{"dec.output_norm.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, S(dec.output_norm)}}});
    return t;
}

#undef A
#undef S

// The non-null texts are format strings, so their placeholders must keep their kind and order, as
// in vocab_mismatch, where the tokenizer's size comes before the decoder's.
const audio_llm::FamilyMessages k_messages = {
    .tag = k_tag,
    .chat_piece_missing = "funasr_nano: chat-template piece \"%s\" not in tokenizer",
    .vocab_mismatch = "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)",
    .no_eos = "funasr_nano: GGUF tokenizer has no eos_token_id",
    .token_outside = nullptr,
    .frontend_rates = nullptr,
    .frontend_rejected = nullptr,
    .key_wrong_type = nullptr,
};

// The table into the weights; gate and up of a layer must share their type
// before they are packed.
ravlin_status bind_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
    // Binding comes first because the type check reads the bound tensors of w.dec. A failed bind
    // returns before any of them is looked at.
    RAVLIN_TRY(weights::bind_tensors(ctx, funasr_nano_tensor_table(), hp, w));
    return audio_llm::check_gate_up_types(w.dec, "funasr_nano: ffn gate/up dtype mismatch at layer %d");
}

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    // new_model creates the object and runs the lambda on it, so the reference to loader is used
    // only during this call.
    return audio_llm::new_model<FunAsrNanoModel>(arch, out, [&loader](FunAsrNanoModel& m) -> ravlin_status {
        RAVLIN_TRY(read_model_header(loader, m, m.tok, m.hparams, m.chat, m.chat_template));
        // Derived after read_model_header has filled hparams. load_weights and decoder_of both
        // rely on this copy, so a later change to hparams would not reach them.
        m.dec_keys = decoder_keys(m.hparams);
        return RAVLIN_OK;
    });
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    // An unchecked cast: it holds because load_header of the same record creates a
    // FunAsrNanoModel.
    auto& m = static_cast<FunAsrNanoModel&>(*model);
    audio_llm::LoadSpec load = audio_llm::family_load_spec(m, k_messages, audio_llm::FrontendKeys{}, m.dec_keys,
                                                           bind_weights, &funasr_nano_tensor_table());
    load.frontend = nullptr;  // the Kaldi front end below, not the log-mel one
    // The old front end is dropped first, so a failure in make_frontend does not leave a previous
    // one in place. run refuses a model whose front end is null.
    load.prepare = [&m](audio_llm::Model&) {
        m.frontend.reset();
        return make_frontend(m.hparams, m.frontend);
    };
    return audio_llm::load_weights(loader, params, m, load);
}

}  // namespace

// Built on first use and shared by bind_weights and the load spec. The reference stays valid for
// the life of the process.
const weights::TensorTable<FunAsrNanoWeights, FunAsrNanoHParams>& funasr_nano_tensor_table() {
    static const weights::TensorTable<FunAsrNanoWeights, FunAsrNanoHParams> table = make_table();
    return table;
}

// Copies values only, so the result does not depend on hp afterwards. Two fields change name on
// the way: dec_n_heads becomes n_heads and dec_activation becomes hidden_act.
audio_llm::DecoderKeys decoder_keys(const FunAsrNanoHParams& hp) {
    audio_llm::DecoderKeys d;
    d.n_layers = hp.n_layers;
    d.hidden_size = hp.hidden_size;
    d.intermediate_size = hp.intermediate_size;
    d.n_heads = hp.dec_n_heads;
    d.n_kv_heads = hp.n_kv_heads;
    d.head_dim = hp.head_dim;
    d.hidden_act = hp.dec_activation;
    d.rms_norm_eps = hp.rms_norm_eps;
    d.rope_theta = hp.rope_theta;
    d.max_position_embeddings = hp.max_position_embeddings;
    d.tie_word_embeddings = hp.tie_word_embeddings;
    d.vocab_size = hp.vocab_size;
    return d;
}

// load_header above and init_context in the session code already name this record, so it needs its
// declaration in the header, which also gives the const object external linkage.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::funasr_nano
