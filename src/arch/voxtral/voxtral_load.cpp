// Voxtral hyper-parameters: keys, checks, capabilities, session limits, prompt
// tokens and the header load.
#include <memory>

#include "arch/voxtral/voxtral.h"
#include "audio_llm/encoder_table.h"
#include "audio_llm/messages.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral {

// Filled by position, so the order must follow the members of FamilyMessages. Shared code formats
// into these strings, so the placeholders must keep their order and types.
const audio_llm::FamilyMessages k_messages = {
    k_tag,
    "voxtral: control token \"%s\" not in tokenizer",
    "voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "voxtral: GGUF tokenizer has no eos_token_id",
    "voxtral: %s (%d) is outside the vocabulary (%d)",
    "voxtral: frontend sample_rate and hop_length must be positive",
    "voxtral: frontend settings rejected: %s",
    "voxtral: \"%s\" has wrong type",
};

namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

const std::string k_prefix = "stt.voxtral.";

// The longest window: 2^21 samples (131 s at 16 kHz; the published model's is 30 s).
constexpr int32_t k_max_window_samples = 1 << 21;

// Reads go through one KeyReader, and its status is returned once at the end. The bounds here only
// cap single values; how the values fit together is left to `check`, which must not run when this
// has failed.
ravlin_status read_keys(const gguf_context* ctx, VoxtralHParams& hp) {
    using audio_llm::count_to;
    EncoderHParams& e = hp.encoder;
    KeyReader r(ctx, k_tag, k_prefix);
    audio_llm::read_encoder_size(r, e.n_layers, e.d_model, e.n_heads);
    r.u32("encoder.head_dim", count_to(audio_llm::k_max_head_dim), e.head_dim)
        .u32("encoder.ffn_dim", count_to(audio_llm::k_max_width), e.ffn_dim)
        .u32("encoder.num_mel_bins", count_to(audio_llm::k_max_mels), e.num_mel_bins)
        // Encoder frames of one window: 1500 in the published model.
        .u32("encoder.max_source_positions", count_to(1 << 16), e.max_source_positions)
        .str("encoder.activation", k_any, e.activation);
    read_projector_keys(r, hp.projector);
    read_decoder_keys(r, hp.decoder, false);
    r.u32("audio_token_id", audio_llm::k_token_id_bounds, hp.audio_token_id);
    audio_llm::FrontendRules rules;
    // 2^21 / 16000 is 131 in whole seconds. At higher rates chunk_length x sample_rate can still
    // pass the sample ceiling, so check_window tests the resulting window again: 131 s at 48000 Hz
    // would be 6288000 samples.
    rules.chunk_length = {0, k_max_window_samples / 16000, "ceiling"};
    rules.n_samples = {0, k_max_window_samples, "ceiling"};
    // Twice the 1 << 16 ceiling of encoder positions, because the encoder takes two mel frames per
    // position.
    rules.nb_max_frames = {0, 1 << 17, "ceiling"};
    rules.wrong_type = k_messages.key_wrong_type;
    audio_llm::read_frontend_keys(r, hp.frontend, rules);
    return r.status();
}

