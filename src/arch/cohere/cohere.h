// The Cohere ASR family: a FastConformer encoder over log-mel features, a linear
// bridge to the decoder width and a Transformer decoder whose head shares the
// token embedding. Records and host functions of the family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/arch.h"
#include "encdec/encdec_hparams.h"
#include "encdec/encdec_model.h"
#include "encdec/encdec_run.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class Tokenizer;
}  // namespace ravlin

namespace ravlin::cohere {

inline constexpr const char* k_tag = "cohere";
inline constexpr const char* k_arch_name = "cohere_asr";
inline constexpr const char* k_default_variant = "cohere-asr";

// Token reserves of the session limits: the task prompt and two more.
inline constexpr int32_t k_prompt_reserve = 10;
inline constexpr int32_t k_extra_reserve = 2;

// Keys and messages of the family for the shared readers.
extern const encdec::FamilyKeys k_keys;

struct CohereHParams {
    encdec::EncoderHParams encoder;  // use_bias defaults to true
    encdec::DecoderHParams decoder;  // hidden_size, inner_size, max_seq_len
    int32_t vocab_size = 0;          // the tokenizer's token count
    int32_t decoder_start_token_id = 0;  // read, nothing depends on it
    int32_t bos_id = -1;             // the tokenizer's
    int32_t eos_id = -1;             // the tokenizer's; must be >= 0
    bool log_softmax = true;
    bool tied_weights = true;        // read; the head is always the token embedding
    encdec::FrontendHParams frontend;
};

// Reads every "stt.cohere." and "stt.frontend." key in table order and checks
// the set: 0, 1 for a null context, 4 after the error line of the first
// missing, mistyped or invalid key. The derived fields are left as they are.
ravlin_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp);

// Longest accepted audio in milliseconds (0 when unknown).
int64_t cohere_max_audio_ms(const CohereHParams& hp);

// Encoder frames for n mel frames.
inline int32_t cohere_predict_t_enc(int32_t n_mel_frames, int32_t factor) {
    return encdec::predict_t_enc(n_mel_frames, factor);
}

// The header load once the family's model object exists: variant, capability
// and language keys, tokenizer, hyper-parameters, maximum audio, session-limit
// facts and the tokenizer's ids. 0, or the status of the first failing step.
// The caller applies the family invariants (the operation shared with the
// Moonshine families) to `model` before this, so that the file's capability
// keys override them.
ravlin_status read_cohere_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, CohereHParams& hp);

// The weight binder's check of the token embedding's row count V against the
// tokenizer: no piece and no end-of-sequence id may lie beyond the embedding.
// 0, or 4 with its message.
ravlin_status check_embedding_rows(const CohereHParams& hp, int64_t rows);

// The ten pieces of the task prompt for a language code (null: "en").
std::vector<std::string> task_prompt_pieces(const char* language);
// Their ids (cleared first): 0, or 1 after "cohere run: unknown prompt token '%s'".
ravlin_status task_prompt_ids(const Tokenizer& tok, const char* language, std::vector<int32_t>& out);

// ---- model, session and family slots ---------------------------------------

extern const Arch arch;

// Graph names, messages and dumps of the family for the shared encoder-decoder code.
const encdec::Family& family();
// The family's tensor table (the tied head: no head weight).
const encdec::TensorTable& tensor_table();

// The sizes the table and the graphs read; `vocab` rows of the token embedding.
encdec::Geometry geometry_of(const CohereHParams& hp, int32_t vocab);

class CohereModel : public encdec::Model {
public:
    CohereHParams hp;
};
using CohereSession = encdec::Session;
using CohereWeights = encdec::Weights;
using CohereKvCache = graph::KvCache;

// What the family's runs add to the shared pipeline.
const encdec::RunPolicy& run_policy();

ravlin_status cohere_run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params);
ravlin_status cohere_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params);
// Every utterance through cohere_run.
ravlin_status run_batch_serial(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params);

}  // namespace ravlin::cohere
