// Moonshine hyper-parameters: key readers, checks, capabilities and the header load.
#include <cstring>
#include <memory>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "runtime/compute.h"
#include "runtime/weights.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine {
namespace {

// Logs the message and yields the load error, so that a failed check can log and return in one
// statement.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The feature bit every recognition family of this kind sets.
constexpr int k_feature_bit3 = 3;

// Reads and bounds the values, with no cross-checks. Failures stay in the reader, and
// read_moonshine_hparams looks at its status once at the end, so the fields must not be used
// before that.
void read_keys(KeyReader& r, MoonshineHParams& hp) {
    // Sizes of 0 are refused by the checks below in the family's words.
    r.u32("encoder.n_layers", ceiling::layers(), hp.enc_n_layers)
        .u32("encoder.d_model", ceiling::width(), hp.enc_d_model)
        .u32("encoder.n_heads", ceiling::heads(), hp.enc_n_heads);
    // The default is passed by value, so the statement above must have read the encoder's head
    // count first. A file without this key gets as many key/value heads as heads.
    opt_count(r, "encoder.n_kv_heads", hp.enc_n_heads, ceiling::heads(), hp.enc_n_kv_heads)
        .u32("encoder.ffn_dim", ceiling::ff_width(), hp.enc_ffn_dim)
        .str("encoder.activation", k_any, hp.enc_activation)
        .u32("decoder.n_layers", ceiling::layers(), hp.dec_n_layers)
        .u32("decoder.d_model", ceiling::width(), hp.dec_d_model)
        .u32("decoder.n_heads", ceiling::heads(), hp.dec_n_heads);
    // Same dependency as in the encoder: the decoder's head count must already be read.
    opt_count(r, "decoder.n_kv_heads", hp.dec_n_heads, ceiling::heads(), hp.dec_n_kv_heads)
        .u32("decoder.ffn_dim", ceiling::ff_width(), hp.dec_ffn_dim)
        .str("decoder.activation", k_any, hp.dec_activation)
        .u32("decoder.vocab_size", ceiling::vocabulary(), hp.vocab_size)
        // Rotary positions: nothing in the file bounds the cache this sizes.
        .u32("decoder.max_position_embeddings", {0, k_max_decoder_positions, "the position ceiling"},
             hp.max_position_embeddings)
        .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .u32("bos_token_id", k_token_id_bounds, hp.bos_token_id)
        .u32("eos_token_id", k_token_id_bounds, hp.eos_token_id)
        .u32("pad_token_id", k_token_id_bounds, hp.pad_token_id)
        .u32("decoder_start_token_id", k_token_id_bounds, hp.decoder_start_token_id);
    opt_factor(r, "partial_rotary_factor", 0.9f, positive(1.0), hp.partial_rotary_factor);
    opt_factor(r, "rope_theta", 10000.0f, ceiling::rope_base(), hp.rope_theta);
    r.opt_bool("attention_bias", false, hp.attention_bias);
    opt_count(r, "pad_head_dim_to_multiple_of", 0, k_head_padding, hp.pad_head_dim_to_multiple_of);
    int_list(r, "conv_stem.channels", ceiling::width(1), hp.conv_channels);
    int_list(r, "conv_stem.kernel_sizes", ceiling::kernel(1), hp.conv_kernel_sizes);
    int_list(r, "conv_stem.strides", ceiling::kernel(1), hp.conv_strides);
    opt_count(r, "conv_stem.groupnorm_num_groups", 1, ceiling::width(), hp.groupnorm_num_groups);
    opt_factor(r, "conv_stem.groupnorm_eps", 1e-5f, ceiling::epsilon(), hp.groupnorm_eps);
    // The prefix change holds for the keys that follow, so everything under stt.moonshine. has to
    // be read before this point.
    r.prefix("stt.frontend.")
        .str("type", k_any, hp.frontend_type)
        .u32("sample_rate", ceiling::sample_rate(), hp.sample_rate)
        .prefix("stt.capability.")
        .opt_bool("lang_detect", false, hp.lang_detect)
        .opt_bool("translate", false, hp.translate)
        .opt_bool("timestamps", false, hp.timestamps);
}

// Stops at the first failed test, and the order matters: counts are shown to be positive before
// they are used as divisors, and the list sizes are verified before entries are indexed.
ravlin_status check(const MoonshineHParams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
        return refuse("moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return refuse("moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return refuse("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // The tensor table relies on this too: it sizes encoder and decoder tensors with the single
    // extent kD, taken from the encoder.
    if (hp.enc_d_model != hp.dec_d_model)
        return refuse("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu")
        return refuse("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                    hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return refuse("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                    hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return refuse("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                    "lm_head tensor)");
    // The encoder's attention entries in the tensor table bind weights only, so a file with biases
    // would have nowhere to put them.
    if (hp.attention_bias)
        return refuse("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (hp.frontend_type != "raw")
        return refuse("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return refuse("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // Exactly three entries are required, because the next check reads indices 0 and 2 and the
    // tensor table names three convolutions.
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return refuse("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                    hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    // The first and last layers must have the model width. The middle one may differ; the table
    // carries it as its own extent, kC1.
    if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.enc_d_model)
        return refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                    hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
    if (hp.groupnorm_num_groups != 1)
        return refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    // The start token is the decoder's first input; finished rows of a batched
    // decode feed the end token.
    RAVLIN_TRY(check_row_id(k_tag, "stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id, hp.vocab_size,
                            "token embedding"));
    return check_row_id(k_tag, "stt.moonshine.eos_token_id", hp.eos_token_id, hp.vocab_size, "token embedding");
}

}  // namespace

// The type is checked before the optional read, so that a key stored with the wrong type is
// reported and not treated as absent.
KeyReader& opt_count(KeyReader& r, const char* key, int32_t def, Bounds b, int32_t& out) {
    return refuse_other_type(r, key, KeyType::u32, "KV %s has wrong type").opt_u32(key, def, b, out);
}

KeyReader& opt_factor(KeyReader& r, const char* key, float def, FloatRange range, float& out) {
    return refuse_other_type(r, key, KeyType::f32, "KV %s has wrong type").opt_f32(key, def, range, out);
}

// Tests presence, then array, then element type, each with its own message. The order is needed:
// gguf_get_arr_type may only be asked about a key that is an array. Every test starts with r.ok(),
// so an earlier failure is kept.
KeyReader& int_list(KeyReader& r, const char* key, Bounds entry, std::vector<int32_t>& out) {
    const std::string full = r.key(key);
    // After an earlier failure the id is -1; the r.ok() guards keep it from reaching the gguf
    // calls below.
    const int64_t id = r.ok() ? gguf_find_key(r.ctx(), full.c_str()) : -1;
    if (r.ok() && id < 0) return r.fail("missing required KV %s", full.c_str());
    if (r.ok() && gguf_get_kv_type(r.ctx(), id) != GGUF_TYPE_ARRAY) return r.fail("KV %s is not an array", full.c_str());
    if (r.ok() && stored_as(r.ctx(), full, KeyType::u32_array) != KvResult::found)
        return r.fail("KV %s array element type is not u32/i32 (got %d)", full.c_str(),
                      static_cast<int>(gguf_get_arr_type(r.ctx(), id)));
    return r.u32_array(key, ceiling::list(), entry, out);
}

// At least one pair must rotate. A head of 1 with factor 1.0 has 0 rotating dimensions and is
// refused, while a head of 36 with 0.9 rotates 32 and passes.
KeyReader& require_rotation(KeyReader& r, int32_t head_dim, const char* keys, float factor) {
    const int32_t n = rotary_dims(head_dim, factor);
    if (r.ok() && n < 2)
        r.fail("a head of %d dimensions (%s) rotates %d of them with partial_rotary_factor %g (at least 2)", head_dim,
               keys, n, static_cast<double>(factor));
    return r;
}

// Three stages, each relying on the one before: the reads must succeed before check compares
// values, and check must pass before the head sizes are computed, since it rules out a head count
// of zero.
ravlin_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.moonshine.");
    read_keys(r, hp);
    RAVLIN_TRY(r.status());
    RAVLIN_TRY(check(hp));
    // Both attentions rotate their heads' leading dimensions.
    require_rotation(r, hp.enc_d_model / hp.enc_n_heads, "encoder.d_model / encoder.n_heads", hp.partial_rotary_factor);
    // The same reader served the encoder's test, so this status reports a failure of either one.
    return require_rotation(r, hp.dec_d_model / hp.dec_n_heads, "decoder.d_model / decoder.n_heads",
                            hp.partial_rotary_factor)
        .status();
}

// Handed to read_recognition_header as a callback. The values are constants; the capability keys
// read into MoonshineHParams are not consulted here.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 0;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.features |= uint64_t{1} << k_feature_bit3;
}

// Counts 250 ms of audio per decoder position: 194 positions give 48500 ms. Widening to 64 bits
// before the multiplication avoids overflow, and a limit below 1 gives 0.
int64_t moonshine_max_audio_ms(const MoonshineHParams& hp) {
    return hp.max_position_embeddings >= 1 ? int64_t{hp.max_position_embeddings} * 250 : 0;
}

// The audio limit comes last because it is derived from the hyper-parameters, which are read and
// checked just before it.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_moonshine_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = moonshine_max_audio_ms(hp);
    return RAVLIN_OK;
}

// ---- tensor table ---------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::Kinds;
using W = MoonshineWeights;
using Spec = weights::TensorSpec<W>;

// Indices into the Dims array that moonshine_dims fills. The last two are repeat counts: a tensor
// group names one of them to be repeated per block, or -1 to occur once.
enum : int { kD, kC1, kK0, kK1, kK2, kFe, kFd, kVocab, kEncLayers, kDecLayers };

weights::Dims moonshine_dims(const MoonshineHParams& hp, int) {
    weights::Dims d{};
    // A missing list entry reads as 0 and not past the end, so this also works on hyper-parameters
    // that have not been through check.
    auto at = [](const std::vector<int32_t>& v, size_t i) { return i < v.size() ? int64_t{v[i]} : int64_t{0}; };
    d[kD] = hp.enc_d_model, d[kC1] = at(hp.conv_channels, 1);
    d[kK0] = at(hp.conv_kernel_sizes, 0), d[kK1] = at(hp.conv_kernel_sizes, 1), d[kK2] = at(hp.conv_kernel_sizes, 2);
    d[kFe] = hp.enc_ffn_dim, d[kFd] = hp.dec_ffn_dim, d[kVocab] = hp.vocab_size;
    d[kEncLayers] = hp.enc_n_layers, d[kDecLayers] = hp.dec_n_layers;
    return d;
}

constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(W, member)
// The index `block` is not defined here; it is a name that the expansion of RAVLIN_SLOT has to
// provide. DEC relies on it in the same way.
#define ENC(member) RAVLIN_SLOT(W, enc_blocks[static_cast<size_t>(block)].member)
#define DEC(member) RAVLIN_SLOT(W, dec_blocks[static_cast<size_t>(block)].member)
#define NORM(SLOT, field, name) Spec{name, vec(dim(kD)), 1, Kinds::f32, Fill::ones, SLOT(field)}
#define MAT(SLOT, field, name, in, out) Spec{name, mat(in, out), 2, Kinds::matrix, Fill::matrix, SLOT(field)}
#define BIAS(SLOT, field, name, n) Spec{name, vec(n), 1, Kinds::f32, Fill::bias, SLOT(field)}
// `p` must be a string literal: it is joined to the suffix at compile time, so
// "enc.blocks.%d.attn" and ".q.weight" become one name.
#define ATTN(SLOT, field, p)                                                            \
    MAT(SLOT, field.q_w, p ".q.weight", dim(kD), dim(kD)),                              \
        MAT(SLOT, field.k_w, p ".k.weight", dim(kD), dim(kD)),                          \
        MAT(SLOT, field.v_w, p ".v.weight", dim(kD), dim(kD)),                          \
        MAT(SLOT, field.out_w, p ".out.weight", dim(kD), dim(kD))

// Describes each tensor by name, shape, allowed types and the slot that receives it. Shapes are in
// ggml order, innermost first, so a matrix is written {in, out}. A %d in a name stands for the
// block number.
weights::TensorTable<W, MoonshineHParams> make_table() {
    const auto D = dim(kD), C1 = dim(kC1);
    weights::TensorTable<W, MoonshineHParams> t{k_tag, moonshine_dims, {}};
    t.groups.push_back(
        {-1,
         {
             Spec{"enc.conv.0.weight", {dim(kK0), weights::fixed(1), D}, 3, Kinds::kernel, Fill::kernel, WS(conv0_w)},
             Spec{"enc.conv.1.weight", {dim(kK1), D, C1}, 3, Kinds::kernel, Fill::kernel, WS(conv1_w)},
             BIAS(WS, conv1_b, "enc.conv.1.bias", C1),
             Spec{"enc.conv.2.weight", {dim(kK2), C1, D}, 3, Kinds::kernel, Fill::kernel, WS(conv2_w)},
             BIAS(WS, conv2_b, "enc.conv.2.bias", D),
             NORM(WS, conv_norm_w, "enc.conv.norm.weight"),
             Spec{"enc.conv.norm.bias", vec(D), 1, Kinds::f32, Fill::zeros, WS(conv_norm_b)},
             NORM(WS, enc_final_norm_w, "enc.final_norm.weight"),
         }});
    // The function at the end sizes enc_blocks for the layer count. It has to run before the slots
    // of this group are resolved, because they index that vector.
    t.groups.push_back({kEncLayers,
                        {
                            NORM(ENC, norm_attn_w, "enc.blocks.%d.norm_attn.weight"),
                            ATTN(ENC, attn, "enc.blocks.%d.attn"),
                            NORM(ENC, norm_ffn_w, "enc.blocks.%d.norm_ffn.weight"),
                            MAT(ENC, fc1_w, "enc.blocks.%d.ffn.fc1.weight", D, dim(kFe)),
                            BIAS(ENC, fc1_b, "enc.blocks.%d.ffn.fc1.bias", dim(kFe)),
                            MAT(ENC, fc2_w, "enc.blocks.%d.ffn.fc2.weight", dim(kFe), D),
                            BIAS(ENC, fc2_b, "enc.blocks.%d.ffn.fc2.bias", D),
                        },
                        [](W& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), MoonshineEncBlock{}); }});
    t.groups.push_back({-1,
                        {
                            MAT(WS, token_embd, "dec.token_embd.weight", D, dim(kVocab)),
                            NORM(WS, dec_final_norm_w, "dec.final_norm.weight"),
                        }});
    // The decoder's specs come from a shared template, which gets the indices kD and kFd and not
    // the sizes themselves.
    t.groups.push_back({kDecLayers, decoder_block_specs<W>(kD, kFd),
                        [](W& w, int n) { w.dec_blocks.assign(static_cast<size_t>(n), MoonshineDecBlock{}); }});
    return t;
}