// The window every run cuts the audio into: its samples below the ceiling, and
// (with a rate and hop, else the front-end refuses them at weight load) its
// mel frames filling the encoder's positions.
ravlin_status check_window(const VoxtralHParams& hp) {
    // Every run hands the encoder the front-end's rows.
    if (hp.frontend.num_mels != hp.encoder.num_mel_bins)
        return fail("voxtral: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                    hp.encoder.num_mel_bins);
    // For example, 480000 samples with a hop of 160 are 3000 mel frames, which fill 1500 positions
    // exactly; one frame more or fewer is refused below.
    const WindowGeometry g = window_geometry(hp);
    if (g.samples < 1 || g.samples > k_max_window_samples)
        return fail(
            "voxtral: the window of %lld samples (stt.frontend.n_samples, else stt.frontend.chunk_length x "
            "sample_rate) lies outside [1, %d]",
            static_cast<long long>(g.samples), k_max_window_samples);
    const FrontendHParams& f = hp.frontend;
    if (f.sample_rate < 1 || f.hop_length < 1) return RAVLIN_OK;
    const int64_t want = int64_t{2} * hp.encoder.max_source_positions;
    if (g.mel_frames != want)
        return fail(
            "voxtral: a window of %d mel frames (stt.frontend.nb_max_frames, else n_samples / hop_length) does "
            "not fill the encoder's %lld (2 x stt.voxtral.encoder.max_source_positions)",
            g.mel_frames, static_cast<long long>(want));
    return RAVLIN_OK;
}

// Goes from single values to relations between them. The positivity tests come first because later
// tests divide by n_heads and downsample_factor, and a zero there would be undefined behaviour.
// The window comes last, when positions and factor are known to be positive.
ravlin_status check(const VoxtralHParams& hp) {
    const EncoderHParams& e = hp.encoder;
    const ProjectorHParams& p = hp.projector;
    const DecoderHParams& d = hp.decoder;
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.ffn_dim <= 0 || e.num_mel_bins <= 0 ||
        e.max_source_positions <= 0)
        return fail("voxtral: encoder hparams must be positive");
    if (e.d_model % e.n_heads != 0)
        return fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    // The file's own head_dim must agree with the quotient. This also rules out zero and negative
    // values, as d_model is a positive multiple of n_heads by now.
    if (e.head_dim != e.d_model / e.n_heads)
        return fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", e.head_dim, e.d_model / e.n_heads);
    if (p.downsample_factor <= 0 || p.input_dim <= 0) return fail("voxtral: projector hparams must be positive");
    RAVLIN_TRY(check_projector_width(k_tag, p, e.d_model));
    // The projector joins downsample_factor frames into one audio token. 1500 positions with a
    // factor of 4 give 375 tokens; a factor of 7 would leave 2 frames over. A factor above the
    // position count fails here too, so a window has at least one token.
    if (e.max_source_positions % p.downsample_factor != 0)
        return fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)", e.max_source_positions,
                    p.downsample_factor);
    RAVLIN_TRY(check_decoder_sizes(k_tag, d));
    if (d.hidden_act != "silu" && d.hidden_act != "swish")
        return fail("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
    if (e.activation != "gelu")
        return fail("voxtral: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
    if (p.hidden_act != "gelu")
        return fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", p.hidden_act.c_str());
    if (hp.frontend.type != "mel") return fail("voxtral: unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    return check_window(hp);
}

}  // namespace

// With a null `sliding_window` that key is not looked up here, and the other decoder keys are read
// the same way. `tie_default` is only handed on to the limits reader.
void read_decoder_keys(KeyReader& r, DecoderHParams& d, bool tie_default, int32_t* sliding_window) {
    audio_llm::read_decoder_core(r, d);
    if (sliding_window)
        r.u32("decoder.sliding_window", audio_llm::count_to(audio_llm::k_max_context_positions), *sliding_window);
    audio_llm::read_decoder_limits(r, d, tie_default);
}

void read_projector_keys(KeyReader& r, ProjectorHParams& p) {
    // Encoder frames per audio token: 4 in the published models.
    r.u32("projector.downsample_factor", audio_llm::count_to(64), p.downsample_factor)
        .u32("projector.input_dim", audio_llm::count_to(audio_llm::k_max_width), p.input_dim)
        .str("projector.hidden_act", k_any, p.hidden_act);
}

// Leaves vocab_size and max_position_embeddings untested: read_voxtral_header compares them with
// the tokenizer and with the prompt of one window. The positivity test must precede the remainder,
// which divides by n_kv_heads.
ravlin_status check_decoder_sizes(const char* tag, const DecoderHParams& d) {
    if (d.n_layers <= 0 || d.hidden_size <= 0 || d.n_heads <= 0 || d.n_kv_heads <= 0 || d.head_dim <= 0 ||
        d.intermediate_size <= 0)
        return fail("%s: decoder hparams must be positive", tag);
    // Each key/value head is shared by n_heads / n_kv_heads query heads: 32 and 8 give groups of
    // 4, while 32 and 6 would leave 2 heads without a group.
    if (d.n_heads % d.n_kv_heads != 0)
        return fail("%s: n_heads (%d) not divisible by n_kv_heads (%d)", tag, d.n_heads, d.n_kv_heads);
    const std::string key = std::string("stt.") + tag + ".decoder.head_dim";
    return causal_lm::check_rope_head_dim(tag, key.c_str(), d.head_dim);
}

ravlin_status check_projector_width(const char* tag, const ProjectorHParams& p, int32_t enc_d_model) {
    // One projector input row is downsample_factor encoder frames side by side: 1280 x 4 = 5120.
    // Widening first keeps large header values from overflowing.
    const int64_t want = int64_t{enc_d_model} * p.downsample_factor;
    if (p.input_dim != want)
        return fail("%s: projector input_dim (%d) != enc_d_model*downsample (%lld)", tag, p.input_dim,
                    static_cast<long long>(want));
    return RAVLIN_OK;
}

ravlin_status read_voxtral_hparams(const gguf_context* ctx, VoxtralHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

// Handed to read_recognition_header as a callback. The feature bits are ORed in, so bits set
// earlier stay.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 1;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << RAVLIN_FEATURE_INSTRUCT);
}

namespace {

// Whether the window of the file is known: positions, factor, frames, hop and rate.
bool window_known(const VoxtralHParams& hp) {
    const int32_t p = hp.encoder.max_source_positions, k = hp.projector.downsample_factor;
    const FrontendHParams& f = hp.frontend;
    // Both callers divide by the rate and by p / k; k <= p keeps that whole-number quotient at 1
    // or more.
    return p > 0 && k > 0 && k <= p && f.nb_max_frames > 0 && f.hop_length > 0 && f.sample_rate > 0;
}

}  // namespace

// Longest audio whose tokens fit the context next to the prompt and generation reserves. The
// result is 0 when the window is not known or the reserves leave no position over.
int64_t voxtral_max_audio_ms(const VoxtralHParams& hp) {
    const int64_t reserves = k_prompt_reserve + k_generation_reserve;
    if (!window_known(hp) || hp.decoder.max_position_embeddings <= reserves) return 0;
    const FrontendHParams& f = hp.frontend;
    const int64_t tokens_per_window = hp.encoder.max_source_positions / hp.projector.downsample_factor;
    // 3000 frames x 160 samples x 1000 / 16000 = 30000 ms. The first factor is widened because the
    // product of the three can pass 32 bits.
    const int64_t window_ms = int64_t{f.nb_max_frames} * f.hop_length * 1000 / f.sample_rate;
    // Multiplying before dividing keeps the fraction: 30000 ms over 375 tokens is 80 ms each, so
    // 1000 free positions give 80000 ms. Where the window does not divide evenly, dividing first
    // would lose part of a millisecond for each token.
    return (hp.decoder.max_position_embeddings - reserves) * window_ms / tokens_per_window;
}

// Leaves the model's fields untouched when the window is unknown. A positive context no longer
// than the reserves still sets them, although voxtral_max_audio_ms gives 0 for it.
void set_context_limits(ravlin_model& model, const VoxtralHParams& hp) {
    if (!window_known(hp) || hp.decoder.max_position_embeddings <= 0) return;
    const FrontendHParams& f = hp.frontend;
    const DecoderHParams& d = hp.decoder;
    const int32_t tokens_per_window = hp.encoder.max_source_positions / hp.projector.downsample_factor;
    model.context_limited = true;
    model.fixed_max_audio = false;
    model.max_context = d.max_position_embeddings;
    model.prompt_tokens = k_prompt_reserve;
    model.reserve_tokens = k_generation_reserve;
    // The same ratio as in voxtral_max_audio_ms but in floating point: 160 x 3000 x 1000 / 16000 /
    // 375 = 80.0. Starting with a double keeps the divisions from truncating.
    model.ms_per_context_token =
        static_cast<double>(f.hop_length) * f.nb_max_frames * 1000.0 / f.sample_rate / tokens_per_window;
    // The 2 counts a key and a value for each slot. This is a number of values, not bytes: 8 heads
    // x 128 x 30 layers x 2 = 61440 per token.
    model.kv_values_per_token = int64_t{d.n_kv_heads} * d.head_dim * d.n_layers * 2;
}

ravlin_status resolve_specials(const Tokenizer& tokenizer, PromptSpecials& specials) {
    const struct {
        const char* text;
        int32_t PromptSpecials::*id;
    } controls[] = {
        {"[INST]", &PromptSpecials::inst},
        {"[BEGIN_AUDIO]", &PromptSpecials::begin_audio},
        {"[/INST]", &PromptSpecials::end_inst},
        {"[TRANSCRIBE]", &PromptSpecials::transcribe},
    };
    for (const auto& c : controls) {
        const int32_t id = tokenizer.find(c.text);
        if (id < 0) return fail("voxtral: control token \"%s\" not in tokenizer", c.text);
        specials.*c.id = id;
    }
    specials.bos = tokenizer.bos_id;
    specials.eos = tokenizer.eos_id;
    if (specials.bos < 0 || specials.eos < 0) return fail("voxtral: tokenizer missing bos/eos id");
    return RAVLIN_OK;
}

namespace {

// The transcription prompt of one window and the generation reserve must fit
// the context, or every run is refused as too long.
ravlin_status check_context_fits_a_window(const Tokenizer& tokenizer, const VoxtralHParams& hp,
                                          const PromptSpecials& specials) {
    // The prompt is really built rather than estimated from k_prompt_reserve, so its control
    // tokens and the window's audio positions are counted as laid out. `prefix` and `suffix` are
    // outputs of the builder that this check does not use.
    const WindowGeometry g = window_geometry(hp);
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    RAVLIN_TRY(build_transcription_prompt(tokenizer, specials, hp.audio_token_id, nullptr, g.audio_tokens, ids, prefix,
                                          suffix));
    const int64_t need = static_cast<int64_t>(ids.size()) + k_generation_reserve;
    if (need <= hp.decoder.max_position_embeddings) return RAVLIN_OK;
    return fail(
        "voxtral: stt.voxtral.decoder.max_position_embeddings (%d) is below the %lld positions of one "
        "window's prompt and the generation reserve",
        hp.decoder.max_position_embeddings, static_cast<long long>(need));
}

}  // namespace

// The order matters. The recognition header fills the tokenizer, which the vocabulary check and
// the special tokens need; the limits need the hyper-parameters; the prompt check needs tokenizer,
// hyper-parameters and specials. A failure returns at once and can leave the outputs partly
// filled.
ravlin_status read_voxtral_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                  VoxtralHParams& hp, PromptSpecials& specials) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_voxtral_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = voxtral_max_audio_ms(hp);
    set_context_limits(model, hp);
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id;
    hp.n_vocab = static_cast<int32_t>(tokenizer.pieces.size());
    RAVLIN_TRY(audio_llm::check_vocabulary(k_messages, hp.n_vocab, hp.decoder.vocab_size, hp.eos_id));
    RAVLIN_TRY(resolve_specials(tokenizer, specials));
    // The prompt starts with the begin id.
    RAVLIN_TRY(
        check_row_id(k_tag, "tokenizer.ggml.bos_token_id", specials.bos, hp.decoder.vocab_size, "token embedding"));
    return check_context_fits_a_window(tokenizer, hp, specials);
}

