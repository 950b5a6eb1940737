// The Smart Turn family: end-of-turn probability of one clip, from a Whisper
// audio encoder followed by attention pooling and a small classifier.
// Records, key readers and the host-side clip preparation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/whisper/whisper.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"
#include "frontend/mel.h"
#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

namespace ravlin::smart_turn {

// The family's name in messages and the GGUF architecture.
inline constexpr const char* k_tag = "smart_turn";
inline constexpr const char* k_default_variant = "smart-turn-v3.2";

struct HParams {
    whisper::WhisperHParams encoder;  // encoder geometry and the Whisper front-end settings
    int32_t max_audio_samples = 0;    // clip length
    float threshold = 0.0f;           // decision threshold of the model file
    bool waveform_normalize = true;
    float waveform_normalize_eps = 0.0f;
    float head_norm_eps = 1e-5f;  // the classifier's layer norm (not in the file)
};

// The classification head after the encoder: attention pooling over time
// (pool.0, pool.2), a layer-normed GELU layer (cls.0, cls.1), a GELU layer
// (cls.4) and the output layer (cls.6).
struct HeadWeights {
    ggml_tensor* pool0_w = nullptr;
    ggml_tensor* pool0_b = nullptr;
    ggml_tensor* pool2_w = nullptr;
    ggml_tensor* pool2_b = nullptr;
    ggml_tensor* cls0_w = nullptr;
    ggml_tensor* cls0_b = nullptr;
    ggml_tensor* cls1_w = nullptr;  // layer-norm scale
    ggml_tensor* cls1_b = nullptr;  // layer-norm shift
    ggml_tensor* cls4_w = nullptr;
    ggml_tensor* cls4_b = nullptr;
    ggml_tensor* cls6_w = nullptr;
    ggml_tensor* cls6_b = nullptr;
};

// The head's widths: encoder width D, pooling width P, classifier widths H1, H2.
struct HeadDims {
    int32_t d_model = 0;
    int32_t pool_dim = 0;
    int32_t cls_dim1 = 0;
    int32_t cls_dim2 = 0;
};

// The head's twelve tensors, in file order.
const weights::TensorTable<HeadWeights, HeadDims>& head_tensor_table();

extern const Arch arch;
extern const TurnOps k_turn_ops;

// Plan and weight storage are the base model's `plan` and `weights`; the
// weight context is `encoder.ctx`.
class Model : public ravlin_model {
public:
    ~Model() override;

    HParams hp;
    HeadDims head_dims;
    whisper::WhisperWeights encoder;  // front-end tables and the encoder
    HeadWeights head;
    TurnModelInfo info;
    std::optional<MelFrontend> mel;
    bool flash_attn = false;
};

// Host arrays of one clip, rebuilt by every call.
class Session : public ravlin_turn_session {
public:
    ~Session() override = default;

    std::vector<float> waveform;    // max_audio_samples values
    std::vector<float> mel;         // n_mels rows of n_frames values
    std::vector<float> mel_frames;  // n_frames rows of n_mels values
};

// Tensors of the head kept for the debug dumps.
struct HeadDumps {
    ggml_tensor* pool_weights = nullptr;  // softmax weights over time
    ggml_tensor* pooled = nullptr;
    ggml_tensor* logit = nullptr;         // before the sigmoid
};

// The turn probability {1} of the encoder output {D, T}.
ggml_tensor* build_head(ggml_context* ctx, const HeadWeights& w, float norm_eps, ggml_tensor* encoded,
                        HeadDumps& dumps);

// Reads the encoder, clip and front-end keys and checks them: 0, 1 for a
// null context, else the failing reader's status or 4 after an error line.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp);

// What the turn interface is told about a clip model.
TurnModelInfo turn_info(const HParams& hp);

// Everything a header load does once the model object exists: variant,
// hyper-parameters, turn description, role and feature bits.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, HParams& hp, TurnModelInfo& info);

// The clip the front end sees: `max_audio_samples` values, the n samples at
// the end after leading zeros, normalised (when the model asks) to zero mean
// and unit variance over the whole padded clip in double precision. 1 after
// an error line when n is outside 1 .. max_audio_samples; `waveform` is then
// untouched.
ravlin_status prepare_clip(const HParams& hp, const float* samples, int64_t n, std::vector<float>& waveform);

}  // namespace ravlin::smart_turn
