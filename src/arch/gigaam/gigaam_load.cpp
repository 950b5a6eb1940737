// GigaAM hyper-parameters: keys and checks in reading order, language
// conditioning, capabilities and the header load.
#include <algorithm>
#include <set>
#include <string>

#include "arch/gigaam/gigaam.h"
#include "arch/gigaam/gigaam_frontend.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::gigaam {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

constexpr const char* k_enc = "stt.gigaam.encoder.";

std::string enc_key(const char* name) { return std::string(k_enc) + name; }

ravlin_status u32(const gguf_context* ctx, const std::string& key, int32_t& out) {
    return read_required_u32_kv(ctx, key.c_str(), k_tag, out);
}
ravlin_status f32(const gguf_context* ctx, const std::string& key, float& out) {
    return read_required_f32_kv(ctx, key.c_str(), k_tag, out);
}
ravlin_status str(const gguf_context* ctx, const std::string& key, std::string& out) {
    return read_required_string_kv(ctx, key.c_str(), k_tag, out);
}

ravlin_status i32_array(const gguf_context* ctx, const std::string& key, std::vector<int32_t>& out) {
    if (read_int32_array_kv(ctx, key.c_str(), out) != KvResult::found || out.empty())
        return fail("gigaam: required i32 array KV \"%s\" is missing, empty, or not an i32 array", key.c_str());
    return RAVLIN_OK;
}
ravlin_status f32_array(const gguf_context* ctx, const std::string& key, std::vector<float>& out) {
    if (read_float32_array_kv(ctx, key.c_str(), out) != KvResult::found || out.empty())
        return fail("gigaam: required f32 array KV \"%s\" is missing, empty, or not an f32 array", key.c_str());
    return RAVLIN_OK;
}

