// Granite Speech hyper-parameters, chat pieces, capabilities and the header load.
#include <array>
#include <memory>
#include <set>
#include <utility>

#include "arch/granite/granite.h"
#include "audio_llm/messages.h"
#include "arch/granite/granite_context.h"
#include "arch/granite/granite_prompt.h"
#include "ggml-backend.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "arch/granite/granite_tensor_rows.h"

namespace ravlin::granite {
namespace {

// An expression whose value is the load error status, so return refuse(...) logs the reason and
// ends the caller in one step.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

constexpr int k_feature_bit3 = 3;  // set by every recognition family
constexpr int32_t k_query_rows = 3;  // rows of "proj.query"
constexpr int32_t k_context_reserve = 320;  // prompt (64) and output (256) positions
// k_context_reserve must stay the sum of this and the next constant, since the audio limit is
// worked out from the sum and the session limits from the two parts.
constexpr int32_t k_prompt_reserve = 64;
constexpr int32_t k_output_reserve = 256;

// The projector and language-model keys take the shared ceilings of the
// audio-language families; the tensors pin the exact sizes.
using audio_llm::count_to;
using granite_conformer::k_kept;
using granite_conformer::k_scale_factor;
using granite_conformer::k_window_frames;

// The encoder taps: an int32 array whose other types are refused in words of our own.
KeyReader& read_taps(KeyReader& r, std::vector<int32_t>& taps) {
    // Clears first so that a reused list keeps nothing from an earlier read.
    taps.clear();
    if (r.ok() && stored_as(r.ctx(), r.key("encoder.cat_hidden_layers"), KeyType::i32_array) == KvResult::wrong_type)
        return r.fail("%s has wrong type", r.key("encoder.cat_hidden_layers").c_str());
    // The bounds here are only the shared ceiling; check() later holds each entry against the
    // file's own layer count.
    return r.opt_i32_array("encoder.cat_hidden_layers", {0, ceiling::layers().hi, "the layer ceiling"},
                           {0, ceiling::layers().hi, "the layer ceiling"}, taps);
}

// The reads are chained on one reader whose status is looked at after the last of them, so hp may
// be partly filled when this fails. Ranges are tested here key by key; relations between keys are
// left to check().
ravlin_status read_keys(const gguf_context* ctx, GraniteHParams& hp) {
    GraniteEncoderHParams& e = hp.encoder;
    GraniteProjectorHParams& p = hp.projector;
    GraniteDecoderHParams& d = hp.decoder;
    GraniteFrontendHParams& f = hp.frontend;
    KeyReader r(ctx, k_tag);
    // The variant is read under its full key before the prefix is set; the names after it are
    // relative to stt.granite.
    r.opt_str("stt.variant", "", k_any, hp.variant).prefix("stt.granite.");
    granite_conformer::read_encoder_size(r, e.n_layers, e.hidden, e.n_heads, e.head_dim);
    r.u32("encoder.input_dim", ceiling::width(), e.input_dim)
        .u32("encoder.output_dim", granite_conformer::k_classes, e.output_dim);
    granite_conformer::read_encoder_blocks(r, e.feedforward_mult, e.conv_kernel_size, e.conv_expansion, e.max_pos_emb,
                                           e.context_size);
    read_taps(r, e.cat_hidden_layers)
        .u32("projector.n_layers", count_to(audio_llm::k_max_blocks), p.n_layers)
        .u32("projector.hidden", count_to(audio_llm::k_max_width), p.hidden)
        .u32("projector.intermediate", count_to(audio_llm::k_max_width), p.intermediate)
        .u32("projector.n_heads", count_to(audio_llm::k_max_heads), p.n_heads)
        .u32("projector.encoder_hidden_size", count_to(audio_llm::k_max_width), p.encoder_hidden_size)
        .u32("projector.cross_attn_frequency", k_kept, p.cross_attn_frequency)
        .str("projector.hidden_act", k_any, p.hidden_act)
        .f32("projector.layer_norm_eps", audio_llm::k_eps_range, p.layer_norm_eps)
        .u32("projector.max_pos_emb", k_kept, p.max_pos_emb)
        .str("projector.position_embedding_type", k_any, p.position_embedding_type);
    audio_llm::read_decoder_core(r, d);
    audio_llm::read_decoder_limits(r, d, false);
    r.f32("decoder.embedding_multiplier", k_scale_factor, d.embedding_multiplier)
        .f32("decoder.logits_scaling", k_scale_factor, d.logits_scaling)
        .f32("decoder.attention_multiplier", k_scale_factor, d.attention_multiplier)
        .f32("decoder.residual_multiplier", k_scale_factor, d.residual_multiplier)
        .u32("audio_token_id", audio_llm::k_token_id_bounds, hp.audio_token_id)
        .u32("downsample_rate", k_window_frames, hp.downsample_rate)
        .u32("window_size", k_window_frames, hp.window_size);
    RAVLIN_TRY(r.status());
    // The front-end keys common to several families are read by the shared helper; the two keys
    // below are read afterwards, with htk and centred frames when they are absent.
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, k_tag, f));
    return r.prefix("stt.frontend.")
        .opt_str("mel_norm", "htk", k_any, f.mel_norm)
        .opt_bool("center", true, f.center)
        .status();
}

bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values)
        if (v <= 0) return false;
    return true;
}

// Reports the first broken relation. The positivity tests come before the remainders of the same
// group, which would otherwise divide by zero.
ravlin_status check(const GraniteHParams& hp) {
    const GraniteEncoderHParams& e = hp.encoder;
    const GraniteProjectorHParams& p = hp.projector;
    const GraniteDecoderHParams& d = hp.decoder;
    const GraniteFrontendHParams& f = hp.frontend;
    if (!positive({e.n_layers, e.hidden, e.n_heads, e.head_dim, e.input_dim, e.output_dim, e.feedforward_mult,
                   e.conv_kernel_size, e.conv_expansion, e.max_pos_emb, e.context_size}))
        return refuse("granite: encoder hparams must be positive");
    // Multiplied in 64 bits, because a product such as 65536 * 65536 does not fit in 32.
    if (int64_t{e.n_heads} * e.head_dim != e.hidden)
        return refuse("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", e.n_heads, e.head_dim, e.hidden);
    // Inside a block the distance between frames is at most context_size - 1, so this keeps
    // lookups within the table of 2 * max_pos_emb + 1 rows.
    if (e.context_size > e.max_pos_emb)
        return refuse("granite: context_size (%d) > max_pos_emb (%d)", e.context_size, e.max_pos_emb);
    const int64_t n_cat = static_cast<int64_t>(e.cat_hidden_layers.size());
    // The encoder output carries its last block plus one hidden width per tap: hidden 1024 with
    // one tap makes 2048.
    const int64_t cat_width = int64_t{e.hidden} * (1 + n_cat);
    if (p.encoder_hidden_size != cat_width)
        return refuse("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
                    "%lld) = %lld",
                    p.encoder_hidden_size, e.hidden, static_cast<long long>(n_cat), static_cast<long long>(cat_width));
    // The unsigned comparison turns a negative entry into a huge one, so one test covers both
    // ends. With 3 layers, 3 is refused as well: the last block's output is appended without a
    // tap.
    for (int32_t entry : e.cat_hidden_layers)
        if (static_cast<uint32_t>(entry) >= static_cast<uint32_t>(e.n_layers))
            return refuse("granite: cat_hidden_layers entry %d out of range [0, %d)", entry, e.n_layers);
    if (!positive({p.n_layers, p.hidden, p.intermediate, p.n_heads, p.encoder_hidden_size}))
        return refuse("granite: projector hparams must be positive");
    if (p.hidden % p.n_heads != 0)
        return refuse("granite: projector hidden (%d) not divisible by n_heads (%d)", p.hidden, p.n_heads);
    if (p.hidden_act != "gelu")
        return refuse("granite: unsupported projector hidden_act \"%s\" (only gelu)", p.hidden_act.c_str());
    if (p.position_embedding_type != "absolute")
        return refuse("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                    p.position_embedding_type.c_str());
    if (!positive({d.n_layers, d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size}))
        return refuse("granite: decoder hparams must be positive");
    if (d.n_heads % d.n_kv_heads != 0)
        return refuse("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    if (int64_t{d.n_heads} * d.head_dim != d.hidden_size)
        return refuse("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", d.n_heads, d.head_dim, d.hidden_size);
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.granite.decoder.head_dim", d.head_dim));
    if (d.hidden_act != "silu" && d.hidden_act != "swish")
        return refuse("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
    if (f.type != "mel") return refuse("granite: unsupported frontend type \"%s\"", f.type.c_str());
    if (f.normalize != "per_utterance")
        return refuse("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", f.normalize.c_str());
    if (f.mel_norm != "htk")
        return refuse("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", f.mel_norm.c_str());
    // Taps the encoder cannot honour: entries count blocks from 1, and each
    // block is tapped once, so the projector would read a narrower output.
    std::set<int32_t> seen;
    for (int32_t entry : e.cat_hidden_layers) {
        if (entry == 0) return refuse("granite: cat_hidden_layers entry 0 taps no block (entries count blocks from 1)");
        // insert reports false on a repeat, so {1, 2, 1} fails at its third entry.
        if (!seen.insert(entry).second) return refuse("granite: cat_hidden_layers entry %d is listed twice", entry);
    }
    // Two mel frames are stacked into one row, so 80 mel bands need an input width of 160.
    if (int64_t{e.input_dim} != int64_t{2} * f.num_mels)
        return refuse("granite: encoder input_dim (%d) != 2 * num_mels (%d): the stacked frames would not fill it",
                    e.input_dim, f.num_mels);
    return RAVLIN_OK;
}

// The braces fill Geometry by position, so the order here must follow its declaration. The
// advertised audio limit and the session limits both start from this one set of values and so
// cannot drift apart.
granite_context::Geometry windows_of(const GraniteHParams& hp) {
    return {hp.window_size,
            hp.downsample_rate,
            hp.frontend.hop_length,
            hp.frontend.sample_rate,
            hp.decoder.max_position_embeddings,
            k_context_reserve};
}

}  // namespace

// Sets values that the file's keys may later override, so read_granite_header calls it before
// reading any capability key. Word granularity is provisional: the header read lowers it to none
// unless word_timestamps is true.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_WORD;
    model.caps.supports_translate = 1;
    model.features |= uint64_t{1} << k_feature_bit3;
}

ravlin_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

// On a missing required piece out may already hold some ids, so it is not to be used after a
// failure.
ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& out) {
    const std::pair<const char*, int32_t*> required[] = {
        {"<|audio|>", &out.audio}, {"<|end_of_text|>", &out.end_of_text}, {"<|pad|>", &out.pad}};
    for (const auto& [piece, id] : required) {
        *id = tok.find(piece);
        if (*id < 0) return refuse("granite: tokenizer missing required piece \"%s\"", piece);
    }
    // The role pieces are optional: a tokenizer without them still loads, and a negative id marks
    // the absence.
    out.start_of_role = tok.find("<|start_of_role|>");
    out.end_of_role = tok.find("<|end_of_role|>");
    return RAVLIN_OK;
}

