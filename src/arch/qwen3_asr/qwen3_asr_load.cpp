/*
 * Loads a Qwen3-ASR model from a GGUF file and supplies the tables and slots that the shared
 * runtime drives it with. load_header fills the model's tokenizer, chat token ids and
 * hyperparameters, checks them and derives the session limits. load_weights then sizes the tensor
 * table from those hyperparameters, binds the weights and stacks the encoder's attention heads, so
 * it depends on a finished header. Sessions made by init_context reach the decoder through
 * decoder_of, which borrows from the model. Checks run from cheap header facts to weights, and the
 * first failure ends the load with a logged line.
 */
#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm/encoder_table.h"
#include "audio_llm/messages.h"

#include <array>
#include <memory>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::qwen3_asr {

// Filled by position, so the order here has to follow the field order of FamilyMessages. The
// conversions in each string are part of the contract too: the shared checks pass their arguments
// in this order, for example the tokenizer size before the decoder's vocab_size.
const audio_llm::FamilyMessages k_messages = {
    k_tag,
    "qwen3_asr: chat-template piece \"%s\" not in tokenizer",
    "qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "qwen3_asr: GGUF tokenizer has no eos_token_id",
    "qwen3_asr: %s (%d) is outside the vocabulary (%d)",
    "qwen3_asr: frontend sample_rate and hop_length must be positive",
    "qwen3_asr: frontend settings rejected: %s",
    "qwen3_asr: \"%s\" has wrong type",
};