ravlin_status read_kinds(const gguf_context* ctx, GigaamHParams& hp) {
    std::string head;
    RAVLIN_TRY(str(ctx, "stt.gigaam.head_kind", head));
    if (head == "rnnt")
        hp.head_kind = k_head_rnnt;
    else if (head == "ctc")
        hp.head_kind = k_head_ctc;
    else
        return fail("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
    std::string type;
    RAVLIN_TRY(read_optional_string_kv(ctx, enc_key("type").c_str(), k_tag, "conformer", type));
    if (type == "conformer")
        hp.encoder_type = k_encoder_conformer;
    else if (type == "zapformer")
        hp.encoder_type = k_encoder_zapformer;
    else
        return fail("gigaam: unsupported stt.gigaam.encoder.type=%s (expected conformer or zapformer)", type.c_str());
    RAVLIN_TRY(u32(ctx, enc_key("n_layers"), hp.n_layers));
    RAVLIN_TRY(u32(ctx, enc_key("d_model"), hp.d_model));
    RAVLIN_TRY(u32(ctx, enc_key("subsampling_factor"), hp.subsampling_factor));
    return u32(ctx, enc_key("feat_in"), hp.feat_in);
}

bool odd_positive(int32_t v) { return v > 0 && v % 2 == 1; }

ravlin_status check_stage(size_t s, const ZapformerStageHParams& st) {
    if (static_cast<int64_t>(st.residual_scales.size()) != int64_t{st.layers} + 1)
        return fail("gigaam: stage %zu residual scale count does not match layers", s);
    // The window plan divides by 526 - L: a larger factor is refused with the geometry.
    if (st.layers < 0 || st.dim < 1 || st.heads < 1 || st.qdim < 1 || st.qdim % 2 != 0 || st.vdim < 1 ||
        st.ff_mult < 1 || (st.conv_kernel != 0 && !odd_positive(st.conv_kernel)) || st.downsampling < 1 ||
        st.downsampling > k_max_stage_factor)
        return fail("gigaam: stage %zu has unsupported geometry (layers=%d dim=%d heads=%d qdim=%d vdim=%d ff_mult=%d "
                    "conv_kernel=%d downsampling=%d)",
                    s, st.layers, st.dim, st.heads, st.qdim, st.vdim, st.ff_mult, st.conv_kernel, st.downsampling);
    return RAVLIN_OK;
}

ravlin_status read_stages(const gguf_context* ctx, GigaamHParams& hp) {
    std::vector<int32_t> layers;
    RAVLIN_TRY(i32_array(ctx, enc_key("stage_layers"), layers));
    struct IntArray {
        const char* name;
        int32_t ZapformerStageHParams::*field;
        std::vector<int32_t> values;
    };
    IntArray arrays[] = {{"stage_dims", &ZapformerStageHParams::dim, {}},
                         {"stage_heads", &ZapformerStageHParams::heads, {}},
                         {"stage_qdim", &ZapformerStageHParams::qdim, {}},
                         {"stage_vdim", &ZapformerStageHParams::vdim, {}},
                         {"stage_ff_mult", &ZapformerStageHParams::ff_mult, {}},
                         {"stage_conv_kernel", &ZapformerStageHParams::conv_kernel, {}},
                         {"stage_downsampling", &ZapformerStageHParams::downsampling, {}}};
    for (IntArray& a : arrays) RAVLIN_TRY(i32_array(ctx, enc_key(a.name), a.values));
    std::vector<float> input_scales;
    RAVLIN_TRY(f32_array(ctx, enc_key("stage_input_scales"), input_scales));

    const size_t n = layers.size();
    const auto length_mismatch = [&](const char* name, size_t got) {
        return fail("gigaam: stt.gigaam.encoder.%s has %zu entries, expected %zu (the length of "
                    "stt.gigaam.encoder.stage_layers)",
                    name, got, n);
    };
    for (const IntArray& a : arrays)
        if (a.values.size() != n) return length_mismatch(a.name, a.values.size());
    if (input_scales.size() != n) return length_mismatch("stage_input_scales", input_scales.size());

    hp.stages.assign(n, {});
    for (size_t s = 0; s < n; ++s) {
        ZapformerStageHParams& st = hp.stages[s];
        st.layers = layers[s];
        for (const IntArray& a : arrays) st.*a.field = a.values[s];
        st.input_scale = input_scales[s];
        RAVLIN_TRY(f32_array(ctx, enc_key(("stage_" + std::to_string(s) + ".residual_scales").c_str()),
                             st.residual_scales));
        RAVLIN_TRY(check_stage(s, st));
    }
    int32_t largest = 1;
    for (const ZapformerStageHParams& st : hp.stages) largest = std::max(largest, st.downsampling);
    int64_t total_layers = 0;
    for (size_t s = 0; s < n; ++s) {
        const ZapformerStageHParams& st = hp.stages[s];
        if (st.downsampling != 1 && st.downsampling != largest)
            return fail("gigaam: stage %zu downsampling %d is not supported (each stage must use 1 or the largest "
                        "factor, %d)",
                        s, st.downsampling, largest);
        if (st.qdim != hp.stages[0].qdim)
            return fail("gigaam: stage %zu qdim %d differs from stage 0 qdim %d", s, st.qdim, hp.stages[0].qdim);
        total_layers += st.layers;
    }
    hp.max_stage_downsampling = largest;
    if (total_layers != hp.n_layers) return fail("gigaam: Zapformer stage layer counts do not match n_layers");
    return RAVLIN_OK;
}

ravlin_status read_zapformer(const gguf_context* ctx, GigaamHParams& hp) {
    std::string activation;
    RAVLIN_TRY(read_optional_string_kv(ctx, enc_key("activation").c_str(), k_tag, "silu", activation));
    if (activation != "silu" && activation != "swish")
        return fail("gigaam: unsupported Zapformer activation '%s'", activation.c_str());
    hp.swish = true;  // silu and swish name the same function
    RAVLIN_TRY(read_optional_bool_kv(ctx, enc_key("causal_frontend").c_str(), k_tag, true, hp.causal_frontend));
    if (!hp.causal_frontend)
        return fail("gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend of "
                    "GigaAM-v4 is validated)");
    RAVLIN_TRY(f32(ctx, enc_key("out_norm.scale"), hp.out_norm_scale));
    RAVLIN_TRY(f32(ctx, enc_key("out_norm.eps"), hp.out_norm_eps));
    RAVLIN_TRY(f32(ctx, enc_key("rope_base"), hp.rope_base));
    std::vector<int32_t> channels;
    RAVLIN_TRY(i32_array(ctx, enc_key("frontend_channels"), channels));
    if (channels.size() != 3 || *std::min_element(channels.begin(), channels.end()) < 1 || hp.d_model < 1 ||
        hp.feat_in < 7 || hp.subsampling_factor != 4)
        return fail("gigaam: invalid Zapformer frontend dimensions");
    std::copy(channels.begin(), channels.end(), hp.frontend_channels);
    return read_stages(ctx, hp);
}

ravlin_status read_conformer(const gguf_context* ctx, GigaamHParams& hp) {
    RAVLIN_TRY(u32(ctx, enc_key("n_heads"), hp.n_heads));
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
    RAVLIN_TRY(u32(ctx, enc_key("d_ff"), hp.d_ff));
    RAVLIN_TRY(u32(ctx, enc_key("conv_kernel"), hp.conv_kernel));
    RAVLIN_TRY(u32(ctx, enc_key("subs_kernel_size"), hp.subs_kernel_size));
    RAVLIN_TRY(u32(ctx, enc_key("pos_emb_max_len"), hp.pos_emb_max_len));
    RAVLIN_TRY(str(ctx, enc_key("self_attention_model"), hp.self_attention_model));
    if (hp.self_attention_model != "rotary")
        return fail("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
    RAVLIN_TRY(str(ctx, enc_key("conv_norm_type"), hp.conv_norm_type));
    if (hp.conv_norm_type != "layer_norm")
        return fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    // The convolutions pad (K - 1) / 2 on each side: only odd kernels keep the length.
    if (!odd_positive(hp.conv_kernel) || !odd_positive(hp.subs_kernel_size))
        return fail("gigaam: conformer conv_kernel=%d and subs_kernel_size=%d must be positive and odd", hp.conv_kernel,
                    hp.subs_kernel_size);
    return RAVLIN_OK;
}

ravlin_status read_head(const gguf_context* ctx, GigaamHParams& hp) {
    if (hp.head_kind == k_head_ctc) {
        RAVLIN_TRY(u32(ctx, "stt.gigaam.head.feat_in", hp.ctc_feat_in));
        if (hp.ctc_feat_in != hp.d_model)
            return fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in, hp.d_model);
        return u32(ctx, "stt.gigaam.head.num_classes", hp.ctc_num_classes);
    }
    RAVLIN_TRY(u32(ctx, "stt.gigaam.predictor.hidden", hp.predictor_hidden));
    RAVLIN_TRY(u32(ctx, "stt.gigaam.predictor.n_layers", hp.predictor_n_layers));
    RAVLIN_TRY(u32(ctx, "stt.gigaam.predictor.vocab", hp.predictor_vocab));
    RAVLIN_TRY(u32(ctx, "stt.gigaam.joint.hidden", hp.joint_hidden));
    RAVLIN_TRY(u32(ctx, "stt.gigaam.joint.num_classes", hp.joint_num_classes));
    if (hp.predictor_vocab != hp.joint_num_classes)
        return fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.predictor_vocab, hp.joint_num_classes);
    RAVLIN_TRY(str(ctx, "stt.gigaam.joint.activation", hp.joint_activation));
    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.gigaam.rnnt.max_symbols", k_tag, 10, hp.max_symbols));
    if (hp.max_symbols < 1) return fail("gigaam: stt.gigaam.rnnt.max_symbols must be positive, got %d", hp.max_symbols);
    return RAVLIN_OK;
}

