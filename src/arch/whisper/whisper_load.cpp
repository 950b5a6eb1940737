// Whisper loading: the tensor table, hyper-parameters and front-end settings
// from GGUF keys, the GGUF load slots, session creation and the family record.
#include "arch/whisper/whisper.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "runtime/compute.h"
#include "runtime/tensor_table.h"
#include "runtime/weights.h"

namespace ravlin::whisper {
namespace {

constexpr const char* kTag = "whisper";

// Logs at error level; a malformed file is a load error.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Token ids the family checks against its vocabulary once that is known; -1 is no id.
constexpr Bounds k_token_id{0, (1 << 20) - 1, "the vocabulary ceiling"};
// The lower bound admits -1 because that is the default optional_id passes for an absent key. The
// upper bound is only a coarse ceiling; check_row_id later narrows each id to the model's own
// vocab_size.
constexpr Bounds k_optional_token_id{-1, (1 << 20) - 1, "the vocabulary ceiling"};
// Suppressed ids; those outside the vocabulary are never applied.
constexpr Bounds k_suppressed_id{-1, (1 << 20) - 1, "the vocabulary ceiling"};

// An optional id of the family: absent keeps -1, another type is the family's refusal.
KeyReader& optional_id(KeyReader& r, const char* key, int32_t& out) {
    // The type test goes first so that a key stored with another type is reported in the family's
    // wording; only then is the value read and held against its bounds. The reader comes back for
    // chaining, and a failure is seen when the caller asks for r.status().
    return refuse_other_type(r, key, KeyType::u32, "KV %s has wrong type").opt_u32(key, -1, k_optional_token_id, out);
}

KeyReader& optional_ids(KeyReader& r, const char* key, std::vector<int32_t>& out) {
    // Works like optional_id for a list: ceiling::list() limits how many entries are taken, and
    // k_suppressed_id limits each entry.
    return refuse_other_type(r, key, KeyType::i32_array, "KV %s has wrong type (expected int32 array)")
        .opt_i32_array(key, ceiling::list(), k_suppressed_id, out);
}

// Evaluates the expression once and returns from the enclosing function on anything but RAVLIN_OK,
// so locals such as a unique_ptr are cleaned up on the way out. The do/while shell makes it a
// single statement, which the unbraced for loop in read_whisper_hparams needs.
#define RAVLIN_TRY(expr)                                  \
    do {                                                  \
        if (ravlin_status st_ = (expr); st_ != RAVLIN_OK) \
            return st_;                                   \
    } while (0)

}  // namespace

// Fills hp.fe from the GGUF keys, then refuses every setting the front end does not implement, so
// that a file asking for another kind of spectrogram stops here and does not transcribe badly. On
// failure hp.fe may already hold the values that were read; use it only after RAVLIN_OK.
ravlin_status read_whisper_frontend_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, kTag);
    read_frontend_keys(r, hp.fe);
    RAVLIN_TRY(r.status());
    // whisper_load_weights reads frontend.window with n_fft values and the tensor table declares
    // it with the same length, so a window shorter than the transform has no place. With n_fft =
    // 400, win_length must be 400 too.
    if (hp.fe.win_length != hp.fe.n_fft)
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.fe.win_length, hp.fe.n_fft);
    if (hp.fe.type != "mel") return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe.type.c_str());
    if (hp.fe.window != "hann" && hp.fe.window != "hann_periodic")
        return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    hp.fe.window.c_str());
    if (hp.fe.normalize != "whisper_logmel")
        return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    hp.fe.normalize.c_str());
    if (hp.fe.mel_norm != "slaney")
        return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                    hp.fe.mel_norm.c_str());
    if (hp.fe.pad_mode != "reflect")
        return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                    hp.fe.pad_mode.c_str());
    if (!hp.fe.center) return fail("whisper: non-centered STFT is not supported");
    // Written as a negated equality so that a NaN is refused as well; a test for dither != 0 would
    // read the same, but a test for dither > 0 would let NaN and negative values through.
    if (!(hp.fe.dither == 0.0f))
        return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(hp.fe.dither));
    return RAVLIN_OK;
}

