// The weight table, the decoder and run tables of the skeleton, and the
// family's load and session slots.
#include <algorithm>
#include <array>
#include <memory>

#include "arch/moss/moss.h"
#include "audio_llm/encoder_table.h"
#include "base/log.h"
#include "core/model.h"

namespace ravlin::moss {

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = MossWeights;
using Spec = weights::TensorSpec<W>;

// Positions in the array that moss_dims fills. make_table refers to extents by these names before
// any file is known, so a new name needs a value in moss_dims as well.
enum : int { kM, kD, kF, kS, kA, kH, kI, kQ, kKV, kHd, kV, kEncLayers, kDecLayers };

// Turns the header's numbers into the extents that the table's tensors are checked against.
weights::Dims moss_dims(const MossHParams& hp, int) {
    const MossEncoder& e = hp.encoder;
    const audio_llm::DecoderKeys& d = hp.decoder;
    weights::Dims x{};
    x[kM] = e.num_mel_bins, x[kD] = e.d_model, x[kF] = e.ffn_dim, x[kS] = e.max_source_positions;
    x[kA] = hp.adaptor_input_dim, x[kH] = d.hidden_size, x[kI] = d.intermediate_size;
    // Query width and key/value width differ when key/value heads are shared: 8 heads, 2 key/value
    // heads and a head size of 64 give 512 and 128. The factor is widened first so that the
    // product is taken in 64 bits.
    x[kQ] = int64_t{d.n_heads} * d.head_dim, x[kKV] = int64_t{d.n_kv_heads} * d.head_dim, x[kHd] = d.head_dim;
    x[kV] = d.vocab_size, x[kEncLayers] = e.n_layers, x[kDecLayers] = d.n_layers;
    return x;
}

// The token embedding is the head too: any matrix type of extents [H, V].
ggml_tensor* find_token_embd(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne, const char*) {
    // A null context counts as a missing tensor and gets the same message, instead of being passed
    // on to ggml.
    ggml_tensor* t = ctx ? ggml_get_tensor(ctx, name.c_str()) : nullptr;
    if (!t) {
        log_msg(RAVLIN_LOG_ERROR, "moss: missing tensor \"%s\"", name.c_str());
        return nullptr;
    }
    // ggml puts the row length first, so ne[0] is the hidden size and ne[1] the vocabulary. The
    // two outer extents must be 1, or a tensor of higher rank would pass as a matrix.
    if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(RAVLIN_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(ne[0]),
                static_cast<long long>(ne[1]));
        return nullptr;
    }
    // The lookup of the prompt's rows and the head's product take the matrix types only.
    return weights::kinds_checked(t, Kinds::matrix, k_tag, name);
}

#define WS(member) RAVLIN_SLOT(W, member)
// Extents that are not given are value-initialised; the rank beside them in each Spec tells how
// many count.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }
// The name is made by joining adjacent string literals, so p has to be a literal and not a
// variable.
#define WEIGHT(SLOT, p, w, in, out) Spec{p ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, SLOT(w)}
#define BIAS(SLOT, p, b, out) Spec{p ".bias", vec(out), 1, Kinds::f32, Fill::bias, SLOT(b)}
// Expands to two entries with a comma between them, so it is usable only inside a braced list such
// as those in make_table.
#define NORM(SLOT, p, w, b, d)                                                  \
    Spec{p ".weight", vec(d), 1, Kinds::f32, Fill::ones, SLOT(w)}, \
        Spec{p ".bias", vec(d), 1, Kinds::f32, Fill::zeros, SLOT(b)}