// ---- Weight table ----------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = VoxtralWeights;
using Spec = weights::TensorSpec<W>;

// Indices into the Dims array. The table's shapes name these slots and voxtral_dims fills them, so
// a new entry needs a value there.
enum : int { kD, kM, kP, kE, kI, kH, kQ, kKV, kHd, kF, kV, kEncLayers, kDecLayers };

weights::Dims voxtral_dims(const VoxtralHParams& hp, int) {
    const EncoderHParams& e = hp.encoder;
    const DecoderHParams& d = hp.decoder;
    weights::Dims x{};
    x[kD] = e.d_model, x[kM] = e.num_mel_bins, x[kP] = e.max_source_positions, x[kE] = e.ffn_dim;
    // Query width is heads x head_dim and need not equal hidden_size. Key/value width uses
    // n_kv_heads: with head_dim 128, 32 and 8 heads give 4096 and 1024.
    x[kI] = hp.projector.input_dim, x[kH] = d.hidden_size, x[kQ] = int64_t{d.n_heads} * d.head_dim;
    x[kKV] = int64_t{d.n_kv_heads} * d.head_dim, x[kHd] = d.head_dim, x[kF] = d.intermediate_size;
    x[kV] = d.vocab_size, x[kEncLayers] = e.n_layers, x[kDecLayers] = d.n_layers;
    return x;
}