int64_t granite_max_audio_ms(const GraniteHParams& hp) { return granite_context::max_audio_ms(windows_of(hp)); }

// The order matters: family defaults come before the capability keys, the tokenizer before the
// chat pieces, and the hyper-parameters before the limits derived from them. A failing step
// returns at once and leaves the model partly filled.
ravlin_status read_granite_header(const Loader& loader, GraniteModel& model) {
    const gguf_context* ctx = loader.gguf;
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    model.set_languages({});
    RAVLIN_TRY(read_capability_kv(ctx, model.caps, k_tag));
    bool on = false;
    KeyReader r(ctx, k_tag, "stt.capability.");
    RAVLIN_TRY(r.opt_bool("word_timestamps", false, on).status());
    if (!on) model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    const std::pair<const char*, int> switches[] = {
        {"speaker_diarization", RAVLIN_FEATURE_DIARIZATION},
        {"vocabulary", RAVLIN_FEATURE_VOCABULARY},
        {"transcript_prefix", RAVLIN_FEATURE_TRANSCRIPT_PREFIX},
    };
    // A bit is cleared as well as set, so a missing or false key switches the feature off even if
    // an earlier step had turned it on.
    for (const auto& [key, bit] : switches) {
        RAVLIN_TRY(r.opt_bool(key, false, on).status());
        if (on)
            model.features |= uint64_t{1} << bit;
        else
            model.features &= ~(uint64_t{1} << bit);
    }
    RAVLIN_TRY(read_languages_kv(ctx, model, k_tag));
    RAVLIN_TRY(model.tok.load(ctx, k_tag));
    // A template of another type is logged and otherwise ignored.
    model.chat_template.clear();
    if (stored_as(ctx, "tokenizer.chat_template", KeyType::string) == KvResult::wrong_type)
        log_msg(RAVLIN_LOG_ERROR, "granite: optional KV \"tokenizer.chat_template\" has wrong type");
    else
        RAVLIN_TRY(r.prefix("").opt_str("tokenizer.chat_template", "", k_any, model.chat_template).status());
    RAVLIN_TRY(resolve_chat_tokens(model.tok, model.chat));
    GraniteHParams& hp = model.hparams;
    RAVLIN_TRY(read_granite_hparams(ctx, hp));
    // Without a whole window beside the reserve every clip would be too long
    // (a window geometry without queries is refused with the weights).
    const int32_t q = granite_context::queries_per_window(hp.window_size, hp.downsample_rate);
    // With q at 0 there is no window to test for; check_projector_windows refuses that geometry
    // before the weights load.
    if (q >= 1)
        RAVLIN_TRY(audio_llm::check_context_room(k_tag, "stt.granite.decoder.max_position_embeddings",
                                                 hp.decoder.max_position_embeddings, k_context_reserve, q));
    // With window 15, downsample 5, hop 160, rate 16000 and 4096 positions, 3776 remain after the
    // reserve, which is 1258 windows or 377400 ms.
    model.caps.max_audio_ms = granite_max_audio_ms(hp);
    const GraniteDecoderHParams& d = hp.decoder;
    // The cache holds key-value heads, not query heads, so n_kv_heads is what sizes a position.
    granite_context::set_context_limits(model, windows_of(hp), k_prompt_reserve, k_output_reserve, d.n_kv_heads,
                                        d.head_dim, d.n_layers);
    // The special ids come from the tokenizer's own keys, except padding, which is the id of the
    // chat pad piece found above.
    hp.bos_id = model.tok.bos_id;
    hp.eos_id = model.tok.eos_id;
    hp.pad_id = model.chat.pad;
    hp.tokenizer_vocab_size = static_cast<int32_t>(model.tok.pieces.size());
    // Token ids index the rows of the embedding and of the logits, so the two counts must agree
    // exactly.
    if (hp.tokenizer_vocab_size != d.vocab_size)
        return refuse("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab_size, d.vocab_size);
    if (hp.eos_id < 0) return refuse("granite: tokenizer has no eos_token_id");
    // Finished rows of a batched decode feed the end id to the embedding.
    return check_row_id(k_tag, "tokenizer.ggml.eos_token_id", hp.eos_id, d.vocab_size, "token embedding");
}

// Runs with the weights, not with the header, so a file's header can be read even when its windows
// do not suit the query tensor.
ravlin_status check_projector_windows(const GraniteHParams& hp) {
    if (hp.window_size < 1) return refuse("granite: projector window_size must be at least 1 (got %d)", hp.window_size);
    if (hp.downsample_rate < 1)
        return refuse("granite: projector downsample_rate must be at least 1 (got %d)", hp.downsample_rate);
    // Truncating division: 15 / 5 and 16 / 5 both give 3 and pass, 12 / 5 gives 2 and is refused.
    const int32_t q = hp.window_size / hp.downsample_rate;
    if (q != k_query_rows)
        return refuse("granite: window_size / downsample_rate = %d / %d gives %d queries per window, but \"proj.query\" "
                    "has %d rows",
                    hp.window_size, hp.downsample_rate, q, k_query_rows);
    return RAVLIN_OK;
}

ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        std::vector<float>& rows, int32_t& n_rows) {
    return granite_conformer::compute_mel_encoder_input(frontend, pcm, n, threads, k_tag, rows, n_rows);
}

}  // namespace ravlin::granite

