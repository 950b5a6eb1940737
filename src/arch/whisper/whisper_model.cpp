/*
 * Describes every Whisper tensor in one table and uses it to turn a GGUF file into a model that
 * sessions can run on. Loading has two stages: the header stage creates the model from metadata,
 * and the weight stage builds the mel front end, binds the tensors by the table, picks backends
 * and reads the data. A session is then created against the loaded model, borrowing it and its
 * backend plan. The Arch record at the end ties these stages and the run functions together, and
 * its address marks a model as belonging to this family.
 */
#include "arch/whisper/whisper_model.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "arch/whisper/whisper_batch.h"
#include "core/gguf_read.h"
#include "core/log.h"
#include "runtime/compute.h"
#include "runtime/tensor_table.h"
#include "runtime/weights.h"

namespace ravlin::whisper {
namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<WhisperWeights>;
using W = WhisperWeights;

// These are indices into the Dims array, not sizes. The table names a dimension by index and
// whisper_dims supplies the number for the model at hand; the last two also serve as repeat counts
// for the block groups.
enum : int { kE, kD, kMels, kBins, kFft, kFe, kFd, kSrc, kTgt, kVocab, kEncLayers, kDecLayers };

// Each index of the enum gets its value here, and one left out would remain 0. kBins is derived: a
// transform of 400 points over real samples has 400 / 2 + 1 = 201 distinct bins.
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
// Follows ggml's order, with the input width in ne[0] and the output width in ne[1]. The
// filterbank is therefore declared as bins by mels: each mel band is one contiguous row of bin
// weights.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(W, member)
#define ENC(member) RAVLIN_SLOT(W, enc_blocks[static_cast<size_t>(block)].member)
// Relies on a `block` index being in scope where RAVLIN_SLOT expands, so these forms work only
// inside table entries. They are undefined again after make_table to keep the short names from
// leaking into later code.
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

// Lists the tensors in four groups: front end with the encoder's single tensors, encoder blocks,
// the decoder's single tensors, decoder blocks. They hold 9, 15 per layer, 4 and 24 per layer. A
// model with 4 layers on each side thus has 9 + 60 + 4 + 96 = 169 entries.
weights::TensorTable<W, WhisperHParams> make_table() {
    const auto E = dim(kE), D = dim(kD), M = dim(kMels), Fe = dim(kFe), Fd = dim(kFd);
    weights::TensorTable<W, WhisperHParams> t{k_default_variant, whisper_dims, {}};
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
    // kEncLayers gives the repeat count, and the lambda creates that many empty blocks so that
    // each ENC slot has an element to write to. Key projections appear without a bias, as Whisper
    // defines them.
    t.groups.push_back({kEncLayers,
                        {
                            NORM(ENC, norm_attn_w, norm_attn_b, "enc.blocks.%d.norm_attn", "encoder.blocks.%d.attn_ln", E),
                            ATTN(ENC, attn, "enc.blocks.%d.attn", "encoder.blocks.%d.attn", E),
                            NORM(ENC, norm_ffn_w, norm_ffn_b, "enc.blocks.%d.norm_ffn", "encoder.blocks.%d.mlp_ln", E),
                            FFN(ENC, "enc.blocks.%d.ffn", "encoder.blocks.%d", E, Fe),
                        },
                        [](W& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), WhisperEncBlock{}); }});
    t.groups.push_back({-1,
                        {
                            Spec{"dec.token_embd.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                 WS(token_embd), false, "decoder.token_embedding.weight"},
                            Spec{"dec.pos_emb.weight", mat(D, dim(kTgt)), 2, Kinds::f32, Fill::table, WS(dec_pos_emb),
                                 false, "decoder.positional_embedding"},
                            NORM(WS, dec_final_norm_w, dec_final_norm_b, "dec.final_norm", "decoder.ln", D),
                        }});
    // Self-attention and cross-attention share one shape, square in the decoder's width D. The
    // cross-attention keys and values read the encoder's output, so the table suits only models
    // whose encoder and decoder widths agree.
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

// The table is made once, on first use, and shared by all models, which is possible because it
// holds indices and not sizes. Callers may keep the reference.
const weights::TensorTable<WhisperWeights, WhisperHParams>& whisper_tensor_table() {
    static const weights::TensorTable<WhisperWeights, WhisperHParams> table = make_table();
    return table;
}

// Frees the context that whisper_load_weights took from the loader; it is null if loading never
// got that far. The tensor pointers in `tensors` are dead from here on.
WhisperModel::~WhisperModel() {
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

WhisperSession::~WhisperSession() {
    kv.free();
    enc_out.free();
}

// Family-wide values, written before the file's own keys are read. Calling it after
// read_capability_kv would put lang_detect and translate back to 1 whatever had been read.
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

namespace {

// Creates the model without reading any tensor data. Each step returns at its first error, and the
// unique_ptr then destroys the half-built model; ownership passes to the caller only at the
// release at the end.
ravlin_status whisper_load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto model = std::make_unique<WhisperModel>();
    model->arch = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model->backend_name.clear();
    if (ravlin_status st = read_whisper_hparams(loader.gguf, model->hparams); st != RAVLIN_OK) return st;
    if (ravlin_status st = model->tok.load(loader.gguf); st != RAVLIN_OK) return st;
    // The pre-tokenizer name is forced to gpt2 whatever the file says, and this has to come after
    // tok.load, which would otherwise have the last word.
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
            // Without detection a language needs no token, so only its code is kept and the id
            // list stays empty. With detection every code must have its token, for instance
            // "<|de|>" for "de", and one missing token fails the whole load; that keeps the two
            // lists aligned by index.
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

// Takes the model made by whisper_load_header, so the cast relies on the loader pairing both
// stages of the same family. The front-end tables are read separately from the bulk of the
// weights, because MelFrontend wants them as plain float vectors.
ravlin_status whisper_load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto* model = static_cast<WhisperModel*>(base);
    const WhisperHParams& hp = model->hparams;
    std::vector<float> filterbank, window;
    const size_t bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                 static_cast<size_t>(hp.fe.num_mels) * bins, k_default_variant,
                                                 filterbank);
    // Codes 0 and 1 let the load continue; 2 and above end it.
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(hp.fe.n_fft), k_default_variant, window);
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    if (ravlin_status st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), model->mel);
        st != RAVLIN_OK)
        return st;

    model->tensors.ctx = loader.take_tensors();
    if (!model->tensors.ctx) return RAVLIN_ERR_GGUF_LOAD;
    // Binding comes first because it checks nothing but the context and hp and fills the pointers;
    // data is read only after init_backends has filled the plan. Each step is skipped once st
    // holds an error, and that first error is returned.
    ravlin_status st = build_whisper_weights(model->tensors.ctx, hp, model->tensors);
    if (st == RAVLIN_OK) st = load_common::init_backends(params.backend, params.device, k_default_variant, model->plan);
    if (st == RAVLIN_OK) {
        model->adopt_primary_backend_name();
        st = load_common::load_weights(loader.path.c_str(), loader.gguf, model->tensors.ctx, model->plan, &params,
                                       k_default_variant, model->weights);
    }
    return st;
}

// The session borrows the model, which must not be destroyed before it. A null model or one of
// another family is refused up front.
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

// Both conditions must hold: the run slot and the tag WHRN.
bool whisper_accepts_ext_kind(const ravlin_model*, ravlin_ext_slot slot, uint32_t kind) {
    return slot == RAVLIN_EXT_SLOT_RUN && kind == RAVLIN_EXT_TAG('W', 'H', 'R', 'N');
}

// The null entries state that this family offers no streaming, diarization, language-id,
// voice-activity or turn operations through this record, so code that uses them has to test for
// null.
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
// Connects the legacy file format to its own two loading stages; the lambda bridges a reference
// parameter to the pointer the second stage expects.
RAVLIN_REGISTER_LEGACY_LOADER(LegacyKind::whisper, load_from_bin_header,
                              [](const ravlin_model_load_params& p, ravlin_model* m) {
                                  return load_from_bin_weights(&p, m);
                              });

}  // namespace ravlin::whisper
