// ECAPA-TDNN model file: hyper-parameters, labels and the load-time weight
// conversions (Q8_0 widening, the first layer's im2col layout).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "base/gguf_read.h"
#include "core/langid.h"
#include "base/log.h"
#include "core/model.h"
#include "ggml-cpu.h"
#include "runtime/compute.h"

namespace ravlin::ecapa_tdnn {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The feature-mask bit every family of the role subsystems sets.
constexpr int k_feature_bit3 = 3;

ravlin_status read_required_i32_array_kv(const gguf_context* ctx, const char* key,
                                         std::array<int32_t, k_stages>& out) {
    std::vector<int32_t> values;
    if (read_int32_array_kv(ctx, key, values) != KvResult::found)
        return fail("%s: required KV \"%s\" missing or not an int32 array", k_tag, key);
    if (values.size() != out.size())
        return fail("%s: KV \"%s\" has %zu entries, expected %zu", k_tag, key, values.size(), out.size());
    std::copy(values.begin(), values.end(), out.begin());
    return RAVLIN_OK;
}

ravlin_status check_hparams(const HParams& hp) {
    if (hp.sample_rate != 16000)
        return fail("%s: stt.frontend.sample_rate is %d; only 16000 is supported", k_tag, hp.sample_rate);
    if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0)
        return fail("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                    k_tag, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    if (hp.win_length > hp.n_fft)
        return fail("%s: frontend win_length (%d) > n_fft (%d)", k_tag, hp.win_length, hp.n_fft);
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean")
        return fail("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", k_tag, hp.window.c_str(),
                    hp.pad_mode.c_str(), hp.normalize.c_str());
    for (int i = 0; i < k_stages; ++i) {
        const int32_t k = hp.kernel_sizes[i], d = hp.dilations[i];
        if (k <= 0 || k % 2 == 0 || d <= 0)
            return fail("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", k_tag, i, k, d);
    }
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1)
        return fail("%s: MFA stage must be k=1 d=1, got k=%d d=%d", k_tag, hp.kernel_sizes[4], hp.dilations[4]);
    for (int i = 1; i <= k_blocks; ++i)
        if (hp.channels[i] != hp.channels[0])
            return fail("%s: channels[%d] = %d differs from channels[0] = %d", k_tag, i, hp.channels[i],
                        hp.channels[0]);
    if (int64_t{hp.channels[4]} != int64_t{3} * hp.channels[0])
        return fail("%s: MFA channels %d must equal %d x block channels %d", k_tag, hp.channels[4], 3, hp.channels[0]);
    const int32_t C = hp.channels[0];
    if (hp.res2net_scale != k_res2net_scale || C <= 0 || C % k_res2net_scale != 0)
        return fail("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", k_tag, k_res2net_scale,
                    hp.res2net_scale, C);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", k_tag, hp.sample_rate));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.n_fft", k_tag, hp.n_fft));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.hop_length", k_tag, hp.hop_length));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.win_length", k_tag, hp.win_length));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.num_mels", k_tag, hp.num_mels));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.window", k_tag, hp.window));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.pad_mode", k_tag, hp.pad_mode));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.log_clamp_min", k_tag, hp.log_clamp_min));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.top_db", k_tag, hp.top_db));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", k_tag, hp.normalize));
    RAVLIN_TRY(read_required_i32_array_kv(ctx, "stt.ecapa_tdnn.channels", hp.channels));
    RAVLIN_TRY(read_required_i32_array_kv(ctx, "stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes));
    RAVLIN_TRY(read_required_i32_array_kv(ctx, "stt.ecapa_tdnn.dilations", hp.dilations));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.ecapa_tdnn.res2net_scale", k_tag, hp.res2net_scale));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.ecapa_tdnn.se_channels", k_tag, hp.se_channels));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.ecapa_tdnn.attention_channels", k_tag, hp.attention_channels));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.ecapa_tdnn.asp_eps", k_tag, hp.asp_eps));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.ecapa_tdnn.embedding_dim", k_tag, hp.embedding_dim));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.ecapa_tdnn.classifier_hidden", k_tag, hp.classifier_hidden));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.ecapa_tdnn.classifier_leaky_slope", k_tag, hp.classifier_leaky_slope));
    return check_hparams(hp);
}

