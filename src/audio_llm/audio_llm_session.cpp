// Model and session bases, the weight load and the compute scratch.
#include "audio_llm/session.h"

#include "audio_llm/audio_llm.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::moss {

// A size of 0 or less asks the runner for a context of 0 bytes.
ravlin_status reset_compute_ctx(SessionCore* session, int n_mib) {
    if (!session) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The size in 64-bit arithmetic: a 32-bit product wraps from 4096 MiB on.
    const size_t bytes = n_mib > 0 ? static_cast<size_t>(n_mib) * size_t{1048576} : 0;
    return session->runner.replace_context(bytes) ? RAVLIN_OK : RAVLIN_ERR_OUT_OF_MEMORY;
}

}  // namespace ravlin::moss

namespace ravlin::audio_llm {

// The model owns weight_ctx once load_weights has stored it, so tensor pointers bound from that
// context end here.
Model::~Model() {
    packed.free();
    packed_qkv.free();
    qk_norms.free();
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
}

int64_t Model::max_audio_ms_within(int32_t n_ctx) const {
    // Before the front end exists (a header-only model) the linear estimate stands.
    if (context_need(1) < 0) return ravlin_model::max_audio_ms_within(n_ctx);
    return longest_clip_ms([this](int64_t n) { return context_need(n); }, n_ctx, caps.sample_rate);
}

// The negative default makes max_audio_ms_within fall back to the linear estimate. A family that
// overrides this returns the positions a clip of that many samples needs.
int64_t Model::context_need(int64_t) const { return -1; }

// Any kv_type other than 1, 0 included, gives F16.
ggml_type kv_cache_type(const SessionCore& s) { return s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// Reads n_ctx_cap, so the session's cap has to be set before this is called.
int32_t session_context(const SessionCore& s, const DecoderKeys& keys) {
    return context_limit(s.n_ctx_cap, keys.max_position_embeddings);
}

// The session fields are set first because kv_cache_type reads s.kv_type. The cache is sized by
// the n_ctx argument, while n_ctx_cap keeps the caller's requested value. kv_failed is a format
// for three integers: key heads, head size and layers.
ravlin_status init_session(Session& s, ravlin_model* model, const ravlin_session_params& p, const DecoderKeys& keys,
                           int32_t n_ctx, const char* kv_failed) {
    s.model = model;
    s.threads = p.n_threads;
    s.kv_type = p.kv_type;
    s.n_ctx_cap = p.n_ctx;
    // Both start enabled and the environment is applied afterwards; the other order would
    // overwrite its choice.
    s.enc_use_flash = s.dec_use_flash = true;
    flash::apply_env_overrides(s.enc_use_flash, s.dec_use_flash);
    if (!causal_lm::kv_init(s.kv, model->plan.primary, n_ctx, keys.n_kv_heads, keys.head_dim, keys.n_layers,
                            kv_cache_type(s))) {
        if (kv_failed) log_msg(RAVLIN_LOG_ERROR, kv_failed, keys.n_kv_heads, keys.head_dim, keys.n_layers);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    return RAVLIN_OK;
}

// The order matters: token ids are checked before any tensor is taken, tensors are bound before
// their data is read, and packing follows the load because it works on loaded weights. The first
// failure returns at once, leaving what was already stored in m to the model's destructor.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, Model& m, const LoadSpec& spec) {
    const FamilyMessages& msg = *spec.messages;
    RAVLIN_TRY(check_token_ids(msg, spec.token_ids, spec.decoder->vocab_size));
    // A family with its own front end (not log-mel) leaves `frontend` null and builds it in `prepare`.
    if (spec.frontend) RAVLIN_TRY(build_frontend(loader.gguf, loader.path.c_str(), *spec.frontend, msg, m.mel));
    if (spec.frontend_rules) RAVLIN_TRY(spec.frontend_rules(m));
    // From here m holds the context and its destructor frees it, also when a later step fails.
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(spec.bind(m.weight_ctx));
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, msg.tag, m.plan));
    m.adopt_primary_backend_name();
    // Placed after init_backends has set up the plan and before load_weights uses that same plan.
    if (spec.batched) load_common::widen_batched_matrices(m.plan, spec.batched(), msg.tag);
    RAVLIN_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m.weight_ctx, m.plan, &params, msg.tag,
                                         m.weights));
    // The family's last chance to act on the loaded weights before the decoder is packed.
    if (spec.before_pack) RAVLIN_TRY(spec.before_pack(m));
    RAVLIN_TRY(pack_decoder(m, *spec.decoder, *spec.dec, msg.tag));
    return spec.prepare ? spec.prepare(m) : RAVLIN_OK;
}

