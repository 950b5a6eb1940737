// Granite Speech NAR hyper-parameters, capabilities, limits and the header load.
#include <algorithm>
#include <climits>

#include "arch/granite/granite_context.h"
#include "arch/granite_nar/granite_nar.h"
#include "audio_llm/audio_llm.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite_nar {
namespace {

// Logs the formatted message and yields the load error as a value, so that a check can log and
// return in one statement.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// A bit index, not a mask: apply_family_invariants shifts 1 by it.
constexpr int k_feature_bit3 = 3;  // set by every recognition family
// With 2n + 1 entries for n ids, 256 positions hold a hypothesis of up to 127 ids. The context
// check, the advertised limits and max_audio_ms_within all use this one value; if they differed, a
// clip could pass one limit and fail another.
constexpr int32_t k_text_reserve = 256;  // decoder positions kept for the slotted hypothesis

using audio_llm::count_to;
using granite_conformer::k_kept;
using granite_conformer::k_scale_factor;
using granite_conformer::k_window_frames;
// Tap entries count blocks from 1, or from the end when negative.
constexpr Bounds k_tap{-ceiling::layers().hi, ceiling::layers().hi, "the layer ceiling"};

// An optional array whose other types are refused in words of our own ("<tag>: <what> wrong type").
bool wrong_type(KeyReader& r, const char* key, KeyType type, const char* what) {
    // An absent key is not an error here, and a reader that has already failed is left alone so
    // that its first error stands.
    if (!r.ok() || stored_as(r.ctx(), r.key(key), type) != KvResult::wrong_type) return false;
    // The failure is recorded in the reader, because the callers just stop reading and read_keys
    // hands back its status.
    r.fail("%s wrong type", what);
    return true;
}

// Fills the encoder part from keys under the reader's current prefix. Two keys get special
// treatment: the blank id, whose absence is logged without failing the load, and the tap list,
// which has a default.
void read_encoder(KeyReader& r, GraniteNarEncoderHParams& e) {
    granite_conformer::read_encoder_size(r, e.n_layers, e.hidden, e.n_heads, e.head_dim);
    r.u32("encoder.input_dim", ceiling::width(), e.input_dim)
        .u32("encoder.output_dim", granite_conformer::k_classes, e.output_dim)
        .u32("encoder.bpe_output_dim", granite_conformer::k_classes, e.bpe_output_dim)
        .u32("encoder.bpe_pool_window", k_window_frames, e.bpe_pool_window);
    // Logged like any required key, then read as 0.
    if (r.ok() && stored_as(r.ctx(), r.key("encoder.bpe_blank_id"), KeyType::u32) != KvResult::found) {
        log_msg(RAVLIN_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", k_tag,
                r.key("encoder.bpe_blank_id").c_str());
        // The reader is not marked as failed, so the load goes on with class 0 as the blank. A
        // value that is present but out of range still goes through the bounded read in the other
        // branch.
        e.bpe_blank_id = 0;
    } else {
        r.u32("encoder.bpe_blank_id", granite_conformer::k_classes, e.bpe_blank_id);
    }
    r.u32("encoder.self_cond_layer", ceiling::layers(), e.self_cond_layer);
    granite_conformer::read_encoder_blocks(r, e.feedforward_mult, e.conv_kernel_size, e.conv_expansion, e.max_pos_emb,
                                           e.context_size);
    if (wrong_type(r, "encoder.layer_indices", KeyType::i32_array, "encoder.layer_indices")) return;
    // Tells an absent key from an empty array. Only the absent one gets the default; an empty list
    // stays empty and is refused in check_weight_geometry if it gets that far.
    bool present = false;
    r.opt_i32_array("encoder.layer_indices", ceiling::list(), k_tap, e.layer_indices, &present);
    // The default taps the last block: tap_block turns -1 into block 11 of 12.
    if (r.ok() && !present) e.layer_indices = {-1};
}

// Only the range of each value is checked here. How the values fit the encoder and the decoder is
// checked once everything has been read, in read_granite_nar_hparams and check_weight_geometry.
void read_projector(KeyReader& r, GraniteNarProjectorHParams& p) {
    r.u32("projector.n_layers", count_to(audio_llm::k_max_blocks), p.n_layers)
        .u32("projector.hidden", count_to(audio_llm::k_max_width), p.hidden)
        .u32("projector.mlp_ratio", granite_conformer::k_multiplier, p.mlp_ratio)
        .u32("projector.n_heads", count_to(audio_llm::k_max_heads), p.n_heads)
        .u32("projector.encoder_dim", count_to(audio_llm::k_max_width), p.encoder_dim)
        .u32("projector.num_encoder_layers", ceiling::layers(), p.num_encoder_layers)
        .u32("projector.block_size", k_window_frames, p.block_size)
        .u32("projector.downsample_rate", k_window_frames, p.downsample_rate)
        .u32("projector.llm_dim", count_to(audio_llm::k_max_width), p.llm_dim)
        .f32("projector.layernorm_eps", audio_llm::k_eps_range, p.layernorm_eps)
        .opt_bool("projector.attn_bias", true, p.attn_bias)
        .opt_bool("projector.mlp_bias", true, p.mlp_bias);
}

// The bos_id and eos_id read here are provisional: read_granite_nar_header overwrites both with
// the tokenizer's ids. The pad_id stays as read.
void read_text(KeyReader& r, GraniteNarTextHParams& t) {
    r.u32("text.n_layers", count_to(audio_llm::k_max_blocks), t.n_layers)
        .u32("text.hidden", count_to(audio_llm::k_max_width), t.hidden)
        .u32("text.intermediate", count_to(audio_llm::k_max_width), t.intermediate)
        .u32("text.n_heads", count_to(audio_llm::k_max_heads), t.n_heads)
        .u32("text.n_kv_heads", count_to(audio_llm::k_max_heads), t.n_kv_heads)
        .u32("text.head_dim", count_to(audio_llm::k_max_head_dim), t.head_dim)
        .str("text.hidden_act", k_any, t.hidden_act)
        .f32("text.rms_norm_eps", audio_llm::k_eps_range, t.rms_norm_eps)
        .f32("text.rope_theta", audio_llm::k_rope_theta_range, t.rope_theta)
        .u32("text.max_position_embeddings", {1, audio_llm::k_max_context_positions, "the context ceiling"},
             t.max_position_embeddings)
        .opt_bool("text.tie_word_embeddings", true, t.tie_word_embeddings)
        .u32("text.vocab_size", {1, audio_llm::k_max_vocab, "ceiling"}, t.vocab_size)
        .f32("text.embedding_multiplier", k_scale_factor, t.embedding_multiplier)
        .f32("text.logits_scaling", k_scale_factor, t.logits_scaling)
        .f32("text.attention_multiplier", k_scale_factor, t.attention_multiplier)
        .f32("text.residual_multiplier", k_scale_factor, t.residual_multiplier)
        .u32("text.bos_id", audio_llm::k_token_id_bounds, t.bos_id)
        .u32("text.eos_id", audio_llm::k_token_id_bounds, t.eos_id)
        .u32("text.pad_id", audio_llm::k_token_id_bounds, t.pad_id);
}

// Switches the shared reader to another key prefix and leaves it there, so whoever reads family
// keys afterwards has to set the prefix back.
void read_frontend(KeyReader& r, GraniteNarFrontendHParams& f) {
    r.prefix("stt.frontend.")
        .str("type", k_any, f.type)
        .u32("sample_rate", ceiling::sample_rate(), f.sample_rate)
        .u32("num_mels", ceiling::mel_bins(), f.num_mels)
        .u32("n_fft", ceiling::frontend_samples(), f.n_fft)
        .u32("win_length", ceiling::frontend_samples(), f.win_length)
        .u32("hop_length", ceiling::frontend_samples(), f.hop_length)
        .str("window", k_any, f.window)
        .str("normalize", k_any, f.normalize)
        .opt_str("pad_mode", "reflect", k_any, f.pad_mode)
        .opt_str("mel_norm", "htk", k_any, f.mel_norm);
}

// One reader runs through all the sections and carries the first failure along, so its status is
// looked at only at the end or when a section has to stop early.
ravlin_status read_keys(const gguf_context* ctx, GraniteNarHParams& hp) {
    KeyReader r(ctx, k_tag, "stt.granite_nar.");
    read_encoder(r, hp.encoder);
    read_projector(r, hp.projector);
    r.opt_bool("scale_projected_embeddings", true, hp.scale_projected_embeddings);
    read_text(r, hp.text);
    read_frontend(r, hp.frontend);
    // Cleared before the type check, so that an early return does not leave the characters of a
    // previous read in place.
    hp.ctc_chars.clear();
    // Undoes the prefix set by read_frontend; without this the key would be looked up under
    // stt.frontend.
    r.prefix("stt.granite_nar.");
    if (wrong_type(r, "ctc_chars", KeyType::str_array, "ctc_chars")) return r.status();
    return r.opt_str_array("ctc_chars", {0, audio_llm::k_max_vocab, "the vocabulary ceiling"}, k_any, hp.ctc_chars)
        .status();
}

// Filled by position, so the order must follow the declaration of Geometry. The advertised maximum
// length and the context limits are both derived from this one value.
granite_context::Geometry windows_of(const GraniteNarHParams& hp) {
    return {hp.projector.block_size,          hp.projector.downsample_rate, hp.frontend.hop_length,
            hp.frontend.sample_rate,          hp.text.max_position_embeddings, k_text_reserve};
}

}  // namespace

