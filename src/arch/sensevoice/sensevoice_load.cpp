// SenseVoice hyper-parameters: keys, checks, capabilities, the header load and
// the front end.
#include "arch/sensevoice/sensevoice.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::sensevoice {
namespace {

// Logs the message and yields the load-error status in one expression, so a check can return it
// directly.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

struct SpecialRow {
    const char* name;
    // A pointer to member lets one loop store every row into its own field; a further special row
    // needs a table entry and no new reading code.
    int32_t SenseVoiceHParams::*field;
};
constexpr SpecialRow k_special_rows[] = {
    {"lang_auto", &SenseVoiceHParams::lang_auto}, {"lang_zh", &SenseVoiceHParams::lang_zh},
    {"lang_en", &SenseVoiceHParams::lang_en},     {"lang_yue", &SenseVoiceHParams::lang_yue},
    {"lang_ja", &SenseVoiceHParams::lang_ja},     {"lang_ko", &SenseVoiceHParams::lang_ko},
    {"lang_nospeech", &SenseVoiceHParams::lang_nospeech}, {"withitn", &SenseVoiceHParams::withitn},
    {"woitn", &SenseVoiceHParams::woitn},
};

// The rows index the 16-row query embedding.
constexpr Bounds k_query_row{0, k_query_rows - 1, "the 16-row query embedding"};

// The status is asked for once, after the last read. When it is an error, hp may be only partly
// filled and must not be used.
ravlin_status read_keys(const gguf_context* ctx, SenseVoiceHParams& hp) {
    KeyReader r(ctx, k_tag, "stt.sensevoice.");
    sanm::read_sanm_encoder_keys(r, hp.enc);
    // The reader's prefix goes in front of the joined name, so "woitn" is read from
    // stt.sensevoice.special.woitn. A stored 15 passes the bound and 16 is refused.
    for (const SpecialRow& row : k_special_rows)
        r.u32((std::string("special.") + row.name).c_str(), k_query_row, hp.*row.field);
    read_kaldi_frontend_keys(r, "stt.sensevoice.", hp.fe);
    return r.status();
}

// The order of the checks decides which message a file with several bad values gets: encoder
// shape, front-end sizes, input width, then the named modes.
ravlin_status check(const SenseVoiceHParams& hp) {
    RAVLIN_TRY(sanm::check_sanm_encoder(hp.enc, k_tag));
    if (!kaldi_frontend_sizes_positive(hp.fe) || hp.fe.n_fft <= 0)
        return fail("sensevoice: frontend dimensions must be positive");
    // Stacking lfr_m mel frames makes one encoder input row, so the widths must agree: 8 mels x 7
    // frames = 56.
    RAVLIN_TRY(sanm::check_sanm_input_width(hp.enc, hp.fe.num_mels, hp.fe.lfr_m, k_tag));
    // This and the string checks below compare exactly, so "SANM" is refused.
    if (hp.enc.attention_type != "sanm")
        return fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                    hp.enc.attention_type.c_str());
    if (hp.fe.type != "kaldi_fbank_lfr")
        return fail("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                    hp.fe.type.c_str());
    if (hp.fe.window != "hamming")
        return fail("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                    hp.fe.window.c_str());
    if (hp.fe.normalize != "per_feature")
        return fail("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                    hp.fe.normalize.c_str());
    if (hp.fe.fbank_style != "kaldi_htk")
        return fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                    hp.fe.fbank_style.c_str());
    return RAVLIN_OK;
}

}  // namespace

// The checks run only on a complete read. vocab_size is not touched here, because it comes from
// the tokenizer and not from a key of this family.
ravlin_status read_sensevoice_hparams(const gguf_context* ctx, SenseVoiceHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

void apply_family_invariants(ravlin_model& model) {
    set_fixed_capabilities(model, RAVLIN_TIMESTAMPS_NONE, uint64_t{1} << RAVLIN_FEATURE_ITN);
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                SenseVoiceHParams& hp) {
    // This call must come first: it fills the tokenizer whose piece count is taken below.
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    model.set_language_aliases({"auto"});
    RAVLIN_TRY(read_sensevoice_hparams(loader.gguf, hp));
    hp.vocab_size = static_cast<int32_t>(tokenizer.pieces.size());
    model.caps.max_audio_ms = k_max_audio_ms;
    return RAVLIN_OK;
}

// The CMVN tables are taken by value and moved on, so a caller that no longer needs its copies can
// move them in.
ravlin_status make_frontend(const SenseVoiceHParams& hp, std::vector<float> cmvn_shift, std::vector<float> cmvn_scale,
                            std::unique_ptr<KaldiFbankFrontend>& out) {
    return make_kaldi_frontend(kaldi_fbank_params(hp.fe, true, std::move(cmvn_shift), std::move(cmvn_scale)), k_tag,
                               out);
}

}  // namespace ravlin::sensevoice