namespace {

// Per packed block with both head norms: [head_dim, heads + kv heads] F32
// holding q_norm for every query head, then k_norm for every key head.
ravlin_status make_qk_norms(Model& m, const DecoderKeys& keys, DecoderWeights& dec, const char* tag) {
    const int64_t hd = keys.head_dim, H = keys.n_heads, Hkv = keys.n_kv_heads;
    std::vector<DecoderBlock*> blocks;
    for (DecoderBlock& b : dec.blocks) {
        b.qk_norm = nullptr;
        // Depends on b.qkv, so pack_qkv must already have run. Each norm must be F32 with exactly
        // head_dim values; a block that misses a condition keeps a null qk_norm and is passed over
        // without an error.
        if (b.qkv && b.q_norm && b.k_norm && b.q_norm->type == GGML_TYPE_F32 && b.k_norm->type == GGML_TYPE_F32 &&
            ggml_nelements(b.q_norm) == hd && ggml_nelements(b.k_norm) == hd)
            blocks.push_back(&b);
    }
    if (blocks.empty()) return RAVLIN_OK;
    std::vector<causal_lm::QkNormEntry> entries;
    // Each entry carries the address of the block's qk_norm, through which the result comes back,
    // so dec.blocks must not be resized meanwhile.
    for (DecoderBlock* b : blocks)
        entries.push_back({b->q_norm, b->k_norm, static_cast<int>(H), static_cast<int>(Hkv), &b->qk_norm});
    return causal_lm::make_qk_norm_tables(m.plan.primary, entries, m.qk_norms, tag ? tag : "audio_llm");
}

}  // namespace

// Packs in three steps, each run only if the one before succeeded: gate with up, then q, k and v,
// then the head norms. The entries point into dec.blocks, where the packed tensors are stored.
ravlin_status pack_decoder(Model& m, const DecoderKeys& keys, DecoderWeights& dec, const char* tag) {
    std::vector<causal_lm::GateUpEntry> gate_up;
    std::vector<causal_lm::QkvEntry> qkv;
    for (DecoderBlock& b : dec.blocks) {
        gate_up.push_back({b.gate, b.up, &b.gate_up});
        // Blocks whose q, k and v differ in type keep three products.
        b.qkv = nullptr;
        if (b.q && b.k && b.v && b.k->type == b.q->type && b.v->type == b.q->type)
            qkv.push_back({b.q, b.k, b.v, &b.qkv});
    }
    ravlin_status st = causal_lm::pack_gate_up(m.plan.primary, keys.hidden_size, keys.intermediate_size, gate_up,
                                               m.packed, tag);
    // With 16 heads, 4 key heads and head_dim 64, q is 1024 wide while k and v are 256 each. If no
    // block qualifies, the step is skipped and the status stays OK.
    if (st == RAVLIN_OK && !qkv.empty())
        st = causal_lm::pack_qkv(m.plan.primary, keys.hidden_size, keys.n_heads * keys.head_dim,
                                 keys.n_kv_heads * keys.head_dim, qkv, m.packed_qkv, tag);
    if (st == RAVLIN_OK) st = make_qk_norms(m, keys, dec, tag);
    // All or nothing: one failed step drops the tables of the others too, and the block pointers
    // are cleared so that none refers to freed memory.
    if (st != RAVLIN_OK) {
        m.packed.free();
        m.packed_qkv.free();
        m.qk_norms.free();
        for (DecoderBlock& b : dec.blocks) b.gate_up = b.qkv = b.qk_norm = nullptr;
    }
    return st;
}

ravlin_status ensure_scheduler(SessionCore& s, const char* run_tag) {
    return s.runner.ensure(s.model->plan.backends, s.threads, run_tag);
}

// The thread count is applied after each successful allocation, so a changed s.threads takes
// effect with the next graph.
bool alloc_graph(SessionCore& s, ggml_cgraph* gf, const char* tag, int site) {
    if (!s.runner.allocate(gf, site, tag)) return false;
    s.runner.set_threads(s.threads);
    return true;
}

ggml_status compute_graph(SessionCore& s, ggml_cgraph* gf) { return s.runner.try_compute(gf); }

}  // namespace ravlin::audio_llm
