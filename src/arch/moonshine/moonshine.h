// The Moonshine family: an encoder-decoder transformer on raw 16 kHz samples
// (three-layer convolution stem, rotary self-attention, cached cross
// attention, greedy decoding). The hyper-parameters with their checks, the
// key readers the Moonshine Streaming family shares, and the host-side
// arithmetic of the graphs and runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::moonshine {

// The family's word in messages, its GGUF architecture and its default variant.
inline constexpr const char* k_tag = "moonshine";
inline constexpr const char* k_default_variant = "moonshine";

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // stored only: key and value projections are D x D
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // stored only
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;  // P: the decoder's position cap
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;  // the three flags are stored only
    bool translate = false;
    bool timestamps = false;
};

// Key readers of both Moonshine families (`family` is their word in messages).
// Optional u32 and f32: an absent key stores `def`; a key of another GGUF type
// logs "<family>: KV <key> has wrong type" and returns 4.
ravlin_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                   int32_t& out);
ravlin_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* family, float def,
                                   float& out);
// An array of u32 or i32 elements, copied as 32-bit integers; 4 with its
// message when the key is missing, not an array or of another element type.
ravlin_status read_required_u32_array_kv(const gguf_context* ctx, const char* key, const char* family,
                                         std::vector<int32_t>& out);

// Reads the 33 keys in order, then runs the 16 checks; the first failure logs
// its message and returns 4. A null context returns 1 before any key is read.
ravlin_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp);

// Sample rate 16000, no translation, no timestamps, feature bit 3; nothing
// else. The Cohere family's load calls it too.
void apply_family_invariants(ravlin_model& model);

// P x 250 ms when P >= 1, else 0.
int64_t moonshine_max_audio_ms(const MoonshineHParams& hp);

// A header load once the model object exists: variant, backend name cleared,
// invariants, empty language lists, capability keys, languages, vocabulary,
// hyper-parameters and the maximum audio. 0 or the failing step's status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineHParams& hp);
// Encoder frames of n_samples samples through the unpadded stem; 0 when there
// is no frame (too short, fewer than three stem entries, or a kernel or stride
// below 1).
int32_t encoder_t_enc(const MoonshineHParams& hp, int64_t n_samples);

// Rotated components of a head: head_dim x factor truncated, lowest bit cleared.
int32_t rotary_dims(int32_t head_dim, float factor);
// head_dim rounded up to a multiple of `multiple` when both are positive.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple);

// Cache positions a reusable step graph spans before any cap: the smallest
// power of two that is at least 64 and at least P.
int64_t step_kv_span(int32_t max_positions);

// rows x width F16 mask: 0 for the first `visible` positions of every row,
// minus infinity after.
std::vector<ggml_fp16_t> prefix_mask(int32_t rows, int32_t width, int32_t visible);
// Cross-attention mask of a batch, T_max entries per row: 0 for a row's own
// encoder frames (min(T_max, frames[b])), minus infinity for padding; a row
// without frames keeps its first entry open.
std::vector<ggml_fp16_t> cross_padding_mask(int32_t t_max, const std::vector<int32_t>& frames);


// The result of a greedy decode (ids without the start and end tokens), into a
// cleared result: nothing for no ids; else the decoded text as raw text, the
// text without one leading space, one segment of it with zero times, no
// timestamps, valid. With `token_entries` also one entry per id (its own
// decoding, no word) and the segment's token range over all of them.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     bool token_entries);

}  // namespace ravlin::moonshine