// Reads the model's sizes, token ids and capabilities, has the front-end keys read by
// read_whisper_frontend_hparams, and then checks how the values fit together. The tensor table
// takes its dimensions from this struct, so all that binding relies on is settled here, before any
// tensor is touched.
ravlin_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Sizes of 0 are refused below in the family's words.
    KeyReader r(ctx, kTag, "stt.whisper.");
    // The reads are chained and their outcome is asked for once, by r.status() further down. Code
    // between the chain and that check must therefore cope with values that failed to load.
    r.u32("encoder.n_layers", ceiling::layers(), hp.enc_n_layers)
        .u32("encoder.d_model", ceiling::width(), hp.enc_d_model)
        .u32("encoder.n_heads", ceiling::heads(), hp.enc_n_heads)
        .u32("encoder.ffn_dim", ceiling::ff_width(), hp.enc_ffn_dim)
        .u32("encoder.num_mel_bins", ceiling::mel_bins(), hp.num_mel_bins)
        .u32("encoder.max_source_positions", ceiling::positions(), hp.max_source_positions)
        .str("encoder.activation", k_any, hp.enc_activation)
        .u32("decoder.n_layers", ceiling::layers(), hp.dec_n_layers)
        .u32("decoder.d_model", ceiling::width(), hp.dec_d_model)
        .u32("decoder.n_heads", ceiling::heads(), hp.dec_n_heads)
        .u32("decoder.ffn_dim", ceiling::ff_width(), hp.dec_ffn_dim)
        .u32("decoder.max_target_positions", ceiling::positions(), hp.max_target_positions)
        .u32("decoder.vocab_size", ceiling::vocabulary(), hp.vocab_size)
        .str("decoder.activation", k_any, hp.dec_activation)
        .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .opt_bool("decoder.scale_embedding", false, hp.scale_embedding)
        .u32("decoder_start_token_id", k_token_id, hp.decoder_start_token_id)
        .u32("no_timestamps_token_id", k_token_id, hp.no_timestamps_token_id);
    optional_id(r, "sot_token_id", hp.sot_token_id);
    optional_id(r, "transcribe_token_id", hp.transcribe_token_id);
    optional_id(r, "translate_token_id", hp.translate_token_id);
    optional_id(r, "prev_sot_token_id", hp.prev_sot_token_id);
    // A file without its own start of transcript id uses the decoder's start id, so after a
    // successful load sot_token_id is never -1. The other three optional ids stay -1 when absent,
    // and later code has to test for that.
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    optional_ids(r, "suppress_tokens", hp.suppress_tokens);
    optional_ids(r, "begin_suppress_tokens", hp.begin_suppress_tokens);
    RAVLIN_TRY(r.status());
    RAVLIN_TRY(read_whisper_frontend_hparams(ctx, hp));
    // The same reader moves on to another key prefix, so its status has to be asked again after
    // these reads. All three capabilities count as off when the file does not name them.
    r.prefix("stt.capability.")
        .opt_bool("lang_detect", false, hp.cap_lang_detect)
        .opt_bool("translate", false, hp.cap_translate)
        .opt_bool("timestamps", false, hp.cap_timestamps);
    RAVLIN_TRY(r.status());

    // Must stay ahead of the divisibility tests: an n_heads of 0 would make the remainder below
    // undefined behaviour.
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
        return fail("whisper: encoder hparams must be positive");
    // Each head takes an equal slice of the width. A d_model of 1280 with 20 heads gives 64 per
    // head and passes; with 24 heads 8 columns would be left over and the file is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_target_positions <= 0 || hp.vocab_size <= 0)
        return fail("whisper: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // The table declares the cross-attention key and value matrices as square in the decoder's
    // width, yet they are applied to the encoder's output. That only works when both widths are
    // the same.
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
        return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                    hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return fail(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
            "catalog)");
    if (hp.scale_embedding)
        return fail(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
            "sqrt(d_model) embed scale)");
    // The two counts come from different keys but describe one axis: the filterbank is read with
    // fe.num_mels rows, while the table sizes that same tensor and the input channels of the first
    // convolution by num_mel_bins.
    if (hp.fe.num_mels != hp.num_mel_bins)
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels, hp.num_mel_bins);
    // The prompt's ids are rows of the token embedding.
    const std::pair<const char*, int32_t> ids[] = {
        {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id},
        {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id},
        {"stt.whisper.sot_token_id", hp.sot_token_id},
        {"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
        {"stt.whisper.translate_token_id", hp.translate_token_id},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id},
    };
    // The last argument marks an id as optional, and it depends on the position in the list: the
    // first two entries are required, those from index 2 on may be -1. Keep the required ids in
    // front when adding one. With a vocab_size of 51865 the highest id that names a row is 51864.
    for (size_t i = 0; i < std::size(ids); ++i)
        RAVLIN_TRY(check_row_id(kTag, ids[i].first, ids[i].second, hp.vocab_size, "token embedding", i >= 2));
    return RAVLIN_OK;
}

