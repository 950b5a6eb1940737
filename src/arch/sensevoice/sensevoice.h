// The SenseVoice family: a SANM encoder over Kaldi filterbank frames stacked at
// a low frame rate, four learned query frames ahead of the features (language,
// event, emotion, text normalization) and a greedily decoded CTC head. The
// hyper-parameters with their checks, the front end, the query selection and
// the transcript of a decode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/kaldi_fbank_keys.h"
#include "ggml.h"
#include "gguf.h"
#include "graph/build.h"
#include "graph/sanm_encoder.h"
#include "graph/sanm_hparams.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::sensevoice {

inline constexpr const char* k_tag = "sensevoice";
inline constexpr const char* k_default_variant = "sensevoice-small";
// Rows of the query embedding "enc.embed.weight".
inline constexpr int32_t k_query_rows = 16;
// The fixed event and emotion rows.
inline constexpr int32_t k_event_row = 1;
inline constexpr int32_t k_emotion_row = 2;
// Query frames put ahead of the features: language, event, emotion, normalization.
inline constexpr int32_t k_prefix_frames = 4;
// The window the model was trained on; longer audio only warns.
inline constexpr int64_t k_max_audio_ms = 30000;

struct SenseVoiceHParams {
    sanm::SanmEncoderHParams enc;  // "stt.sensevoice.encoder.*"
    // Query-embedding rows ("stt.sensevoice.special.*").
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;  // normalization row unless ITN is turned off
    int32_t woitn = 0;    // normalization row when ITN is turned off
    KaldiFrontendKeys fe;
    int32_t vocab_size = 0;  // the tokenizer's piece count, set by the header load
};

// Reads every key in order (encoder, special rows, front end), then checks the
// encoder, the front-end sizes, d_input, the attention, front-end type,
// window, normalization and filterbank style names, and that the nine
// special rows lie in the 16-row query embedding. The first failure logs its
// message and returns 4; a null context returns 1.
ravlin_status read_sensevoice_hparams(const gguf_context* ctx, SenseVoiceHParams& hp);

// Sample rate 16000, no translation, no timestamps, feature bits 3 and 5 (ITN).
void apply_family_invariants(ravlin_model& model);

// A header load once the model object exists: variant, backend name cleared,
// invariants, capability keys, languages (the alias "auto"), vocabulary,
// hyper-parameters, vocab_size and the 30 s maximum audio. 0 or the failing
// step's status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                SenseVoiceHParams& hp);

// The front end: the keys' sizes, d_input-wide rows, CMVN always on with the
// given d_input shift and scale values. 4 with a message when it is refused.
ravlin_status make_frontend(const SenseVoiceHParams& hp, std::vector<float> cmvn_shift, std::vector<float> cmvn_scale,
                            std::unique_ptr<KaldiFbankFrontend>& out);

// Query row of a requested language: lang_zh ... lang_nospeech for exactly
// "zh", "en", "yue", "ja", "ko", "nospeech"; lang_auto for anything else
// (null, empty, "auto", other codes, other letter case).
int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language);

// The four query rows of one run, in graph order.
struct QueryRows {
    int32_t lid = 0;
    int32_t event = k_event_row;
    int32_t emotion = k_emotion_row;
    int32_t textnorm = 0;
};
// lid from the run's language (automatic without parameters); textnorm woitn
// when the run's itn is 1 (off), withitn otherwise.
QueryRows query_rows(const SenseVoiceHParams& hp, const ravlin_run_params* params);

// Audio longer than the 30 s training window only warns; whether it did. The
// batch's warning names the utterance when `utterance` is not negative.
bool warn_long_audio(int64_t n_samples, int32_t sample_rate, int32_t utterance = -1);

// Greedy CTC (blank 0) over n_frames rows of vocab_size log-probabilities:
// the emitted ids replace `ids`.
void greedy_ids(const float* log_probs, int32_t n_frames, int32_t vocab_size, std::vector<int32_t>& ids);

// The language of the first emitted id when the run asked for none (null,
// empty or "auto"): a control token that decodes, less one leading space, to
// "<|xx|>" with xx one of zh, en, yue, ja, ko. Empty otherwise.
std::string detect_language(const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                            const char* requested_language);