// ---- Weights ------------------------------------------------------------------------------

namespace ravlin::granite {
namespace {

using W = GraniteWeights;
using Spec = weights::TensorSpec<W>;
using weights::dim;
using weights::fixed;
using weights::Fill;
using weights::Kinds;

// Names for slots of the Dims array. The table stores these indices and granite_dims supplies the
// sizes, so one static table serves files of different sizes; a new name needs a value there too.
enum : int {
    kD, kF, kC, kC2, kK, kHh, kHh2, kHd, kPos, kIn, kOut, kEncLayers,  // encoder
    kP, kE, kI, kPrjLayers,                                           // projector
    kH, kQ, kKV, kHdDec, kFF, kV, kDecLayers, kUntied,                // decoder
};

weights::Dims granite_dims(const GraniteHParams& hp, int) {
    const GraniteEncoderHParams& e = hp.encoder;
    const GraniteProjectorHParams& p = hp.projector;
    const GraniteDecoderHParams& d = hp.decoder;
    weights::Dims x{};
    x[kD] = e.hidden, x[kF] = int64_t{e.hidden} * e.feedforward_mult;
    x[kC] = int64_t{e.hidden} * e.conv_expansion, x[kC2] = 2 * x[kC], x[kK] = e.conv_kernel_size;
    x[kHh] = int64_t{e.n_heads} * e.head_dim, x[kHh2] = 2 * x[kHh], x[kHd] = e.head_dim;
    // Distances run from -max_pos_emb to +max_pos_emb including 0, so 512 gives 1025 rows.
    x[kPos] = 2 * int64_t{e.max_pos_emb} + 1, x[kIn] = e.input_dim, x[kOut] = e.output_dim;
    x[kEncLayers] = e.n_layers;
    x[kP] = p.hidden, x[kE] = p.encoder_hidden_size, x[kI] = p.intermediate, x[kPrjLayers] = p.n_layers;
    x[kH] = d.hidden_size, x[kQ] = int64_t{d.n_heads} * d.head_dim, x[kKV] = int64_t{d.n_kv_heads} * d.head_dim;
    x[kHdDec] = d.head_dim, x[kFF] = d.intermediate_size, x[kV] = d.vocab_size, x[kDecLayers] = d.n_layers;
    // Used as a switch, not a size: see the condition on dec.output.weight in make_table.
    x[kUntied] = d.tie_word_embeddings ? 0 : 1;
    return x;
}

#define WS(member) RAVLIN_SLOT(W, member)
// block is not defined here: it must be a name that RAVLIN_SLOT brings into scope, the index of
// the block being bound.
#define ENC(member) RAVLIN_SLOT(W, enc[static_cast<size_t>(block)].member)
#define PRJ(member) RAVLIN_SLOT(W, proj[static_cast<size_t>(block)].member)
using granite_conformer::mat;
using granite_conformer::vec;

// Describes each tensor by name, shape and destination slot. A group with -1 appears once; a group
// with a Dims index is repeated that many times, and the lambdas given here size the vector that
// its slots index into.
weights::TensorTable<W, GraniteHParams> make_table() {
    const auto D = dim(kD), F = dim(kF), C = dim(kC), Hh = dim(kHh), P = dim(kP), E = dim(kE), I = dim(kI);
    const auto H = dim(kH);
    weights::TensorTable<W, GraniteHParams> t{k_tag, granite_dims, {}};
    t.groups.push_back({-1, {GRANITE_CTC_ENCODER_IO(WS, dim(kIn), D, dim(kOut))}});
    t.groups.push_back({kEncLayers,
                        {GRANITE_ENCODER_BLOCK_SPECS(ENC, ".", D, F, C, Hh, dim(kHh2), dim(kHd), dim(kPos), dim(kC2),
                                                     dim(kK))},
                        [](W& w, int n) { w.enc.assign(static_cast<size_t>(n), GraniteEncBlock{}); }});
    // back() is the group just pushed, so this line has to stay directly behind the encoder
    // blocks.
    t.groups.back().batched = true;
    // The 3 query rows are fixed here and again in k_query_rows; the two must change together. The
    // trailing dimension of 1 is dropped by the projector graph.
    t.groups.push_back({-1,
                        {
                            Spec{"proj.query", {P, fixed(3), fixed(1)}, 3, Kinds::matrix, Fill::matrix, WS(query)},
                            LINEAR(WS, "proj.linear", proj_linear_w, proj_linear_b, P, H),
                            NORM(WS, "proj.qformer.final_norm", qformer_norm_w, qformer_norm_b, P),
                        }});
    // Only the cross-attention keys and values take input width E, because they read encoder
    // frames; the other attention projections start from P.
    t.groups.push_back({kPrjLayers,
                        {
                            LINEAR(PRJ, "proj.qformer.blocks.%d.self_attn.q", sa_q_w, sa_q_b, P, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.self_attn.k", sa_k_w, sa_k_b, P, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.self_attn.v", sa_v_w, sa_v_b, P, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.self_attn.out", sa_out_w, sa_out_b, P, P),
                            NORM(PRJ, "proj.qformer.blocks.%d.norm_self_attn", sa_norm_w, sa_norm_b, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.cross_attn.q", ca_q_w, ca_q_b, P, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.cross_attn.k", ca_k_w, ca_k_b, E, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.cross_attn.v", ca_v_w, ca_v_b, E, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.cross_attn.out", ca_out_w, ca_out_b, P, P),
                            NORM(PRJ, "proj.qformer.blocks.%d.norm_cross_attn", ca_norm_w, ca_norm_b, P),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.ffn.up", ffn_up_w, ffn_up_b, P, I),
                            LINEAR(PRJ, "proj.qformer.blocks.%d.ffn.down", ffn_down_w, ffn_down_b, I, P),
                            NORM(PRJ, "proj.qformer.blocks.%d.norm_ffn", ffn_norm_w, ffn_norm_b, P),
                        },
                        [](W& w, int n) { w.proj.assign(static_cast<size_t>(n), GraniteProjBlock{}); }});
    t.groups.push_back({-1, {Spec{"dec.token_embd.weight", mat(H, dim(kV)), 2, Kinds::matrix, Fill::matrix,
                                  WS(dec.token_embd)}}});
    t.groups.push_back(audio_llm::decoder_block_group<W>({kH, kQ, kKV, kHdDec, kFF, kDecLayers}, false));
    Spec head{"dec.output.weight", mat(H, dim(kV)), 2, Kinds::matrix, Fill::matrix, WS(dec.output)};
    // With tied embeddings kUntied is 0 and the head is left out of the binding, so such a file
    // needs no dec.output.weight.
    head.when = kUntied;
    t.groups.push_back({-1, {VEC(WS, "dec.output_norm.weight", dec.output_norm, H, Fill::ones), head}});
    return t;
}

#undef VEC
#undef NORM
#undef LINEAR
#undef PRJ
#undef ENC
#undef WS

}  // namespace

// Built on the first call and shared from then on; initialisation of a local static runs once even
// with concurrent callers, and the reference stays valid.
const weights::TensorTable<GraniteWeights, GraniteHParams>& granite_tensor_table() {
    static const weights::TensorTable<GraniteWeights, GraniteHParams> table = make_table();
    return table;
}

// Binding comes first because the type check looks at the bound tensors. Gate and up projections
// of a layer must share one type.
ravlin_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w) {
    RAVLIN_TRY(weights::bind_cleared(ctx, granite_tensor_table(), hp, w));
    RAVLIN_TRY(audio_llm::check_gate_up_types(w.dec, "granite: ffn gate/up dtype mismatch at dec layer %d"));
    return RAVLIN_OK;
}

// Handed to the loader as the prepare step by load_weights; it works on the encoder blocks'
// weights and keeps its result in m.bn.
ravlin_status fuse_batch_norm(GraniteModel& m) {
    return granite_conformer::fuse_block_batch_norms(k_tag, m.weights.enc, m.plan.backends.back(), m.bn);
}

// ---- Tables of the skeleton -------------------------------------------------------------------

const audio_llm::FamilyMessages k_messages = {
    k_tag,
    "granite: tokenizer missing required piece \"%s\"",
    "granite: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "granite: tokenizer has no eos_token_id",
    "granite: %s (%d) is outside the vocabulary (%d)",
    "granite: frontend sample_rate and hop_length must be positive",
    "granite: frontend settings rejected: %s",
    "granite: \"%s\" has wrong type",
};

audio_llm::DecoderKeys decoder_keys_of(const GraniteHParams& hp) { return hp.decoder; }

const audio_llm::DecoderTable& decoder_table() {
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d{};
        audio_llm::DecoderMessages& m = d.msg;
        m.prefill_invalid = "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)";
        m.prefill_lengths = "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)";
        audio_llm::set_row_messages(m, k_tag);
        audio_llm::chunk_as_prefill(m);
        audio_llm::set_batched_invalid(m, k_tag);
        // These copy the texts as they stand at this point, so they must follow the helper calls
        // above that fill them.
        m.bprefill_graph = m.bprefill_block = m.bprefill_invalid;
        m.bstep_graph = m.bstep_block = m.bstep_invalid;
        d.names.audio = "dec.audio_features";
        d.name_middle = true;
        return d;
    }();
    return t;
}