// Builds the mel front end from the tables handed in and places it in `out`. Both vectors are
// taken by value and moved on, so a caller that moves them in pays for no copy. An earlier front
// end is dropped before the new one is built, so `out` is empty if construction fails.
ravlin_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend>& out) {
    MelConfig cfg = mel_config_of(hp.fe);
    if (hp.fe.normalize != "whisper_logmel" && hp.fe.normalize != "per_utterance")
        return fail("whisper: unsupported fe.normalize='%s'", hp.fe.normalize.c_str());
    // Both accepted spellings lead to the one mode name MelFrontend is given here. The
    // hyper-parameter reader above lets only "whisper_logmel" through; "per_utterance" can come
    // from a caller that filled hp in another way.
    cfg.normalize = "per_utterance";
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_values = std::move(window);
    out.reset();
    // The constructor reports bad settings by throwing. The exception is turned into a load error
    // here because the callers work with status codes.
    try {
        out.emplace(cfg);
    } catch (const std::invalid_argument& e) {
        return fail("whisper: front-end settings refused (%s)", e.what());
    }
    return RAVLIN_OK;
}

// The order carries meaning: Whisper's vocabulary numbers its language tokens in this sequence, so
// entries must not be sorted or moved. The fixed size guards only one side: a surplus entry does
// not compile, while a dropped one leaves a null pointer at the end.
const std::array<const char*, 100>& whisper_lang_codes() {
    static const std::array<const char*, 100> k = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return k;
}

// Makes up the list of suppressed tokens for a model whose file carries none: a fixed set of text
// pieces chosen by `multilingual`, followed by six special ids chosen by the vocabulary size. The
// two choices are independent, so the caller has to pass a flag and a size that belong together.
std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int32_t n_vocab) {
    static const int32_t kMulti[] = {
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
        60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
        918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
        4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
        15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
        32302, 32470, 36865, 42863, 47425, 49870, 50254};
    static const int32_t kEnglish[] = {
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
        60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
        930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
        3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
        11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
        30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};
    std::vector<int32_t> out = multilingual ? std::vector<int32_t>(std::begin(kMulti), std::end(kMulti))
                                            : std::vector<int32_t>(std::begin(kEnglish), std::end(kEnglish));
    // From 51865 entries on, five of the special ids are counted back from the end of the
    // vocabulary, because extra language tokens push them upwards. A size of 51865 gives 50358 to
    // 50362, and 51866 gives 50359 to 50363. Smaller vocabularies use fixed ids.
    if (n_vocab < 51865) {
        out.insert(out.end(), {50257, 50357, 50358, 50359, 50360, 50361});
    } else {
        out.insert(out.end(), {50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1505, n_vocab - 1504, n_vocab - 1503});
    }
    return out;
}

}  // namespace ravlin::whisper