// The transcript of the emitted ids into a cleared result; nothing for no ids
// (the result stays not valid). Otherwise: the detected language, one token
// entry per id (control tokens included, each decoded alone), the text (all
// ids with `keep_raw`, else only those that are not control tokens, less one
// leading space), the raw text (all ids), one segment from 0 to the audio's
// duration rounded to the nearest millisecond over every token, no
// timestamps, valid.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     bool keep_raw, const char* requested_language, int64_t n_samples, int32_t sample_rate);

// ---- Weights, model, session and the encoder graph ----------------------------

// One block's 13 tensors (norm_attn, attn.qkv, attn.out, attn.fsmn, norm_ffn,
// ffn.fc1, ffn.fc2).
using SenseVoiceBlock = sanm::SanmBlockView;

struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;  // "frontend.cmvn.shift" [d_input]
    ggml_tensor* cmvn_scale = nullptr;  // "frontend.cmvn.scale" [d_input]
    ggml_tensor* embed = nullptr;       // "enc.embed.weight" [d_input, 16]: the query rows
    sanm::SanmEncoderWeights enc;
    ggml_tensor* ctc_w = nullptr;  // "ctc.head.weight" [d_model, vocab]
    ggml_tensor* ctc_b = nullptr;  // "ctc.head.bias" [vocab]
};

// Every tensor of the model file, in binding order.
const weights::TensorTable<SenseVoiceWeights, SenseVoiceHParams>& sensevoice_tensor_table();

class SenseVoiceModel : public ravlin_model {
public:
    ~SenseVoiceModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    SenseVoiceHParams hp;
    SenseVoiceWeights w;
    ggml_context* ctx = nullptr;
    std::unique_ptr<KaldiFbankFrontend> frontend;
};

class SenseVoiceSession : public ravlin_session {
public:
    ~SenseVoiceSession() override = default;
    std::vector<float> features;   // LFR frames, d_input values each
    std::vector<float> pe;         // positional table of the last graph
    std::vector<float> log_probs;  // (T + 4) rows of vocab_size per utterance
    std::vector<int32_t> ids;      // emitted ids of the current utterance
};

struct EncoderGraph {
    ggml_tensor* features = nullptr;       // "frontend.fbank.lfr.cmvn.out" [d_input, T, B]
    ggml_tensor* lid_idx = nullptr;        // "prefix.lid_idx" I32 [1]
    ggml_tensor* event_emo_idx = nullptr;  // "prefix.event_emo_idx" I32 [2]
    ggml_tensor* textnorm_idx = nullptr;   // "prefix.textnorm_idx" I32 [1]
    ggml_tensor* pe = nullptr;             // "pe.in" [d_input, T + 4]
    ggml_tensor* attn_pad_mask = nullptr;  // "batch.attn_pad_mask" [T + 4, 1, 1, B] (ragged batches)
    ggml_tensor* conv_pad_mask = nullptr;  // "batch.conv_pad_mask" [1, T + 4, B]
    ggml_tensor* log_probs = nullptr;      // "ctc.log_probs" [vocab, T + 4, B]
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> named;  // every named intermediate, for the dumps
    bool ok() const { return features && log_probs && graph; }
};

// Query rows ahead of T LFR frames of B utterances, scaled by sqrt(d_model)
// with the positional table added, the SANM stacks and the CTC head with its
// log-softmax; masks only when `ragged` and B > 1. An empty record after an
// error line for T < 1, B < 1 or no context.
EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp, int T,
                                 int B, bool ragged);

// Greedy CTC over n_frames rows, then the transcript of the emitted ids into
// the session's cleared result (decode time set).
void decode_and_populate(SenseVoiceSession& s, const SenseVoiceModel& m, const ravlin_run_params* params,
                         const float* log_probs, int32_t n_frames, int32_t vocab_size, const char* language,
                         int64_t n_samples);

extern const Arch arch;

ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params);

// Front ends in parallel, one graph over the padded batch (masks when the
// lengths differ), each utterance decoded over its own T_i + 4 frames; an
// utterance without frames sends the batch through `run` one by one.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params);

}  // namespace ravlin::sensevoice
