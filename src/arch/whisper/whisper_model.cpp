#include "arch/whisper/whisper_model.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "arch/whisper/whisper_batch.h"
#include "core/gguf_read.h"
#include "core/log.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::whisper {
namespace {

const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                        GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Looks tensors up in catalogue order; the first failure sticks.
class Binder {
public:
    explicit Binder(ggml_context* ctx) : ctx_(ctx) {}
    void operator()(ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                    std::vector<int64_t> ne) {
        if (!ok_) return;
        slot = weights::find_tensor(ctx_, name, types, ne, k_default_variant);
        if (!slot) ok_ = false;
    }
    void block(ggml_tensor*& slot, const char* pattern, int index, const std::vector<ggml_type>& types,
               std::vector<int64_t> ne) {
        char name[128];
        std::snprintf(name, sizeof name, pattern, index);
        (*this)(slot, name, types, std::move(ne));
    }
    bool ok() const { return ok_; }

private:
    ggml_context* ctx_;
    bool ok_ = true;
};

// `prefix` names the attention inside block %d, e.g. "dec.blocks.%d.self_attn".
void bind_attention(Binder& b, WhisperAttn& a, const char* prefix, int l, int64_t d) {
    char pat[96];
    auto name = [&](const char* suffix) {
        std::snprintf(pat, sizeof pat, "%s.%s", prefix, suffix);
        return pat;
    };
    b.block(a.q_w, name("q.weight"), l, kMatrix, {d, d});
    b.block(a.q_b, name("q.bias"), l, kF32, {d});
    b.block(a.k_w, name("k.weight"), l, kMatrix, {d, d});
    b.block(a.v_w, name("v.weight"), l, kMatrix, {d, d});
    b.block(a.v_b, name("v.bias"), l, kF32, {d});
    b.block(a.out_w, name("out.weight"), l, kMatrix, {d, d});
    b.block(a.out_b, name("out.bias"), l, kF32, {d});
}

}  // namespace

