#include "arch/orvik/orvik_hparams.h"

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/gguf_read.h"
#include "base/log.h"
#include "runtime/weights.h"

namespace ravlin::orvik {

namespace {

constexpr int64_t k_max_size = 65536;

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

ravlin_status read_u32s(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
    for (const auto& [key, out] : keys)
        if (ravlin_status st = read_required_u32_kv(ctx, key, k_family, *out)) return st;
    return RAVLIN_OK;
}

ravlin_status read_f32s(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys) {
    for (const auto& [key, out] : keys)
        if (ravlin_status st = read_required_f32_kv(ctx, key, k_family, *out)) return st;
    return RAVLIN_OK;
}

ravlin_status read_required_f64(const gguf_context* ctx, const char* key, double& out) {
    const int64_t id = ctx ? gguf_find_key(ctx, key) : -1;
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT64) {
        log_msg(RAVLIN_LOG_ERROR, "%s: KV \"%s\" missing or not float64", k_family, key);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    out = gguf_get_val_f64(ctx, id);
    return RAVLIN_OK;
}

ravlin_status read_attn(const gguf_context* ctx, const std::string& prefix, AttnHParams& a) {
    const std::string heads = prefix + ".num_heads", kv = prefix + ".num_kv_heads", dim = prefix + ".head_dim",
                      window = prefix + ".sliding_window", theta = prefix + ".rope_theta", xsa = prefix + ".xsa",
                      alpha = prefix + ".xsa_alpha";
    if (ravlin_status st = read_u32s(ctx, {{heads.c_str(), &a.num_heads},
                                           {kv.c_str(), &a.num_kv_heads},
                                           {dim.c_str(), &a.head_dim},
                                           {window.c_str(), &a.sliding_window}}))
        return st;
    if (ravlin_status st = read_required_f32_kv(ctx, theta.c_str(), k_family, a.rope_theta)) return st;
    if (read_bool_kv(ctx, xsa.c_str(), a.xsa) != KvResult::found) {
        log_msg(RAVLIN_LOG_ERROR, "%s: KV \"%s\" missing or not a bool", k_family, xsa.c_str());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    return read_required_f32_kv(ctx, alpha.c_str(), k_family, a.xsa_alpha);
}

bool attn_ok(const AttnHParams& a) {
    return a.num_heads >= 1 && a.num_kv_heads >= 1 && a.num_heads % a.num_kv_heads == 0 &&
           a.num_heads <= k_max_size && in_range(a.head_dim, 1, k_max_size) && a.head_dim % 2 == 0 &&
           in_range(a.sliding_window, 1, k_max_size) && std::isfinite(a.xsa_alpha) &&
           (int64_t{a.num_heads} + 2 * int64_t{a.num_kv_heads}) * a.head_dim <= k_max_size;
}

ravlin_status read_layers(const gguf_context* ctx, std::vector<bool>& layers) {
    const char* key = "stt.orvik.layers";
    std::vector<std::string> kinds;
    if (read_string_array_kv(ctx, key, kinds) != KvResult::found || kinds.empty() ||
        kinds.size() > static_cast<size_t>(k_max_layers)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: KV \"%s\" missing or invalid", k_family, key);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    layers.clear();
    for (const std::string& kind : kinds) {
        if (kind != "mamba" && kind != "attention") {
            log_msg(RAVLIN_LOG_ERROR, "%s: unknown trunk layer kind \"%s\"", k_family, kind.c_str());
            return RAVLIN_ERR_GGUF_LOAD;
        }
        layers.push_back(kind == "mamba");
    }
    return RAVLIN_OK;
}

ravlin_status read_horizons(const gguf_context* ctx, int32_t& count) {
    const char* key = "stt.orvik.turn_horizons";
    std::vector<int32_t> horizons;
    if (read_int32_array_kv(ctx, key, horizons) != KvResult::found || horizons.empty() ||
        horizons.size() > static_cast<size_t>(k_max_horizons) || horizons[0] != 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s: KV \"%s\" missing or invalid", k_family, key);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    count = static_cast<int32_t>(horizons.size());
    return RAVLIN_OK;
}

ravlin_status read_branch(const gguf_context* ctx, const char* prefix, BranchHParams& b) {
    const std::string p = prefix;
    const std::string hidden = p + ".hidden_size", ffn = p + ".ffn_size";
    if (ravlin_status st = read_u32s(ctx, {{hidden.c_str(), &b.hidden_size}, {ffn.c_str(), &b.ffn_size}})) return st;
    return read_attn(ctx, p + ".attention", b.attention);
}

// The first failing check's text, or null when every check holds.
const char* first_failed_check(const HParams& h) {
    const MambaHParams& m = h.mamba;
    const int64_t d_inner = int64_t{m.expand} * h.hidden_size;
    const int64_t conv_dim = d_inner + 2 * int64_t{m.num_groups} * m.state_size;
    const AttnHParams* records[] = {&h.attention, &h.vad_branch.attention, &h.turn_branch.attention};
    if (h.sample_rate != 16000) return "stt.frontend.sample_rate must be 16000";
    if (!in_range(h.n_fft, 1, 4096) || !in_range(h.hop_length, 1, h.n_fft) ||
        !in_range(h.num_mels, 1, 1024)) return "front end sizes";
    if (!in_range(h.frame_samples, 1, 16000) || h.frame_samples % h.hop_length != 0 ||
        h.context_samples != h.n_fft - h.hop_length)
        return "frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length";
    if (!(h.mel_floor > 0.0f) || !(h.log_energy_floor > 0.0f) || !(h.rms_eps > 0.0f))
        return "floors and rms_eps must be positive";
    if (!in_range(h.hidden_size, 1, k_max_size) || !in_range(h.ffn_size, 1, k_max_size)) return "hidden_size / ffn_size";
    if (h.mixer_context_frames != 2) return "mixer_context_frames must be 2";
    if (!in_range(m.expand, 1, 64) || !in_range(m.head_dim, 1, k_max_size) || !in_range(m.state_size, 1, k_max_size) ||
        !in_range(m.num_groups, 1, k_max_size) || !in_range(m.conv_kernel, 2, 64))
        return "mamba sizes";
    if (d_inner > k_max_size || conv_dim > 4 * k_max_size) return "mamba inner / conv widths";
    if (d_inner % m.head_dim != 0) return "expand * hidden must divide by mamba head_dim";
    if ((d_inner / m.head_dim) % m.num_groups != 0 || d_inner % m.num_groups != 0)
        return "mamba heads must divide by num_groups";
    for (const AttnHParams* a : records)
        if (!attn_ok(*a)) return "attention sizes";
    for (const AttnHParams* a : records)
        if (a->head_dim != h.attention.head_dim || a->rope_theta != h.attention.rope_theta)
            return "every attention layer must share head_dim and rope_theta";
    for (const BranchHParams* b : {&h.vad_branch, &h.turn_branch})
        if (!in_range(b->hidden_size, 1, k_max_size) || !in_range(b->ffn_size, 1, k_max_size)) return "branch sizes";
    if (!in_range(h.vad_embed_size, 1, k_max_size)) return "branch sizes";
    if (!in_range(h.lookahead_frames, 0, 64))  // a stored value above INT32_MAX reads as negative
        return "lookahead_frames";
    if (!(h.threshold >= 0.0 && h.threshold <= 1.0)) return "stt.orvik.threshold must be 0 to 1";
    return nullptr;
}

}  // namespace

int HParams::n_attn_caches() const {
    int n = 2;
    for (bool mamba : layers) n += mamba ? 0 : 1;
    return n;
}

const AttnHParams& HParams::cache_attention(int cache) const {
    const int trunk = n_attn_caches() - 2;
    return cache < trunk ? attention : cache == trunk ? vad_branch.attention : turn_branch.attention;
}

ravlin_status read_hparams(const gguf_context* ctx, HParams& out) {
    HParams h;
    if (ravlin_status st = read_u32s(ctx, {{"stt.frontend.sample_rate", &h.sample_rate},
                                           {"stt.frontend.n_fft", &h.n_fft},
                                           {"stt.frontend.hop_length", &h.hop_length},
                                           {"stt.frontend.num_mels", &h.num_mels},
                                           {"stt.orvik.frame_samples", &h.frame_samples},
                                           {"stt.orvik.context_samples", &h.context_samples}}))
        return st;
    if (ravlin_status st =
            read_f32s(ctx, {{"stt.orvik.mel_floor", &h.mel_floor}, {"stt.orvik.log_energy_floor", &h.log_energy_floor}}))
        return st;
    if (ravlin_status st =
            read_u32s(ctx, {{"stt.orvik.hidden_size", &h.hidden_size}, {"stt.orvik.ffn_size", &h.ffn_size}}))
        return st;
    if (ravlin_status st = read_required_f32_kv(ctx, "stt.orvik.rms_eps", k_family, h.rms_eps)) return st;
    if (ravlin_status st = read_u32s(ctx, {{"stt.orvik.mixer_context_frames", &h.mixer_context_frames}})) return st;
    if (ravlin_status st = read_layers(ctx, h.layers)) return st;
    if (ravlin_status st = read_u32s(ctx, {{"stt.orvik.mamba.expand", &h.mamba.expand},
                                           {"stt.orvik.mamba.head_dim", &h.mamba.head_dim},
                                           {"stt.orvik.mamba.state_size", &h.mamba.state_size},
                                           {"stt.orvik.mamba.num_groups", &h.mamba.num_groups},
                                           {"stt.orvik.mamba.conv_kernel", &h.mamba.conv_kernel}}))
        return st;
    if (ravlin_status st = read_attn(ctx, "stt.orvik.attention", h.attention)) return st;
    if (ravlin_status st = read_branch(ctx, "stt.orvik.vad_branch", h.vad_branch)) return st;
    if (ravlin_status st = read_branch(ctx, "stt.orvik.turn_branch", h.turn_branch)) return st;
    if (ravlin_status st = read_horizons(ctx, h.n_horizons)) return st;
    if (ravlin_status st = read_u32s(ctx, {{"stt.orvik.vad_embed_size", &h.vad_embed_size},
                                           {"stt.orvik.lookahead_frames", &h.lookahead_frames}}))
        return st;
    if (ravlin_status st = read_required_f32_kv(ctx, "stt.orvik.no_speech_logit", k_family, h.no_speech_logit))
        return st;
    if (ravlin_status st = read_required_f64(ctx, "stt.orvik.threshold", h.threshold)) return st;
    if (const char* failed = first_failed_check(h)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: invalid hparams: %s", k_family, failed);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    h.mel_frames_per_frame = h.frame_samples / h.hop_length;
    h.n_bins = h.n_fft / 2 + 1;
    h.frame_mel_size = h.mel_frames_per_frame * h.num_mels;
    h.frame_input_size = h.frame_mel_size + 1;
    h.d_inner = h.mamba.expand * h.hidden_size;
    h.n_ssm_heads = h.d_inner / h.mamba.head_dim;
    h.conv_dim = h.d_inner + 2 * h.mamba.num_groups * h.mamba.state_size;
    out = std::move(h);
    return RAVLIN_OK;
}

void fill_transform_tables(int n_fft, HostTables& t) {
    const size_t n = n_fft > 0 ? static_cast<size_t>(n_fft) : 0;
    t.window.resize(n);
    t.dft_cos.resize(n);
    t.dft_sin.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * static_cast<double>(i) / n_fft;
        t.window[i] = 0.5 - 0.5 * std::cos(a);
        t.dft_cos[i] = std::cos(a);
        t.dft_sin[i] = -std::sin(a);
    }
}

void fill_band_ranges(int num_mels, HostTables& t) {
    const size_t bands = num_mels > 0 ? static_cast<size_t>(num_mels) : 0;
    const size_t bins = bands ? t.mel_filterbank.size() / bands : 0;
    t.band_begin.assign(bands, 0);
    t.band_end.assign(bands, 0);
    for (size_t b = 0; b < bands; ++b) {
        const double* band = t.mel_filterbank.data() + b * bins;
        size_t lo = 0, hi = bins;
        while (lo < hi && band[lo] == 0.0) ++lo;
        while (hi > lo && band[hi - 1] == 0.0) --hi;
        t.band_begin[b] = static_cast<int32_t>(lo);
        t.band_end[b] = static_cast<int32_t>(hi);
    }
}

ravlin_status read_host_tables(const gguf_context* gguf, const char* path, const HParams& hp, HostTables& out) {
    HostTables t;
    const size_t n_freqs = static_cast<size_t>(hp.attention.head_dim / 2);
    if (load_common::read_f32_tensor_checked(gguf, path, "rope.freqs", n_freqs, k_family, t.rope_freqs) != 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s: rope.freqs missing or not [%zu] F32", k_family, n_freqs);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    std::vector<float> bank;
    const size_t n_bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_bins);
    if (load_common::read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank", n_bank, k_family, bank) != 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s: frontend.mel_filterbank missing or not [%d, %d] F32", k_family, hp.num_mels,
                hp.n_bins);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    t.mel_filterbank.assign(bank.begin(), bank.end());
    fill_band_ranges(hp.num_mels, t);
    fill_transform_tables(hp.n_fft, t);
    out = std::move(t);
    return RAVLIN_OK;
}

}  // namespace ravlin::orvik