namespace {

// Logs the line and yields the load error as one expression, so that a refusal can be written as a
// single return.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Runs on values that are already read and within their ceilings, and tests how they fit together.
// RAVLIN_TRY returns at the first failure, so order matters: the counts are shown to be positive
// before the head checks divide by them, and a file with several faults reports the earliest
// check.
ravlin_status check_hparams(const QwenAsrHParams& hp) {
    const QwenAsrEncoder& e = hp.encoder;
    const QwenAsrDecoder& d = hp.decoder;
    RAVLIN_TRY(audio_llm::require_positive(
        k_tag, "encoder",
        {e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.downsample_hidden, e.output_dim, e.num_mel_bins}));
    RAVLIN_TRY(audio_llm::check_encoder_heads(k_tag, e.d_model, e.n_heads));
    RAVLIN_TRY(audio_llm::require_positive(
        k_tag, "decoder", {d.n_layers, d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size}));
    RAVLIN_TRY(audio_llm::check_decoder_heads(k_tag, d));
    RAVLIN_TRY(audio_llm::check_decoder_act(k_tag, d));
    RAVLIN_TRY(audio_llm::check_encoder_gelu(k_tag, e.activation));
    RAVLIN_TRY(audio_llm::check_frontend_type(k_tag, hp.frontend));
    // The tensor table has no output matrix of its own, just dec.token_embd and dec.output_norm,
    // so an untied model would have nowhere to bind its lm_head.
    if (!d.tie_word_embeddings)
        return fail("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
                    "lm_head)");
    // With head_dim 8 the sections 2+1+1 = 4 match 8/2, while 3+1+1 = 5 is refused. The division
    // truncates, so head_dim 9 with a sum of 4 also gets past this comparison; evenness needs a
    // rule of its own.
    const int32_t sections = d.rope_mrope_section_t + d.rope_mrope_section_h + d.rope_mrope_section_w;
    if (sections != d.head_dim / 2)
        return fail("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer "
                    "valid",
                    sections, d.head_dim / 2);
    if (!d.rope_mrope_interleaved)
        return fail("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                    "interleaved MRoPE layout");
    // Encoder rows take the place of token embeddings in the decoder's input, so one row must be
    // as wide as the decoder's hidden state.
    if (e.output_dim != d.hidden_size)
        return fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                    e.output_dim, d.hidden_size);
    // The single-utterance path packs the front-end's rows, the convolutions
    // and the batch packing read encoder.num_mel_bins of them.
    if (hp.frontend.num_mels != e.num_mel_bins)
        return fail("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                    e.num_mel_bins);
    // A context without room for one audio token after the prompt and the
    // output reserve would refuse every clip as too long.
    return audio_llm::check_context_room(k_tag, "stt.qwen3_asr.decoder.max_position_embeddings",
                                         d.max_position_embeddings, k_caps_prompt_tokens + k_min_output_tokens, 1);
}

}  // namespace

// Reads all keys through one KeyReader and asks for its status once, after the last read. After an
// error return hp may be partly filled and must not be used.
ravlin_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    using audio_llm::count_to;
    QwenAsrEncoder& e = hp.encoder;
    QwenAsrDecoder& d = hp.decoder;
    // Keys the graphs never read ("kept; no effect") get a plain ceiling.
    constexpr Bounds kept{0, 1 << 20, "ceiling"};
    // The reader puts this prefix before the short names below, so "encoder.n_window" is looked up
    // and reported as stt.qwen3_asr.encoder.n_window. The frontend keys go through the same reader
    // although they live under stt.frontend.
    KeyReader r(ctx, k_tag, "stt.qwen3_asr.");
    audio_llm::read_encoder_size(r, e.n_layers, e.d_model, e.n_heads);
    // count_to sets a ceiling but lets zero through. A zero ffn_dim therefore passes here and is
    // refused later by require_positive in check_hparams, with the message for the whole encoder
    // group.
    r.u32("encoder.ffn_dim", count_to(audio_llm::k_max_width), e.ffn_dim)
        .u32("encoder.num_mel_bins", count_to(audio_llm::k_max_mels), e.num_mel_bins)
        .u32("encoder.downsample_hidden", count_to(audio_llm::k_max_width), e.downsample_hidden)
        .u32("encoder.output_dim", count_to(audio_llm::k_max_width), e.output_dim)
        .u32("encoder.max_source_positions", kept, e.max_source_positions)
        // A chunk of 2 x n_window mel frames: 1 s in the published models.
        .u32("encoder.n_window", {1, 4096, "ceiling"}, e.n_window)
        .u32("encoder.n_window_infer", kept, e.n_window_infer)
        .u32("encoder.conv_chunksize", kept, e.conv_chunksize)
        .str("encoder.activation", k_any, e.activation);
    audio_llm::read_decoder_core(r, d);
    // The three sections are bounded one by one here; their sum is compared with head_dim/2 in
    // check_hparams. A file without the interleaved key gets true, the one value that check
    // accepts.
    r.u32("decoder.rope_mrope_section_t", count_to(audio_llm::k_max_head_dim), d.rope_mrope_section_t)
        .u32("decoder.rope_mrope_section_h", count_to(audio_llm::k_max_head_dim), d.rope_mrope_section_h)
        .u32("decoder.rope_mrope_section_w", count_to(audio_llm::k_max_head_dim), d.rope_mrope_section_w)
        .opt_bool("decoder.rope_mrope_interleaved", true, d.rope_mrope_interleaved);
    audio_llm::read_decoder_limits(r, d);
    // The vocabulary itself is checked with the weights (`check_file_token_ids`).
    r.u32("audio_token_id", audio_llm::k_token_id_bounds, hp.audio_token_id)
        .u32("audio_start_token_id", audio_llm::k_token_id_bounds, hp.audio_start_token_id)
        .u32("audio_end_token_id", audio_llm::k_token_id_bounds, hp.audio_end_token_id);
    // Gives the shared frontend reader this family's wording for a key of the wrong type.
    audio_llm::FrontendRules rules;
    rules.wrong_type = k_messages.key_wrong_type;
    audio_llm::read_frontend_keys(r, hp.frontend, rules);
    // Has to come before check_hparams. Otherwise a missing key could be reported as a bad
    // dimension instead of by its own name.
    RAVLIN_TRY(r.status());
    return check_hparams(hp);
}

// Handed to read_recognition_header as a callback. The caps are overwritten, but the features are
// OR-ed in so that bits set earlier survive; 0x188 is bits 3, 7 and 8.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 0;
    model.features |= 0x188;  // bit 3 (every recognition family), vocabulary, context prompt
}

