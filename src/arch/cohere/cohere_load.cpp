#include "arch/cohere/cohere.h"

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::cohere {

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

ravlin_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(encdec::read_encoder_keys(ctx, k_keys, hp.encoder));
    RAVLIN_TRY(encdec::read_decoder_sizes(ctx, k_keys, hp.decoder));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.cohere.decoder.activation", k_tag, hp.decoder.activation));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.cohere.decoder_start_token_id", k_tag, hp.decoder_start_token_id));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.cohere.head.log_softmax", k_tag, true, hp.log_softmax));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.cohere.head.tied_weights", k_tag, true, hp.tied_weights));
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, k_keys, hp.frontend));

    RAVLIN_TRY(encdec::check_encoder(k_keys, hp.encoder));
    RAVLIN_TRY(encdec::check_decoder(k_keys, hp.decoder));
    return encdec::check_frontend(k_keys, hp.frontend);
}

int64_t cohere_max_audio_ms(const CohereHParams& hp) { return encdec::max_audio_ms(hp.encoder, hp.frontend); }

// load_header comes with the weight table and the family record; it runs:
//   auto model = std::make_unique<CohereModel>();
//   model->arch = &arch;
//   apply_family_invariants(*model);  // TODO(model phase): the Moonshine families' one body
//   RAVLIN_TRY(read_cohere_header(loader, *model, model->tok, model->hp));  // failure: model destroyed
ravlin_status read_cohere_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, CohereHParams& hp) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    RAVLIN_TRY(encdec::read_common_header(loader.gguf, model, tokenizer));
    RAVLIN_TRY(read_cohere_hparams(loader.gguf, hp));
    encdec::set_session_limits(model, hp.encoder, hp.decoder, hp.frontend, k_prompt_reserve, k_extra_reserve);
    hp.vocab_size = static_cast<int32_t>(tokenizer.pieces.size());
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id;
    if (hp.eos_id < 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return RAVLIN_OK;
}

ravlin_status check_embedding_rows(const CohereHParams& hp, int64_t rows) {
    if (hp.vocab_size > rows)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: tokenizer has %d pieces but dec.embed.token.weight has %lld rows", hp.vocab_size,
                                static_cast<long long>(rows));
    if (hp.eos_id >= rows)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "cohere: eos_token_id %d is beyond the %lld rows of dec.embed.token.weight", hp.eos_id,
                                static_cast<long long>(rows));
    return RAVLIN_OK;
}

}  // namespace ravlin::cohere
