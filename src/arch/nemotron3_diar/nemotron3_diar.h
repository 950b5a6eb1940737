// The Nemotron-3 diarizer: a pre-norm transformer over stacked log-mel frames,
// a sub-pixel upsampler and one sigmoid per speaker slot, always run chunk by
// chunk behind a speaker cache. Records and host functions of the family:
// keys and checks, the header facts, the choice of matrices held in F32, the
// front-end settings, the diarize extension, and the whole-recording and
// stream operations over the step graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_cache.h"
#include "arch/nemotron3_diar/nemotron3_hparams.h"
#include "core/roles.h"
#include "frontend/mel.h"
#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/backend.h"

namespace ravlin {
class Loader;
}

namespace ravlin::nemotron3_diar {

inline constexpr const char* k_tag = "nemotron3_diar";
inline constexpr const char* k_default_variant = "Nemotron-3-Diarization";
inline constexpr uint32_t k_ext_kind = RAVLIN_EXT_TAG('N', '3', 'D', 'D');

// ---- Keys and header -------------------------------------------------------------

// Every key in table order, each within its declared bounds ("nemotron3_diar:
// missing KV <key>" when absent or of another type), then the checks: n_heads
// divides d_model, the one encoder configuration, the frame geometry, an even
// head width, feat_in = num_mels and upsample_factor = subsampling_factor.
// 0, 1 for a null context, 4 after an error line.
ravlin_status read_hparams(const gguf_context* ctx, Nemotron3DiarHParams& hp);

// The header load once the model object exists: the file's variant (else the
// default), no backend name, the hyper-parameters, the diarization role and
// feature bit 3. 0 or the status of the reader.
ravlin_status read_nemotron3_header(const Loader& loader, ravlin_model& model, Nemotron3DiarHParams& hp);

// True when the variable is set, not empty and not exactly "0".
bool env_set(const char* name);

// ---- Matrices held in F32 --------------------------------------------------------

// Positions of the matrices the promotion may replace, in candidate order:
// the pre-encode projection; per layer qkv, attention out, feed-forward in
// and out; the encoder projection, the upsampling kernel, fc1, the speaker head.
struct PromotionOrder {
    int32_t n_layers = 0;
    size_t count() const { return 5 + 4 * size_t(n_layers); }
    size_t pre_encode_proj() const { return 0; }
    size_t qkv(int32_t layer) const { return 1 + 4 * size_t(layer); }
    size_t attn_out(int32_t layer) const { return qkv(layer) + 1; }
    size_t ff_in(int32_t layer) const { return qkv(layer) + 2; }
    size_t ff_out(int32_t layer) const { return qkv(layer) + 3; }
    size_t encoder_proj() const { return 1 + 4 * size_t(n_layers); }
    size_t upsample_conv() const { return encoder_proj() + 1; }
    size_t fc1() const { return encoder_proj() + 2; }
    size_t spk_head() const { return encoder_proj() + 3; }
};

// The matrices to promote, as positions in promotion order, from their stored
// types (count() of them, in candidate order) and the primary backend's kind:
// on CPU a kernel that is not F32 first, then every F16 or BF16 matrix unless
// RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16 is set (RAVLIN_NEMOTRON3_DIAR_F32_WEIGHTS
// overrides it); elsewhere the F16 and BF16 matrices only when
// RAVLIN_NEMOTRON3_DIAR_F32_WEIGHTS is set. Each position at most once.
std::vector<size_t> choose_f32_promotion(const std::vector<ggml_type>& types, const PromotionOrder& order,
                                         BackendKind primary_kind);

// ---- Front end and output --------------------------------------------------------

// The log-mel front end: the file's sizes and pre-emphasis, constant padding,
// symmetric Hann named but the file's window and filterbank values used, the
// file's normalisation; no dither.
MelConfig mel_config(const Nemotron3DiarHParams& hp, std::vector<float> window, std::vector<float> filterbank);

// Duration of one output frame: output_hop x 1000 / sample_rate ms.
double frame_ms(const Nemotron3DiarHParams& hp);

// ---- Diarize extension -------------------------------------------------------------

// True only for a model, the diarize slot and "N3DD".
bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);

// The attached extension: 14 or 1 as ravlin_ext_check gives them (kind "N3DD",
// 24 bytes), 1 for a preset outside 0-4, else 0.
ravlin_status diarize_run_validate(const ravlin_diarize_params& params);

