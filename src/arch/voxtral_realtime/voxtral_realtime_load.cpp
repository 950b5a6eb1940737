// Voxtral Realtime hyper-parameters: keys, checks, capabilities and the header load.
#include <array>
#include <memory>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral_realtime {

// The entries are matched to their fields by position, so their order matters. The placeholders
// must also keep their number and types, because the shared loading code fills them in.
const audio_llm::FamilyMessages k_messages = {
    k_tag,
    "voxtral_realtime: control token \"%s\" not in tokenizer",
    "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "voxtral_realtime: tokenizer missing bos/eos id",
    "voxtral_realtime: %s (%d) is outside the vocabulary (%d)",
    "voxtral_realtime: frontend sample_rate and hop_length must be positive",
    "voxtral_realtime: frontend settings rejected: %s",
    "voxtral_realtime: \"%s\" has wrong type",
};

namespace {

// Logs the formatted message and yields the load error, so that a check can refuse a file in one
// return statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

const std::string k_prefix = "stt.voxtral_realtime.";

// Reads each key into its field with the range allowed for it. The reader carries the outcome,
// which is returned once at the end. Rules that tie several fields together are left to check().
ravlin_status read_keys(const gguf_context* ctx, HParams& hp) {
    using audio_llm::count_to;
    EncoderHParams& e = hp.encoder;
    KeyReader r(ctx, k_tag, k_prefix);
    audio_llm::read_encoder_size(r, e.n_layers, e.d_model, e.n_heads);
    r.u32("encoder.n_kv_heads", count_to(audio_llm::k_max_heads), e.n_kv_heads)
        .u32("encoder.head_dim", count_to(audio_llm::k_max_head_dim), e.head_dim)
        .u32("encoder.ffn_dim", count_to(audio_llm::k_max_width), e.ffn_dim)
        .u32("encoder.num_mel_bins", count_to(audio_llm::k_max_mels), e.num_mel_bins)
        .u32("encoder.max_position_embeddings", {1, audio_llm::k_max_context_positions, "the context ceiling"},
             e.max_position_embeddings)
        // The encoder keeps this many frames of keys and values while it streams.
        .u32("encoder.sliding_window", count_to(1 << 16), e.sliding_window)
        .f32("encoder.rope_theta", audio_llm::k_rope_theta_range, e.rope_theta)
        .f32("encoder.rms_norm_eps", audio_llm::k_eps_range, e.rms_norm_eps)
        .str("encoder.hidden_act", k_any, e.hidden_act);
    voxtral::read_projector_keys(r, hp.projector);
    r.u32("projector.audio_length_per_tok", count_to(128), hp.projector.audio_length_per_tok);
    voxtral::read_decoder_keys(r, hp.decoder, true, &hp.decoder.sliding_window);
    TimeHParams& tm = hp.time;
    // The delays the model was trained for; a stream's own delay is checked alike.
    r.u32("time.default_num_delay_tokens", {1, 30, "the trained delays"}, tm.default_num_delay_tokens)
        .then([&] {
            // The range alone would let 16 to 29 through. A stored delay of 20 passes the range
            // and is refused here, by the same test that a stream's own delay has to pass.
            return trained_delay(tm.default_num_delay_tokens)
                       ? RAVLIN_OK
                       : fail(
                             "voxtral_realtime: stt.voxtral_realtime.time.default_num_delay_tokens (%d) is not a "
                             "trained delay (1 to 15, or 30)",
                             tm.default_num_delay_tokens);
        })
        .f32("time.embed_theta", audio_llm::k_rope_theta_range, tm.embed_theta)
        .u32("time.embed_dim", count_to(audio_llm::k_max_width), tm.embed_dim)
        .u32("time.ada_hidden", {1, audio_llm::k_max_width, "ceiling"}, tm.ada_hidden)
        .then([&]() -> ravlin_status {
            // The type is tested before the optional read so that a key of another type gets this
            // message. A file without the key passes, and the read below then falls back to the
            // value already in the field.
            const int64_t id = gguf_find_key(ctx, (k_prefix + "streaming_pad_token_id").c_str());
            if (id >= 0 && gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32)
                return fail("voxtral_realtime: streaming_pad_token_id wrong type");
            return RAVLIN_OK;
        })
        // Any stored value: the header refuses a negative id (2^31 or more) and
        // one outside the vocabulary in its own words.
        .opt_u32("streaming_pad_token_id", hp.streaming_pad_token_id, {0, UINT32_MAX, "u32"},
                 hp.streaming_pad_token_id);
    audio_llm::FrontendRules rules;
    rules.global_log_mel_max = true;
    rules.window_keys = false;
    audio_llm::read_frontend_keys(r, hp.frontend, rules);
    return r.status();
}

// Stops at the first rule that fails. The sizes come first, and the later rules compare fields
// with each other, which the range of a single key cannot express.
ravlin_status check(const HParams& hp) {
    const EncoderHParams& e = hp.encoder;
    const ProjectorHParams& p = hp.projector;
    const DecoderHParams& d = hp.decoder;
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.head_dim <= 0 || e.ffn_dim <= 0 ||
        e.num_mel_bins <= 0 || e.sliding_window <= 0)
        return fail("voxtral_realtime: encoder hparams must be positive");
    // The weight table sizes the key and value matrices with the same n_heads * head_dim as the
    // query, so a smaller number of key heads would not fit those shapes.
    if (e.n_heads != e.n_kv_heads) return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    RAVLIN_TRY(voxtral::check_projector_width(k_tag, p, e.d_model));
    RAVLIN_TRY(voxtral::check_decoder_sizes(k_tag, d));
    // The weight table lists an embedding and an output norm for the decoder but no output matrix
    // of its own.
    if (!d.tie_word_embeddings) return fail("voxtral_realtime: decoder expects tied lm_head");
    if (d.hidden_act != "silu" && d.hidden_act != "swish")
        return fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", d.hidden_act.c_str());
    if (e.hidden_act != "silu" && e.hidden_act != "swish")
        return fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", e.hidden_act.c_str());
    if (p.hidden_act != "gelu")
        return fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", p.hidden_act.c_str());
    // compute_ada_scales builds the embedding with the decoder's width, while the table sizes the
    // stored frequencies as half of embed_dim. Equal widths make the cosines and sines fill the
    // vector exactly when the width is even.
    if (hp.time.embed_dim != d.hidden_size)
        return fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time.embed_dim, d.hidden_size);
    if (hp.frontend.type != "mel")
        return fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    // Every run divides by these (samples per token, encoder frames per token)
    // and a window of 0 would mask every key.
    if (p.downsample_factor < 1)
        return fail("voxtral_realtime: projector downsample_factor must be positive (got %d)", p.downsample_factor);
    if (p.audio_length_per_tok < 1)
        return fail("voxtral_realtime: projector audio_length_per_tok must be positive (got %d)",
                    p.audio_length_per_tok);
    if (d.sliding_window < 1)
        return fail("voxtral_realtime: decoder sliding_window must be positive (got %d)", d.sliding_window);
    // The embedder halves the mel frames and the projector folds downsample
    // frames into one token: every token spans 2 x downsample_factor hops.
    if (p.audio_length_per_tok != 2 * p.downsample_factor)
        return fail("voxtral_realtime: projector audio_length_per_tok (%d) != 2 x downsample_factor (%d)",
                    p.audio_length_per_tok, 2 * p.downsample_factor);
    // Every run hands the encoder the front-end's rows.
    if (hp.frontend.num_mels != e.num_mel_bins)
        return fail("voxtral_realtime: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                    e.num_mel_bins);
    // An offline run pads even one sample to this many tokens, all below the position cap.
    const int32_t shortest = k_left_pad_tokens + 1 + k_offline_delay + k_trailing_pad_tokens;
    // The cap must be strictly larger: a model whose cap equals the shortest padded clip is
    // refused too.
    if (d.max_position_embeddings <= shortest)
        return fail("voxtral_realtime: stt.voxtral_realtime.decoder.max_position_embeddings (%d) does not exceed the "
                    "%d positions of the shortest offline clip",
                    d.max_position_embeddings, shortest);
    // The encoder rotates its heads too.
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.voxtral_realtime.encoder.head_dim", e.head_dim));
    // The sample rate and hop are checked with the front-end at weight load.
    return RAVLIN_OK;
}

}  // namespace