// Runs as a callback of read_recognition_header. The capability fields are overwritten, while the
// feature bit is OR-ed in, so bits that are already set survive.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 0;
    model.features |= uint64_t{1} << k_feature_bit3;
}

// Reads all keys and then checks the relations between sections that no single key's range can
// express. On failure hp may be partly filled and must not be used.
ravlin_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    // The default tap list counts as one entry, so a file without layer_indices must give
    // num_encoder_layers as 1.
    if (static_cast<size_t>(hp.projector.num_encoder_layers) != hp.encoder.layer_indices.size())
        return refuse("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", k_tag,
                    hp.projector.num_encoder_layers, hp.encoder.layer_indices.size());
    // Audio embeddings and text tokens share one decoder sequence, so the projector has to put out
    // rows of the decoder's width.
    if (hp.text.hidden != hp.projector.llm_dim)
        return refuse("%s: dec_hidden (%d) != prj_llm_dim (%d)", k_tag, hp.text.hidden, hp.projector.llm_dim);
    // The decoder turns pairs of each head's components.
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.granite_nar.text.head_dim", hp.text.head_dim));
    // An entry has to be judged against the real number of blocks, since its key was only checked
    // against the general layer ceiling. With 12 blocks, 12 and -12 pass and 13 is refused.
    const std::vector<int32_t>& taps = hp.encoder.layer_indices;
    for (size_t i = 0; i < taps.size(); ++i)
        if (tap_block(taps[i], hp.encoder.n_layers) < 0)
            return refuse("%s: stt.granite_nar.encoder.layer_indices[%zu] = %d taps none of the %d encoder blocks", k_tag,
                        i, taps[i], hp.encoder.n_layers);
    return RAVLIN_OK;
}