#define WS(member) RAVLIN_SLOT(W, member)
// Extents not given are value-initialised. Sizes follow ggml's order, fastest-varying first, so a
// matrix is {inputs, outputs}.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

weights::TensorTable<W, VoxtralHParams> make_table() {
    const auto D = dim(kD), H = dim(kH);
    weights::TensorTable<W, VoxtralHParams> t{k_tag, voxtral_dims, {}};
    // Groups opened with -1 hold tensors that occur once; the block groups take kEncLayers or
    // kDecLayers as their layer count. Kernels are {width, in, out}, and the position table has
    // one row of D values per encoder position.
    t.groups.push_back({-1,
                        {
                            Spec{"enc.conv.0.weight", {fixed(3), dim(kM), D}, 3, Kinds::kernel, Fill::kernel, WS(conv0_w)},
                            Spec{"enc.conv.0.bias", vec(D), 1, Kinds::f32, Fill::bias, WS(conv0_b)},
                            Spec{"enc.conv.1.weight", {fixed(3), D, D}, 3, Kinds::kernel, Fill::kernel, WS(conv1_w)},
                            Spec{"enc.conv.1.bias", vec(D), 1, Kinds::f32, Fill::bias, WS(conv1_b)},
                            Spec{"enc.pos_emb.weight", mat(D, dim(kP)), 2, Kinds::f32, Fill::bias, WS(pos_emb)},
                            Spec{"enc.ln_post.weight", vec(D), 1, Kinds::f32, Fill::ones, WS(ln_post_w)},
                            Spec{"enc.ln_post.bias", vec(D), 1, Kinds::f32, Fill::zeros, WS(ln_post_b)},
                        }});
    t.groups.push_back(audio_llm::prenorm_block_group<W>({kD, kE, kEncLayers}, false));
    // The first projector matrix takes kI inputs, which check_projector_width ties to d_model x
    // downsample_factor. Embedding and output are two separate tensors here.
    t.groups.push_back({-1,
                        {
                            Spec{"proj.linear_1.weight", mat(dim(kI), H), 2, Kinds::matrix, Fill::matrix, WS(proj1)},
                            Spec{"proj.linear_2.weight", mat(H, H), 2, Kinds::matrix, Fill::matrix, WS(proj2)},
                            Spec{"dec.token_embd.weight", mat(H, dim(kV)), 2, Kinds::matrix, Fill::matrix,
                                 WS(dec.token_embd)},
                            Spec{"dec.output.weight", mat(H, dim(kV)), 2, Kinds::matrix, Fill::matrix, WS(dec.output)},
                        }});
    t.groups.push_back(audio_llm::decoder_block_group<W>({kH, kQ, kKV, kHd, kF, kDecLayers}, false));
    t.groups.push_back({-1, {Spec{"dec.output_norm.weight", vec(H), 1, Kinds::f32, Fill::ones, WS(dec.output_norm)}}});
    return t;
}