// Looks up the pieces a chat prompt is built from and stores each id through its pointer. A piece
// that the tokenizer lacks fails the load and is named in the error. The newline is looked up as
// U+010A because byte-level BPE vocabularies store byte 0x0A under that printable character.
ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    return audio_llm::resolve_chat_pieces(tok, k_messages,
                                          {{"<|im_start|>", &chat.im_start},
                                           {"<|im_end|>", &chat.im_end},
                                           {"\xC4\x8A", &chat.newline},  // "Ċ", U+010A
                                           {"system", &chat.system},
                                           {"user", &chat.user},
                                           {"assistant", &chat.assistant}});
}

// Converts the positions left after the prompt allowance and the output reserve into milliseconds.
// For 4096 positions, hop 160 and 16000 Hz: 4096 - 304 = 3792 tokens, times 160 x 8000 / 16000 =
// 80 ms each, gives 303360 ms. The product before the division is 4853760000, beyond 32 bits,
// which is why the operands are int64_t. Dividing last keeps the truncation below one millisecond.
int64_t qwen3_asr_max_audio_ms(const QwenAsrHParams& hp) {
    const int64_t P = hp.decoder.max_position_embeddings, h = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    const int64_t reserve = k_caps_prompt_tokens + k_min_output_tokens;
    // Without this a short context would give a negative length and a zero sample rate would
    // divide by zero. Exactly 304 positions also yields 0, as nothing remains for audio.
    if (P <= reserve || h < 1 || sr < 1) return 0;
    return (P - reserve) * h * (k_frames_per_token * 1000) / sr;
}

// Publishes the limits in the model for later sessions. On either early return context_limited and
// the fields after it keep their previous values, so a reader must look at context_limited before
// using them.
void set_session_limits(ravlin_model& model, const QwenAsrHParams& hp) {
    const QwenAsrDecoder& d = hp.decoder;
    if (d.max_position_embeddings < 1) {
        model.caps.max_audio_ms = 0;
        return;
    }
    // This maximum sets aside k_caps_prompt_tokens, while prompt_tokens below records the smaller
    // k_fixed_prompt_tokens. The two answer different questions and should not be merged: the
    // advertised length leaves room for a longer prompt than the fixed one.
    model.caps.max_audio_ms = qwen3_asr_max_audio_ms(hp);
    const int32_t h = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    if (h < 1 || sr < 1) return;
    model.context_limited = true;
    model.max_context = d.max_position_embeddings;
    model.prompt_tokens = k_fixed_prompt_tokens;
    model.reserve_tokens = k_min_output_tokens;
    // The cast makes the whole product floating point, so hop lengths that do not divide evenly
    // keep their fraction. Hop 160 at 16000 Hz gives 160 x 8 x 1000 / 16000 = 80.0.
    model.ms_per_context_token = h * static_cast<double>(k_frames_per_token) * 1000.0 / sr;
    // The factor 2 counts one key and one value per element. Starting with int64_t makes the whole
    // chain 64-bit.
    model.kv_values_per_token = int64_t{2} * d.n_kv_heads * d.head_dim * d.n_layers;
}