const audio_llm::RunTable& run_table() {
    static const audio_llm::RunTable t = [] {
        // Starts from the shared defaults for this family tag and overrides the fields below; a
        // field left out keeps its default.
        audio_llm::RunTable r = audio_llm::run_table_for(k_tag);
        r.prefill_mib = 64;
        r.step_mib = 32;
        r.bprefill_mib = 64;
        r.bstep_mib = 32;
        r.site_prefill = 1;
        r.site_step = 2;
        r.site_bprefill = 3;
        r.site_bstep = 4;
        // The three escaped bytes are a UTF-8 dash. A hex escape runs on over following hex
        // digits, so the space behind it has to stay.
        r.context_failed = "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.";
        r.prefill_alloc = "granite run: decoder prefill graph allocation failed \xE2\x80\x94 out of memory.";
        r.prefill_compute = "granite run: decoder prefill compute failed (%d)";
        r.step_context = "granite run: decode step compute context allocation failed \xE2\x80\x94 out of memory.";
        r.step_alloc = "granite run: decode step graph allocation failed \xE2\x80\x94 out of memory.";
        r.step_compute = "granite run: step compute failed (%d)";
        r.bkv_failed = "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of "
                       "memory.";
        r.bprefill_alloc = "granite run_batch: batched prefill graph allocation failed \xE2\x80\x94 out of memory.";
        r.bstep_alloc = "granite run_batch: batched step graph allocation failed \xE2\x80\x94 out of memory.";
        r.poll_abort = false;  // a single run polls no abort callback
        return r;
    }();
    return t;
}