// Finds the longest clip that fits a context of n_ctx positions, using the loaded mel front end to
// count frames. The lambda gives the positions that a clip of n samples needs, text reserve
// included, and longest_clip_ms works from that.
int64_t GraniteNarModel::max_audio_ms_within(int32_t n_ctx) const {
    // q is the number of queries per window. It is 0 when the rate is not positive or exceeds the
    // block size, and the lambda then answers -1.
    const int32_t B = hp.projector.block_size, rate = hp.projector.downsample_rate, q = rate > 0 ? B / rate : 0;
    const auto need = [&](int64_t n) -> int64_t {
        if (!mel || B < 1 || q < 1) return -1;
        const int64_t T = granite_conformer::paired_frame_rows(mel->frames_out_for(static_cast<uint64_t>(n)));
        if (T < 1) return 0;
        // Such a clip fits no context, and stopping here keeps the later cast of T to int32 from
        // overflowing.
        if (T > INT32_MAX) return INT64_MAX;
        // A partly filled last window still costs a whole one. With B = 15, rate 5 and T = 46
        // there are 4 windows of 3 queries, 12 rows in all, of which audio_embedding_count keeps
        // 46 / 5 = 9; the need is 9 + 256 = 265.
        const int64_t windows = (T + B - 1) / B;
        // The product is formed in 64 bits and clamped before it is narrowed.
        return audio_embedding_count(static_cast<int32_t>(std::min<int64_t>(q * windows, INT32_MAX)),
                                     static_cast<int32_t>(T), rate) +
               int64_t{k_text_reserve};
    };
    return audio_llm::longest_clip_ms(need, n_ctx, caps.sample_rate);
}

