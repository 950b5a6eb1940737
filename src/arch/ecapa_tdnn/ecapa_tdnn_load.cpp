// ECAPA-TDNN model file: hyper-parameters, labels, the tensor table, the
// load slots with the load-time weight conversions (Q8_0 widening, the first
// layer's im2col layout) and the family record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/langid.h"
#include "ggml-cpu.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::ecapa_tdnn {
namespace {

// Logs the message and yields the GGUF load error status, so a refusal is a single `return
// fail(...)`. The macro stays defined to the end of the file and serves the loaders at the bottom
// too.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The feature-mask bit every family of the role subsystems sets.
constexpr int k_feature_bit3 = 3;

// The rules between keys; each key's own range is read with it.
ravlin_status check_hparams(const HParams& hp) {
    // Equality passes: a 16-sample window in a 16-point transform is accepted, while a window of
    // 32 there is refused.
    if (hp.win_length > hp.n_fft)
        return fail("%s: frontend win_length (%d) > n_fft (%d)", k_tag, hp.win_length, hp.n_fft);
    // The loop takes in the aggregation stage as well, so a kernel of 2 at index 4 is refused here
    // as even, before the stricter k=1 d=1 rule below sees it.
    for (int i = 0; i < k_stages; ++i) {
        // The dilation is fetched for the message alone. Its lower bound of 1 was already enforced
        // by the range `read_hparams` gives the `dilations` array.
        const int32_t k = hp.kernel_sizes[i], d = hp.dilations[i];
        if (k % 2 == 0)
            return fail("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d): "
                        "stt.ecapa_tdnn.kernel_sizes[%d]",
                        k_tag, i, k, d, i);
    }
    // The tensor table stores this stage as plain two-dimensional matrices with no tap axis, so a
    // wider or dilated kernel would have no weights to match.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1)
        return fail("%s: MFA stage must be k=1 d=1, got k=%d d=%d: stt.ecapa_tdnn.kernel_sizes[4] and "
                    "stt.ecapa_tdnn.dilations[4]",
                    k_tag, hp.kernel_sizes[4], hp.dilations[4]);
    // The table describes the first layer and every SE-Res2 block with the single extent `kC`,
    // which holds only if stages 0 to 3 share one width.
    for (int i = 1; i <= k_blocks; ++i)
        if (hp.channels[i] != hp.channels[0])
            return fail("%s: channels[%d] = %d differs from channels[0] = %d", k_tag, i, hp.channels[i],
                        hp.channels[0]);
    // The aggregation reads the outputs of three blocks side by side, so width 1024 requires 3072.
    // The product is formed in 64 bits so that it cannot overflow `int32_t`.
    if (int64_t{hp.channels[4]} != int64_t{3} * hp.channels[0])
        return fail("%s: MFA channels %d must equal %d x block channels %d", k_tag, hp.channels[4], 3, hp.channels[0]);
    const int32_t C = hp.channels[0];
    // Each block is cut into `k_res2net_scale` groups of equal width. With 8 groups, 1024 channels
    // give groups of 128, while 12 leaves a remainder of 4 and is refused. The scale key itself
    // was already pinned to that constant when it was read.
    if (C % k_res2net_scale != 0)
        return fail("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", k_tag, k_res2net_scale,
                    hp.res2net_scale, C);
    return RAVLIN_OK;
}

}  // namespace