// Lists each tensor with its name, extents, rank, accepted types and the member it is bound to.
// Groups that begin with -1 hold single tensors; the two block groups are given the layer counts
// kEncLayers and kDecLayers.
weights::TensorTable<W, MossHParams> make_table() {
    // M, D and H are resolved from the header for each model, while the kernel width of 3 is the
    // same for all of them.
    const auto M = dim(kM), D = dim(kD), H = dim(kH), k3 = fixed(3);
    weights::TensorTable<W, MossHParams> t{k_tag, moss_dims, {}};
    t.groups.push_back({-1,
                        {
                            Spec{"enc.conv.0.weight", {k3, M, D}, 3, Kinds::kernel, Fill::kernel, WS(conv0_w)},
                            BIAS(WS, "enc.conv.0", conv0_b, D),
                            Spec{"enc.conv.1.weight", {k3, D, D}, 3, Kinds::kernel, Fill::kernel, WS(conv1_w)},
                            BIAS(WS, "enc.conv.1", conv1_b, D),
                            Spec{"enc.pos_emb.weight", mat(D, dim(kS)), 2, Kinds::f32, Fill::bias, WS(pos_emb)},
                            NORM(WS, "enc.final_norm", final_norm_w, final_norm_b, D),
                        }});
    t.groups.push_back(audio_llm::prenorm_block_group<W>({kD, kF, kEncLayers}, false));
    t.groups.push_back({-1,
                        {
                            WEIGHT(WS, "adaptor.fc1", fc1_w, dim(kA), H),
                            BIAS(WS, "adaptor.fc1", fc1_b, H),
                            WEIGHT(WS, "adaptor.fc2", fc2_w, H, H),
                            BIAS(WS, "adaptor.fc2", fc2_b, H),
                            NORM(WS, "adaptor.norm_out", norm_out_w, norm_out_b, H),
                            Spec{"dec.token_embd.weight", mat(H, dim(kV)), 2, Kinds::matrix, Fill::matrix,
                                 WS(dec.token_embd), false, nullptr, 0, -1, false, Kinds::kernel, find_token_embd},
                        }});
    t.groups.push_back(audio_llm::decoder_block_group<W>({kH, kQ, kKV, kHd, kI, kDecLayers}, true));
    // The decoder ends with its norm. No output matrix is listed, because the token embedding is
    // the head as well, and MossWeights keeps a null dec.output.
    t.groups.push_back({-1, {Spec{"dec.output_norm.weight", vec(H), 1, Kinds::f32, Fill::ones, WS(dec.output_norm)}}});
    return t;
}

#undef WS
#undef WEIGHT
#undef BIAS
#undef NORM

}  // namespace

// Built on first use and kept until the program ends, so load_weights can store its address in the
// load spec. Initialisation of a local static is safe across threads.
const weights::TensorTable<MossWeights, MossHParams>& moss_tensor_table() {
    static const weights::TensorTable<MossWeights, MossHParams> table = make_table();
    return table;
}

ravlin_status build_moss_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
    // Binding comes first because the check below reads the bound pointers. It looks at each
    // tensor by itself and cannot see that two of them disagree: an F16 up weight binds well and
    // fails only against its gate.
    RAVLIN_TRY(weights::bind_tensors(ctx, moss_tensor_table(), hp, w));
    RAVLIN_TRY(audio_llm::check_gate_up_types(w.dec, "moss: ffn gate/up dtype mismatch at layer %d"));
    return RAVLIN_OK;
}

// ---- Tables of the skeleton ---------------------------------------------------------------

const audio_llm::DecoderTable& decoder_table() {
    // Words the shared decoder's errors for this family. The strings are printf formats whose
    // arguments come from the shared code, so a change to the conversions in one has to fit what
    // is passed there.
    static const audio_llm::DecoderTable t = [] {
        // Value-initialised, so an entry that is not assigned below is null and not indeterminate.
        audio_llm::DecoderTable d{};
        d.names.audio = "dec.audio_dense";
        audio_llm::DecoderMessages& m = d.msg;
        m.prefill_invalid = "moss decoder: invalid T_prompt=%d";
        m.prefill_lengths = nullptr;  // keep-mask injection: no segments
        m.prefill_no_cache = "moss decoder: kv_cache not initialized";
        m.prefill_exceeds = "moss decoder: T_prompt=%d exceeds n_ctx=%d";
        m.prefill_graph = "moss decoder: ggml_new_graph_custom failed";
        m.chunk_invalid = "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)";
        m.chunk_lengths = nullptr;
        // Several entries share one text on purpose: they are separate failures for the shared
        // code but read the same in the log.
        m.chunk_no_cache = m.prefill_no_cache;
        m.chunk_exceeds = "moss decoder: max_n_kv=%d exceeds n_ctx=%d";
        m.chunk_graph = m.prefill_graph;
        m.step_invalid = "moss step: invalid arg (max_n_kv=%d)";
        m.step_no_cache = "moss step: invalid arg (no kv_cache)";
        m.step_exceeds = m.step_invalid;
        m.step_graph = nullptr;  // no message when the graph cannot be made
        m.bprefill_invalid = "moss prefill(batched): invalid arg (requires use_flash)";
        m.bprefill_cache = "moss prefill(batched): kv_cache mismatch";
        m.bprefill_flash = m.bprefill_invalid;
        m.bprefill_exceeds = m.bprefill_cache;
        m.bprefill_graph = nullptr;
        m.bprefill_block = nullptr;
        m.bstep_invalid = "moss step(batched): invalid arg (requires use_flash)";
        m.bstep_no_cache = m.bstep_invalid;
        m.bstep_rows = m.bstep_invalid;
        m.bstep_exceeds = m.bstep_invalid;
        m.bstep_flash = m.bstep_invalid;
        m.bstep_graph = nullptr;
        m.bstep_block = nullptr;
        return d;
    }();
    return t;
}

