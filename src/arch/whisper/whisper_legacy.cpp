// Whisper models from legacy whisper.cpp files: the same model object as from GGUF.
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "arch/whisper/whisper.h"
#include "base/log.h"
#include "runtime/weights.h"

namespace ravlin::whisper {
namespace {

constexpr const char* kTag = "whisper-bin";

// Creates the canonical tensor records of a parsed file and their stream slots.
class Resolver {
public:
    // The index stores pointers into bin.tensors, so that vector must neither change nor die while
    // the resolver is in use. emplace keeps the first of two equal names; the caller rejects
    // duplicates beforehand.
    Resolver(const bin_loader::WhisperBinModel& bin, ggml_context* ctx, std::vector<bin_loader::BinStreamSlot>& slots)
        : ctx_(ctx), slots_(slots) {
        for (const auto& t : bin.tensors) by_name_.emplace(t.name, &t);
    }
    // Finds the legacy tensor, creates a data-less record under the canonical name and queues a
    // slot saying where its bytes lie in the file. The bytes themselves are read later by
    // load_from_bin_weights.
    ravlin_status resolve(const char* legacy, const char* canonical, bool flatten) {
        auto it = by_name_.find(legacy);
        if (it == by_name_.end()) {
            log_msg(RAVLIN_LOG_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                    kTag, legacy, canonical);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        const bin_loader::BinTensorEntry& e = *it->second;
        ggml_tensor* t = nullptr;
        const auto type = static_cast<ggml_type>(e.ttype);
        if (flatten) {
            // Some tensors carry more dimensions in the legacy file than in the canonical table.
            // The element count is kept: ne = {1, 384, 1, 1} becomes one dimension of 384.
            t = ggml_new_tensor_1d(ctx_, type, e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3]);
        } else {
            t = ggml_new_tensor(ctx_, type, e.n_dims, e.ne.data());
        }
        if (!t) {
            log_msg(RAVLIN_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kTag, canonical);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        ggml_set_name(t, canonical);
        // The slot records the type used in the file separately from the tensor, because
        // widen_encoder_matrices runs on the model before the data is streamed.
        slots_.push_back({t, e.offset, e.nbytes, type});
        // A set of names, so its size can be compared with the number of tensors in the file to
        // find leftovers.
        consumed_.insert(legacy);
        return RAVLIN_OK;
    }
    size_t consumed() const { return consumed_.size(); }
    bool was_consumed(const std::string& name) const { return consumed_.count(name) != 0; }

private:
    ggml_context* ctx_;
    std::vector<bin_loader::BinStreamSlot>& slots_;
    std::map<std::string, const bin_loader::BinTensorEntry*> by_name_;
    std::set<std::string> consumed_;
};

// The encoder depth picks the name; 32 layers need two more tests, in this order: 4 decoder layers
// mean turbo, then 128 mel bins mean large-v3, and the rest is plain large. An English-only file
// with 6 encoder layers gives "whisper-base.en".
std::string variant_for(const bin_loader::WhisperBinHParams& h, bool multilingual) {
    std::string v;
    switch (h.n_audio_layer) {
        case 4: v = "whisper-tiny"; break;
        case 6: v = "whisper-base"; break;
        case 12: v = "whisper-small"; break;
        case 24: v = "whisper-medium"; break;
        case 32:
            v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
            break;
        default: v = "whisper";
    }
    if (!multilingual) v += ".en";
    return v;
}

}  // namespace

// First of two loading steps: it fills settings, tokenizer and tensor records, but reads no
// weights into them. The unique_ptr frees the partial model on every early return, and *out stays
// null unless everything succeeds.
ravlin_status load_from_bin_header(const char* path, ravlin_model** out) {
    if (!path || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    bin_loader::WhisperBinModel bin;
    if (ravlin_status st = bin_loader::parse_whisper_bin(path, bin); st != RAVLIN_OK) return st;
    const auto& h = bin.hparams;
    const bool multi = bin.multilingual;

    auto model = std::make_unique<WhisperModel>();
    model->arch = &arch;
    model->variant = variant_for(h, multi);
    model->backend_name.clear();

    WhisperHParams& hp = model->hparams;
    hp = WhisperHParams{};
    set_whisper_geometry(hp, h);
    hp.enc_activation = "gelu";
    hp.dec_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;

    // From 51865 entries up, the ids after the languages are counted back from the end of the
    // vocabulary, as the number of languages moves them. With 51865, translate is 50358,
    // transcribe 50359, no_ts 50363 and first_ts 50364; with 51866 each is one higher. Below that
    // size fixed ids apply. In both layouts first_ts directly follows no_ts.
    const bool wide = h.n_vocab >= 51865;
    const int32_t e = wide ? 50257 : 50256;
    const int32_t sot = wide ? 50258 : 50257;
    const int32_t translate = wide ? h.n_vocab - 1507 : 50357;
    const int32_t transcribe = wide ? h.n_vocab - 1506 : 50358;
    const int32_t prev = wide ? h.n_vocab - 1504 : 50360;
    const int32_t nospeech = wide ? h.n_vocab - 1503 : 50361;
    const int32_t no_ts = wide ? h.n_vocab - 1502 : 50362;
    const int32_t first_ts = wide ? h.n_vocab - 1501 : 50363;
    hp.decoder_start_token_id = hp.sot_token_id = sot;
    hp.no_timestamps_token_id = no_ts;
    hp.prev_sot_token_id = prev;
    // -1 marks the task tokens as absent for an English-only model.
    hp.transcribe_token_id = multi ? transcribe : -1;
    hp.translate_token_id = multi ? translate : -1;
    hp.suppress_tokens = synthesize_bin_suppress_tokens(multi, h.n_vocab);
    hp.begin_suppress_tokens = {220, e};

    hp.fe.type = "mel";
    hp.fe.num_mels = h.n_mels;
    hp.fe.sample_rate = 16000;
    hp.fe.n_fft = 400;
    hp.fe.win_length = 400;
    hp.fe.hop_length = 160;
    hp.fe.window = "hann_periodic";
    hp.fe.normalize = "whisper_logmel";
    hp.fe.dither = 0.0f;
    hp.fe.pre_emphasis = 0.0f;
    hp.fe.f_min = 0.0f;
    hp.fe.f_max = 8000.0f;
    hp.fe.pad_mode = "reflect";
    hp.fe.center = true;
    hp.fe.mel_norm = "slaney";
    // These three must agree with the rate and hop above: 30 s * 16000 = 480000 samples, and
    // 480000 / 160 = 3000 frames.
    hp.fe.chunk_length = 30;
    hp.fe.n_samples = 480000;
    hp.fe.nb_max_frames = 3000;
    hp.cap_lang_detect = hp.cap_translate = multi;
    hp.cap_timestamps = true;

    // The vocabulary has to be loaded before the special pieces are added to it below.
    if (ravlin_status st = model->tok.load_decode_only_raw_bytes(bin.vocab, {-1, e, e, -1}); st != RAVLIN_OK) return st;
    Tokenizer& tok = model->tok;
    tok.add_special_piece("<|endoftext|>", e);
    tok.add_special_piece("<|startoftranscript|>", sot);
    tok.add_special_piece("<|startofprev|>", prev);
    tok.add_special_piece("<|nospeech|>", nospeech);
    tok.add_special_piece("<|notimestamps|>", no_ts);
    // The cap keeps the index inside the table of 100 codes. With 99 languages the ids run from
    // 50259 to 50357, ending just below translate at 50358.
    const int n_lang = std::min(bin.n_languages, 100);
    if (multi) {
        tok.add_special_piece("<|translate|>", translate);
        tok.add_special_piece("<|transcribe|>", transcribe);
        for (int i = 0; i < n_lang; ++i)
            tok.add_special_piece(std::string("<|") + whisper_lang_codes()[static_cast<size_t>(i)] + "|>", sot + 1 + i);
    }
    // Both ends are included, giving 1501 marks from <|0.00|> to <|30.00|>. With 51865 entries the
    // last id is 50364 + 1500 = 51864, the end of the vocabulary.
    for (int i = 0; i <= 1500; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        tok.add_special_piece(buf, first_ts + i);
    }

    apply_family_invariants(*model);
    // Placed after apply_family_invariants so that nothing that call sets can turn these back on
    // for an English-only model.
    if (!multi) model->caps.supports_lang_detect = model->caps.supports_translate = 0;
    std::vector<std::string> codes;
    if (!multi) {
        codes.emplace_back("en");
    } else {
        for (int i = 0; i < n_lang; ++i) {
            codes.emplace_back(whisper_lang_codes()[static_cast<size_t>(i)]);
            model->lang_token_ids.push_back(50259 + i);
        }
    }
    model->lang_codes = codes;
    model->set_languages(codes);

    // An encoder block has 15 tensors and a decoder block 24, as attention has four weights and
    // three biases. The 111 more than covers the 13 handles outside the blocks. For 4 + 4 layers
    // this gives 60 + 96 + 111 = 267 records. no_alloc is true, so the context needs room for
    // records only.
    const size_t n_records = static_cast<size_t>(15 * hp.enc_n_layers + 24 * hp.dec_n_layers + 111);
    ggml_init_params p{n_records * ggml_tensor_overhead(), nullptr, true};
    model->tensors.ctx = ggml_init(p);
    if (!model->tensors.ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    std::set<std::string> seen;
    for (const auto& t : bin.tensors) {
        // Without this check a repeated name would still fail the count below, but no tensor would
        // be named, since the name itself was consumed.
        if (!seen.insert(t.name).second) {
            log_msg(RAVLIN_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kTag, t.name.c_str());
            return RAVLIN_ERR_GGUF_LOAD;
        }
    }
    // These two have no slot in the file's tensor list; load_from_bin_weights uploads them. With
    // n_fft 400 the filterbank is 201 bins wide.
    ggml_tensor* fb = ggml_new_tensor_2d(model->tensors.ctx, GGML_TYPE_F32, hp.fe.n_fft / 2 + 1, hp.fe.num_mels);
    ggml_tensor* win = ggml_new_tensor_1d(model->tensors.ctx, GGML_TYPE_F32, hp.fe.n_fft);
    if (!fb || !win) return RAVLIN_ERR_GGUF_LOAD;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");

    // Every table entry with a legacy name comes from the file, under its canonical name.
    Resolver r(bin, model->tensors.ctx, model->bin_slots);
    ravlin_status resolved = RAVLIN_OK;
    // The walk can't be stopped from the callback, so after the first failure the remaining calls
    // return at once and that status is kept. Entries without a legacy name are skipped.
    weights::for_each_tensor(whisper_tensor_table(), hp,
                             [&](const weights::TensorSpec<WhisperWeights>& spec, const std::string& name,
                                 const std::vector<int64_t>&, int block) {
                                 if (!spec.alias || resolved != RAVLIN_OK) return;
                                 resolved = r.resolve(weights::tensor_name(spec.alias, block).c_str(), name.c_str(),
                                                      spec.alias_dims > spec.n_dims);
                             });
    if (resolved != RAVLIN_OK) return resolved;
    // Consumed names all come from the file, so equal counts mean that no tensor was left over.
    // Every leftover is logged before the load is refused.
    if (r.consumed() != bin.tensors.size()) {
        for (const auto& t : bin.tensors)
            if (!r.was_consumed(t.name))
                log_msg(RAVLIN_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kTag,
                        t.name.c_str());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    if (ravlin_status st = build_whisper_weights(model->tensors.ctx, hp, model->tensors); st != RAVLIN_OK) return st;
    // The path and filters must be saved on the model because bin is destroyed on return and the
    // second step needs them.
    model->bin_path = bin.path;
    model->bin_mel_filters = std::move(bin.mel_filters);
    *out = model.release();
    return RAVLIN_OK;
}

// Second step, for a model made by load_from_bin_header; the cast is unchecked. The order matters:
// pick backends, settle the tensor records, allocate, then stream the file into the allocated
// tensors.
ravlin_status load_from_bin_weights(const ravlin_model_load_params* params, ravlin_model* base) {
    if (!params || !base) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto* model = static_cast<WhisperModel*>(base);
    const WhisperHParams& hp = model->hparams;
    if (ravlin_status st = load_common::init_backends(params->backend, params->device, k_default_variant, model->plan);
        st != RAVLIN_OK)
        return st;
    model->adopt_primary_backend_name();
    // Called while the tensors still have no buffers, so the allocation that follows sees the
    // final records.
    widen_encoder_matrices(*model);
    if (ravlin_status st = load_common::allocate_copied_weights(model->tensors.ctx, model->plan, kTag, model->weights);
        st != RAVLIN_OK)
        return st;
    if (ravlin_status st = bin_loader::stream_tensor_data_from_bin(model->bin_path.c_str(), model->bin_slots,
                                                                   k_default_variant);
        st != RAVLIN_OK)
        return st;
    std::vector<float> filters = std::move(model->bin_mel_filters);
    // A moved-from vector has an unspecified state, so it is cleared explicitly.
    model->bin_mel_filters.clear();
    // Periodic Hann window: the divisor is n, not n - 1. For n = 400 the value is 0 at i = 0, 0.5
    // at 100 and 1 at 200, and the last sample stays slightly above 0.
    const int n = hp.fe.n_fft;
    std::vector<float> window(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
    // A null tensor is skipped, but a present one needs exactly its own size. For 80 bins the
    // filterbank takes 201 * 80 * 4 = 64320 bytes, so a file without filters fails here.
    auto upload = [&](ggml_tensor* t, const std::vector<float>& v, const char* what) {
        if (!t) return RAVLIN_OK;
        if (v.size() * sizeof(float) != ggml_nbytes(t)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", kTag, what,
                    v.size() * sizeof(float), ggml_nbytes(t));
            return RAVLIN_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        return RAVLIN_OK;
    };
    if (ravlin_status st = upload(model->tensors.mel_filterbank, filters, "mel filterbank"); st != RAVLIN_OK) return st;
    if (ravlin_status st = upload(model->tensors.window, window, "hann window"); st != RAVLIN_OK) return st;
    // Must follow both uploads, since the vectors are moved away here.
    if (ravlin_status st = install_mel_from_buffers(hp, std::move(filters), std::move(window), model->mel);
        st != RAVLIN_OK)
        return st;
    model->bin_slots.clear();
    return stack_attention_projections(*model);
}

}  // namespace ravlin::whisper