namespace ravlin::whisper {
namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<WhisperWeights>;
using W = WhisperWeights;

// Positions in the Dims array that whisper_dims fills. The table refers to sizes by these indices
// and not by value, which lets one table serve every model size; a new entry needs a matching
// assignment in whisper_dims, or it stays 0.
enum : int { kE, kD, kMels, kBins, kFft, kFe, kFd, kSrc, kTgt, kVocab, kEncLayers, kDecLayers };

// Turns the hyper-parameters into the sizes behind the table's symbolic extents. The bin count is
// that of a real-input transform: an n_fft of 400 gives 400 / 2 + 1 = 201. whisper_load_weights
// computes the same figure for the filterbank it reads, so the two must change together.
weights::Dims whisper_dims(const WhisperHParams& hp, int) {
    weights::Dims d{};
    d[kE] = hp.enc_d_model, d[kD] = hp.dec_d_model, d[kMels] = hp.num_mel_bins, d[kBins] = hp.fe.n_fft / 2 + 1;
    d[kFft] = hp.fe.n_fft, d[kFe] = hp.enc_ffn_dim, d[kFd] = hp.dec_ffn_dim, d[kSrc] = hp.max_source_positions;
    d[kTgt] = hp.max_target_positions, d[kVocab] = hp.vocab_size, d[kEncLayers] = hp.enc_n_layers;
    d[kDecLayers] = hp.dec_n_layers;
    return d;
}

// A vector [n] and a matrix [in, out] of the table.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
// The input width comes first, as in ggml's ne order, where ne[0] is the contiguous dimension. A
// feed-forward matrix mat(d, f) thus takes d values in and gives f out. Extents beyond those named
// are value-initialised.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(W, member)
#define ENC(member) RAVLIN_SLOT(W, enc_blocks[static_cast<size_t>(block)].member)
// `block` is not declared here: it has to be in scope where RAVLIN_SLOT expands, which is why
// these are macros. The same holds for the name arguments of the macros below: they are joined to
// suffixes as adjacent string literals, so only literals can be passed.
#define DEC(member) RAVLIN_SLOT(W, dec_blocks[static_cast<size_t>(block)].member)

// One attention's projections under `p` ("enc.blocks.%d.attn"), legacy names under `lp`.
#define ATTN(SLOT, field, p, lp, d)                                                                                     \
    Spec{p ".q.weight", mat(d, d), 2, Kinds::matrix, Fill::matrix, SLOT(field.q_w), false, lp ".query.weight"},         \
        Spec{p ".q.bias", vec(d), 1, Kinds::f32, Fill::bias, SLOT(field.q_b), false, lp ".query.bias"},                 \
        Spec{p ".k.weight", mat(d, d), 2, Kinds::matrix, Fill::matrix, SLOT(field.k_w), false, lp ".key.weight"},       \
        Spec{p ".v.weight", mat(d, d), 2, Kinds::matrix, Fill::matrix, SLOT(field.v_w), false, lp ".value.weight"},     \
        Spec{p ".v.bias", vec(d), 1, Kinds::f32, Fill::bias, SLOT(field.v_b), false, lp ".value.bias"},                 \
        Spec{p ".out.weight", mat(d, d), 2, Kinds::matrix, Fill::matrix, SLOT(field.out_w), false, lp ".out.weight"},   \
        Spec{p ".out.bias", vec(d), 1, Kinds::f32, Fill::bias, SLOT(field.out_b), false, lp ".out.bias"}
// A layer norm's scale and shift.
#define NORM(SLOT, w, b, p, lp, d)                                                                            \
    Spec{p ".weight", vec(d), 1, Kinds::f32, Fill::ones, SLOT(w), false, lp ".weight"},                     \
        Spec{p ".bias", vec(d), 1, Kinds::f32, Fill::zeros, SLOT(b), false, lp ".bias"}
// The feed-forward of a block of width d and inner width f.
#define FFN(SLOT, p, lp, d, f)                                                                                       \
    Spec{p ".fc1.weight", mat(d, f), 2, Kinds::matrix, Fill::matrix, SLOT(fc1_w), false, lp ".mlp.0.weight"},      \
        Spec{p ".fc1.bias", vec(f), 1, Kinds::f32, Fill::bias, SLOT(fc1_b), false, lp ".mlp.0.bias"},              \
        Spec{p ".fc2.weight", mat(f, d), 2, Kinds::matrix, Fill::matrix, SLOT(fc2_w), false, lp ".mlp.2.weight"},  \
        Spec{p ".fc2.bias", vec(d), 1, Kinds::f32, Fill::bias, SLOT(fc2_b), false, lp ".mlp.2.bias"}

// The front-end tables and the encoder: what an encoder-only model binds.
weights::TensorTable<W, WhisperHParams> make_encoder_table() {
    const auto E = dim(kE), M = dim(kMels), Fe = dim(kFe);
    weights::TensorTable<W, WhisperHParams> t{k_default_variant, whisper_dims, {}};
    // A group with -1 as its first field occurs once per model; the other groups name the
    // dimension that holds their repeat count. Most entries carry two names, the GGUF one and the
    // legacy one. The front-end tables have no legacy name.
    t.groups.push_back({-1,
                        {
                            Spec{"frontend.mel_filterbank", mat(dim(kBins), M), 2, Kinds::f32, Fill::given,
                                 WS(mel_filterbank)},
                            Spec{"frontend.window", vec(dim(kFft)), 1, Kinds::f32, Fill::given, WS(window)},
                            Spec{"enc.conv.0.weight", {fixed(3), M, E}, 3, Kinds::kernel, Fill::kernel, WS(conv1_w),
                                 false, "encoder.conv1.weight"},
                            Spec{"enc.conv.0.bias", vec(E), 1, Kinds::f32, Fill::bias, WS(conv1_b), false,
                                 "encoder.conv1.bias", 2},
                            Spec{"enc.conv.1.weight", {fixed(3), E, E}, 3, Kinds::kernel, Fill::kernel, WS(conv2_w),
                                 false, "encoder.conv2.weight"},
                            Spec{"enc.conv.1.bias", vec(E), 1, Kinds::f32, Fill::bias, WS(conv2_b), false,
                                 "encoder.conv2.bias", 2},
                            Spec{"enc.pos_emb.weight", mat(E, dim(kSrc)), 2, Kinds::f32, Fill::table, WS(enc_pos_emb),
                                 false, "encoder.positional_embedding"},
                            NORM(WS, enc_final_norm_w, enc_final_norm_b, "enc.final_norm", "encoder.ln_post", E),
                        }});
    // One block adds 15 tensors: two norms of 2, an attention of 7 and a feed-forward of 4. The
    // attention has 7 and not 8 because Whisper's key projection has no bias. The %d stands for
    // the block number, as in enc.blocks.3.attn.q.weight. The lambda sizes enc_blocks to the layer
    // count, which the ENC slots need before they can index it.
    t.groups.push_back({kEncLayers,
                        {
                            NORM(ENC, norm_attn_w, norm_attn_b, "enc.blocks.%d.norm_attn", "encoder.blocks.%d.attn_ln", E),
                            ATTN(ENC, attn, "enc.blocks.%d.attn", "encoder.blocks.%d.attn", E),
                            NORM(ENC, norm_ffn_w, norm_ffn_b, "enc.blocks.%d.norm_ffn", "encoder.blocks.%d.mlp_ln", E),
                            FFN(ENC, "enc.blocks.%d.ffn", "encoder.blocks.%d", E, Fe),
                        },
                        [](W& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), WhisperEncBlock{}); }});
    // Has to follow the push directly, since back() must still be the encoder's block group. The
    // mark is what singles this group out for widen_encoder_matrices; make_table starts from this
    // table and so inherits it, while the decoder's groups stay unmarked.
    t.groups.back().batched = true;
    return t;
}