ravlin_status read_frontend(const gguf_context* ctx, GigaamHParams& hp) {
    RAVLIN_TRY(str(ctx, "stt.frontend.type", hp.frontend_type));
    RAVLIN_TRY(u32(ctx, "stt.frontend.num_mels", hp.num_mels));
    // The first convolution of either encoder reads num_mels channels as feat_in.
    if (hp.feat_in != hp.num_mels)
        return fail("gigaam: stt.gigaam.encoder.feat_in=%d differs from stt.frontend.num_mels=%d", hp.feat_in,
                    hp.num_mels);
    RAVLIN_TRY(u32(ctx, "stt.frontend.sample_rate", hp.sample_rate));
    RAVLIN_TRY(u32(ctx, "stt.frontend.n_fft", hp.n_fft));
    RAVLIN_TRY(u32(ctx, "stt.frontend.win_length", hp.win_length));
    RAVLIN_TRY(u32(ctx, "stt.frontend.hop_length", hp.hop_length));
    RAVLIN_TRY(str(ctx, "stt.frontend.window", hp.window));
    RAVLIN_TRY(str(ctx, "stt.frontend.normalize", hp.normalize));
    RAVLIN_TRY(f32(ctx, "stt.frontend.dither", hp.dither));
    RAVLIN_TRY(f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis));
    RAVLIN_TRY(f32(ctx, "stt.frontend.f_min", hp.f_min));
    RAVLIN_TRY(f32(ctx, "stt.frontend.f_max", hp.f_max));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", k_tag, false, hp.center));
    RAVLIN_TRY(str(ctx, "stt.frontend.mel_norm", hp.mel_norm));
    RAVLIN_TRY(f32(ctx, "stt.frontend.log_clamp_min", hp.log_clamp_min));
    RAVLIN_TRY(f32(ctx, "stt.frontend.log_clamp_max", hp.log_clamp_max));
    return check_frontend_geometry(hp);
}

}  // namespace