// Reads first and checks afterwards, so on a failure hp may already be partly filled and should
// not be used.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

// Handed to read_recognition_header as a callback. It fixes the capabilities that belong to the
// family and are not read from the file here. The feature bit is added with OR, so bits set
// earlier survive.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 0;
    model.caps.supports_streaming = 1;
    model.caps.supports_spec_decode = 1;
    model.features |= uint64_t{1} << 3;
}

// The order matters. The recognition header fills the tokenizer, the hyper-parameters supply the
// decoder's vocabulary size, and only then can the token ids be copied and checked against it. The
// ids must be valid before a run, because the prompt looks them up in the embedding.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, HParams& hp,
                                RealtimeSpecials& specials) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = 0;
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id;
    // Counted from the pieces actually loaded and not taken from a key, so the check below
    // compares the real tokenizer with the decoder's vocabulary size.
    hp.n_vocab = static_cast<int32_t>(tokenizer.pieces.size());
    RAVLIN_TRY(audio_llm::check_vocabulary(k_messages, hp.n_vocab, hp.decoder.vocab_size, hp.eos_id));
    specials = {hp.bos_id, hp.streaming_pad_token_id, hp.eos_id, k_left_pad_tokens};
    // A negative id means that the tokenizer has none. It is caught here to give a clearer message
    // than the row check that follows.
    if (specials.bos_id < 0 || specials.eos_id < 0) return fail("voxtral_realtime: tokenizer missing bos/eos id");
    // The prompt starts with the begin id.
    RAVLIN_TRY(check_row_id(k_tag, "tokenizer.ggml.bos_token_id", specials.bos_id, hp.decoder.vocab_size,
                            "token embedding"));
    // The prompt embeds the pad id: it must name a row of the embedding.
    if (specials.streaming_pad_id < 0 || specials.streaming_pad_id >= hp.decoder.vocab_size)
        return fail("voxtral_realtime: invalid streaming_pad token id");
    return RAVLIN_OK;
}