// The order of the steps is visible to callers: the tokenizer must exist before the chat pieces
// are looked up, and those come before the hyperparameters, so a file lacking both a piece and a
// key reports the piece.
ravlin_status read_qwen3_asr_header(const Loader& loader, ravlin_model& model, Tokenizer& tok, QwenAsrHParams& hp,
                                    ChatTokens& chat) {
    RAVLIN_TRY(read_recognition_header(loader, model, tok, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(resolve_chat_tokens(tok, chat));
    RAVLIN_TRY(read_qwen3_asr_hparams(loader.gguf, hp));
    // Must run before the window check, which takes caps.max_audio_ms as an argument.
    set_session_limits(model, hp);
    // Every encoder chunk is padded to 2 x n_window mel frames.
    RAVLIN_TRY(check_window_frames(k_tag, "2 x stt.qwen3_asr.encoder.n_window", 2 * int64_t{hp.encoder.n_window},
                                   model.caps.max_audio_ms, hp.frontend.sample_rate, hp.frontend.hop_length));
    // The end-of-sequence id and the piece count come from the tokenizer, not from the model's own
    // keys. They are copied into hp so the vocabulary check can set them against the decoder's
    // vocab_size.
    hp.eos_id = tok.eos_id;
    hp.tokenizer_vocab = static_cast<int32_t>(tok.pieces.size());
    return audio_llm::check_vocabulary(k_messages, hp.tokenizer_vocab, hp.decoder.vocab_size, hp.eos_id);
}

namespace {

// Pairs each id with its full key so that a refusal can name the key. Shared by
// check_file_token_ids and load_weights, which keeps both on the same list.
std::vector<audio_llm::TokenIdKey> file_token_ids(const QwenAsrHParams& hp) {
    return {{"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
            {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
            {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id}};
}

}  // namespace

// Kept out of the header path on purpose of use: a file read for its metadata still loads with an
// id past the vocabulary, and load_weights hands the same list to the weight loader. Valid ids run
// from 0 to vocab_size - 1.
ravlin_status check_file_token_ids(const QwenAsrHParams& hp) {
    return audio_llm::check_token_ids(k_messages, file_token_ids(hp), hp.decoder.vocab_size);
}

// ---- Weight table ----------------------------------------------------------------------

int32_t mel_bins_after_convs(int32_t n) {
    // Three halvings, each rounding up, as a width-3 kernel with stride 2 and one cell of padding
    // does. 128 bins become 64, 32, 16; an odd step such as 25 becomes 13. The result sizes the
    // input of enc.conv_out, so it has to agree with the convolutions in the graph.
    for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
    return n;
}

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = QwenAsrWeights;
using Spec = weights::TensorSpec<W>;

// Slots of the Dims array. The table names its extents by these indices and qwen3_asr_dims fills
// in the numbers, so a new entry needs a value there as well.
enum : int { kC, kD, kF, kO, kCM3, kH, kI, kQ, kKV, kHd, kV, kEncLayers, kDecLayers };

// Resolves the symbolic extents for one model, which lets a single static table serve files of
// different sizes.
weights::Dims qwen3_asr_dims(const QwenAsrHParams& hp, int) {
    const QwenAsrEncoder& e = hp.encoder;
    const QwenAsrDecoder& d = hp.decoder;
    weights::Dims x{};
    x[kC] = e.downsample_hidden, x[kD] = e.d_model, x[kF] = e.ffn_dim, x[kO] = e.output_dim;
    // Input width of enc.conv_out: channels times the mel bins left after the convolutions. With 4
    // channels and 8 bins, 8 shrinks to 1 and the width is 4.
    x[kCM3] = int64_t{e.downsample_hidden} * mel_bins_after_convs(e.num_mel_bins);
    // The query width is n_heads x head_dim, not hidden_size, because head_dim is a separate key
    // and the two need not be equal.
    x[kH] = d.hidden_size, x[kI] = d.intermediate_size, x[kQ] = int64_t{d.n_heads} * d.head_dim;
    x[kKV] = int64_t{d.n_kv_heads} * d.head_dim, x[kHd] = d.head_dim, x[kV] = d.vocab_size;
    x[kEncLayers] = e.n_layers, x[kDecLayers] = d.n_layers;
    return x;
}

#define WS(member) RAVLIN_SLOT(W, member)
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
// Extents follow ggml's order, with the input width first. Unused trailing entries stay
// value-initialised, and the rank given beside them in each Spec says how many count.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }
// Expands to two Specs joined by a comma, so it works just inside a braced list, and p must be a
// string literal for ".weight" and ".bias" to be pasted on. The bias has the length of the output.
#define LINEAR(SLOT, p, w, b, in, out)                                                         \
    Spec{p ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, SLOT(w)},                \
        Spec{p ".bias", vec(out), 1, Kinds::f32, Fill::bias, SLOT(b)}
#define NORM(SLOT, p, w, b, d)                                                  \
    Spec{p ".weight", vec(d), 1, Kinds::f32, Fill::ones, SLOT(w)}, \
        Spec{p ".bias", vec(d), 1, Kinds::f32, Fill::zeros, SLOT(b)}

// Describes the tensors once, by name, extents, rank, accepted kinds and destination slot. Groups
// opened with -1 spell out their names in full; the two block groups receive kEncLayers and
// kDecLayers and repeat per layer.
weights::TensorTable<W, QwenAsrHParams> make_table() {
    const auto C = dim(kC), D = dim(kD), O = dim(kO), H = dim(kH);
    const auto k3 = fixed(3);
    weights::TensorTable<W, QwenAsrHParams> t{k_tag, qwen3_asr_dims, {}};
    t.groups.push_back({-1,
                        {
                            Spec{"enc.conv.0.weight", {k3, k3, fixed(1), C}, 4, Kinds::kernel, Fill::kernel, WS(conv0_w)},
                            Spec{"enc.conv.0.bias", vec(C), 1, Kinds::f32, Fill::bias, WS(conv0_b)},
                            Spec{"enc.conv.1.weight", {k3, k3, C, C}, 4, Kinds::kernel, Fill::kernel, WS(conv1_w)},
                            Spec{"enc.conv.1.bias", vec(C), 1, Kinds::f32, Fill::bias, WS(conv1_b)},
                            Spec{"enc.conv.2.weight", {k3, k3, C, C}, 4, Kinds::kernel, Fill::kernel, WS(conv2_w)},
                            Spec{"enc.conv.2.bias", vec(C), 1, Kinds::f32, Fill::bias, WS(conv2_b)},
                            Spec{"enc.conv_out.weight", mat(dim(kCM3), D), 2, Kinds::matrix, Fill::matrix,
                                 WS(conv_out_w)},
                        }});
    // Ties the three convolution kernels to one data type. The strings repeat the Spec names
    // above, so a rename has to change both.
    t.same_type = {{"enc.conv.0.weight", "enc.conv.1.weight", "enc.conv.2.weight"}};
    t.groups.push_back(audio_llm::prenorm_block_group<W>({kD, kF, kEncLayers}, true));
    // The projections go D to D and then D to O. check_hparams has already made O equal to H, the
    // width of the token embedding listed in the same group.
    t.groups.push_back({-1,
                        {
                            NORM(WS, "enc.ln_post", ln_post_w, ln_post_b, D),
                            LINEAR(WS, "enc.proj1", proj1_w, proj1_b, D, D),
                            LINEAR(WS, "enc.proj2", proj2_w, proj2_b, D, O),
                            Spec{"dec.token_embd.weight", mat(H, dim(kV)), 2, Kinds::matrix, Fill::matrix,
                                 WS(dec.token_embd), false, nullptr, 0, -1, false, Kinds::kernel,
                                 audio_llm::find_tied_token_embd},
                        }});
    t.groups.push_back(audio_llm::decoder_block_group<W>({kH, kQ, kKV, kHd, kI, kDecLayers}, true));
    t.groups.push_back({-1, {Spec{"dec.output_norm.weight", vec(H), 1, Kinds::f32, Fill::ones, WS(dec.output_norm)}}});
    return t;
}

#undef WS
#undef LINEAR
#undef NORM

}  // namespace

// Built at the first call and kept until the program ends, so the address that load_weights passes
// on stays valid. Initialisation of a local static is thread-safe.
const weights::TensorTable<QwenAsrWeights, QwenAsrHParams>& qwen3_asr_tensor_table() {
    static const weights::TensorTable<QwenAsrWeights, QwenAsrHParams> table = make_table();
    return table;
}

// The gate and up types can be compared once binding has filled w.dec, hence the order.
ravlin_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
    RAVLIN_TRY(weights::bind_tensors(ctx, qwen3_asr_tensor_table(), hp, w));
    RAVLIN_TRY(audio_llm::check_gate_up_types(w.dec, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)"));
    return RAVLIN_OK;
}

// ---- Tables of the skeleton ---------------------------------------------------------------

const audio_llm::DecoderTable& decoder_table() {
    // Value-initialised first, so a message that is not set here is null rather than garbage. The
    // conversions in each format must match the arguments its call site passes.
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d{};
        audio_llm::DecoderMessages& m = d.msg;
        m.prefill_invalid = "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)";
        m.prefill_lengths = "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)";
        audio_llm::set_row_messages(m, k_tag);
        audio_llm::set_chunk_messages(m, k_tag);
        m.bprefill_invalid = "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)";
        m.bprefill_cache = "qwen3_asr prefill(batched): kv_cache mismatch";
        m.bprefill_flash = "qwen3_asr prefill(batched): requires use_flash";
        m.bprefill_exceeds = "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d";
        m.bprefill_graph = "qwen3_asr prefill(batched): ggml_new_graph_custom failed";
        m.bprefill_block = "qwen3_asr prefill(batched): block %d failed";
        m.bstep_invalid = "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)";
        m.bstep_no_cache = "qwen3_asr step(batched): kv_cache not initialized";
        m.bstep_rows = "qwen3_asr step(batched): kv_cache.n_batch=%d != %d";
        m.bstep_exceeds = "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d";
        m.bstep_flash = "qwen3_asr step(batched): requires use_flash";
        m.bstep_graph = "qwen3_asr step(batched): ggml_new_graph_custom failed";
        m.bstep_block = "qwen3_asr step(batched): block %d build failed";
        return d;
    }();
    return t;
}

const audio_llm::RunTable& run_table() {
    // Starts from the shared defaults for this tag and then overrides, so the assignments have to
    // stay after run_table_for.
    static const audio_llm::RunTable t = [] {
        audio_llm::RunTable r = audio_llm::run_table_for(k_tag);
        audio_llm::set_memory_messages(r, k_tag);
        r.prefill_mib = 0;  // the run's context, made before the encoder
        r.step_mib = 8;
        r.bprefill_mib = 32;
        r.bstep_mib = 16;
        r.site_prefill = 2247;
        r.site_step = 2259;
        r.site_bprefill = 2431;
        r.site_bstep = 2384;
        r.prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)";
        r.step_compute = "qwen3_asr step: graph compute failed (%d)";
        r.poll_abort = false;  // polled once, at the start of a run
        return r;
    }();
    return t;
}

// The returned Decoder holds pointers into m and owns nothing, so the model must outlive it.
audio_llm::Decoder decoder_of(const QwenAsrModel& m) { return {&decoder_table(), &m.hparams.decoder, &m.weights.dec}; }

// ---- Slots ----------------------------------------------------------------------------------

QwenAsrModel::~QwenAsrModel() { weights.enc_heads.free(); }

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return audio_llm::new_model<QwenAsrModel>(arch, out, [&loader](QwenAsrModel& m) {
        return read_qwen3_asr_header(loader, m, m.tok, m.hparams, m.chat);
    });
}

