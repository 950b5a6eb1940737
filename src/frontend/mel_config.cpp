/*
 * Turns the front-end keys of a model file into the settings MelFrontend takes. Each key passes
 * through a KeyReader, which checks type and bounds and holds the status, so the reads are chained
 * and the status is looked at once at the end. FrontendKeys is the stage in between: callers still
 * find there what MelConfig does not receive from it, such as normalize and dither.
 */
#include "frontend/mel_config.h"

#include "core/key_ceilings.h"

namespace ravlin {

namespace {

constexpr const char* k_wrong_type = "KV %s has wrong type";

// A window of the run in samples (30 s at 16 kHz where absent), in frames, and
// the chunk in seconds: past these no published model goes.
constexpr Bounds k_window_samples{0, 1 << 24, "the window ceiling"};
constexpr Bounds k_window_frames{0, 1 << 16, "the window ceiling"};
constexpr Bounds k_chunk_seconds{0, 3600, "the chunk ceiling"};

// An optional key the family reports in its own words when it has another type.
KeyReader& opt_u32(KeyReader& r, const char* key, Bounds b, int32_t& out) {
    // `out` is both default and destination, so an absent key keeps the initial value from
    // FrontendKeys. The type check comes first so that its wording is the one reported.
    return refuse_other_type(r, key, KeyType::u32, k_wrong_type).opt_u32(key, out, b, out);
}
KeyReader& opt_f32(KeyReader& r, const char* key, FloatRange range, float& out) {
    return refuse_other_type(r, key, KeyType::f32, k_wrong_type).opt_f32(key, out, range, out);
}

}  // namespace

void read_frontend_keys(KeyReader& r, FrontendKeys& k) {
    // An empty key name yields the bare prefix, saved here to be restored on the way out.
    std::string prefix = r.key("");
    r.prefix("stt.frontend.")
        .str("type", k_any, k.type)
        .u32("num_mels", ceiling::mel_bins(), k.num_mels)
        .u32("sample_rate", ceiling::sample_rate(), k.sample_rate)
        .u32("n_fft", ceiling::frontend_samples(), k.n_fft)
        .u32("win_length", ceiling::frontend_samples(), k.win_length)
        .u32("hop_length", ceiling::frontend_samples(), k.hop_length)
        .str("window", k_any, k.window)
        .str("normalize", k_any, k.normalize);
    opt_f32(r, "dither", ceiling::unit(), k.dither);
    opt_f32(r, "pre_emphasis", ceiling::unit(), k.pre_emphasis);
    opt_f32(r, "f_min", ceiling::hertz(), k.f_min);
    opt_f32(r, "f_max", ceiling::hertz(), k.f_max);
    r.opt_str("pad_mode", "reflect", k_any, k.pad_mode)
        .opt_bool("center", true, k.center)
        .opt_str("mel_norm", "slaney", k_any, k.mel_norm);
    opt_u32(r, "chunk_length", k_chunk_seconds, k.chunk_length);
    opt_u32(r, "n_samples", k_window_samples, k.n_samples);
    opt_u32(r, "nb_max_frames", k_window_frames, k.nb_max_frames);
    // Skipped after an earlier failure: the sizes may then still be 0, and the first message
    // should stand.
    if (r.ok() && (k.num_mels <= 0 || k.sample_rate <= 0 || k.n_fft <= 0 || k.win_length <= 0 || k.hop_length <= 0))
        r.fail("frontend dimensions must be positive");
    r.prefix(std::move(prefix));
}

ravlin_status read_frontend_keys(const gguf_context* ctx, const char* tag, FrontendKeys& k) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, tag);
    read_frontend_keys(r, k);
    return r.status();
}
// c.normalize keeps its default "per_feature" whatever k.normalize says.
MelConfig mel_config_of(const FrontendKeys& k) {
    MelConfig c;
    c.sample_rate = k.sample_rate;
    c.num_mels = k.num_mels;
    c.n_fft = k.n_fft;
    c.win_length = k.win_length;
    c.hop_length = k.hop_length;
    c.pre_emphasis = k.pre_emphasis;
    c.f_min = k.f_min;
    c.f_max = k.f_max;
    c.pad_mode = k.pad_mode;
    c.window = k.window;
    return c;
}

ravlin_status read_mel_config(const gguf_context* ctx, const char* tag, FrontendKeys& keys, MelConfig& out) {
    // On failure `out` is untouched, though `keys` may be partly filled.
    if (ravlin_status st = read_frontend_keys(ctx, tag, keys); st != RAVLIN_OK) return st;
    out = mel_config_of(keys);
    return RAVLIN_OK;
}

}  // namespace ravlin
