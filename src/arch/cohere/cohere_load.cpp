/*
 * Loads a Cohere ASR model from a GGUF file and registers the family through the slots of `arch`.
 * The header step comes first: it creates the model and fills in its hyper-parameters, tokenizer
 * ids and a provisional geometry. The weight step relies on that state, checks the token embedding
 * against it and replaces the geometry before the shared encoder-decoder code binds the tensors.
 * Session creation is passed straight to the shared code, and the family description and tensor
 * table are built once, on first use.
 */
#include "arch/cohere/cohere.h"

#include <memory>

#include "arch/moonshine/moonshine.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::cohere {

// The initializers are positional, so their order must follow the fields of FamilyKeys.
const encdec::FamilyKeys k_keys = {
    k_tag,
    "stt.cohere.",
    true,
    {"decoder.n_layers", "decoder.hidden_size", "decoder.n_heads", "decoder.inner_size", "decoder.max_seq_len"},
    "hidden",
    true,
    " (only \"hann\" is implemented)",
    " (only \"per_feature\" is implemented)",
    " (only \"reflect\" and \"constant\" are implemented)",
};

// All keys are read before any value is checked, so a missing key is reported ahead of an invalid
// value elsewhere. RAVLIN_TRY returns at the first failure and leaves hp partly filled. The last
// check needs 10 + 2 positions: a max_seq_len of 12 passes and 11 is refused.
ravlin_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(encdec::read_encoder_keys(ctx, k_keys, hp.encoder));
    RAVLIN_TRY(encdec::read_decoder_sizes(ctx, k_keys, hp.decoder));
    // The activation may be any string here, and the two head flags default to true when their
    // keys are absent.
    RAVLIN_TRY(KeyReader(ctx, k_tag, k_keys.prefix)
                   .str("decoder.activation", k_any, hp.decoder.activation)
                   .u32("decoder_start_token_id", ceiling::token_id(0),
                        hp.decoder_start_token_id)
                   .opt_bool("head.log_softmax", true, hp.log_softmax)
                   .opt_bool("head.tied_weights", true, hp.tied_weights)
                   .status());
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, k_keys, hp.frontend));

    RAVLIN_TRY(encdec::check_encoder(k_keys, hp.encoder));
    RAVLIN_TRY(encdec::check_decoder(k_keys, hp.decoder));
    RAVLIN_TRY(encdec::check_frontend(k_keys, hp.frontend));
    RAVLIN_TRY(encdec::check_audio_window(k_keys, hp.encoder, hp.frontend));
    // The task prompt and the tokens kept free for output must fit the decoder context.
    if (hp.decoder.max_positions < k_prompt_reserve + k_extra_reserve)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: stt.cohere.decoder.max_seq_len = %d leaves no room after the %d-token prompt "
                                "and the %d tokens kept for output",
                                hp.decoder.max_positions, k_prompt_reserve, k_extra_reserve);
    return RAVLIN_OK;
}

int64_t cohere_max_audio_ms(const CohereHParams& hp) { return encdec::max_audio_ms(hp.encoder, hp.frontend); }

ravlin_status read_cohere_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, CohereHParams& hp) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    RAVLIN_TRY(encdec::read_common_header(loader.gguf, model, tokenizer, k_tag));
    RAVLIN_TRY(read_cohere_hparams(loader.gguf, hp));
    // Needs the hyper-parameters just read, so it cannot move above them.
    encdec::set_session_limits(model, hp.encoder, hp.decoder, hp.frontend, k_prompt_reserve, k_extra_reserve);
    // The size is the tokenizer's piece count, not a key of the file, so the tokenizer must have
    // been read by now.
    hp.vocab_size = static_cast<int32_t>(tokenizer.pieces.size());
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id;
    // A missing bos_id is tolerated and stays negative; a missing end token fails the load.
    if (hp.eos_id < 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return RAVLIN_OK;
}