// The result points into m and into the static table, so the model must outlive every Decoder made
// from it.
audio_llm::Decoder decoder_of(const GraniteModel& m) {
    const GraniteDecoderHParams& k = m.hparams.decoder;
    audio_llm::Decoder d{&decoder_table(), &m.dec_keys, &m.weights.dec};
    d.embedding_scale = k.embedding_multiplier;
    d.attention_scale = k.attention_multiplier;
    d.residual_scale = k.residual_multiplier;
    // Stored as a factor, so a divisor of 8 becomes 0.125; zero or less falls back to 1, which
    // leaves the logits as they are.
    d.logits_scale = k.logits_scaling > 0 ? 1.0f / k.logits_scaling : 1.0f;
    return d;
}

// ---- Slots ------------------------------------------------------------------------------------

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    // The lambda holds loader by reference and so must run before this function returns.
    return audio_llm::new_model<GraniteModel>(arch, out, [&loader](GraniteModel& m) -> ravlin_status {
        RAVLIN_TRY(read_granite_header(loader, m));
        // Filled once the keys are read, because decoder_of hands out the address of this copy,
        // not of hparams.decoder.
        m.dec_keys = decoder_keys_of(m.hparams);
        return RAVLIN_OK;
    });
}

// The cast relies on base having been made by load_header of the same Arch entry. The window check
// comes first, so a geometry that does not fit is refused before tensors are loaded.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto& m = static_cast<GraniteModel&>(*base);
    RAVLIN_TRY(check_projector_windows(m.hparams));
    audio_llm::FrontendKeys fk;
    // Assigns only the shared base part of the front-end keys; mel_norm lies outside it and is
    // copied on its own line.
    static_cast<encdec::FrontendHParams&>(fk) = m.hparams.frontend;
    fk.mel_norm = m.hparams.frontend.mel_norm;
    audio_llm::LoadSpec spec = audio_llm::family_load_spec(m, k_messages, fk, m.dec_keys, build_granite_weights,
                                                           &granite_tensor_table());
    // Captures m by reference, which holds because spec lives only inside this call.
    spec.prepare = [&m](audio_llm::Model&) { return fuse_batch_norm(m); };
    return audio_llm::load_weights(loader, params, m, spec);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    // 256 is the cache length a new session starts with; the failure message repeats the number as
    // text, so both must change together.
    return audio_llm::new_session<GraniteModel, GraniteSession>(
        arch, model, params, out, decoder_of, 256,
        "granite init_context: KV cache allocation failed (n_ctx=256, %d kv-heads x %d head-dim x %d layers) "
        "\xE2\x80\x94 out of memory.");
}

}  // namespace

// Designated initialisers must keep the order in which Arch declares its members.
const Arch arch = {
    .name = "granite_speech",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .run_validate = run_validate,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::granite