ravlin_status read_language_conditioning(const gguf_context* ctx, GigaamHParams& hp) {
    const char* codes_key = "stt.gigaam.language.codes";
    const char* dim_key = "stt.gigaam.language.embedding_dim";
    const char* film_key = "stt.gigaam.language.film_layers";
    hp.language_codes.clear();
    hp.language_embedding_dim = 0;
    hp.film_layers.clear();
    std::vector<std::string> codes;
    const KvResult r = read_string_array_kv(ctx, codes_key, codes);
    if (r == KvResult::absent) {
        if (gguf_find_key(ctx, dim_key) < 0 && gguf_find_key(ctx, film_key) < 0) return RAVLIN_OK;
        return fail("gigaam: invalid language conditioning metadata");
    }
    uint32_t dim = 0;
    std::vector<int32_t> film;
    const bool valid = r == KvResult::found && !codes.empty() && hp.encoder_type == k_encoder_zapformer &&
                       hp.head_kind == k_head_rnnt && read_uint32_kv(ctx, dim_key, dim) == KvResult::found &&
                       dim >= 1 && dim <= static_cast<uint32_t>(INT32_MAX) &&
                       read_int32_array_kv(ctx, film_key, film) == KvResult::found && !film.empty() &&
                       std::adjacent_find(film.begin(), film.end(), [](int32_t a, int32_t b) { return a >= b; }) ==
                           film.end() &&
                       film.front() >= 0 && film.back() < hp.n_layers;
    if (!valid) return fail("gigaam: invalid language conditioning metadata");
    std::set<std::string> seen;
    for (const std::string& code : codes)
        if (code.empty() || code == "auto" || !seen.insert(code).second)
            return fail("gigaam: invalid or duplicate language code '%s'", code.c_str());
    hp.language_codes = std::move(codes);
    hp.language_embedding_dim = static_cast<int32_t>(dim);
    hp.film_layers = std::move(film);
    return RAVLIN_OK;
}

ravlin_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_kinds(ctx, hp));
    RAVLIN_TRY(hp.encoder_type == k_encoder_zapformer ? read_zapformer(ctx, hp) : read_conformer(ctx, hp));
    RAVLIN_TRY(read_language_conditioning(ctx, hp));
    RAVLIN_TRY(read_head(ctx, hp));
    return read_frontend(ctx, hp);
}

void apply_family_invariants(ravlin_model& model) {
    set_fixed_capabilities(model, RAVLIN_TIMESTAMPS_TOKEN, uint64_t{1} << 2);
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, GigaamHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_gigaam_hparams(loader.gguf, hp));
    if (!hp.language_codes.empty()) {
        model.set_languages(hp.language_codes);
        model.set_language_aliases({"auto"});
        model.caps.supports_lang_detect = 0;
    }
    model.caps.max_audio_ms = 0;
    return RAVLIN_OK;
}

}  // namespace ravlin::gigaam