// ---- Weight table ----------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = Weights;
using Spec = weights::TensorSpec<W>;

// Indices into the dimension array that dims_of fills. A new entry needs a value there as well,
// since the array starts zeroed and a forgotten one would give a tensor an extent of 0. The last
// two are block counts and not tensor extents.
enum : int { kD, kM, kQ, kE, kI, kH, kQd, kKV, kHd, kF, kV, kA, kT2, kEncLayers, kDecLayers };

// Turns the hyper-parameters into the extents the table refers to. Attention widths are heads
// times head size, widened to 64 bits before the product: 4 heads of 16 give 64. Half of embed_dim
// is stored because time_embedding makes a cosine and a sine from each frequency.
weights::Dims dims_of(const HParams& hp, int) {
    const EncoderHParams& e = hp.encoder;
    const DecoderHParams& d = hp.decoder;
    weights::Dims x{};
    x[kD] = e.d_model, x[kM] = e.num_mel_bins, x[kQ] = int64_t{e.n_heads} * e.head_dim, x[kE] = e.ffn_dim;
    x[kI] = hp.projector.input_dim, x[kH] = d.hidden_size, x[kQd] = int64_t{d.n_heads} * d.head_dim;
    x[kKV] = int64_t{d.n_kv_heads} * d.head_dim, x[kHd] = d.head_dim, x[kF] = d.intermediate_size;
    x[kV] = d.vocab_size, x[kA] = hp.time.ada_hidden, x[kT2] = hp.time.embed_dim / 2;
    x[kEncLayers] = e.n_layers, x[kDecLayers] = d.n_layers;
    return x;
}