// Reads the keys through one chained `KeyReader`, whose status is looked at once at the end; when
// several keys are bad, the first one is reported. The rules that relate keys to each other run
// last, on values already known to lie within their own ranges.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Stage widths: the blocks' C, and 3 C where the aggregation joins them.
    constexpr Bounds k_stage_width{1, 3 * ceiling::width().hi, "three times the width ceiling"};
    constexpr Bounds k_dilation{1, 1024, "the dilation ceiling"};
    // The three per-stage arrays must have precisely this many entries, because they are copied
    // into fixed-size arrays further down.
    const Length stages = exactly(k_stages, "the five stages");
    std::vector<int32_t> channels, kernels, dilations;
    // The reader puts its current prefix before each key name. The chain starts under
    // `stt.frontend.` and switches to `stt.ecapa_tdnn.` halfway, so where a key stands in the
    // chain decides its full name.
    KeyReader r(ctx, k_tag, "stt.frontend.");
    r.u32("sample_rate", ceiling::sample_rate_16k(), hp.sample_rate)
        .u32("n_fft", ceiling::frontend_samples(1), hp.n_fft)
        .u32("hop_length", ceiling::frontend_samples(1), hp.hop_length)
        .u32("win_length", ceiling::frontend_samples(1), hp.win_length)
        .u32("num_mels", ceiling::mel_bins(1), hp.num_mels)
        .str("window", "hamming_periodic", hp.window)
        .str("pad_mode", "constant", hp.pad_mode)
        // Either 0 or less (the front end's own floor) or a floor below 1.
        .f32("log_clamp_min", closed(-1.0, 1.0), hp.log_clamp_min)
        .f32("top_db", closed(0.0, 1000.0), hp.top_db)
        .str("normalize", "sentence_mean", hp.normalize)
        .prefix("stt.ecapa_tdnn.")
        .i32_array("channels", stages, k_stage_width, channels)
        .i32_array("kernel_sizes", stages, ceiling::kernel(1), kernels)
        .i32_array("dilations", stages, k_dilation, dilations)
        .u32("res2net_scale", {k_res2net_scale, k_res2net_scale, "the Res2Net groups"}, hp.res2net_scale)
        .u32("se_channels", ceiling::width(1), hp.se_channels)
        .u32("attention_channels", ceiling::width(1), hp.attention_channels)
        .f32("asp_eps", ceiling::epsilon(), hp.asp_eps)
        .u32("embedding_dim", ceiling::width(1), hp.embedding_dim)
        .u32("classifier_hidden", ceiling::width(1), hp.classifier_hidden)
        .f32("classifier_leaky_slope", ceiling::unit(), hp.classifier_leaky_slope);
    // Has to come before the copies: the vectors are known to hold exactly `k_stages` entries only
    // once the reader reports success, and a longer one would run past the end of its destination
    // array.
    RAVLIN_TRY(r.status());
    std::copy(channels.begin(), channels.end(), hp.channels.begin());
    std::copy(kernels.begin(), kernels.end(), hp.kernel_sizes.begin());
    std::copy(dilations.begin(), dilations.end(), hp.dilations.begin());
    return check_hparams(hp);
}

// The codes fix the number of labels, the names must match that count, and the aliases may be
// absent. Types are checked ahead of the reader so that a missing or mistyped codes or names array
// gives one message covering both.
ravlin_status read_labels(const gguf_context* ctx, LangidLabels& labels) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const char* codes_key = "stt.langid.labels.codes";
    if (stored_as(ctx, codes_key, KeyType::str_array) != KvResult::found ||
        stored_as(ctx, "stt.langid.labels.names", KeyType::str_array) != KvResult::found)
        return fail("%s: stt.langid.labels.codes / names missing or not string arrays", k_tag);
    // Only a wrong type is refused. A file without aliases passes and leaves the vector empty, so
    // the codes alone index the labels.
    if (stored_as(ctx, "stt.langid.labels.aliases", KeyType::str_array) == KvResult::wrong_type)
        return fail("%s: stt.langid.labels.aliases is not a string array", k_tag);
    std::vector<std::string> codes, names, aliases;
    KeyReader r(ctx, k_tag, "stt.langid.labels.");
    // At least one code is required, since the count becomes the width of the classifier output.
    // The length of `names` is tied to the stored codes array, so 3 codes with 1 name is refused.
    r.str_array("codes", {1, ceiling::list().max, "the list ceiling"}, k_any, codes)
        .str_array("names", length_as(codes_key), k_any, names)
        .opt_str_array("aliases", ceiling::list(), k_any, aliases);
    RAVLIN_TRY(r.status());
    return build_langid_labels(std::move(codes), std::move(names), aliases, k_tag, labels);
}

// Fills the model from metadata alone, without touching tensor data. A failure in the
// hyper-parameters returns before the labels are looked at, so their errors come first.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, HParams& hp, LangidLabels& labels) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    RAVLIN_TRY(read_labels(loader.gguf, labels));
    // No key states the number of classes. It is taken from the label table and later sizes
    // `cls.out.weight` and `cls.out.bias`, so a classifier with a different output count cannot
    // match the table.
    hp.n_labels = static_cast<int32_t>(labels.codes.size());
    model.roles = RAVLIN_ROLE_LANGUAGE_ID;
    // Or-ed in rather than assigned, so bits already set in the mask survive.
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