// Works from the hyper-parameters alone, at the model's full context, so the header can advertise
// a limit; max_audio_ms_within needs a mel front end and takes the context as an argument.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp) {
    return granite_context::max_audio_ms(windows_of(hp));
}

// The order matters: the recognition header brings the tokenizer, the hyper-parameters come next,
// then the tokenizer's ids replace the ones just read. The checks against the vocabulary need
// both, and the limits are written last, from values that have passed.
ravlin_status read_granite_nar_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                      GraniteNarHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_granite_nar_hparams(loader.gguf, hp));
    // Without a whole window beside the text reserve every clip would be too
    // long (a window geometry without queries is refused with the weights).
    const int32_t q = granite_context::queries_per_window(hp.projector.block_size, hp.projector.downsample_rate);
    if (q >= 1)
        RAVLIN_TRY(audio_llm::check_context_room(k_tag, "stt.granite_nar.text.max_position_embeddings",
                                                 hp.text.max_position_embeddings, k_text_reserve, q));
    // Has to follow read_granite_nar_hparams, which would otherwise overwrite these ids with the
    // file's text.bos_id and text.eos_id.
    hp.text.bos_id = tokenizer.bos_id;
    hp.text.eos_id = tokenizer.eos_id;
    // A negative id means the tokenizer has none, and the insertion slots could not be filled.
    if (tokenizer.eos_id < 0) return refuse("granite_nar: tokenizer has no eos_token_id");
    // Token ids index both the tokenizer's pieces and the embedding rows, so the two counts must
    // be equal, not merely large enough.
    const int32_t vocab = static_cast<int32_t>(tokenizer.pieces.size());
    if (vocab != hp.text.vocab_size)
        return refuse("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", vocab, hp.text.vocab_size);
    // The end-of-text id fills the insertion slots of the decoder's input rows, and
    // the BPE classes but the blank are decoder ids too.
    RAVLIN_TRY(check_row_id(k_tag, "tokenizer.ggml.eos_token_id", tokenizer.eos_id, vocab, "token embedding"));
    RAVLIN_TRY(check_count(k_tag, "stt.granite_nar.encoder.bpe_output_dim", hp.encoder.bpe_output_dim, 0,
                           int64_t{vocab} + 1, "the text vocabulary and the blank"));
    // Behind a blank of 0 class c is decoder id c - 1, behind another blank c itself.
    const int64_t bpe = hp.encoder.bpe_output_dim, blank = hp.encoder.bpe_blank_id;
    // The highest decoder id a non-blank class can give. With a vocabulary of 100 and 101 classes,
    // blank 0 shifts class 100 to id 99 and blank 100 leaves class 99 on top, so both fit; blank
    // 50 leaves class 100 as id 100, which is refused below.
    const int64_t top = blank == 0 || blank == bpe - 1 ? bpe - 2 : bpe - 1;
    if (bpe > 0 && top >= vocab)
        return refuse("granite_nar: stt.granite_nar.encoder.bpe_output_dim (%lld) with bpe_blank_id %lld gives decoder "
                      "id %lld, outside the %d rows of the token embedding",
                      static_cast<long long>(bpe), static_cast<long long>(blank), static_cast<long long>(top), vocab);
    // Set before the window check, which takes this length as an argument.
    model.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    // A BPE window pads the encoder frames to its width.
    RAVLIN_TRY(check_window_frames(k_tag, "stt.granite_nar.encoder.bpe_pool_window", hp.encoder.bpe_pool_window,
                                   model.caps.max_audio_ms, hp.frontend.sample_rate, hp.frontend.hop_length));
    const GraniteNarTextHParams& t = hp.text;
    granite_context::set_context_limits(model, windows_of(hp), 0, k_text_reserve, t.n_kv_heads, t.head_dim,
                                        t.n_layers);
    return RAVLIN_OK;
}