// These shorten the slot expressions of the table and are undefined again after it. ENC and ADA
// use a name, `block`, that is not declared here, so they work only inside what RAVLIN_SLOT
// expands to.
#define WS(member) RAVLIN_SLOT(W, member)
#define ENC(member) RAVLIN_SLOT(W, enc[static_cast<size_t>(block)].member)
#define ADA(member) RAVLIN_SLOT(W, ada[static_cast<size_t>(block)].member)
// The extents left out are zero, which is why each Spec also gives its number of dimensions.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }
// The input width comes first, because ggml stores the row length of a matrix as its first extent.
// Swapping the two would go unnoticed for square matrices such as proj.linear_2 and fail for the
// others.
#define MATRIX(name, slot, in, out) Spec{name, mat(in, out), 2, Kinds::matrix, Fill::matrix, slot}
#define VECTOR(name, slot, n, fill) Spec{name, vec(n), 1, Kinds::f32, Fill::fill, slot}

// Describes each tensor by name, shape, accepted types and the field it is bound to. A group
// marked -1 exists once; the others name the dimension that holds their block count, and %d in a
// name stands for the block. The model is bound from this one table, so a new weight needs an
// entry here and a field in Weights.
weights::TensorTable<W, HParams> make_table() {
    const auto D = dim(kD), Q = dim(kQ), E = dim(kE), H = dim(kH), A = dim(kA);
    weights::TensorTable<W, HParams> t{k_tag, dims_of, {}};
    // Convolution kernels are laid out as kernel width, input channels, output channels. The first
    // goes from mel bins to the encoder width, and the second keeps that width.
    t.groups.push_back({-1,
                        {
                            Spec{"enc.conv.0.weight", {fixed(3), dim(kM), D}, 3, Kinds::kernel, Fill::kernel, WS(conv0_w)},
                            VECTOR("enc.conv.0.bias", WS(conv0_b), D, bias),
                            Spec{"enc.conv.1.weight", {fixed(3), D, D}, 3, Kinds::kernel, Fill::kernel, WS(conv1_w)},
                            VECTOR("enc.conv.1.bias", WS(conv1_b), D, bias),
                            VECTOR("enc.final_norm.weight", WS(final_norm), D, ones),
                        }});
    // The biases are uneven: query, value and output have one and the key has none, and in the
    // feed-forward part just the down matrix has one. The function at the end sizes w.enc, which
    // has to happen before a slot can index enc[block].
    t.groups.push_back({kEncLayers,
                        {
                            VECTOR("enc.blocks.%d.norm_attn.weight", ENC(norm_attn), D, ones),
                            MATRIX("enc.blocks.%d.attn.q.weight", ENC(q_w), D, Q),
                            VECTOR("enc.blocks.%d.attn.q.bias", ENC(q_b), Q, bias),
                            MATRIX("enc.blocks.%d.attn.k.weight", ENC(k_w), D, Q),
                            MATRIX("enc.blocks.%d.attn.v.weight", ENC(v_w), D, Q),
                            VECTOR("enc.blocks.%d.attn.v.bias", ENC(v_b), Q, bias),
                            MATRIX("enc.blocks.%d.attn.out.weight", ENC(out_w), Q, D),
                            VECTOR("enc.blocks.%d.attn.out.bias", ENC(out_b), D, bias),
                            VECTOR("enc.blocks.%d.norm_ffn.weight", ENC(norm_ffn), D, ones),
                            MATRIX("enc.blocks.%d.ffn.gate.weight", ENC(gate), D, E),
                            MATRIX("enc.blocks.%d.ffn.up.weight", ENC(up), D, E),
                            MATRIX("enc.blocks.%d.ffn.down.weight", ENC(down_w), E, D),
                            VECTOR("enc.blocks.%d.ffn.down.bias", ENC(down_b), D, bias),
                        },
                        [](W& w, int n) { w.enc.assign(static_cast<size_t>(n), EncBlock{}); }});
    // Neither projector matrix has a bias. The first takes the projector's input width to the
    // decoder width, and the second stays there, so audio tokens come out as wide as the token
    // embeddings.
    t.groups.push_back({-1,
                        {
                            MATRIX("proj.linear_1.weight", WS(proj1), dim(kI), H),
                            MATRIX("proj.linear_2.weight", WS(proj2), H, H),
                            MATRIX("dec.token_embd.weight", WS(dec.token_embd), H, dim(kV)),
                        }});
    // Takes the shared decoder block group and adds two matrices to each block, which bring the
    // time embedding from H down to A and back up to H.
    weights::TensorGroup<W> blocks = audio_llm::decoder_block_group<W>({kH, kQd, kKV, kHd, kF, kDecLayers}, false);
    blocks.specs.push_back(MATRIX("dec.blocks.%d.ada.linear_1.weight", ADA(linear_1), H, A));
    blocks.specs.push_back(MATRIX("dec.blocks.%d.ada.linear_2.weight", ADA(linear_2), A, H));
    // This takes the place of any resize function the shared group came with, so it has to size
    // the decoder blocks as well as the ada list. Both get the same count, which lets
    // compute_ada_scales pair column l with the norm of block l.
    blocks.resize = [](W& w, int n) {
        w.dec.blocks.assign(static_cast<size_t>(n), audio_llm::DecoderBlock{});
        w.ada.assign(static_cast<size_t>(n), AdaBlock{});
    };
    t.groups.push_back(std::move(blocks));
    // The frequencies are half of embed_dim long, so a width of 8 has 4 of them. They are stored
    // with the model and read back to the host when the delay embedding is computed.
    t.groups.push_back({-1,
                        {
                            VECTOR("dec.output_norm.weight", WS(dec.output_norm), H, ones),
                            Spec{"dec.time_embed.inv_freq", vec(dim(kT2)), 1, Kinds::f32, Fill::given, WS(inv_freq)},
                        }});
    return t;
}