// Copies the front-end keys one for one and takes over the filterbank, which is passed by value
// and moved, so a caller that moves its vector in pays for no copy.
MelConfig mel_config(const HParams& hp, std::vector<float> filterbank) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.window = hp.window;
    c.pad_mode = hp.pad_mode;
    c.normalize = hp.normalize;
    c.log_clamp_min = hp.log_clamp_min;
    c.top_db = hp.top_db;
    c.mel_filterbank = std::move(filterbank);
    // The network was trained on features without pre-emphasis.
    c.pre_emphasis = 0.0f;
    return c;
}

// Gives each thread at least 64 blocks, then applies the cap. 200 blocks want 200 / 64 = 3
// threads, 511 want 7, and anything under 128 stays on one. A cap of zero or less still yields one
// thread.
int widen_threads(int64_t blocks, int max_threads) {
    const int64_t wanted = blocks >= 128 ? blocks / 64 : 1;
    const int64_t n = std::min<int64_t>(wanted, max_threads);
    return n < 1 ? 1 : static_cast<int>(n);
}

// Sizes `halves` and hands over to the pointer overload. The count is checked here as well,
// because a negative one cast to `size_t` would ask `resize` for an enormous buffer.
void widen_q8_0_to_f16(const void* src, int64_t n_values, std::vector<float>& floats,
                       std::vector<ggml_fp16_t>& halves, int max_threads) {
    if (n_values < 0 || n_values % ggml_blck_size(GGML_TYPE_Q8_0) != 0)
        throw std::invalid_argument("Q8_0 value count not a multiple of 32");
    halves.resize(static_cast<size_t>(n_values));
    widen_q8_0_to_f16(src, n_values, floats, halves.data(), max_threads);
}

// Converts in two steps, Q8_0 to float and float to F16, with `floats` as scratch space that the
// caller can keep between calls. `dst` must have room for `n_values` halves. The count must be
// whole blocks, since each block carries one scale for all its values.
void widen_q8_0_to_f16(const void* src, int64_t n_values, std::vector<float>& floats, ggml_fp16_t* dst,
                       int max_threads) {
    const int64_t qk = ggml_blck_size(GGML_TYPE_Q8_0);
    if (n_values < 0 || n_values % qk != 0) throw std::invalid_argument("Q8_0 value count not a multiple of 32");
    floats.resize(static_cast<size_t>(n_values));
    const ggml_to_float_t to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    const auto* bytes = static_cast<const uint8_t*>(src);
    const int64_t blocks = n_values / qk;
    // A limit below 1 means no limit was given and falls back to the default thread count. The
    // size of the tensor can still lower the result.
    const int threads = widen_threads(blocks, max_threads < 1 ? default_n_threads(8) : max_threads);
    const auto part = [&](int t) {
        // Neighbouring parts share their boundary, so the ranges cover all blocks without gap or
        // overlap even when the split is uneven: 515 blocks on 8 threads give parts of 64 or 65.
        // Threads therefore write disjoint stretches of `floats` and `dst`.
        const int64_t b0 = blocks * t / threads, b1 = blocks * (t + 1) / threads;
        const int64_t first = b0 * qk, count = (b1 - b0) * qk;
        // Reached with zero values, where the one part is empty and neither the source nor the
        // destination is touched.
        if (count == 0) return;
        // The source offset is in bytes and the destination offset in values. As `first` is a
        // multiple of the block length, `ggml_row_size` is exact: 2048 values are 64 blocks of 34
        // bytes, or 2176 bytes in.
        to_float(bytes + ggml_row_size(GGML_TYPE_Q8_0, first), floats.data() + first, count);
        // The CPU backend's conversion rounds as ggml_fp32_to_fp16_row does, in vector registers.
        ggml_cpu_fp32_to_fp16(floats.data() + first, dst + first, count);
    };
    if (threads == 1)
        part(0);
    else
        run_on_threads(threads, part);
}