// Checks the geometry that the weights and the compute steps rely on, apart from the header load.
// The position table needs max_pos_emb of at least context_size - 1: with a context of 5 and
// max_pos_emb 3 the first row read would be 3 - 5 + 1 = -1.
ravlin_status check_weight_geometry(const GraniteNarHParams& hp) {
    const GraniteNarEncoderHParams& e = hp.encoder;
    const GraniteNarProjectorHParams& p = hp.projector;
    const GraniteNarTextHParams& t = hp.text;
    // Comes first because the remainders below divide by downsample_rate and n_kv_heads.
    if (e.context_size <= 0 || p.block_size <= 0 || p.downsample_rate <= 0 || p.n_heads <= 0 || t.n_kv_heads <= 0)
        return refuse("granite_nar: encoder context_size, projector block_size, downsample_rate and n_heads and text "
                    "n_kv_heads must be positive (got %d, %d, %d, %d, %d)",
                    e.context_size, p.block_size, p.downsample_rate, p.n_heads, t.n_kv_heads);
    // Each query stands for downsample_rate frames. A block of 15 at rate 5 gives 3 queries; at
    // rate 4 the division would also give 3, which account for only 12 of the 15 frames.
    if (p.block_size % p.downsample_rate != 0)
        return refuse("granite_nar: projector block_size (%d) is not a multiple of downsample_rate (%d)", p.block_size,
                    p.downsample_rate);
    // The projector reads the tapped encoder rows at their own width.
    if (p.encoder_dim != e.hidden)
        return refuse("granite_nar: projector encoder_dim (%d) != encoder hidden (%d)", p.encoder_dim, e.hidden);
    if (e.layer_indices.empty())
        return refuse("granite_nar: encoder.layer_indices is empty; the projector has no encoder layer to read");
    if (e.n_layers < 2)
        return refuse("granite_nar: %d encoder block(s); the mid-stack CTC head needs at least 2", e.n_layers);
    // Query heads share key/value heads in whole groups.
    if (t.n_heads <= 0 || t.n_heads % t.n_kv_heads != 0)
        return refuse("granite_nar: text n_heads (%d) is not a positive multiple of n_kv_heads (%d)", t.n_heads,
                    t.n_kv_heads);
    // The block attention reads table rows max_pos_emb - c + 1 .. max_pos_emb + c - 1.
    if (int64_t{e.max_pos_emb} < int64_t{e.context_size} - 1)
        return refuse("granite_nar: max_pos_emb (%d) < context_size - 1 (%d): the block attention would read past the "
                    "relative-position table",
                    e.max_pos_emb, e.context_size - 1);
    return RAVLIN_OK;
}

// Passes the family's log tag to the shared conformer code; rows and n_rows are its outputs.
ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        std::vector<float>& rows, int32_t& n_rows) {
    return granite_conformer::compute_mel_encoder_input(frontend, pcm, n, threads, k_tag, rows, n_rows);
}

}  // namespace ravlin::granite_nar