ravlin_status check_embedding_rows(const CohereHParams& hp, int64_t rows) {
    // Spare rows are allowed: 100 pieces with 128 rows pass, 129 pieces do not.
    if (hp.vocab_size > rows)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: tokenizer has %d pieces but dec.embed.token.weight has %lld rows", hp.vocab_size,
                                static_cast<long long>(rows));
    // Tested separately because the end id comes from its own key and could exceed the rows even
    // when the piece count fits; the largest valid id is rows - 1.
    if (hp.eos_id >= rows)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: eos_token_id %d is beyond the %lld rows of dec.embed.token.weight", hp.eos_id,
                                static_cast<long long>(rows));
    return RAVLIN_OK;
}

const encdec::Family& family() {
    // A function-local static is initialized once, even with several threads, and keeps its
    // address, which matters because each model stores a pointer to it.
    static const encdec::Family f = {
        k_tag,
        encdec::Style::cohere,
        {"dec.blocks.%d", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out", "dec.final_norm",
         nullptr, "head.bias", "enc_dec_proj"},
        false,
        true,
    };
    return f;
}

const encdec::TensorTable& tensor_table() {
    static const encdec::TensorTable t = encdec::make_tensor_table(family());
    return t;
}

// `vocab` is a parameter because the two load steps pass different counts: first the tokenizer's
// pieces, then the embedding's rows.
encdec::Geometry geometry_of(const CohereHParams& hp, int32_t vocab) {
    encdec::Geometry g;
    g.encoder = hp.encoder;
    g.decoder = hp.decoder;
    g.num_mels = hp.frontend.num_mels;
    g.vocab = vocab;
    g.bridge = true;
    g.log_softmax = hp.log_softmax;
    return g;
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    // The unique_ptr frees the model if a later step fails; *out is written only on success, when
    // ownership passes to the caller.
    auto model = std::make_unique<CohereModel>();
    model->arch = &arch;
    model->family = &family();
    // The invariants come first so that the file's capability keys override them.
    moonshine::apply_family_invariants(*model);
    RAVLIN_TRY(read_cohere_header(loader, *model, model->tok, model->hp));
    // Copied into the base class's fields, where the shared code, which knows nothing of
    // CohereHParams, can find them.
    model->frontend = model->hp.frontend;
    model->eos_id = model->hp.eos_id;
    model->geo = geometry_of(model->hp, model->hp.vocab_size);
    *out = model.release();
    return RAVLIN_OK;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    // The cast is unchecked: `base` must be the model created by load_header.
    auto& m = *static_cast<CohereModel*>(base);
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    // The head is the token embedding: its rows are the vocabulary.
    ggml_tensor* e = ggml_get_tensor(m.weight_ctx, "dec.embed.token.weight");
    if (!e) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "cohere: missing tensor \"dec.embed.token.weight\"");
    // The tensor's kind is checked before its dimensions are interpreted as width and rows.
    if (!weights::kinds_checked(e, weights::Kinds::matrix, k_tag, e->name)) return RAVLIN_ERR_GGUF_LOAD;
    if (e->ne[0] != m.hp.decoder.d_model)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                                static_cast<long long>(e->ne[0]), static_cast<long long>(m.hp.decoder.d_model));
    RAVLIN_TRY(check_embedding_rows(m.hp, e->ne[1]));
    // From here the vocabulary is the row count, since the shared head gives one output per row:
    // 100 pieces with 128 rows make it 128. The row check above has to come first.
    m.geo = geometry_of(m.hp, static_cast<int32_t>(e->ne[1]));
    return encdec::load_model_weights(loader, params, tensor_table(), m, true);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return encdec::init_context_slot(model, arch, params, out);
}

}  // namespace

// The header's extern declaration gives this const object external linkage and lets load_header
// take its address before this definition.
const Arch arch = {
    .name = k_arch_name,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = cohere_run,
    .run_batch = cohere_run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::cohere