ravlin_status read_labels(const gguf_context* ctx, LangidLabels& labels) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::string> codes, names, aliases;
    if (read_string_array_kv(ctx, "stt.langid.labels.codes", codes) != KvResult::found ||
        read_string_array_kv(ctx, "stt.langid.labels.names", names) != KvResult::found)
        return fail("%s: stt.langid.labels.codes / names missing or not string arrays", k_tag);
    if (read_string_array_kv(ctx, "stt.langid.labels.aliases", aliases) == KvResult::wrong_type)
        return fail("%s: stt.langid.labels.aliases is not a string array", k_tag);
    return build_langid_labels(std::move(codes), std::move(names), aliases, k_tag, labels);
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, HParams& hp, LangidLabels& labels) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    RAVLIN_TRY(read_labels(loader.gguf, labels));
    hp.n_labels = static_cast<int32_t>(labels.codes.size());
    model.roles = RAVLIN_ROLE_LANGUAGE_ID;
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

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

int widen_threads(int64_t blocks, int max_threads) {
    const int64_t wanted = blocks >= 128 ? blocks / 64 : 1;
    const int64_t n = std::min<int64_t>(wanted, max_threads);
    return n < 1 ? 1 : static_cast<int>(n);
}

void widen_q8_0_to_f16(const void* src, int64_t n_values, std::vector<float>& floats,
                       std::vector<ggml_fp16_t>& halves, int max_threads) {
    const int64_t qk = ggml_blck_size(GGML_TYPE_Q8_0);
    if (n_values < 0 || n_values % qk != 0) throw std::invalid_argument("Q8_0 value count not a multiple of 32");
    floats.resize(static_cast<size_t>(n_values));
    halves.resize(static_cast<size_t>(n_values));
    const ggml_to_float_t to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    const auto* bytes = static_cast<const uint8_t*>(src);
    const int64_t blocks = n_values / qk;
    const int threads = widen_threads(blocks, max_threads < 1 ? default_n_threads(8) : max_threads);
    const auto part = [&](int t) {
        const int64_t b0 = blocks * t / threads, b1 = blocks * (t + 1) / threads;
        const int64_t first = b0 * qk, count = (b1 - b0) * qk;
        if (count == 0) return;
        to_float(bytes + ggml_row_size(GGML_TYPE_Q8_0, first), floats.data() + first, count);
        // The CPU backend's conversion rounds as ggml_fp32_to_fp16_row does, in vector registers.
        ggml_cpu_fp32_to_fp16(floats.data() + first, halves.data() + first, count);
    };
    if (threads == 1)
        part(0);
    else
        run_on_threads(threads, part);
}

int widen_q8_0_descriptors(ggml_context* ctx) {
    int count = 0;
    for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        for (int d = 1; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * static_cast<size_t>(t->ne[d - 1]);
        ++count;
    }
    if (count > 0) log_msg(RAVLIN_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", k_tag, count);
    return count;
}

int64_t im2col_width(int32_t num_mels, int32_t kernel) {
    const int64_t raw = int64_t{num_mels} * kernel;
    return (raw + k_im2col_align - 1) / k_im2col_align * k_im2col_align;
}

std::vector<uint8_t> rearrange_blk0_weight(const void* weight, size_t elem_size, int32_t num_mels,
                                           int32_t channels, int32_t kernel, int64_t width) {
    if (num_mels < 0 || channels < 0 || kernel < 0 || width < int64_t{num_mels} * kernel)
        throw std::invalid_argument("im2col rows narrower than the first layer's windows");
    const auto M = static_cast<size_t>(num_mels), C = static_cast<size_t>(channels), R = static_cast<size_t>(width);
    std::vector<uint8_t> out(R * C * elem_size, 0);
    const auto* src = static_cast<const uint8_t*>(weight);
    for (size_t i = 0; i < static_cast<size_t>(kernel); ++i)
        for (size_t o = 0; o < C; ++o)
            std::memcpy(out.data() + (o * R + i * M) * elem_size, src + ((i * C + o) * M) * elem_size, M * elem_size);
    return out;
}

}  // namespace ravlin::ecapa_tdnn
