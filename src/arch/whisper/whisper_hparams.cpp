/*
 * Reads a whisper model's settings from GGUF metadata into WhisperHParams and refuses any
 * combination the graphs or the mel front end cannot run. Reading comes first and stops at the
 * first missing or mistyped key; the checks across fields follow once everything is loaded, so a
 * failed call can leave the struct partly filled. A separate step turns the accepted front-end
 * settings and two buffers into a MelFrontend. The remaining functions supply fixed language codes
 * and a token suppression list that depends on the vocabulary.
 */
#include "arch/whisper/whisper_hparams.h"

#include <cmath>
#include <cstdarg>
#include <stdexcept>

#include "core/gguf_read.h"
#include "core/log.h"

namespace ravlin::whisper {
namespace {

constexpr const char* kTag = "whisper";

// Logs at error level; a malformed file is a load error.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The family's optional readers: absent keeps the default, another type is status 4.
ravlin_status optional_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    // Read into a local, so an absent key or a wrong type leaves out as the caller had it.
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
        case KvResult::absent: return RAVLIN_OK;
        case KvResult::found: out = static_cast<int32_t>(v); return RAVLIN_OK;
        default: return fail("%s: KV %s has wrong type", kTag, key);
    }
}

ravlin_status optional_f32(const gguf_context* ctx, const char* key, float& out) {
    if (read_float32_kv(ctx, key, out) == KvResult::wrong_type) return fail("%s: KV %s has wrong type", kTag, key);
    return RAVLIN_OK;
}

ravlin_status optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    // Absent and found both count as success; with no key in the file, out stays at its default.
    if (read_int32_array_kv(ctx, key, out) == KvResult::wrong_type)
        return fail("%s: KV %s has wrong type (expected int32 array)", kTag, key);
    return RAVLIN_OK;
}

// Leaves the calling function with the first status that is not OK, so the order of the reads
// decides which error is reported. The expression is evaluated once, and the do-while lets the
// macro stand as a single statement.
#define RAVLIN_TRY(expr)                                  \
    do {                                                  \
        if (ravlin_status st_ = (expr); st_ != RAVLIN_OK) \
            return st_;                                   \
    } while (0)

}  // namespace

ravlin_status read_whisper_frontend_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    // A null context is a caller's mistake rather than a malformed file, so it gets its own status
    // and no log line.
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_frontend_keys(ctx, kTag, hp.fe));
    // A shorter window would need padding to n_fft, so the two lengths must be equal.
    if (hp.fe.win_length != hp.fe.n_fft)
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.fe.win_length, hp.fe.n_fft);
    if (hp.fe.type != "mel") return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe.type.c_str());
    // Both spellings are accepted and treated alike here; any other window name is refused.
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
    // Written as a negated equality so that NaN is refused too: NaN compares unequal to 0, while a
    // test such as dither > 0 would let it through.
    if (!(hp.fe.dither == 0.0f))
        return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(hp.fe.dither));
    return RAVLIN_OK;
}