// Names, memory sizes and messages for the shared run code. The batched graphs get twice the MiB
// of their single counterparts, 32 against 16 for the prefill and 16 against 8 for a step.
const audio_llm::RunTable& run_table() {
    static const audio_llm::RunTable t = [] {
        audio_llm::RunTable r;
        r.tag = k_tag;
        r.run = "moss run";
        r.prefill_mib = 16;
        r.step_mib = 8;
        r.bprefill_mib = 32;
        r.bstep_mib = 16;
        r.kv_failed = "moss run: KV cache allocation failed (n_ctx=%d)";
        r.prefill_compute = "moss run: prefill compute failed";
        r.step_compute = "moss step: graph compute failed";
        // The number is the count of tokens at the stop; a one-second clip with an endless answer
        // logs 256.
        r.truncated = "moss run: output truncated at %d tokens";
        r.bkv_failed = "moss run_batch: batched KV allocation failed";
        r.chunk_alloc = "moss prefill: chunk %d/%d graph alloc failed";
        r.chunk_compute = "moss prefill: chunk %d/%d compute failed";
        // The run test counts on this: its callback is asked at the start and then once for each
        // step, four times in all.
        r.poll_abort = true;  // every step
        return r;
    }();
    return t;
}

// The decoder is put together from addresses inside m, so it must not be used after the model is
// gone.
audio_llm::Decoder decoder_of(const MossModel& m) { return {&decoder_table(), &m.hparams.decoder, &m.weights.dec}; }

// ---- Slots ----------------------------------------------------------------------------------

namespace {

// First stage of a load: makes the MossModel and fills its tokenizer and hyperparameters from the
// header. load_weights relies on both being there.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return audio_llm::new_model<MossModel>(
        arch, out, [&loader](MossModel& m) { return read_moss_header(loader, m, m.tok, m.hparams); });
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    // The cast is unchecked. It holds because load_header of the same arch record created the
    // model as a MossModel.
    auto& m = static_cast<MossModel&>(*base);
    const MossHParams& hp = m.hparams;
    // Ids are compared with the vocabulary before any tensor is bound, so a bad id is reported as
    // such and costs no weight loading.
    RAVLIN_TRY(check_file_token_ids(hp));
    audio_llm::LoadSpec spec = audio_llm::family_load_spec(m, k_messages, hp.frontend, hp.decoder, build_moss_weights,
                                                           &moss_tensor_table());
    // Every chunk is padded to its full length: its encoder frames must fit the positional table.
    spec.frontend_rules = [](audio_llm::Model& base_model) -> ravlin_status {
        // The hook captures nothing and gets everything from the model it is handed, so it does
        // not depend on locals of load_weights.
        const auto& mm = static_cast<const MossModel&>(base_model);
        const MossHParams& h = mm.hparams;
        const int32_t chunk = chunk_samples(h);
        // Without a mel front end or a positive chunk length there is no full chunk to measure,
        // and this rule has no objection.
        if (!mm.mel || chunk < 1) return RAVLIN_OK;
        // The frame count is capped at chunk / hop, so an extra frame from the front end is not
        // counted: at a hop of 160, 5120 samples give at most 32. The lower bound of 1 on the hop
        // avoids a division by zero.
        const int64_t frames = std::min<int64_t>(mm.mel->frames_out_for(static_cast<uint64_t>(chunk)),
                                                 chunk / std::max(h.frontend.hop_length, 1));
        const int32_t T = whisper_enc_len(static_cast<int32_t>(frames));
        // Filling the table exactly is allowed. The load test has 8 positions, and a chunk that
        // needs 16 is refused here instead of failing in the encoder on every run.
        if (T <= h.encoder.max_source_positions) return RAVLIN_OK;
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "moss: a chunk of %d samples (stt.frontend.n_samples) gives %d encoder frames, more "
                                "than stt.moss.encoder.max_source_positions (%d)",
                                chunk, T, h.encoder.max_source_positions);
    };
    return audio_llm::load_weights(loader, params, m, spec);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    // decoder_of goes in as a function, so the shared code can get the decoder from the model it
    // was given. 2048 is the context size of a session that asks for none.
    return audio_llm::new_session<MossModel, MossSession>(arch, model, params, out, decoder_of, 2048,
                                                          "moss init_context: KV cache allocation failed");
}

}  // namespace

// The family's entry points in one record. Models are recognised by its address, as the load test
// does with &mo::arch, so there must be a single instance and no copies.
const Arch arch = {
    .name = "moss",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::moss
