// What the attention encoder-decoder families (Cohere ASR, Canary) share in
// their hyper-parameters and model headers: the FastConformer encoder keys, the
// decoder geometry, the log-mel front-end keys, their checks, and the facts a
// header load records for the session limits. Each family hands the shared
// readers a small description of its key names and messages.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/mel.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Tokenizer;
}  // namespace ravlin

namespace ravlin::encdec {

struct EncoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // the encoder graph accepts only 8
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;  // encoder frames; not checked
    bool use_bias = false;        // read, nothing depends on it
};

struct DecoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t max_positions = 0;
    std::string activation;  // "relu", "silu" or "swish"
};

// The "stt.frontend." keys.
struct FrontendHParams {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // read, never applied
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
};

// What a family's keys and messages look like.
struct FamilyKeys {
    const char* tag;     // family name in messages
    const char* prefix;  // key prefix, "stt.<family>."
    bool use_bias_default;
    // Decoder size keys below the prefix: layers, width, heads, feed-forward width, positions.
    const char* decoder_keys[5];
    const char* decoder_width_name;  // names the width in the divisibility message
    bool check_mel_band;             // f_min >= 0 and f_min < f_max
    // What the front-end string refusals add after the stored string.
    const char* window_note;
    const char* normalize_note;
    const char* pad_mode_note;
};

// The eight encoder sizes and use_bias, in that order. 0, or 4 after the key
// reader's message.
ravlin_status read_encoder_keys(const gguf_context* ctx, const FamilyKeys& fam, EncoderHParams& out);
// The five decoder sizes (not the activation), in the order of `decoder_keys`.
ravlin_status read_decoder_sizes(const gguf_context* ctx, const FamilyKeys& fam, DecoderHParams& out);
// The thirteen front-end keys; all required except pad_mode ("reflect").
ravlin_status read_frontend_hparams(const gguf_context* ctx, const FamilyKeys& fam, FrontendHParams& out);
// The same keys for a family named `tag` in messages; with `global_log_mel_max`
// the required "stt.frontend.global_log_mel_max" is read after the
// normalisation name.
ravlin_status read_frontend_hparams(const gguf_context* ctx, const char* tag, FrontendHParams& out,
                                    float* global_log_mel_max = nullptr);

// Every encoder size positive, the width a multiple of the heads.
ravlin_status check_encoder(const FamilyKeys& fam, const EncoderHParams& enc);
// Every decoder size (and `also_positive`) positive, the width a multiple of the
// heads, a known activation.
ravlin_status check_decoder(const FamilyKeys& fam, const DecoderHParams& dec, int32_t also_positive = 1);
// Sizes positive, the window within the FFT, the mel band when the family checks
// it, then type, window, normalisation, a power-of-two FFT and the pad mode.
// Every failure logs its line and returns 4.
ravlin_status check_frontend(const FamilyKeys& fam, const FrontendHParams& fe);

// The positional limit: 0 (no limit) or at least one second of audio, so that
// a model cannot refuse every clip as too long.
ravlin_status check_audio_window(const FamilyKeys& fam, const EncoderHParams& enc, const FrontendHParams& fe);

// The log-mel settings of checked front-end keys: a symmetric Hann window and
// per-feature normalisation; the dither is not passed.
MelConfig mel_config(const FrontendHParams& fe);

// Capability keys, language lists and the tokenizer, in that order; the first
// failing status is returned. Their refusals begin with `tag` (the family).
ravlin_status read_common_header(const gguf_context* ctx, ravlin_model& model, Tokenizer& tokenizer,
                                 const char* tag = nullptr);

// pos_emb_max_len x factor x hop x 1000 / sample rate in 64 bits, truncated; 0
// unless all four are positive.
int64_t max_audio_ms(const EncoderHParams& enc, const FrontendHParams& fe);
// Milliseconds of audio per encoder frame; 0 unless factor, hop and rate are positive.
double encoder_frame_ms(const EncoderHParams& enc, const FrontendHParams& fe);

// Records the session-limit facts: limited by the decoder context
// (`max_positions`), audio bounded by `max_audio_ms`, the two token reserves,
// the encoder frame duration and 2 x width x layers KV values per position.
void set_session_limits(ravlin_model& model, const EncoderHParams& enc, const DecoderHParams& dec,
                        const FrontendHParams& fe, int32_t prompt_reserve, int32_t reserve);

// Encoder frames for n mel frames at subsampling factor f: 0 when n < 1 or
// f < 1; ((n - 1) >> log2 f) + 1 for a power of two (stride-2 stages), else n / f.
int32_t predict_t_enc(int32_t n_mel_frames, int32_t factor);

// The decoder context of a session: its n_ctx when 0 < n_ctx < cap, else cap.
int32_t decoder_context(int32_t cap, int32_t session_n_ctx);

}  // namespace ravlin::encdec