#undef WS
#undef ENC
#undef DEC
#undef NORM
#undef MAT
#undef BIAS
#undef ATTN

}  // namespace

const weights::TensorTable<MoonshineWeights, MoonshineHParams>& moonshine_tensor_table() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. C++ makes this initialisation thread-safe.
    static const weights::TensorTable<MoonshineWeights, MoonshineHParams> table = make_table();
    return table;
}

ravlin_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    return weights::bind_tensors(ctx, moonshine_tensor_table(), hp, w);
}

// ---- caches -----------------------------------------------------------------------

namespace {

bool init_cache(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                int32_t layers, int32_t rows, ggml_type type, const char* tag) {
    // The spec stores only a pointer to the characters, so this string must live until
    // kv_cache_init returns. It is used for more than one row; a single row keeps the plain tag.
    const std::string batched = std::string(tag) + "(batched)";
    graph::KvSpec s;
    s.tag = rows > 1 ? batched.c_str() : tag;
    s.n_ctx = n_ctx;
    s.width = d;
    s.n_layers = layers;
    s.n_rows = rows;
    s.type = type;
    s.n_enc = n_cross;
    return graph::kv_cache_init(cache, backend, s);
}

}  // namespace

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                   int32_t layers, ggml_type type, const char* tag) {
    return init_cache(cache, backend, n_ctx, n_cross, d, layers, 1, type, tag);
}

bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d, int32_t layers, int32_t n_batch, ggml_type type, const char* tag) {
    // A batch size below 1 counts as 1, which gives the same cache and tag as kv_cache_init.
    return init_cache(cache, backend, n_ctx, n_cross, d, layers, n_batch > 1 ? n_batch : 1, type, tag);
}

// Any value other than 2 selects F32, including ones that have no meaning here.
ggml_type kv_element_type(int32_t kv_type) { return kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

bool ensure_compute_ctx(SessionCore& session, size_t bytes) { return session.runner.renew(bytes) != nullptr; }

// ---- the stem's kernels -----------------------------------------------------------

int64_t stem_taps(int64_t taps) { return (taps + 7) / 8 * 8; }

// The three kernel pointers refer to tensors inside `ctx`, so they are cleared with it. build_stem
// calls this first and again when allocation fails.
void MoonshineStem::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    conv0_w = conv1_w = conv2_w = nullptr;
}

namespace {

// Kernel [K, C, C'] (taps innermost, F16 or F32) as [rows, C'] with element
// (k, c) at c + C·k, zeros after C·K.
std::vector<char> channels_innermost(const ggml_tensor* kernel, int64_t rows) {
    const int64_t taps = kernel->ne[0], c = kernel->ne[1], outs = kernel->ne[2];
    const size_t es = ggml_type_size(kernel->type);
    // `rows` must be at least taps x c, or the copies would run into the next output's column. The
    // surplus rows of the first kernel keep the zeros set here.
    std::vector<char> src(ggml_nbytes(kernel)), dst(static_cast<size_t>(rows * outs) * es, 0);
    ggml_backend_tensor_get(kernel, src.data(), 0, src.size());
    // Elements are moved as raw bytes, so F16 and F32 need no conversion. With 3 taps and 2
    // channels, tap 1 of channel 1 moves from index 1 x 3 + 1 = 4 to index 1 x 2 + 1 = 3.
    for (int64_t o = 0; o < outs; ++o)
        for (int64_t i = 0; i < c; ++i)
            for (int64_t k = 0; k < taps; ++k)
                std::memcpy(dst.data() + (o * rows + k * c + i) * es, src.data() + ((o * c + i) * taps + k) * es, es);
    return dst;
}

// Creates the headers of all three kernels, allocates them together and only then copies the data.
// The kernels in `w` must already be loaded, since they are read back from their backend.
ravlin_status build_stem(ggml_backend_t backend, const MoonshineWeights& w, MoonshineStem& out) {
    out.free();
    ggml_init_params ip{3 * ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    const ggml_tensor* kernels[3] = {w.conv0_w, w.conv1_w, w.conv2_w};
    ggml_tensor** laid[3] = {&out.conv0_w, &out.conv1_w, &out.conv2_w};
    int64_t rows[3];
    for (int i = 0; i < 3; ++i) {
        const ggml_tensor* k = kernels[i];
        // Only the first kernel is widened: 127 taps become 128, and the added tap is zero, so it
        // contributes nothing to the product. The other two keep their taps x channels.
        rows[i] = i == 0 ? stem_taps(k->ne[0]) * k->ne[1] : k->ne[0] * k->ne[1];
        *laid[i] = ggml_new_tensor_2d(out.ctx, k->type, rows[i], k->ne[2]);
    }
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: cannot allocate the stem's kernels", k_tag);
        out.free();
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (int i = 0; i < 3; ++i) {
        const std::vector<char> host = channels_innermost(kernels[i], rows[i]);
        ggml_backend_tensor_set(*laid[i], host.data(), 0, host.size());
    }
    return RAVLIN_OK;
}

}  // namespace

// ---- model, session and the family record ----------------------------------------

MoonshineModel::~MoonshineModel() {
    // The stem and the heads hold storage of their own beside the loaded weights, so freeing
    // tensors.ctx would not release them.
    tensors.stem.free();
    tensors.enc_heads.free();
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

MoonshineSession::~MoonshineSession() {
    kv.free();
    // Swapping with an empty vector returns the storage at once; clear() would keep the capacity.
    std::vector<float>().swap(enc_out);
}

ravlin_status open_session(ravlin_session& s, ravlin_model* model, const ravlin_session_params& params,
                           const char* tag) {
    s.model = model;
    s.threads = params.n_threads;
    s.kv_type = params.kv_type;
    // A model without backends opens successfully, but its runner is not set up.
    return model->plan.backends.empty() ? RAVLIN_OK : s.runner.ensure(model->plan.backends, s.threads, tag);
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return load_family_header<MoonshineModel>(loader, arch, read_model_header, out);
}

// The order is fixed: the tensors are bound first, because both the stem's kernels and the stacked
// heads are copied from them.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    RAVLIN_TRY(load_family_weights<MoonshineModel>(loader, params, model, k_tag, build_moonshine_weights));
    auto* m = static_cast<MoonshineModel*>(model);
    const MoonshineHParams& hp = m->hparams;
    std::vector<const graph::AttnWeights*> attn;
    // These are pointers into enc_blocks, so the vector must not be resized while they are in use.
    for (const MoonshineEncBlock& b : m->tensors.enc_blocks) attn.push_back(&b.attn);
    const int32_t head = hp.enc_n_heads > 0 ? hp.enc_d_model / hp.enc_n_heads : 0;
    RAVLIN_TRY(build_stem(m->plan.primary, m->tensors, m->tensors.stem));
    // With a width of 288 and 8 heads, a head is 36, and without a multiple from the file it is
    // padded to 40.
    return graph::stack_heads(m->plan.primary, attn, hp.enc_n_heads, head,
                                encoder_head_width(head, hp.pad_head_dim_to_multiple_of), m->tensors.enc_heads, k_tag);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    // Comparing the address of `arch` ties the model to this family.
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The unique_ptr destroys the session if open_session fails; `out` is written only on success.
    auto s = std::make_unique<MoonshineSession>();
    s->flash_enc = true;
    // Flash attention starts enabled for the encoder, and for the decoder unless the primary
    // backend is Metal. The environment overrides are applied afterwards, so they have the last
    // word.
    s->flash_dec = model->plan.primary_kind != BackendKind::metal;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    RAVLIN_TRY(open_session(*s, model, params, "moonshine run"));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

// The family's entry points. Its address serves as the family's identity in init_context, so there
// must be just one such object.
const Arch arch = {
    .name = "moonshine",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = moonshine_run,
    .run_batch = moonshine_run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::moonshine
