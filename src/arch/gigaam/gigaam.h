// The GigaAM family: its own log-mel front end, a conformer or Zapformer
// encoder and an RNN-T or CTC head decoded on the host, long audio in
// windows. The hyper-parameters with their checks, capabilities, and the host
// work of a run: language slot, window plan and transcript.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::gigaam {

inline constexpr const char* k_tag = "gigaam";
inline constexpr const char* k_default_variant = "gigaam-v3-e2e-rnnt";
// Encoder frames one graph covers, the context on each side of a window's
// core, and mel frames per encoder frame.
inline constexpr int32_t k_single_pass_frames = 625;
inline constexpr int32_t k_window_context = 50;
inline constexpr int32_t k_mel_per_frame = 4;
// The largest stage factor the window plan can divide by (526 - L).
inline constexpr int32_t k_max_stage_factor = 525;
inline constexpr int64_t k_ms_per_frame = 40;

// Reads every key in order, checking each as it comes: head and encoder
// kinds, the encoder sizes, the Zapformer front end and stages or the
// conformer settings, language conditioning, the head, the front end. The
// first failure logs its message and returns 4 (a key reader's own status
// where it gives one); a null context returns 1. Besides the checks of the
// file format it refuses a stage factor above 525, feat_in other than
// num_mels, even or non-positive conformer kernels and a front end whose
// window exceeds its FFT or whose FFT or hop is not positive.
ravlin_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp);

// "stt.gigaam.language.*": codes, embedding width and FiLM layers, all or
// none, only for a Zapformer with an RNN-T head. 0 or 4 with its message.
ravlin_status read_language_conditioning(const gguf_context* ctx, GigaamHParams& hp);

// Sample rate 16000, no translation, token timestamps, feature bits 2 (long
// audio chunked internally) and 3.
void apply_family_invariants(ravlin_model& model);

// A header load once the model object exists: variant, backend name cleared,
// invariants, capability keys, languages, vocabulary, hyper-parameters; the
// language codes, when the model has them, become its languages with the
// alias "auto" and language detection off; no maximum audio. 0 or the failing
// step's status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, GigaamHParams& hp);

// The conditioning slot of a run: 0 without codes, parameters or a language,
// or for "auto"; else the requested code's index + 1, and 10 when the model
// has no such code.
ravlin_status language_slot(const GigaamHParams& hp, const ravlin_run_params* params, int32_t& slot);

// Encoder frames of T_mel mel frames: (T_mel - 1) / 4 + 1, 0 for none.
int32_t encoder_frames(int32_t n_mel_frames);

// Window boundaries 0 = b_0 < ... < b_c = n over n encoder frames: none when
// one pass covers them (n <= 625), else c = (n - L + 525) / (526 - L) cores of
// about 525 frames. L, the largest stage factor, is taken within 1 ... 525.
std::vector<int32_t> plan_windows(int32_t n, int32_t L);

// One window of a windowed run: its core [core_begin, core_end), the encoder
// frames it computes [begin, end) with up to 50 frames of context on each side
// (begin a multiple of L), and the mel frames that give them.
struct EncoderWindow {
    int32_t core_begin = 0, core_end = 0;
    int32_t begin = 0, end = 0;
    int32_t mel_begin = 0, mel_frames = 0;
    int32_t frames() const { return end - begin; }
};
// The windows of T_mel mel frames; none for a single pass.
std::vector<EncoderWindow> encoder_windows(int32_t n_mel_frames, int32_t L);

// Copies the core frames of one window's output (window.frames() frames of
// d floats) into their place in `merged` (n frames of d floats).
void stitch_window(std::vector<float>& merged, int32_t d, const EncoderWindow& window, const float* window_out);

// The transcript of decoded tokens and their encoder frames into a cleared
// result: raw text the decode of all ids, text less one leading space, one
// token entry per id over its 40 ms frame, token timestamps, valid.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames);

}  // namespace ravlin::gigaam