// The encoder table followed by the decoder.
weights::TensorTable<W, WhisperHParams> make_table() {
    const auto D = dim(kD), Fd = dim(kFd);
    weights::TensorTable<W, WhisperHParams> t = make_encoder_table();
    // There is no entry for an output matrix: the token embedding serves for both input and
    // output, which is why read_whisper_hparams refuses tie_word_embeddings=false.
    t.groups.push_back({-1,
                        {
                            Spec{"dec.token_embd.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                 WS(token_embd), false, "decoder.token_embedding.weight"},
                            Spec{"dec.pos_emb.weight", mat(D, dim(kTgt)), 2, Kinds::f32, Fill::table, WS(dec_pos_emb),
                                 false, "decoder.positional_embedding"},
                            NORM(WS, dec_final_norm_w, dec_final_norm_b, "dec.final_norm", "decoder.ln", D),
                        }});
    // A decoder block adds 24 tensors: three norms of 2, two attentions of 7 and a feed-forward of
    // 4. The legacy names call the self-attention plain "attn", so the GGUF and legacy names
    // differ in more than their prefix.
    t.groups.push_back(
        {kDecLayers,
         {
             NORM(DEC, norm_self_w, norm_self_b, "dec.blocks.%d.norm_self", "decoder.blocks.%d.attn_ln", D),
             ATTN(DEC, self_attn, "dec.blocks.%d.self_attn", "decoder.blocks.%d.attn", D),
             NORM(DEC, norm_cross_w, norm_cross_b, "dec.blocks.%d.norm_cross", "decoder.blocks.%d.cross_attn_ln", D),
             ATTN(DEC, cross_attn, "dec.blocks.%d.cross_attn", "decoder.blocks.%d.cross_attn", D),
             NORM(DEC, norm_ffn_w, norm_ffn_b, "dec.blocks.%d.norm_ffn", "decoder.blocks.%d.mlp_ln", D),
             FFN(DEC, "dec.blocks.%d.ffn", "decoder.blocks.%d", D, Fd),
         },
         [](W& w, int n) { w.dec_blocks.assign(static_cast<size_t>(n), WhisperDecBlock{}); }});
    return t;
}

#undef WS
#undef ENC
#undef DEC
#undef ATTN
#undef NORM
#undef FFN

}  // namespace

// Built on the first call and kept until the program ends, so references to it stay valid. The
// language makes the first call's initialisation thread-safe, and the table is const afterwards.
const weights::TensorTable<WhisperWeights, WhisperHParams>& whisper_tensor_table() {
    static const weights::TensorTable<WhisperWeights, WhisperHParams> table = make_table();
    return table;
}

const weights::TensorTable<WhisperWeights, WhisperHParams>& whisper_encoder_tensor_table() {
    static const weights::TensorTable<WhisperWeights, WhisperHParams> table = make_encoder_table();
    return table;
}