#undef WS
#undef ENC
#undef ADA
#undef MATRIX
#undef VECTOR

}  // namespace

// Built on the first call and shared from then on. C++ guarantees that the initialization happens
// once, even when several threads arrive together.
const weights::TensorTable<Weights, HParams>& tensor_table() {
    static const weights::TensorTable<Weights, HParams> table = make_table();
    return table;
}

// Binds the tensors by the table and then compares types across tensors, which a single entry
// cannot express. The loop reads through the gate and up pointers, so it may run only after the
// binding has succeeded.
ravlin_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(weights::bind_tensors(ctx, tensor_table(), hp, w));
    for (size_t l = 0; l < w.enc.size(); ++l)
        if (w.enc[l].gate->type != w.enc[l].up->type)
            return fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", static_cast<int>(l));
    RAVLIN_TRY(audio_llm::check_gate_up_types(w.dec, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d"));
    return RAVLIN_OK;
}

// ---- Slots ---------------------------------------------------------------------------

namespace {

// The caller's pointer is written only once the whole header has been accepted; until then the
// unique_ptr frees the model on any early return. The arch is set here because init_context
// recognises its models by it.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto m = std::make_unique<Model>();
    m->arch = &arch;
    RAVLIN_TRY(read_model_header(loader, *m, m->tok, m->hparams, m->specials));
    *out = m.release();
    return RAVLIN_OK;
}

// The cast relies on load_header having created the object as a Model. The load description points
// into that model, whose hyper-parameters are already read at this stage, and hands over the table
// binding as a callback.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto& m = static_cast<Model&>(*base);
    audio_llm::LoadSpec load;
    load.messages = &k_messages;
    load.frontend = &m.hparams.frontend;
    load.decoder = &m.hparams.decoder;
    load.dec = &m.weights.dec;
    // Captures the model by reference, so binding fills the same Weights object that load.dec
    // points into.
    load.bind = [&m](ggml_context* ctx) { return build_weights(ctx, m.hparams, m.weights); };
    return audio_llm::load_weights(loader, params, m, load);
}

// The arch is compared before the cast, because a model of another family has a different type
// behind the same base pointer. The session is released to the caller only after its setup
// succeeded, and is otherwise destroyed here.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto& m = static_cast<const Model&>(*model);
    auto s = std::make_unique<Session>();
    RAVLIN_TRY(audio_llm::init_session(*s, model, params, m.hparams.decoder, k_first_decoder_positions,
                                       "voxtral_realtime init_context: KV cache allocation failed "
                                       "\xE2\x80\x94 out of memory."));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

// The entry points through which the rest of the program reaches this family. Initializers named
// by field have to follow the order in which Arch declares them, and a slot left out keeps its
// default.
const Arch arch = {
    .name = "voxtral_realtime",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::voxtral_realtime
