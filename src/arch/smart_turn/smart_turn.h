// The Smart Turn family: end-of-turn probability of one clip, from a Whisper
// audio encoder followed by attention pooling and a small classifier.
// Records, key readers and the host-side clip preparation.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper.h"
#include "core/roles.h"
#include "gguf.h"
#include "ravlin.h"

struct ravlin_model;

namespace ravlin {
class Loader;
}  // namespace ravlin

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