// The stacked projections go first, then the ggml context that whisper_load_weights took over from
// the loader. The remaining members are destroyed after this body. A model whose header loaded but
// whose weights did not has a null context, hence the test.
WhisperModel::~WhisperModel() {
    stacked.free();
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

// Joins the separate query, key and value projections of each self-attention into one stacked
// tensor, so that a graph can compute all three with one multiplication. The blocks then refer to
// tensors held by `out`, which must live as long as the weights are used. If the decoder's
// stacking fails, the encoder's is already in place and the error is returned.
ravlin_status stack_attention_projections(WhisperWeights& w, ggml_backend_t backend, WhisperStacked& out) {
    out.free();
    // No head padding: the stacked rows do not depend on the head split.
    auto stack = [&](std::vector<graph::AttnWeights*> attns, graph::StackedHeads& heads) -> ravlin_status {
        // No layers, or projections that were never bound, is not an error: the blocks just keep
        // their separate matrices.
        if (attns.empty() || !attns.front()->q_w) return RAVLIN_OK;
        // ne[1] is the output width of the query matrix. It is passed with a head count of 1, so
        // the whole width is treated as one head; for a width of 512 the call gets 1, 512, 512.
        const int64_t inner = attns.front()->q_w->ne[1];
        const ravlin_status st = graph::stack_heads(
            backend, std::vector<const graph::AttnWeights*>(attns.begin(), attns.end()), 1, inner, inner, heads, kTag);
        // A good status with a different number of blocks means that no stacking took place for
        // this list. The function then returns OK with qkv_w and qkv_b untouched, so code that
        // builds graphs has to handle both forms.
        if (st != RAVLIN_OK || heads.blocks.size() != attns.size()) return st;
        for (size_t i = 0; i < attns.size(); ++i) {
            attns[i]->qkv_w = heads.blocks[i].qkv_w;
            attns[i]->qkv_b = heads.blocks[i].qkv_b;
        }
        return RAVLIN_OK;
    };
    std::vector<graph::AttnWeights*> enc, dec;
    for (auto& b : w.enc_blocks) enc.push_back(&b.attn);
    // Only the self-attention is stacked. In cross-attention the queries come from the decoder and
    // the keys and values from the encoder's output, so one joint multiplication has no common
    // input.
    for (auto& b : w.dec_blocks) dec.push_back(&b.self_attn);
    ravlin_status st = stack(enc, out.enc);
    if (st == RAVLIN_OK) st = stack(dec, out.dec);
    return st;
}

// Passes on the matrices of the groups marked as batched in the table, which are those of the
// encoder's blocks. It needs the bound tensors and the backend plan, so it can run only after both
// exist.
void widen_encoder_matrices(WhisperModel& m) {
    load_common::widen_batched_matrices(m.plan, weights::batched_matrices(whisper_tensor_table(), m.hparams, m.tensors),
                                        k_default_variant);
}

ravlin_status stack_attention_projections(WhisperModel& m) {
    return stack_attention_projections(m.tensors, m.plan.primary, m.stacked);
}

WhisperSession::~WhisperSession() {
    kv.free();
    enc_out.free();
}

// Sets what holds for the family before a file has its say. The feature bits are or-ed in so that
// bits set earlier survive. whisper_load_header calls this ahead of read_capability_kv, so what
// the file states is written last.
void apply_family_invariants(ravlin_model& m) {
    m.caps.sample_rate = 16000;
    m.caps.supports_lang_detect = 1;
    m.caps.supports_translate = 1;
    m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_SEGMENT;
    m.features |= 0x58f;
}

ravlin_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    return weights::bind_tensors(ctx, whisper_tensor_table(), hp, w);
}

// Binds only the front-end and encoder entries, so a file without decoder tensors can be used. The
// decoder fields of `w` are left as they were.
ravlin_status build_whisper_encoder_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    return weights::bind_tensors(ctx, whisper_encoder_tensor_table(), hp, w);
}