// Rewrites type and strides in the metadata and leaves the data alone. It must run before the
// buffers are allocated, so that they are sized for F16, and before streaming, where the F16
// target type selects the widening converter. A second call finds nothing to change and returns 0.
int widen_q8_0_descriptors(ggml_context* ctx) {
    int count = 0;
    for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        // For Q8_0 the first stride is the size of a whole block, while for F16 it is one element.
        // The outer strides must then be rebuilt from it: a row of 96 values grows from 102 bytes
        // to 192.
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        for (int d = 1; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * static_cast<size_t>(t->ne[d - 1]);
        ++count;
    }
    if (count > 0) log_msg(RAVLIN_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", k_tag, count);
    return count;
}

// Rounds the length of one flattened window up to a multiple of `k_im2col_align`. With an
// alignment of 32, 60 bands by 5 taps make 300 values, giving (300 + 31) / 32 = 10 steps and a
// width of 320; an exact multiple stays as it is.
int64_t im2col_width(int32_t num_mels, int32_t kernel) {
    const int64_t raw = int64_t{num_mels} * kernel;
    return (raw + k_im2col_align - 1) / k_im2col_align * k_im2col_align;
}

// Turns a weight stored as [bands, outputs, taps], bands varying fastest, into one row per output
// with its taps side by side. `elem_size` is the only thing it needs to know about the type, so
// F32 and F16 take the same path; block-quantized types cannot.
std::vector<uint8_t> rearrange_blk0_weight(const void* weight, size_t elem_size, int32_t num_mels,
                                           int32_t channels, int32_t kernel, int64_t width) {
    // Negative sizes are refused before the casts to `size_t` below, and the width check keeps the
    // last tap of a row from spilling into the next row.
    if (num_mels < 0 || channels < 0 || kernel < 0 || width < int64_t{num_mels} * kernel)
        throw std::invalid_argument("im2col rows narrower than the first layer's windows");
    const auto M = static_cast<size_t>(num_mels), C = static_cast<size_t>(channels), R = static_cast<size_t>(width);
    // Zero bytes are 0.0 in both F32 and F16, so the columns beyond the last tap add nothing to a
    // product over the full row.
    std::vector<uint8_t> out(R * C * elem_size, 0);
    const auto* src = static_cast<const uint8_t*>(weight);
    // Copies one run of bands at a time. With 4 bands, 3 outputs and width 32, tap 2 of output 1
    // moves from element (2 * 3 + 1) * 4 = 28 to 1 * 32 + 2 * 4 = 40.
    for (size_t i = 0; i < static_cast<size_t>(kernel); ++i)
        for (size_t o = 0; o < C; ++o)
            std::memcpy(out.data() + (o * R + i * M) * elem_size, src + ((i * C + o) * M) * elem_size, M * elem_size);
    return out;
}

// ---- Tensor table ----------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::Kinds;
using Spec = weights::TensorSpec<Weights>;

// Positions in the `Dims` array that `ecapa_dims` fills and the table's extents refer to. An entry
// added here needs a value there.
enum : int { kM, kBins, kC, kK0, kW, kKb, kS, kCm, kA, kE, kH, kL, kPooled, kBlocks };

// Block -1 is outside the SE-Res2 blocks; blocks 0 .. 2 take the kernel of
// stages 1 .. 3.
weights::Dims ecapa_dims(const HParams& hp, int block) {
    weights::Dims d{};
    d[kM] = hp.num_mels, d[kBins] = hp.n_fft / 2 + 1, d[kC] = hp.block_channels(), d[kK0] = hp.kernel_sizes[0];
    d[kW] = hp.group_width();
    // Outside the blocks the kernel extent is 0. No spec in the two groups tagged -1 refers to
    // `kKb`, so that value is not used for a shape.
    d[kKb] = block >= 0 && block < k_blocks ? hp.kernel_sizes[static_cast<size_t>(block) + 1] : 0;
    d[kS] = hp.se_channels, d[kCm] = hp.mfa_channels(), d[kA] = hp.attention_channels, d[kE] = hp.embedding_dim;
    // The pooled width is twice the aggregation width, because statistics pooling yields a mean
    // and a standard deviation per channel. For 24 aggregation channels `fc.weight` takes 48
    // inputs.
    d[kH] = hp.classifier_hidden, d[kL] = hp.n_labels, d[kPooled] = 2 * int64_t{hp.mfa_channels()};
    // Not a tensor extent but the repeat count of the block group in `make_table`.
    d[kBlocks] = k_blocks;
    return d;
}

constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(Weights, member)
// The name `block` is not declared in `make_table`; it has to come from the expansion of
// `RAVLIN_SLOT`, so one spec can bind the same member in each of the repeated blocks.
#define BLK(member) RAVLIN_SLOT(Weights, blocks[static_cast<size_t>(block)].member)
// A 1x1 layer under `p` of `in` to `out` channels into TdnnLayer `layer`.
#define TDNN(SLOT, layer, p, in, out)                                                                  \
    Spec{p ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, SLOT(layer.weight)},              \
        Spec{p ".bias", vec(out), 1, Kinds::f32, Fill::bias, SLOT(layer.bias)},                       \
        Spec{p ".bn.scale", vec(out), 1, Kinds::f32, Fill::ones, SLOT(layer.bn_scale)},               \
        Spec{p ".bn.shift", vec(out), 1, Kinds::f32, Fill::bias, SLOT(layer.bn_shift)}
// Res2Net convolution `i` of a block (group i + 1).
#define RES2(i)                                                                                                \
    Spec{"blk.%d.res2." #i ".conv.weight", {dim(kW), dim(kW), dim(kKb)}, 3, Kinds::kernel, Fill::kernel,    \
         BLK(res2[i].weight)},                                                                                 \
        Spec{"blk.%d.res2." #i ".conv.bias", vec(dim(kW)), 1, Kinds::f32, Fill::bias, BLK(res2[i].bias)},    \
        Spec{"blk.%d.res2." #i ".bn.scale", vec(dim(kW)), 1, Kinds::f32, Fill::ones, BLK(res2[i].bn_scale)}, \
        Spec{"blk.%d.res2." #i ".bn.shift", vec(dim(kW)), 1, Kinds::f32, Fill::bias, BLK(res2[i].bn_shift)}

// Builds the table in three groups: the filterbank and first layer, the repeated SE-Res2 blocks,
// and everything from aggregation to classifier. Each spec ties a tensor name to its shape,
// allowed types and slot in `Weights`, so a new tensor needs an entry here as well as a member
// there.
weights::TensorTable<Weights, HParams> make_table() {
    const auto M = dim(kM), C = dim(kC), S = dim(kS), Cm = dim(kCm), A = dim(kA), E = dim(kE), H = dim(kH);
    weights::TensorTable<Weights, HParams> t{k_tag, ecapa_dims, {}};
    t.groups.push_back({-1,
                        {
                            Spec{"frontend.mel_filterbank", mat(dim(kBins), M), 2, Kinds::f32, Fill::given,
                                 WS(mel_filterbank)},
                            Spec{"blk.0.conv.weight", {M, C, dim(kK0)}, 3, Kinds::kernel, Fill::kernel,
                                 WS(blk0.weight)},
                            Spec{"blk.0.conv.bias", vec(C), 1, Kinds::f32, Fill::bias, WS(blk0.bias)},
                            Spec{"blk.0.bn.scale", vec(C), 1, Kinds::f32, Fill::ones, WS(blk0.bn_scale)},
                            Spec{"blk.0.bn.shift", vec(C), 1, Kinds::f32, Fill::bias, WS(blk0.bn_shift)},
                        }});
    t.groups.push_back({kBlocks,
                        {
                            TDNN(BLK, tdnn1, "blk.%d.tdnn1", C, C),
                            RES2(0), RES2(1), RES2(2), RES2(3), RES2(4), RES2(5), RES2(6),
                            TDNN(BLK, tdnn2, "blk.%d.tdnn2", C, C),
                            Spec{"blk.%d.se.c1.weight", mat(C, S), 2, Kinds::matrix, Fill::matrix, BLK(se_c1_weight)},
                            Spec{"blk.%d.se.c1.bias", vec(S), 1, Kinds::f32, Fill::bias, BLK(se_c1_bias)},
                            Spec{"blk.%d.se.c2.weight", mat(S, C), 2, Kinds::matrix, Fill::matrix, BLK(se_c2_weight)},
                            Spec{"blk.%d.se.c2.bias", vec(C), 1, Kinds::f32, Fill::bias, BLK(se_c2_bias)},
                        }});
    // Must stay directly after the block group is pushed, since `back()` picks whichever group was
    // added last.
    for (Spec& s : t.groups.back().specs) s.index_add = 1;  // block 0 is the one above: names count from 1
    // Both `mfa.w1` to `w3` and the `asp.tdnn` trio are sets of equal-shaped matrices sharing one
    // bias and one normalisation. That is how a 1x1 layer over joined inputs splits into a sum of
    // products, one per input.
    t.groups.push_back({-1,
                        {
                            Spec{"mfa.w1.weight", mat(C, Cm), 2, Kinds::matrix, Fill::matrix, WS(mfa_w[0])},
                            Spec{"mfa.w2.weight", mat(C, Cm), 2, Kinds::matrix, Fill::matrix, WS(mfa_w[1])},
                            Spec{"mfa.w3.weight", mat(C, Cm), 2, Kinds::matrix, Fill::matrix, WS(mfa_w[2])},
                            Spec{"mfa.bias", vec(Cm), 1, Kinds::f32, Fill::bias, WS(mfa_bias)},
                            Spec{"mfa.bn.scale", vec(Cm), 1, Kinds::f32, Fill::ones, WS(mfa_bn_scale)},
                            Spec{"mfa.bn.shift", vec(Cm), 1, Kinds::f32, Fill::bias, WS(mfa_bn_shift)},
                            Spec{"asp.tdnn.x.weight", mat(Cm, A), 2, Kinds::matrix, Fill::matrix, WS(asp_tdnn_x)},
                            Spec{"asp.tdnn.mean.weight", mat(Cm, A), 2, Kinds::matrix, Fill::matrix, WS(asp_tdnn_mean)},
                            Spec{"asp.tdnn.std.weight", mat(Cm, A), 2, Kinds::matrix, Fill::matrix, WS(asp_tdnn_std)},
                            Spec{"asp.tdnn.bias", vec(A), 1, Kinds::f32, Fill::bias, WS(asp_tdnn_bias)},
                            Spec{"asp.tdnn.bn.scale", vec(A), 1, Kinds::f32, Fill::ones, WS(asp_tdnn_bn_scale)},
                            Spec{"asp.tdnn.bn.shift", vec(A), 1, Kinds::f32, Fill::bias, WS(asp_tdnn_bn_shift)},
                            Spec{"asp.attn.weight", mat(A, Cm), 2, Kinds::matrix, Fill::matrix, WS(asp_attn_weight)},
                            Spec{"asp.attn.bias", vec(Cm), 1, Kinds::f32, Fill::bias, WS(asp_attn_bias)},
                            Spec{"fc.weight", mat(dim(kPooled), E), 2, Kinds::matrix, Fill::matrix, WS(fc_weight)},
                            Spec{"fc.bias", vec(E), 1, Kinds::f32, Fill::bias, WS(fc_bias)},
                            Spec{"cls.l1.weight", mat(E, H), 2, Kinds::matrix, Fill::matrix, WS(cls_l1_weight)},
                            Spec{"cls.l1.bias", vec(H), 1, Kinds::f32, Fill::bias, WS(cls_l1_bias)},
                            Spec{"cls.out.weight", mat(H, dim(kL)), 2, Kinds::matrix, Fill::matrix,
                                 WS(cls_out_weight)},
                            Spec{"cls.out.bias", vec(dim(kL)), 1, Kinds::f32, Fill::bias, WS(cls_out_bias)},
                        }});
    return t;
}

#undef WS
#undef BLK
#undef TDNN
#undef RES2

}  // namespace

// Built on the first call and kept for the life of the program. Initialisation of a function-local
// static is thread-safe, so models may be loaded concurrently without a lock here.
const weights::TensorTable<Weights, HParams>& tensor_table() {
    static const weights::TensorTable<Weights, HParams> table = make_table();
    return table;
}

ravlin_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    return weights::bind_tensors(ctx, tensor_table(), hp, w);
}

// ---- Load slots ------------------------------------------------------------------

Model::~Model() {
    // Loading may have stopped at any step, so the contexts are checked for null. The derived
    // context was created without data of its own, which is why its buffer is released separately,
    // and before the context that describes it.
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    weights.reset();
    safe_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    if (derived_ctx) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    mel.reset();
}

// Adds rearranged copies of the first layer's weight and the Res2Net kernels, next to the
// originals. It works in two passes, first describing every tensor, then filling them, because one
// allocation covers the whole context. It needs the weights already streamed. On failure whatever
// was created stays in the model for the destructor to free.
ravlin_status build_derived_weights(Model& m) {
    const HParams& hp = m.hp;
    const ggml_tensor* src = m.w.blk0.weight;
    if (!src || !src->buffer || !m.plan.primary) {
        log_msg(RAVLIN_LOG_ERROR, "%s: the first layer's weight is not loaded", k_tag);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    const int64_t R = im2col_width(hp.num_mels, hp.kernel_sizes[0]);
    // Room for descriptors only: one for the first layer and one per Res2Net convolution. The
    // final `true` is `no_alloc`, which leaves the data to the backend buffer below.
    ggml_init_params p{(1 + k_blocks * k_res2_convs) * ggml_tensor_overhead(), nullptr, true};
    m.derived_ctx = ggml_init(p);
    if (!m.derived_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    ggml_tensor* t = ggml_new_tensor_2d(m.derived_ctx, src->type, R, hp.block_channels());
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    // The Res2Net kernels with every tap side by side: one product of the
    // gathered taps per group.
    for (SeRes2Block& blk : m.w.blocks)
        for (int i = 0; i < k_res2_convs; ++i) {
            const ggml_tensor* kw = blk.res2[static_cast<size_t>(i)].weight;
            // A reference to the block's own slot, so the assignments land in the model. It is
            // cleared first because a null slot is what tells the second pass to skip this kernel.
            ggml_tensor*& taps = blk.res2_taps[static_cast<size_t>(i)];
            taps = nullptr;
            // The rearrangement moves single elements, which is impossible for types that pack
            // several values into a block.
            if (!kw || ggml_blck_size(kw->type) != 1) continue;
            // Taps times group width, with no rounding up: groups of 128 with kernel 3 give rows
            // of 384 values and 128 rows.
            taps = ggml_new_tensor_2d(m.derived_ctx, kw->type, kw->ne[0] * kw->ne[2], kw->ne[1]);
        }
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary);
    if (!m.derived_buffer) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Marks the buffer as holding weights, which the ggml scheduler takes into account when it
    // chooses the backend for an operation.
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The weight may sit in device memory, so it is fetched into a host buffer, rearranged there
    // and uploaded again.
    std::vector<uint8_t> host(ggml_nbytes(src));
    ggml_backend_tensor_get(src, host.data(), 0, host.size());
    const std::vector<uint8_t> rows = rearrange_blk0_weight(host.data(), ggml_type_size(src->type), hp.num_mels,
                                                            hp.block_channels(), hp.kernel_sizes[0], R);
    ggml_backend_tensor_set(t, rows.data(), 0, rows.size());
    for (SeRes2Block& blk : m.w.blocks)
        for (int i = 0; i < k_res2_convs; ++i) {
            const ggml_tensor* kw = blk.res2[static_cast<size_t>(i)].weight;
            ggml_tensor* taps = blk.res2_taps[static_cast<size_t>(i)];
            if (!taps) continue;
            host.resize(ggml_nbytes(kw));
            ggml_backend_tensor_get(kw, host.data(), 0, host.size());
            // The same routine serves here with the group's input channels in place of mel bands.
            // The target width equals taps times channels exactly, so these rows carry no padding.
            const std::vector<uint8_t> r = rearrange_blk0_weight(
                host.data(), ggml_type_size(kw->type), static_cast<int32_t>(kw->ne[0]), static_cast<int32_t>(kw->ne[1]),
                static_cast<int32_t>(kw->ne[2]), taps->ne[0]);
            ggml_backend_tensor_set(taps, r.data(), 0, r.size());
        }
    // Set last, once the data is in place, so the pointer is not published by a call that failed
    // on the way.
    m.w.blk0_im2col = t;
    return RAVLIN_OK;
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    // Held by the smart pointer until the header has been read in full. An early return destroys
    // the model and leaves `*out` unset.
    auto m = std::make_unique<Model>();
    m->arch = &arch;
    RAVLIN_TRY(read_model_header(loader, *m, m->hp, m->labels));
    *out = m.release();
    return RAVLIN_OK;
}

// Reads the tensors that are not mapped, widening the Q8_0 products to F16
// (split over up to 8 threads per tensor, buffers kept from tensor to tensor).
ravlin_status stream_weights(const Loader& loader, Model& m) {
    std::vector<float> floats;
    // The lambda holds the scratch vector by reference, so one converter must not run on two
    // tensors at once. It reports false for any type pair other than Q8_0 to F16, having written
    // nothing.
    const load_common::ElementConverter widen = [&floats](ggml_type from, const void* src, ggml_type to, void* dst,
                                                          int64_t n) {
        if (from != GGML_TYPE_Q8_0 || to != GGML_TYPE_F16) return false;
        widen_q8_0_to_f16(src, n, floats, static_cast<ggml_fp16_t*>(dst));
        return true;
    };
    return load_common::stream_tensor_data(loader.path.c_str(), loader.gguf, m.weight_ctx, k_tag, &m.weights, widen);
}

// The order of steps matters: front end and clip-length check, binding, widening of the
// descriptors, backends, allocation, streaming, derived weights. The cheap checks come before the
// tensors are taken or any backend is set up. The downcast relies on the model having come from
// `load_header`.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Model&>(*model);
    const HParams& hp = m.hp;
    const char* path = loader.path.c_str();
    // Mel bands times spectrum bins, where an n_fft of 16 has 16 / 2 + 1 = 9 bins. The factors are
    // widened first so that the product is not formed in 32 bits.
    const size_t bands = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    std::vector<float> filterbank;
    if (load_common::read_f32_tensor_checked(loader.gguf, path, "frontend.mel_filterbank", bands, k_tag, filterbank) !=
        0)
        return fail("%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", k_tag, bands);
    m.mel.reset();
    try {
        // The front end rejects bad settings by throwing; the exception is turned into a load
        // error here so that it does not leave the loader.
        m.mel.emplace(mel_config(hp, std::move(filterbank)));
    } catch (const std::invalid_argument& e) {
        return fail("%s: front-end settings refused (%s)", k_tag, e.what());
    }
    // Every run must frame the shortest clip and pad it for every stage.
    const int frames = m.mel->frames_out_for(k_langid_min_samples);
    // A stage that pads by p frames is required to have at least p + 1 real ones. The last stage
    // is left out of the loop, since its kernel of 1 needs no padding. A large hop yields few
    // frames, hence the key named in the message.
    int64_t widest = 1;
    for (int b = 0; b <= k_blocks; ++b) widest = std::max(widest, stage_padding(hp, b) + 1);
    if (frames < widest)
        return fail("%s: stt.frontend.hop_length %d gives %d frames for the shortest clip (%d samples); the network "
                    "needs %lld",
                    k_tag, hp.hop_length, frames, k_langid_min_samples, static_cast<long long>(widest));
    // From here the model holds the tensor context and its destructor frees it, also when a later
    // step fails.
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx) return fail("%s: failed to reopen \"%s\" for tensor data", k_tag, path);
    RAVLIN_TRY(build_weights(m.weight_ctx, hp, m.w));
    // Sits between binding and allocation: the bound pointers stay valid because the descriptors
    // are changed in place, and the buffers are then sized for the wider type.
    widen_q8_0_descriptors(m.weight_ctx);
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, k_tag, m.plan));
    m.adopt_primary_backend_name();
    RAVLIN_TRY(load_common::allocate_weights(path, loader.gguf, m.weight_ctx, m.plan, &params, k_tag, m.weights));
    RAVLIN_TRY(stream_weights(loader, m));
    if (ravlin_status st = build_derived_weights(m); st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "%s: derived weight allocation failed", k_tag);
        return st;
    }
    return RAVLIN_OK;
}

}  // namespace

// The family's entry points. `load_header` creates the `Model` and stores the address of this
// record in it; `load_weights` then works on that same object.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .langid_ops = &k_langid_ops,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::ecapa_tdnn