ravlin_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Values go straight into hp as they are read, and their ranges are checked only further down.
    // A caller should use hp only after an OK status.
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.n_layers", kTag, hp.enc_n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.d_model", kTag, hp.enc_d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.n_heads", kTag, hp.enc_n_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.ffn_dim", kTag, hp.enc_ffn_dim));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.num_mel_bins", kTag, hp.num_mel_bins));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.max_source_positions", kTag, hp.max_source_positions));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.whisper.encoder.activation", kTag, hp.enc_activation));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.n_layers", kTag, hp.dec_n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.d_model", kTag, hp.dec_d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.n_heads", kTag, hp.dec_n_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.ffn_dim", kTag, hp.dec_ffn_dim));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.max_target_positions", kTag, hp.max_target_positions));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.vocab_size", kTag, hp.vocab_size));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.whisper.decoder.activation", kTag, hp.dec_activation));
    // The defaults, true here and false for scale_embedding, are the only values the checks below
    // accept, so a file without these keys passes.
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.whisper.decoder.tie_word_embeddings", kTag, true, hp.tie_word_embeddings));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.whisper.decoder.scale_embedding", kTag, false, hp.scale_embedding));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder_start_token_id", kTag, hp.decoder_start_token_id));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.whisper.no_timestamps_token_id", kTag, hp.no_timestamps_token_id));
    // These ids may be missing, and only sot_token_id gets a substitute; the other three keep the
    // default from the struct.
    RAVLIN_TRY(optional_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
    RAVLIN_TRY(optional_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
    RAVLIN_TRY(optional_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
    RAVLIN_TRY(optional_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    // A negative id means the file gave none. This must come after decoder_start_token_id has been
    // read, or the fallback would copy an unset value.
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    RAVLIN_TRY(optional_i32_array(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens));
    RAVLIN_TRY(optional_i32_array(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
    // The front end is read and checked as part of this call, which fills fe.num_mels for the
    // comparison with num_mel_bins at the end.
    RAVLIN_TRY(read_whisper_frontend_hparams(ctx, hp));
    // A capability the file does not mention counts as not supported.
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", kTag, false, hp.cap_lang_detect));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", kTag, false, hp.cap_translate));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", kTag, false, hp.cap_timestamps));

    // Positivity is tested before the remainder below, because a head count of zero would make
    // that a division by zero.
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
        return fail("whisper: encoder hparams must be positive");
    // Each head takes an equal slice of the width: 384 with 6 heads gives 64 each, while 384 with
    // 5 would leave 4 over.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_target_positions <= 0 || hp.vocab_size <= 0)
        return fail("whisper: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    // This compares exact strings, so another spelling such as "GELU" is refused as well.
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
    // Only negative ids are refused, since 0 is a valid token id.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    // The front end produces num_mels rows and the encoder expects num_mel_bins, so the two
    // separate keys have to agree.
    if (hp.fe.num_mels != hp.num_mel_bins)
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe.num_mels, hp.num_mel_bins);
    return RAVLIN_OK;
}

// The filterbank and window are taken by value and moved into the config, so a caller that moves
// them in avoids a copy.
ravlin_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend>& out) {
    MelConfig cfg = mel_config_of(hp.fe);
    // Two names are accepted, although read_whisper_frontend_hparams lets only "whisper_logmel"
    // through. A refusal here returns before out is touched.
    if (hp.fe.normalize != "whisper_logmel" && hp.fe.normalize != "per_utterance")
        return fail("whisper: unsupported fe.normalize='%s'", hp.fe.normalize.c_str());
    // Both accepted names become the one that is handed to the mel front end.
    cfg.normalize = "per_utterance";
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_values = std::move(window);
    // Any earlier front end is dropped before the new one is built, so out is empty if
    // construction throws.
    out.reset();
    // The constructor reports bad settings with std::invalid_argument, which becomes a load error
    // here. Other exceptions, such as running out of memory, pass through to the caller.
    try {
        out.emplace(cfg);
    } catch (const std::invalid_argument& e) {
        return fail("whisper: front-end settings refused (%s)", e.what());
    }
    return RAVLIN_OK;
}

// The order follows whisper's language tokens, so an entry's index matters: inserting or sorting
// would attach codes to the wrong tokens. The array size is fixed at 100, and a dropped entry
// would leave a null pointer at the end instead of failing the build.
const std::array<const char*, 100>& whisper_lang_codes() {
    // Static storage keeps the returned reference valid for the rest of the program.
    static const std::array<const char*, 100> k = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return k;
}

std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int32_t n_vocab) {
    // Text token ids in ascending order. This list and the English one agree up to 93 and then
    // part, so an edit to one does not carry over to the other.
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
    // The flag picks only the text part. The special ids appended below depend on n_vocab alone,
    // so the caller has to pass a matching pair.
    std::vector<int32_t> out = multilingual ? std::vector<int32_t>(std::begin(kMulti), std::end(kMulti))
                                            : std::vector<int32_t>(std::begin(kEnglish), std::end(kEnglish));
    // A vocabulary of 51864 takes the fixed ids, and 51865 is the first size to take the computed
    // ones.
    if (n_vocab < 51865) {
        out.insert(out.end(), {50257, 50357, 50358, 50359, 50360, 50361});
    } else {
        // These five ids sit at a fixed distance from the end of the vocabulary: 51865 gives 50358
        // to 50362, and 51866 moves each up by one, to 50359 to 50363. The first id stays the same
        // for both.
        out.insert(out.end(), {50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1505, n_vocab - 1504, n_vocab - 1503});
    }
    // The appended ids are larger than the last entry of either table, so the list stays in
    // ascending order.
    return out;
}

}  // namespace ravlin::whisper