// The cast is unchecked: base has to be the model that load_header of this architecture made, with
// its hyperparameters already filled in.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto& m = static_cast<QwenAsrModel&>(*base);
    audio_llm::LoadSpec spec =
        audio_llm::family_load_spec(m, k_messages, m.hparams.frontend, m.hparams.decoder, build_qwen3_asr_weights,
                                    &qwen3_asr_tensor_table());
    // Adds the audio ids to what the weight loader checks, the point at which an id outside the
    // vocabulary starts to matter.
    spec.token_ids = file_token_ids(m.hparams);
    // Captures nothing and reaches the model through its argument. It needs weights.enc to be
    // bound, and the collected pointers refer to elements of that vector, which must not be
    // resized meanwhile. The guard on heads avoids a division by zero; 8 wide with 2 heads gives 4
    // per head.
    spec.prepare = [](audio_llm::Model& base_model) {
        auto& q = static_cast<QwenAsrModel&>(base_model);
        std::vector<const graph::AttnWeights*> attn;
        for (const QwenAsrEncBlock& b : q.weights.enc) attn.push_back(&b.attn);
        const int64_t heads = q.hparams.encoder.n_heads, head = heads > 0 ? q.hparams.encoder.d_model / heads : 0;
        return graph::stack_heads(q.plan.primary, attn, heads, head, head, q.weights.enc_heads, "qwen3_asr");
    };
    return audio_llm::load_weights(loader, params, m, spec);
}

// The default context of 2048 appears both as an argument and inside the message text, so change
// them together.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return audio_llm::new_session<QwenAsrModel, QwenAsrSession>(
        arch, model, params, out, decoder_of, 2048,
        "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) "
        "\xE2\x80\x94 out of memory.");
}

}  // namespace

// Designated initialisers must keep the declaration order of Arch. The slots build on each other:
// weights need the header's hyperparameters, and a session needs the loaded model.
const Arch arch = {
    .name = "qwen3_asr",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::qwen3_asr
