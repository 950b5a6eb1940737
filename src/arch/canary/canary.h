// The Canary family: the Cohere ASR design (FastConformer encoder, optional
// bridge, Transformer decoder) with an untied head and a decoder prompt of
// task, language and switch tokens read from the file. Records and host
// functions of the family.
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

namespace ravlin::canary {

inline constexpr const char* k_tag = "canary";
inline constexpr const char* k_arch_name = "canary";
inline constexpr const char* k_default_variant = "canary";

// Token reserves of the session limits.
inline constexpr int32_t k_prompt_reserve = 0;
inline constexpr int32_t k_extra_reserve = 512;

// Keys and messages of the family for the shared readers.
extern const encdec::FamilyKeys k_keys;

// Special-token ids ("stt.canary.special.<name>_id"); -1 when absent.
struct CanarySpecialIds {
    int32_t startoftranscript = -1;  // required
    int32_t startofcontext = -1;
    int32_t endoftext = -1;  // required
    int32_t pad = -1;        // required
    int32_t nospeech = -1;
    int32_t pnc = -1;
    int32_t nopnc = -1;
    int32_t itn = -1;
    int32_t noitn = -1;
    int32_t timestamp = -1;
    int32_t notimestamp = -1;
    int32_t diarize = -1;
    int32_t nodiarize = -1;
    int32_t spkchange = -1;
    int32_t audioseparator = -1;
    int32_t transcribe = -1;
    int32_t translate = -1;
};

struct CanaryHParams {
    encdec::EncoderHParams encoder;  // use_bias defaults to false
    encdec::DecoderHParams decoder;  // d_model, d_ff, max_position
    int32_t vocab_size = 0;          // "stt.canary.decoder.vocab_size": rows of the embedding and the head
    bool pre_ln = true;              // read; the decoder is always pre-norm
    bool learn_positional_encodings = false;  // read; the stored table is always used
    bool encoder_decoder_proj = false;        // the "enc.proj" bridge
    bool single_sp = false;                   // one SentencePiece vocabulary for every language
    // Aggregate tokenizer: language code i owns ids [lang_offsets[i], + lang_sizes[i]).
    // All empty with single_sp or when the three lists do not match.
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t bos_id = -1;  // the tokenizer's
    int32_t eos_id = -1;  // the tokenizer's, else the end-of-text special
    std::string prompt_format;  // "canary" or "canary2"
    CanarySpecialIds special;
    // Language tokens: codes and their ids, in step.
    std::vector<std::string> lang_token_codes;
    std::vector<int32_t> lang_token_ids;
    std::vector<std::string> translation_pairs;  // "src>tgt"; empty allows every pair
    encdec::FrontendHParams frontend;
};

// Reads every "stt.canary." key the family knows, the translation pairs and
// the front-end keys, then checks the set: 0, 1 for a null context, 4 after
// the error line of the first failure. A malformed aggregate-tokenizer table
// is dropped without error.
ravlin_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp);

// Sample rate 16000, translation on, no timestamps, feature bits 3 and 4 (punctuation).
void apply_family_invariants(ravlin_model& model);

// Longest accepted audio in milliseconds (0 when unknown).
int64_t canary_max_audio_ms(const CanaryHParams& hp);

inline int32_t canary_predict_t_enc(int32_t n_mel_frames, int32_t factor) {
    return encdec::predict_t_enc(n_mel_frames, factor);
}

// The header load once the family's model object exists: variant, invariants,
// capability and language keys, tokenizer, hyper-parameters, the
// transcript-prefix feature, session-limit facts, the vocabulary check and the
// end-of-sequence id. 0, or the status of the first failing step.
ravlin_status read_canary_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, CanaryHParams& hp);

// ---- model, session and family slots ---------------------------------------

extern const Arch arch;

// Graph names, messages and dumps of the family for the shared encoder-decoder code.
const encdec::Family& family();
// The family's tensor table (an untied head; the bridge when encoder_decoder_proj).
const encdec::TensorTable& tensor_table();

encdec::Geometry geometry_of(const CanaryHParams& hp);

class CanaryModel : public encdec::Model {
public:
    CanaryHParams hp;
};
using CanarySession = encdec::Session;
using CanaryWeights = encdec::Weights;
using CanaryKvCache = graph::KvCache;

// What the family's runs add to the shared pipeline: its prompt, the
// padding-frame drop and the filtering of special tokens.
const encdec::RunPolicy& run_policy();

ravlin_status canary_run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params);
ravlin_status canary_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params);
ravlin_status canary_run_validate(ravlin_session* session, const ravlin_run_params& params);
// Every utterance through canary_run.
ravlin_status run_batch_serial(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params);

}  // namespace ravlin::canary