namespace {

// The layout the token rules rely on: the text pieces, the end of text and
// right after it the start of transcript, the prompt's other special ids, then
// the timestamps. An end of text that is no end of text leaves every decode to
// run to its step limit at every temperature.
ravlin_status check_special_layout(const WhisperHParams& hp, int32_t eos) {
    // The text pieces take the ids 0 to 50255, so 50256 is the lowest end of text that passes. An
    // end of text of 50256 calls for a decoder start of 50257, and 50257 calls for 50258.
    constexpr int32_t k_text_pieces = 50256;
    if (eos < k_text_pieces)
        return fail("whisper: tokenizer.ggml.eos_token_id = %d lies among the %d text pieces; the end of text follows "
                    "them",
                    eos, k_text_pieces);
    if (hp.decoder_start_token_id != eos + 1)
        return fail("whisper: stt.whisper.decoder_start_token_id = %d does not follow the end of text "
                    "(tokenizer.ggml.eos_token_id = %d)",
                    hp.decoder_start_token_id, eos);
    if (hp.no_timestamps_token_id <= eos)
        return fail("whisper: stt.whisper.no_timestamps_token_id = %d must lie above the end of text (%d): the ids past "
                    "it are timestamps",
                    hp.no_timestamps_token_id, eos);
    const std::pair<const char*, int32_t> ids[] = {
        {"stt.whisper.sot_token_id", hp.sot_token_id},
        {"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
        {"stt.whisper.translate_token_id", hp.translate_token_id},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id},
    };
    // Absent ids need no test of their own: they are -1, and the end of text is at least 50256 by
    // now.
    for (const auto& [key, id] : ids)
        if (id == eos) return fail("whisper: %s = %d is also the end of text; no decode could end", key, id);
    // Suppressed at every step (the first step's own list may hold it).
    for (int32_t id : hp.suppress_tokens)
        if (id == eos)
            return fail("whisper: stt.whisper.suppress_tokens holds the end of text (%d); no decode could end", eos);
    return RAVLIN_OK;
}

// Every run pads or cuts its audio into windows of n_samples samples: each must
// give the nb_max_frames frames the encoder takes, two per position.
ravlin_status check_window(const WhisperHParams& hp, const MelFrontend& mel) {
    // Without the keys the window is Whisper's usual 30 seconds: 480000 samples at 16 kHz, giving
    // 3000 frames at a hop of 160.
    const int64_t samples = hp.fe.n_samples > 0 ? hp.fe.n_samples : 480000;
    const int32_t frames = hp.fe.nb_max_frames > 0 ? hp.fe.nb_max_frames : 3000;
    const int got = mel.frames_out_for(static_cast<uint64_t>(samples));
    if (got != frames)
        return fail("whisper: a window of %lld samples (stt.frontend.n_samples) gives %d mel frames, not the %d of "
                    "stt.frontend.nb_max_frames",
                    static_cast<long long>(samples), got, frames);
    // The encoder's second convolution halves the frame count, so 3000 frames need 1500 positions.
    // An odd count is refused, and so is one that needs more positions than the table of
    // embeddings has; a shorter window is accepted.
    if (frames % 2 != 0 || frames / 2 > hp.max_source_positions)
        return fail("whisper: a window of %d mel frames (stt.frontend.nb_max_frames) does not fill the encoder's "
                    "positions two frames each (stt.whisper.encoder.max_source_positions = %d)",
                    frames, hp.max_source_positions);
    return RAVLIN_OK;
}

// Builds the model from metadata alone: hyper-parameters, tokenizer, capabilities and languages,
// in that order because the later checks use the earlier results. Until the last step the
// unique_ptr owns the model, so an early return frees it and leaves *out untouched; on success the
// caller owns it.
ravlin_status whisper_load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto model = std::make_unique<WhisperModel>();
    model->arch = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model->backend_name.clear();
    if (ravlin_status st = read_whisper_hparams(loader.gguf, model->hparams); st != RAVLIN_OK) return st;
    if (ravlin_status st = model->tok.load(loader.gguf); st != RAVLIN_OK) return st;
    if (model->tok.pre_name != "gpt2") model->tok.pre_name = "gpt2";
    // Finished rows of a batched decode feed the end id (50257 when the tokenizer names none).
    const int32_t eos = model->tok.eos_id >= 0 ? model->tok.eos_id : 50257;
    // Runs before the layout check and uses the vocabulary size read from the same file, so the
    // end id is known to be a row of the embedding before other ids are compared with it.
    RAVLIN_TRY(check_row_id(kTag, "tokenizer.ggml.eos_token_id", eos, model->hparams.vocab_size, "token embedding"));
    RAVLIN_TRY(check_special_layout(model->hparams, eos));
    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;
    if (ravlin_status st = read_capability_kv(loader.gguf, model->caps); st != RAVLIN_OK) return st;
    if (ravlin_status st = read_languages_kv(loader.gguf, *model); st != RAVLIN_OK) return st;
    // A multilingual prompt names its task: every transcription needs the id.
    if (model->caps.supports_lang_detect != 0 && model->hparams.transcribe_token_id < 0)
        return fail("whisper: a multilingual model (stt.capability.lang_detect) without "
                    "stt.whisper.transcribe_token_id cannot transcribe");
    model->lang_codes.clear();
    model->lang_token_ids.clear();
    if (!model->languages().empty()) {
        const bool detect = model->caps.supports_lang_detect != 0;
        for (const std::string& code : model->languages()) {
            if (code.empty()) continue;
            model->lang_codes.push_back(code);
            // lang_codes and lang_token_ids run in parallel when detection is on: the same index
            // gives code and token, for instance "en" and the id of "<|en|>". Empty codes are
            // skipped in both. Without detection the token list stays empty, so it must not be
            // indexed by language.
            if (!detect) continue;
            const std::string piece = "<|" + code + "|>";
            const int32_t id = model->tok.find(piece);
            if (id < 0) {
                log_msg(RAVLIN_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                        piece.c_str());
                return RAVLIN_ERR_GGUF_LOAD;
            }
            RAVLIN_TRY(check_row_id(kTag, ("language token " + piece).c_str(), id, model->hparams.vocab_size,
                                    "token embedding"));
            model->lang_token_ids.push_back(id);
        }
    }
    *out = model.release();
    return RAVLIN_OK;
}

