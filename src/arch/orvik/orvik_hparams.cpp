/*
 * Turns model-file metadata into a checked HParams, then uses it to size and load the host tables.
 * Keys pass through one chained KeyReader, and its status is tested once, after the last key and
 * before the cross-key checks, which divide by values just read. Derived fields are filled last,
 * when those checks have bounded the products behind them. read_host_tables relies on an HParams
 * that came through this path. Both readers build a local result and move it into `out` on
 * success, so a failed load leaves the caller's object untouched.
 */
#include "arch/orvik/orvik_hparams.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "runtime/weights.h"

namespace ravlin::orvik {

namespace {

// Two values at this cap multiply to 2^32, too large for int32_t, so the checks below widen to
// int64_t before multiplying.
constexpr int64_t k_max_size = 65536;
// Values of one stream's recurrent state per layer (a key or value cache, a
// scan state), set when the stream begins: far past a streaming model's
// needs, short of what a stream could spend allocating and clearing it.
constexpr int64_t k_max_state_values = int64_t{1} << 24;
// The lower bound of 1 matters as much as the cap: several of these sizes are later used as
// divisors.
constexpr Bounds k_size{1, k_max_size, "the size ceiling"};
// Values the graph only scales by: finite and far from overflow.
constexpr FloatRange k_finite = closed(-1.0e6, 1.0e6);

// A key the family reports absent or mistyped in words of its own.
KeyReader& require_stored(KeyReader& r, const char* key, KeyType type, const char* what) {
    // Skipped once an earlier key has failed, so the first failure keeps its message. The same
    // reader is returned so that the caller can chain the typed read of the key.
    if (r.ok() && stored_as(r.ctx(), r.key(key), type) != KvResult::found)
        r.fail("KV \"%s\" missing or not %s", r.key(key).c_str(), what);
    return r;
}

// Leaves the reader's prefix on the attention record, so a caller that goes on to other keys must
// set the prefix again.
void read_attn(KeyReader& r, const std::string& prefix, AttnHParams& a) {
    r.prefix(prefix + ".")
        .u32("num_heads", k_size, a.num_heads)
        .u32("num_kv_heads", k_size, a.num_kv_heads)
        .u32("head_dim", {2, k_max_size, "the size ceiling"}, a.head_dim)
        .u32("sliding_window", k_size, a.sliding_window)
        .f32("rope_theta", ceiling::rope_base(), a.rope_theta);
    require_stored(r, "xsa", KeyType::boolean, "a bool").boolean("xsa", a.xsa).f32("xsa_alpha", k_finite, a.xsa_alpha);
}

// Bounds the combined query, key and value width: 8 heads, 2 key-value heads and head_dim 64 give
// (8 + 2 x 2) x 64 = 768. Needs num_kv_heads of at least 1, which the key's own range ensures.
bool attn_ok(const AttnHParams& a) {
    return a.num_heads % a.num_kv_heads == 0 && a.head_dim % 2 == 0 &&
           (int64_t{a.num_heads} + 2 * int64_t{a.num_kv_heads}) * a.head_dim <= k_max_size;
}

void read_branch(KeyReader& r, const std::string& prefix, BranchHParams& b) {
    // The branch's own sizes come before its attention record because read_attn moves the prefix
    // one level deeper.
    r.prefix(prefix + ".").u32("hidden_size", k_size, b.hidden_size).u32("ffn_size", k_size, b.ffn_size);
    read_attn(r, prefix + ".attention", b.attention);
}

std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* fmt, ...) {
    // vsnprintf cuts a longer message to fit and still terminates it, so a long text loses its
    // tail but never overruns.
    char buf[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The first failing cross-key check's text, naming its keys; empty when every
// check holds.
std::string first_failed_check(const HParams& h) {
    // The order of the checks matters: later ones divide by or multiply values that earlier ones
    // have bounded, and the first failure decides the message.
    const MambaHParams& m = h.mamba;
    const int64_t d_inner = int64_t{m.expand} * h.hidden_size;
    // With expand 2, hidden_size 256, 8 groups and state_size 64, d_inner is 512 and conv_dim is
    // 512 + 2 x 8 x 64 = 1536.
    const int64_t conv_dim = d_inner + 2 * int64_t{m.num_groups} * m.state_size;
    const std::pair<const char*, const AttnHParams*> records[] = {
        {"stt.orvik.attention", &h.attention},
        {"stt.orvik.vad_branch.attention", &h.vad_branch.attention},
        {"stt.orvik.turn_branch.attention", &h.turn_branch.attention}};
    if (h.hop_length > h.n_fft)
        return text("front end sizes (stt.frontend.hop_length %d exceeds stt.frontend.n_fft %d)", h.hop_length,
                    h.n_fft);
    // Context plus frame then holds a whole number of windows. With n_fft 512 and hop 160 the
    // context is 352; a 480-sample frame makes 832 samples, which fit exactly 480 / 160 = 3
    // windows.
    if (h.frame_samples % h.hop_length != 0 || h.context_samples != h.n_fft - h.hop_length)
        return text("frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length "
                    "(stt.orvik.frame_samples %d, stt.orvik.context_samples %d, stt.frontend.n_fft %d, "
                    "stt.frontend.hop_length %d)",
                    h.frame_samples, h.context_samples, h.n_fft, h.hop_length);
    // These limits also let read_hparams recompute both widths in int32_t without overflow.
    if (d_inner > k_max_size || conv_dim > 4 * k_max_size)
        return text("mamba inner / conv widths (stt.orvik.mamba.expand x stt.orvik.hidden_size = %lld, at most %lld; "
                    "with 2 x num_groups x state_size: %lld, at most %lld)",
                    static_cast<long long>(d_inner), static_cast<long long>(k_max_size),
                    static_cast<long long>(conv_dim), static_cast<long long>(4 * k_max_size));
    if (d_inner * m.state_size > k_max_state_values)
        return text("the state-space state exceeds %lld values (stt.orvik.mamba.expand x stt.orvik.hidden_size %lld x "
                    "stt.orvik.mamba.state_size %d)",
                    static_cast<long long>(k_max_state_values), static_cast<long long>(d_inner), m.state_size);
    if (d_inner % m.head_dim != 0)
        return text("expand * hidden must divide by mamba head_dim (%lld, stt.orvik.mamba.head_dim %d)",
                    static_cast<long long>(d_inner), m.head_dim);
    // The head count is exact only because the check above has ruled out a remainder: 512 / 64
    // gives 8 heads, which 1, 2, 4 or 8 groups can split.
    if ((d_inner / m.head_dim) % m.num_groups != 0 || d_inner % m.num_groups != 0)
        return text("mamba heads must divide by num_groups (%lld heads, stt.orvik.mamba.num_groups %d)",
                    static_cast<long long>(d_inner / m.head_dim), m.num_groups);
    for (const auto& [prefix, a] : records)
        if (!attn_ok(*a))
            return text("attention sizes (%s: num_heads %d, num_kv_heads %d, head_dim %d; num_heads must be a "
                        "multiple of num_kv_heads, head_dim even, (num_heads + 2 x num_kv_heads) x head_dim at most "
                        "%lld)",
                        prefix, a->num_heads, a->num_kv_heads, a->head_dim, static_cast<long long>(k_max_size));
    // A separate pass, so a size error in any record is reported before a cache error in another.
    // A window of 256 with 2 key-value heads of 64 takes 32768 values.
    for (const auto& [prefix, a] : records)
        if (int64_t{a->sliding_window} * a->num_kv_heads * a->head_dim > k_max_state_values)
            return text("a key or value cache exceeds %lld values (%s: sliding_window %d x num_kv_heads %d x "
                        "head_dim %d)",
                        static_cast<long long>(k_max_state_values), prefix, a->sliding_window, a->num_kv_heads,
                        a->head_dim);
    // read_host_tables loads a single rope.freqs table, sized from the trunk's head_dim, so a
    // record that differed would not match it. The theta comparison is exact, with no tolerance.
    for (const auto& [prefix, a] : records)
        if (a->head_dim != h.attention.head_dim || a->rope_theta != h.attention.rope_theta)
            return text("every attention layer must share head_dim and rope_theta (%s: %d and %g; "
                        "stt.orvik.attention: %d and %g)",
                        prefix, a->head_dim, static_cast<double>(a->rope_theta), h.attention.head_dim,
                        static_cast<double>(h.attention.rope_theta));
    return {};
}

}  // namespace

// Starts at 2 for the two branches, then adds one per trunk layer that is not state-space: mamba,
// attention, mamba, attention gives 4.
int HParams::n_attn_caches() const {
    int n = 2;
    for (bool mamba : layers) n += mamba ? 0 : 1;
    return n;
}

// With two trunk attention layers, caches 0 and 1 use the trunk record, 2 the voice-activity
// branch and 3 the turn branch. The index is not range-checked; callers keep it below
// n_attn_caches().
const AttnHParams& HParams::cache_attention(int cache) const {
    const int trunk = n_attn_caches() - 2;
    return cache < trunk ? attention : cache == trunk ? vad_branch.attention : turn_branch.attention;
}

ravlin_status read_hparams(const gguf_context* ctx, HParams& out) {
    HParams h;
    KeyReader r(ctx, k_family, "stt.frontend.");
    r.u32("sample_rate", ceiling::sample_rate_16k(), h.sample_rate)
        .u32("n_fft", {1, 4096, "the FFT ceiling"}, h.n_fft)
        .u32("hop_length", {1, 4096, "the FFT ceiling"}, h.hop_length)
        .u32("num_mels", ceiling::mel_bins(1), h.num_mels)
        .prefix("stt.orvik.")
        .u32("frame_samples", {1, 16000, "one second"}, h.frame_samples)
        .u32("context_samples", {0, 4095, "the FFT ceiling"}, h.context_samples)
        .f32("mel_floor", ceiling::epsilon(), h.mel_floor)
        .f32("log_energy_floor", ceiling::epsilon(), h.log_energy_floor)
        .u32("hidden_size", k_size, h.hidden_size)
        .u32("ffn_size", k_size, h.ffn_size)
        .f32("rms_eps", ceiling::epsilon(), h.rms_eps)
        .u32("mixer_context_frames", {2, 2, "the two frames the mixer joins"}, h.mixer_context_frames);
    std::vector<std::string> kinds;
    // Restricting the strings to these two kinds is what lets the conversion to bool below treat
    // everything but "mamba" as attention.
    r.str_array("layers", {1, k_max_layers, "the layer ceiling"}, "mamba|attention", kinds)
        .u32("mamba.expand", {1, 64, "the expansion ceiling"}, h.mamba.expand)
        .u32("mamba.head_dim", k_size, h.mamba.head_dim)
        .u32("mamba.state_size", k_size, h.mamba.state_size)
        .u32("mamba.num_groups", k_size, h.mamba.num_groups)
        .u32("mamba.conv_kernel", {2, 64, "the kernel ceiling"}, h.mamba.conv_kernel);
    read_attn(r, "stt.orvik.attention", h.attention);
    read_branch(r, "stt.orvik.vad_branch", h.vad_branch);
    read_branch(r, "stt.orvik.turn_branch", h.turn_branch);
    std::vector<int32_t> horizons;
    // Resets the prefix that the last read_branch left on the turn branch's attention record. The
    // first horizon must be 0, so 0, 5, 10 passes and 5, 10 fails; the empty test guards the
    // index.
    r.prefix("stt.orvik.")
        .i32_array("turn_horizons", {1, k_max_horizons, "the horizon ceiling"}, {0, 1 << 20, "the frame ceiling"},
                   horizons)
        .then([&] {
            return horizons.empty() || horizons[0] == 0
                       ? RAVLIN_OK
                       : log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV stt.orvik.turn_horizons[0] = %d is not 0",
                                          k_family, horizons[0]);
        })
        .u32("vad_embed_size", k_size, h.vad_embed_size)
        .u32("lookahead_frames", {0, 64, "the lookahead ceiling"}, h.lookahead_frames)
        .f32("no_speech_logit", k_finite, h.no_speech_logit);
    require_stored(r, "threshold", KeyType::f64, "float64").f64("threshold", ceiling::unit(), h.threshold);
    // Must come before the cross-key checks: a key that failed to read can leave its field at 0,
    // and those checks take remainders by such fields.
    RAVLIN_TRY(r.status());
    if (const std::string failed = first_failed_check(h); !failed.empty())
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: invalid hparams: %s", k_family, failed.c_str());
    for (const std::string& kind : kinds) h.layers.push_back(kind == "mamba");
    h.n_horizons = static_cast<int32_t>(horizons.size());
    // Exact, since frame_samples was checked to be a multiple of hop_length. From here, 480 / 160
    // gives 3 mel frames, n_fft 512 gives 257 bins, and 80 mels give a frame_mel_size of 240 and a
    // frame_input_size of 241.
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

// Dividing by n_fft rather than n_fft - 1 makes the window periodic: n_fft 4 gives 0, 0.5, 1, 0.5.
// The negated sine is the imaginary part of a forward transform. A size of zero or less yields
// empty tables.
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

// Needs t.mel_filterbank filled first, band after band, because the bin count is derived from its
// size.
void fill_band_ranges(int num_mels, HostTables& t) {
    const size_t bands = num_mels > 0 ? static_cast<size_t>(num_mels) : 0;
    const size_t bins = bands ? t.mel_filterbank.size() / bands : 0;
    t.band_begin.assign(bands, 0);
    t.band_end.assign(bands, 0);
    for (size_t b = 0; b < bands; ++b) {
        const double* band = t.mel_filterbank.data() + b * bins;
        // Trims zeros from both ends only, so zeros inside a band stay in its range. Values 0, 0,
        // 0.3, 0.7, 0 give begin 2 and end 4; an all-zero band ends with both at `bins`, an empty
        // range.
        size_t lo = 0, hi = bins;
        while (lo < hi && band[lo] == 0.0) ++lo;
        while (hi > lo && band[hi - 1] == 0.0) --hi;
        t.band_begin[b] = static_cast<int32_t>(lo);
        t.band_end[b] = static_cast<int32_t>(hi);
    }
}

ravlin_status read_host_tables(const gguf_context* gguf, const char* path, const HParams& hp, HostTables& out) {
    HostTables t;
    // The trunk's head_dim stands for every attention record, which read_hparams has checked to be
    // equal.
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
    // Widens the stored floats to double, and has to precede fill_band_ranges, which scans this
    // copy.
    t.mel_filterbank.assign(bank.begin(), bank.end());
    fill_band_ranges(hp.num_mels, t);
    fill_transform_tables(hp.n_fft, t);
    out = std::move(t);
    return RAVLIN_OK;
}

}  // namespace ravlin::orvik