#undef WS

}  // namespace

// Built on the first call and kept for the life of the program; load_weights hands its address to
// the load spec, so it must not become a local.
const weights::TensorTable<VoxtralWeights, VoxtralHParams>& voxtral_tensor_table() {
    static const weights::TensorTable<VoxtralWeights, VoxtralHParams> table = make_table();
    return table;
}

ravlin_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Binding comes first, as the type check reads the decoder tensors it finds.
    RAVLIN_TRY(weights::bind_tensors(ctx, voxtral_tensor_table(), hp, w));
    RAVLIN_TRY(audio_llm::check_gate_up_types(w.dec, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)"));
    return RAVLIN_OK;
}

// ---- Tables of the skeleton ------------------------------------------------------------

const audio_llm::DecoderTable& decoder_table() {
    // Built once by the lambda. decoder_of puts its address in the Decoder it returns, so the
    // table has to have static storage.
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d{};
        audio_llm::DecoderMessages& m = d.msg;
        m.prefill_invalid = "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)";
        m.prefill_lengths = "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)";
        audio_llm::set_row_messages(m, k_tag);
        audio_llm::set_chunk_messages(m, k_tag);
        audio_llm::set_batched_invalid(m, k_tag);
        m.bprefill_graph = "voxtral prefill(batched): ggml_new_graph_custom failed";
        m.bstep_graph = "voxtral step(batched): ggml_new_graph_custom failed";
        d.names.chunk_audio = "dec.chunk.enc_out";
        d.name_middle = true;
        return d;
    }();
    return t;
}

