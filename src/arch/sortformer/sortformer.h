// The Sortformer family: a FastConformer encoder (the Parakeet one, under its
// own keys) with a post-LN transformer head and one sigmoid per speaker, run
// chunk by chunk behind a speaker cache. Records and host functions of the
// family: keys and checks, the header facts, the front-end settings, the
// embedded diarizer of Parakeet multi-speaker files, the diarize extension,
// and the whole-recording and push-stream operations over the chunk loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "arch/sortformer/sortformer_cache.h"
#include "arch/sortformer/sortformer_hparams.h"
#include "arch/sortformer/sortformer_stream.h"
#include "core/roles.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
}

namespace ravlin::sortformer {

inline constexpr const char* k_tag = "sortformer";
inline constexpr const char* k_default_variant = "diar_streaming_sortformer_4spk-v2.1";
inline constexpr uint32_t k_ext_kind = RAVLIN_EXT_TAG('S', 'F', 'D', 'R');

// ---- Keys and header -------------------------------------------------------------

// Reads every key in table order, each within its declared bounds (sizes,
// counts and front-end dimensions at least 1); the first absent or mistyped
// required key (and a mistyped "stt.sortformer.transformer.pre_ln") logs
// "sortformer: missing KV <key>". Then: tf_d_model a multiple of a positive
// tf_n_heads, post-LN only, d_model a multiple of n_heads and a hop within the
// window. 0, 1 for a null context, 4 after an error line.
ravlin_status read_sortformer_hparams(const gguf_context* ctx, SortformerHParams& hp);

// The shared FastConformer's description of the Sortformer encoder: the
// Parakeet defaults with the Sortformer sizes, biases and x-scaling, unlimited
// regular attention, symmetric convolution context, batch norm, and the
// front-end values.
void fill_encoder_hparams(const SortformerHParams& hp, parakeet::ParakeetHParams& enc);

// The header load once the model object exists: the file's variant (else the
// default), no backend name, the hyper-parameters, the encoder description,
// the diarization role and feature bit 3. 0 or the status of the reader.
ravlin_status read_sortformer_header(const Loader& loader, ravlin_model& model, SortformerHParams& hp,
                                     parakeet::ParakeetHParams& enc);

// The log-mel front end of a Sortformer diarizer (also the embedded one): the
// file's sizes and pre-emphasis, 0-8000 Hz, symmetric Hann, constant padding,
// ceil(samples / hop) frames, the file's normalisation; no dither.
MelConfig mel_config(const SortformerHParams& hp);

// Duration of one output frame: frame_hop x 1000 / sample_rate ms.
double frame_ms(const SortformerHParams& hp);

// ---- Embedded diarizer of Parakeet multi-speaker files ----------------------------

// Owned by the Parakeet model; its tensors live in that model's weight context.
struct SortformerEmbedded {
    SortformerHParams hparams;
    parakeet::ParakeetHParams encoder;
};

// A diarizer with every member at its default (max_speakers 4, the Parakeet defaults).
std::unique_ptr<SortformerEmbedded> make_embedded_diarizer();

// The Sortformer keys of a Parakeet file into the embedded diarizer, and its
// encoder description. 0, 1 for a null context, or the reader's status.
ravlin_status read_embedded_diarizer_hparams(const gguf_context* ctx, SortformerEmbedded& emb);

// ---- Diarize extension -------------------------------------------------------------

// True only for a model, the diarize slot and "SFDR".
bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);

// The attached extension: 14 or 1 as ravlin_ext_check gives them (kind "SFDR",
// 24 bytes), 1 for a preset of 4 or more read as unsigned, else 0.
ravlin_status diarize_run_validate(const ravlin_diarize_params& params);

// The preset of the attached extension, 0 without one.
int32_t diarize_preset(const ravlin_diarize_params& params);

// ---- Sessions, whole recordings and push streams ----------------------------------

// Audio and mel frames of a pushed stream that later chunks still need.
struct SortformerPushStream {
    SortformerStreamParams params;
    std::vector<float> pcm;  // samples [pcm_first, pcm_total)
    int64_t pcm_first = 0;
    int64_t pcm_total = 0;
    std::vector<float> mel;  // frame-major, num_mels values a frame: frames [mel_first, mel_total)
    int64_t mel_first = 0;
    int64_t mel_total = 0;
    std::vector<float> mel_tmp;  // the latest front-end output, bin-major
    std::vector<float> emitted;  // rows handed out, kept while tensor dumping is on

    // Default parameters, nothing held, counters 0.
    void clear();
};

struct SortformerSession : ravlin_diarize_session {
    std::vector<float> mel;  // bin-major mel of the last whole-recording run
    DiarStreamScratch scratch;
    SortformerPushStream push;
};

// A session with the push stream's default parameters; the core fills the base.
ravlin_diarize_session* diarize_new_session();

// What the operations use of a loaded model.
struct DiarizerView {
    const SortformerHParams* hp = nullptr;
    const MelFrontend* mel = nullptr;  // null: the front end was never built
    ChunkGraphs* graphs = nullptr;
};

// A whole recording: abort check (13), the mel of all samples, the resolved and
// checked stream settings (1), every chunk in recording mode; hands out
// min(ceil(frames / subsampling), rows) rows.
ravlin_status diarize_recording(SortformerSession& s, const DiarizerView& m, const float* samples, int n_samples,
                                int32_t preset, DiarizeProbs& out);

// A new push stream: 1 without a front end or for settings no stream can run with.
ravlin_status push_begin(SortformerSession& s, const DiarizerView& m, int32_t preset);
// Appends the samples and hands out the rows of every chunk completed by them.
ravlin_status push_feed(SortformerSession& s, const DiarizerView& m, const float* samples, int n_samples,
                        DiarizeProbs& out);
// Runs the remaining chunks (the last one short, its right context what exists)
// and hands out the rest, ceil(M / subsampling) rows in all for M mel frames.
ravlin_status push_flush(SortformerSession& s, const DiarizerView& m, DiarizeProbs& out);
// Back to no stream: default parameters, empty state, no silence mean.
void push_reset(SortformerSession& s);

// The mel frames of the samples received whose whole window has arrived (final:
// every frame, a partial last hop as one frame of zeros), recomputed from two
// hops before the first new frame; drops the samples no later frame needs.
// 1 when those samples are already gone, else the front end's status.
ravlin_status stream_mel(SortformerSession& s, const DiarizerView& m, bool final);
// The chunks the held frames allow (limit < 0: stream mode; else the stream's
// mel frame count), then drops the frames before the next chunk's left context.
ravlin_status stream_advance(SortformerSession& s, const DiarizerView& m, int64_t limit);

}  // namespace ravlin::sortformer