// Second half of loading, on the model whisper_load_header returned. The front end comes first
// because its tables are small and a mismatch ends the load before any backend is set up. The
// model stays the caller's on failure, including whatever was attached to it up to then.
ravlin_status whisper_load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto* model = static_cast<WhisperModel*>(base);
    const WhisperHParams& hp = model->hparams;
    std::vector<float> filterbank, window;
    const size_t bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                 static_cast<size_t>(hp.fe.num_mels) * bins, k_default_variant,
                                                 filterbank);
    // Only results of 2 and above stop the load; 0 and 1 both go on to build the front end. For 80
    // mel bands and an n_fft of 400 the expected size is 80 * 201 = 16080 values.
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(hp.fe.n_fft), k_default_variant, window);
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    if (ravlin_status st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), model->mel);
        st != RAVLIN_OK)
        return st;
    RAVLIN_TRY(check_window(hp, *model->mel));

    // The model takes over the context and its destructor frees it, so no later error path here
    // may free it as well.
    model->tensors.ctx = loader.take_tensors();
    if (!model->tensors.ctx) return RAVLIN_ERR_GGUF_LOAD;
    ravlin_status st = build_whisper_weights(model->tensors.ctx, hp, model->tensors);
    if (st == RAVLIN_OK) st = load_common::init_backends(params.backend, params.device, k_default_variant, model->plan);
    if (st == RAVLIN_OK) {
        model->adopt_primary_backend_name();
        // The order is fixed: widening needs the plan from init_backends and the bound tensors,
        // and it has to settle the matrices before load_weights fills them. Stacking comes last
        // because it works from loaded values.
        widen_encoder_matrices(*model);
        st = load_common::load_weights(loader.path.c_str(), loader.gguf, model->tensors.ctx, model->plan, &params,
                                       k_default_variant, model->weights);
    }
    if (st == RAVLIN_OK) st = stack_attention_projections(*model);
    return st;
}

// Creates a session that keeps a plain pointer to the model, so the model must outlive it.
// Comparing the arch address rejects a model of another family before anything casts it. As in the
// header loader, *out is written only on success.
ravlin_status whisper_init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<WhisperSession>();
    s->kv.free();
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->flash_enc = s->flash_dec = true;
    // Flash attention starts enabled for both halves, and the environment may then change either
    // flag; the defaults must be set first or they would overwrite the override.
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    // The scheduler is made here, with the session's thread count (again after a run released it).
    if (!model->plan.backends.empty()) {
        if (ravlin_status st = s->runner.ensure(model->plan.backends, s->threads, "whisper run"); st != RAVLIN_OK)
            return st;
    }
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

// The extension struct is accepted only for a run and only with this family's tag; for any other
// slot the answer is false, even with the right tag.
bool whisper_accepts_ext_kind(const ravlin_model*, ravlin_ext_slot slot, uint32_t kind) {
    return slot == RAVLIN_EXT_SLOT_RUN && kind == RAVLIN_EXT_TAG('W', 'H', 'R', 'N');
}

// The family's entry points. The address of this object also serves as the family's identity:
// whisper_load_header stores it in the model and whisper_init_context compares against it. Members
// not named here take their default values.
const Arch arch = {
    .name = "whisper",
    .load_header = whisper_load_header,
    .load_weights = whisper_load_weights,
    .init_context = whisper_init_context,
    .run = whisper_run,
    .run_batch = whisper_run_batch,
    .accepts_ext_kind = whisper_accepts_ext_kind,
    .run_validate = whisper_run_validate,
};
RAVLIN_REGISTER_ARCH(arch);
// Models in the legacy format enter through their own pair of loaders. The lambda only adapts the
// signature, turning the parameter reference into the pointer that load_from_bin_weights takes.
RAVLIN_REGISTER_LEGACY_LOADER(LegacyKind::whisper, load_from_bin_header,
                              [](const ravlin_model_load_params& p, ravlin_model* m) {
                                  return load_from_bin_weights(&p, m);
                              });

}  // namespace ravlin::whisper