const audio_llm::RunTable& run_table() {
    static const audio_llm::RunTable t = [] {
        // Starts from the shared table for the tag, and the assignments below replace single
        // entries, so this call must stay first.
        audio_llm::RunTable r = audio_llm::run_table_for(k_tag);
        r.prefill_mib = 64;
        r.step_mib = 16;
        r.bprefill_mib = 64;
        r.bstep_mib = 32;
        r.site_prefill = 4047;
        r.site_step = 4125;
        r.site_bprefill = 4243;
        r.site_bstep = 4251;
        r.context_failed = "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.";
        r.kv_failed = "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
                      "ravlin_session_params.n_ctx or shorten the audio.";
        r.prefill_alloc = "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                          "ravlin_session_params.n_ctx or shorten the audio.";
        r.prefill_compute = "voxtral run: prefill compute failed (%d)";
        r.step_context = "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.";
        r.step_alloc = "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                       "ravlin_session_params.n_ctx or shorten the audio.";
        r.step_compute = "voxtral run: step compute failed (%d)";
        r.bkv_failed = "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                       "ravlin_session_params.n_ctx or shorten the audio.";
        r.bprefill_alloc = "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.";
        r.bstep_alloc = "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory.";
        r.poll_abort = true;
        return r;
    }();
    return t;
}

// The result holds pointers into the model, so a Decoder must not outlive the model it was made
// from.
audio_llm::Decoder decoder_of(const VoxtralModel& m) { return {&decoder_table(), &m.hparams.decoder, &m.weights.dec}; }

// ---- Slots ---------------------------------------------------------------------------

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return audio_llm::new_model<VoxtralModel>(arch, out, [&loader](VoxtralModel& m) {
        return read_voxtral_header(loader, m, m.tok, m.hparams, m.specials);
    });
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    // The cast is valid because load_header creates this family's model as a VoxtralModel. Its
    // hyper-parameters must be filled before this runs, since the load spec is built from them.
    auto& m = static_cast<VoxtralModel&>(*base);
    audio_llm::LoadSpec load =
        audio_llm::family_load_spec(m, k_messages, m.hparams.frontend, m.hparams.decoder, build_voxtral_weights,
                                    &voxtral_tensor_table());
    // Every prompt id is embedded by the prefill: an id outside the embedding aborts in ggml.
    load.token_ids = {{"stt.voxtral.audio_token_id", m.hparams.audio_token_id}};
    // Every window must give the encoder its frames.
    load.frontend_rules = [](audio_llm::Model& base_model) -> ravlin_status {
        const auto& v = static_cast<const VoxtralModel&>(base_model);
        const WindowGeometry g = window_geometry(v.hparams);
        // A model without a front-end counts as 0 frames and is refused when the window needs any.
        // More frames than needed pass: 3001 for 3000 is accepted, 2999 is not.
        const int frames = v.mel ? v.mel->frames_out_for(static_cast<uint64_t>(g.samples)) : 0;
        if (frames >= g.mel_frames) return RAVLIN_OK;
        return fail("voxtral: a window of %lld samples gives %d mel frames, fewer than the %d of "
                    "stt.frontend.nb_max_frames",
                    static_cast<long long>(g.samples), frames, g.mel_frames);
    };
    return audio_llm::load_weights(loader, params, m, load);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return audio_llm::new_session<VoxtralModel, VoxtralSession>(
        arch, model, params, out, decoder_of, k_initial_cache_positions,
        "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d layers) "
        "\xE2\x80\x94 out of memory.");
}

}  // namespace

// The slots build on each other: the header load fills the hyper-parameters and tokenizer, the
// weight load reads them, and a session needs a loaded model. `arch` is already named by
// load_header and init_context above, so it relies on an earlier declaration.
const Arch arch = {
    .name = "voxtral",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::voxtral