WhisperModel::~WhisperModel() {
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

WhisperSession::~WhisperSession() {
    kv.free();
    enc_out.free();
}

void apply_family_invariants(ravlin_model& m) {
    m.caps.sample_rate = 16000;
    m.caps.supports_lang_detect = 1;
    m.caps.supports_translate = 1;
    m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_SEGMENT;
    m.features |= 0x58f;
}

ravlin_status build_whisper_encoder_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int64_t E = hp.enc_d_model, M = hp.num_mel_bins, N = hp.fe.n_fft, Fe = hp.enc_ffn_dim;
    Binder b(ctx);
    b(w.mel_filterbank, "frontend.mel_filterbank", kF32, {N / 2 + 1, M});
    b(w.window, "frontend.window", kF32, {N});
    b(w.conv1_w, "enc.conv.0.weight", kConv, {3, M, E});
    b(w.conv1_b, "enc.conv.0.bias", kF32, {E});
    b(w.conv2_w, "enc.conv.1.weight", kConv, {3, E, E});
    b(w.conv2_b, "enc.conv.1.bias", kF32, {E});
    b(w.enc_pos_emb, "enc.pos_emb.weight", kF32, {E, hp.max_source_positions});
    b(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {E});
    b(w.enc_final_norm_b, "enc.final_norm.bias", kF32, {E});
    if (!b.ok()) return RAVLIN_ERR_GGUF_LOAD;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncBlock{});
    for (int l = 0; l < hp.enc_n_layers && b.ok(); ++l) {
        WhisperEncBlock& k = w.enc_blocks[static_cast<size_t>(l)];
        b.block(k.norm_attn_w, "enc.blocks.%d.norm_attn.weight", l, kF32, {E});
        b.block(k.norm_attn_b, "enc.blocks.%d.norm_attn.bias", l, kF32, {E});
        bind_attention(b, k.attn, "enc.blocks.%d.attn", l, E);
        b.block(k.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", l, kF32, {E});
        b.block(k.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", l, kF32, {E});
        b.block(k.fc1_w, "enc.blocks.%d.ffn.fc1.weight", l, kMatrix, {E, Fe});
        b.block(k.fc1_b, "enc.blocks.%d.ffn.fc1.bias", l, kF32, {Fe});
        b.block(k.fc2_w, "enc.blocks.%d.ffn.fc2.weight", l, kMatrix, {Fe, E});
        b.block(k.fc2_b, "enc.blocks.%d.ffn.fc2.bias", l, kF32, {E});
    }
    return b.ok() ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD;
}

ravlin_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    if (ravlin_status st = build_whisper_encoder_weights(ctx, hp, w); st != RAVLIN_OK) return st;
    const int64_t D = hp.dec_d_model, Fd = hp.dec_ffn_dim;
    Binder b(ctx);
    b(w.token_embd, "dec.token_embd.weight", kMatrix, {D, hp.vocab_size});
    b(w.dec_pos_emb, "dec.pos_emb.weight", kF32, {D, hp.max_target_positions});
    b(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {D});
    b(w.dec_final_norm_b, "dec.final_norm.bias", kF32, {D});
    if (!b.ok()) return RAVLIN_ERR_GGUF_LOAD;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecBlock{});
    for (int l = 0; l < hp.dec_n_layers && b.ok(); ++l) {
        WhisperDecBlock& k = w.dec_blocks[static_cast<size_t>(l)];
        b.block(k.norm_self_w, "dec.blocks.%d.norm_self.weight", l, kF32, {D});
        b.block(k.norm_self_b, "dec.blocks.%d.norm_self.bias", l, kF32, {D});
        bind_attention(b, k.self_attn, "dec.blocks.%d.self_attn", l, D);
        b.block(k.norm_cross_w, "dec.blocks.%d.norm_cross.weight", l, kF32, {D});
        b.block(k.norm_cross_b, "dec.blocks.%d.norm_cross.bias", l, kF32, {D});
        bind_attention(b, k.cross_attn, "dec.blocks.%d.cross_attn", l, D);
        b.block(k.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", l, kF32, {D});
        b.block(k.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", l, kF32, {D});
        b.block(k.fc1_w, "dec.blocks.%d.ffn.fc1.weight", l, kMatrix, {D, Fd});
        b.block(k.fc1_b, "dec.blocks.%d.ffn.fc1.bias", l, kF32, {Fd});
        b.block(k.fc2_w, "dec.blocks.%d.ffn.fc2.weight", l, kMatrix, {Fd, D});
        b.block(k.fc2_b, "dec.blocks.%d.ffn.fc2.bias", l, kF32, {D});
    }
    return b.ok() ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD;
}

namespace {

ravlin_status whisper_load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto model = std::make_unique<WhisperModel>();
    model->arch = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model->backend_name.clear();
    if (ravlin_status st = read_whisper_hparams(loader.gguf, model->hparams); st != RAVLIN_OK) return st;
    if (ravlin_status st = model->tok.load(loader.gguf); st != RAVLIN_OK) return st;
    if (model->tok.pre_name != "gpt2") model->tok.pre_name = "gpt2";
    apply_family_invariants(*model);
    model->caps.n_languages = 0;
    model->caps.languages = nullptr;
    if (ravlin_status st = read_capability_kv(loader.gguf, model->caps); st != RAVLIN_OK) return st;
    if (ravlin_status st = read_languages_kv(loader.gguf, *model); st != RAVLIN_OK) return st;
    model->lang_codes.clear();
    model->lang_token_ids.clear();
    if (!model->languages().empty()) {
        const bool detect = model->caps.supports_lang_detect != 0;
        for (const std::string& code : model->languages()) {
            if (code.empty()) continue;
            model->lang_codes.push_back(code);
            if (!detect) continue;
            const std::string piece = "<|" + code + "|>";
            const int32_t id = model->tok.find(piece);
            if (id < 0) {
                log_msg(RAVLIN_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                        piece.c_str());
                return RAVLIN_ERR_GGUF_LOAD;
            }
            model->lang_token_ids.push_back(id);
        }
    }
    *out = model.release();
    return RAVLIN_OK;
}

ravlin_status whisper_load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto* model = static_cast<WhisperModel*>(base);
    const WhisperHParams& hp = model->hparams;
    std::vector<float> filterbank, window;
    const size_t bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                 static_cast<size_t>(hp.fe.num_mels) * bins, k_default_variant,
                                                 filterbank);
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(hp.fe.n_fft), k_default_variant, window);
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    if (ravlin_status st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), model->mel);
        st != RAVLIN_OK)
        return st;

    gguf_init_params gp{true, &model->tensors.ctx};
    gguf_context* gguf = gguf_init_from_file(loader.path.c_str(), gp);
    if (!gguf) return RAVLIN_ERR_GGUF_LOAD;
    ravlin_status st = build_whisper_weights(model->tensors.ctx, hp, model->tensors);
    if (st == RAVLIN_OK) st = load_common::init_backends(params.backend, params.device, k_default_variant, model->plan);
    if (st == RAVLIN_OK) {
        model->adopt_primary_backend_name();
        st = load_common::load_weights(loader.path.c_str(), gguf, model->tensors.ctx, model->plan, &params,
                                       k_default_variant, model->weights);
    }
    gguf_free(gguf);
    return st;
}

ravlin_status whisper_init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<WhisperSession>();
    s->kv.free();
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->flash_enc = s->flash_dec = true;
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

bool whisper_accepts_ext_kind(const ravlin_model*, ravlin_ext_slot slot, uint32_t kind) {
    return slot == RAVLIN_EXT_SLOT_RUN && kind == RAVLIN_EXT_TAG('W', 'H', 'R', 'N');
}

const Arch arch = {
    .name = "whisper",
    .load_header = whisper_load_header,
    .load_weights = whisper_load_weights,
    .init_context = whisper_init_context,
    .run = whisper_run,
    .run_batch = whisper_run_batch,
    .stream_validate = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finalize = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = whisper_accepts_ext_kind,
    .run_validate = whisper_run_validate,
    .diarize_ops = nullptr,
    .langid_ops = nullptr,
    .vad_ops = nullptr,
    .turn_ops = nullptr,
};
RAVLIN_REGISTER_ARCH(arch);
RAVLIN_REGISTER_LEGACY_LOADER(LegacyKind::whisper, load_from_bin_header,
                              [](const ravlin_model_load_params& p, ravlin_model* m) {
                                  return load_from_bin_weights(&p, m);
                              });

}  // namespace ravlin::whisper