// The preset of the attached extension, 0 without one.
int32_t diarize_preset(const ravlin_diarize_params& params);

// ---- Sessions, runs and streams ----------------------------------------------------

// The state of one stream.
struct Utterance {
    StreamParams params;
    StreamState state;
    std::vector<float> mel_frames;  // frame-major, num_mels values a frame, from mel_base on
    int64_t mel_base = 0;
    int64_t n_mel_frames = 0;
    int64_t mel_pos = 0;  // mel frame where the next chunk core begins
    int32_t chunk_index = 0;
};

// What one step graph reads: the chunk's stacked mel vectors and the cache and
// FIFO rows in front of it.
struct StepInputs {
    const std::vector<float>* mel_in = nullptr;  // n_chunk vectors of S x num_mels values
    int32_t n_chunk = 0;
    const std::vector<float>* prev_in = nullptr;  // n_prev rows of d_model: cache, then FIFO
    int32_t n_prev = 0;
    const std::vector<int32_t>* positions = nullptr;  // 0 .. n_prev + n_chunk - 1
    bool dump_encoder = false;                       // write the encoder dumps of this step
};

// The graph of one chunk step.
class StepGraph {
public:
    virtual ~StepGraph() = default;
    // The chunk's projected frames (n_chunk rows of d_model) into `chunk_embs`
    // and the probabilities of every output frame of the sequence (U rows per
    // encoder frame, max_speakers values a row) into `probs`.
    virtual ravlin_status step(const StepInputs& in, std::vector<float>& chunk_embs, std::vector<float>& probs) = 0;
};

struct Nemotron3DiarSession : ravlin_diarize_session {
    std::vector<float> offline_mel;  // front-end output of a whole-recording run, bin-major
    std::vector<float> prev_in;
    std::vector<float> mel_in;
    std::vector<float> chunk_embs;
    std::vector<float> step_probs;
    std::vector<int32_t> positions;
    Utterance utt;
    std::vector<float> audio;  // samples [audio_base, samples_fed)
    int64_t audio_base = 0;
    int64_t samples_fed = 0;     // the stream's own count (the base's follows finished feeds)
    std::vector<float> stream_mel;  // the latest streaming front-end output, bin-major
    std::vector<float> debug_probs;  // rows handed out, kept while debug dumps are on
};

// A session with a default stream; the core fills the base.
ravlin_diarize_session* diarize_new_session();

// What the operations use of a loaded model.
struct DiarizerView {
    const Nemotron3DiarHParams* hp = nullptr;
    const MelFrontend* mel = nullptr;
    const std::vector<float>* sil_emb = nullptr;  // d_model floats
    StepGraph* graph = nullptr;
};

// A whole recording, processed as a stream that gets all its audio and is
// flushed at once; fewer samples than one hop give no rows. 1 for settings no
// stream can run with (a chunk_len below 1 among them).
ravlin_status diarize_recording(Nemotron3DiarSession& s, const DiarizerView& m, const float* samples, int n_samples,
                                int32_t preset, DiarizeProbs& out);

// A new stream with the resolved settings; 1 for settings no stream can run with.
ravlin_status stream_begin(Nemotron3DiarSession& s, const DiarizerView& m, int32_t preset);
// Appends the samples and hands out the rows of every chunk whose right context arrived.
ravlin_status stream_feed(Nemotron3DiarSession& s, const DiarizerView& m, const float* samples, int n_samples,
                          DiarizeProbs& out);
// The remaining chunks with the right context that exists, and the rest of the rows.
ravlin_status stream_flush(Nemotron3DiarSession& s, const DiarizerView& m, DiarizeProbs& out);
// A default stream, no audio.
void stream_clear(Nemotron3DiarSession& s);

// The chunks the mel frames allow (end < 0: the audio goes on, only chunks
// whose right context is there; else the stream's mel frame count): 0, 1, 13
// on abort, or the graph's status (the failed chunk leaves no trace).
ravlin_status advance_chunks(Nemotron3DiarSession& s, const DiarizerView& m, int64_t end);

// Hands out the pending rows, at most as many output frames in all as the
// stream has mel frames (the zero-padded tail of the last chunk is dropped).
void hand_out(Utterance& utt, const Nemotron3DiarHParams& hp, DiarizeProbs& out);

}  // namespace ravlin::nemotron3_diar
