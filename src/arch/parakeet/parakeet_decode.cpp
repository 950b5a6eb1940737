/*
 * Turns encoder frames into tokens with greedy CTC, RNN-T (whole or streamed) or TDT decoding.
 * Tensors are first widened to floats, then checked for size and moved into a HostDecoderWeights.
 * A transducer call makes a StepRunner, builds its predictor and joint graphs, projects all
 * encoder frames at once, then loops: predictor after a new token, joint at the current frame,
 * pick, advance. The joint graph borrows the predictor graph's backend and both graphs point at
 * the weight tensors, so the weights must outlive the runner. CTC uses no step graphs and works on
 * plain float vectors.
 */
#include "arch/parakeet/parakeet_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/log.h"
#include "decode/ctc_greedy.h"
#include "decode/phrase_boost.h"
#include "ggml-cpu.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet {
namespace {

// Logs the message and yields RAVLIN_ERR_GGUF_LOAD, so callers can write it after return. As a
// macro it stays in force to the end of the file.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

using ThreadpoolNewFn = ggml_threadpool* (*)(ggml_threadpool_params*);
using ThreadpoolFreeFn = void (*)(ggml_threadpool*);
using SetThreadpoolFn = void (*)(ggml_backend_t, ggml_threadpool_t);

// An entry point of the CPU backend's registry, or null.
void* cpu_proc(const char* name) {
    // Each lookup may come back null, and so may the entry point itself. Callers test the result
    // before the cast pointer is called.
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

// Frees in the order buffer, context, backend; clears the handles.
void free_owned(ggml_backend_buffer_t& buffer, ggml_context*& ctx, ggml_backend_t* backend) noexcept {
    // The buffer was allocated from the backend and the context holds the tensors that point into
    // it, so the backend goes last. Callers that only borrow a backend, or must free something
    // before it, pass null for it.
    if (buffer) safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    if (backend && *backend) safe_backend_free(*backend);
    if (backend) *backend = nullptr;
}

// Holds tensor headers only; no_alloc leaves the data to a later ggml_backend_alloc_ctx_tensors.
// n_tensors has to cover operation results and views as well as the named tensors, since each
// takes a header from this fixed pool.
ggml_context* new_meta_context(size_t n_tensors, bool with_graph) {
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * n_tensors + (with_graph ? ggml_graph_overhead() : 0);
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    return ggml_init(p);
}

// A second dimension of 1 gives a 1-D tensor. That also happens to a one-frame input, and the
// matrix product comes out the same.
ggml_tensor* new_f32(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1) {
    return ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// The byte count comes from the tensor, not from the vector, so v must hold at least that many
// floats. The weight builders compare sizes before they get here.
void upload(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t)); }

// Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
void release_vector(std::vector<float>& v) { std::vector<float>().swap(v); }

// The first maximum of n values.
int32_t argmax(const float* v, int32_t n) {
    // The strict comparison keeps the lower index on a tie, and n of 1 or less gives index 0.
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// Rows of log-probabilities in place.
void to_log_probs(float* v, size_t n) {
    if (n == 0) return;
    float m = v[0];
    // Taking out the maximum first keeps every exponent at or below zero, so the sum can't
    // overflow for large logits.
    for (size_t i = 1; i < n; ++i) m = std::max(m, v[i]);
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(v[i] - m));
    // This is the log of the summed exponentials. For {0, 0} the maximum is 0, the sum is 2 and
    // the shift is 0.693, so both entries become -0.693, the log of one half.
    const float shift = m + static_cast<float>(std::log(s));
    for (size_t i = 0; i < n; ++i) v[i] -= shift;
}

// One minus the normalised entropy of the softmax of z[0, V).
float entropy_confidence(const float* z, int32_t V) {
    const double log_v = std::log(static_cast<double>(V));
    // One class gives log 1 = 0, which would be a division by zero at the end. The negated test
    // also catches a NaN.
    if (!(log_v > 0.0)) return 1.0f;
    float m = z[0];
    for (int32_t i = 1; i < V; ++i) m = std::max(m, z[i]);
    double s = 0.0;
    for (int32_t i = 0; i < V; ++i) s += std::exp(z[i] - m);
    const float inv = static_cast<float>(1.0 / s);
    double h = 0.0;
    for (int32_t i = 0; i < V; ++i) {
        const float q = std::exp(z[i] - m) * inv;
        // The small constant keeps the log finite when q has underflowed to zero.
        h -= static_cast<double>(q) * std::log(static_cast<double>(q) + 1e-10);
    }
    // Dividing by log V, the entropy of a uniform distribution, brings the result to about 0 to 1.
    // Four equal logits give h = 1.386 and log_v = 1.386, so 0; one dominant logit gives h near 0,
    // so 1.
    return static_cast<float>(1.0 - h / log_v);
}

int decode_threads(int n_threads) { return compute_threads(n_threads); }

// Rows per block of the CTC head, and the multiply-adds below which it keeps to one thread.
constexpr int64_t kCtcRows = 64;
constexpr int64_t kCtcThreadedMacs = int64_t{1} << 24;

// What one transducer decoding call holds: its step graphs, the projected
// encoder frames, scratch vectors and the step timings.
class StepRunner {
public:
    // Keeps a reference to the weights, so they must stay alive and unmoved while the runner
    // exists.
    explicit StepRunner(const HostDecoderWeights& w) : w_(w) { ensure_ggml_time_init(); }

    // 0, or 8 after an error line.
    ravlin_status build_graphs(int n_threads) {
        build_pred_graph(pred_, w_.predictor, n_threads);
        // The joint graph runs on the predictor graph's backend, so the predictor has to be built
        // first. The builders return nothing, and their ready flags are the only sign of failure.
        if (pred_.ready) build_joint_graph(joint_, w_.joint, pred_.backend);
        if (!pred_.ready || !joint_.ready)
            return log_error_status(RAVLIN_ERR_BACKEND, "parakeet decoder: ggml decode graph build failed");
        return RAVLIN_OK;
    }
    ravlin_status project(const float* enc, int T, int d_enc, const char* tag) {
        const int64_t t0 = ggml_time_us();
        // Fills proj_ with one row of joint.hidden floats per frame. It must succeed before the
        // first joint() call, which indexes into that buffer.
        const bool ok = precompute_enc_proj_ggml(w_.joint, pred_.backend, enc, T, d_enc, proj_);
        us_proj_ += ggml_time_us() - t0;
        if (!ok) return log_error_status(RAVLIN_ERR_BACKEND, "%s: enc_proj graph failed", tag);
        return RAVLIN_OK;
    }
    const float* predict(int32_t token, const LstmState& in, LstmState& out) {
        const int64_t t0 = ggml_time_us();
        // The returned pointer is the top layer's h inside out, or null on failure. It stays
        // usable while out is untouched, which is why the loops can reuse it after a blank.
        const float* g = predictor_step_ggml(w_.predictor, pred_, token, in, out, embed_);
        us_pred_ += ggml_time_us() - t0;
        return g;
    }
    bool joint(int t, const float* g) {
        const int64_t t0 = ggml_time_us();
        const bool ok =
            joint_step(w_.joint, joint_, proj_.data() + static_cast<size_t>(t) * w_.joint.hidden, g, logits_);
        us_joint_ += ggml_time_us() - t0;
        return ok;
    }
    float confidence() {
        const int64_t t0 = ggml_time_us();
        // Only the first V entries count, blank included. The duration outputs that TDT places
        // behind them form a separate choice and would distort the entropy.
        const float p = entropy_confidence(logits_.data(), w_.predictor.vocab);
        us_conf_ += ggml_time_us() - t0;
        return p;
    }
    // The token argmax over [0, V); a boost changes only which non-blank token wins.
    int32_t pick(const PhraseBoost* boost, int32_t boost_state) {
        const int32_t V = w_.predictor.vocab, blank = w_.blank_id;
        const int32_t k = argmax(logits_.data(), V);
        // Blank is decided on the raw scores, so a boost can't turn a blank into a token and shift
        // the timing.
        if (!boost || k == blank) return k;
        // The boost works on a copy, because confidence() and the TDT duration choice still read
        // logits_ afterwards.
        boosted_.assign(logits_.begin(), logits_.begin() + V);
        boost->apply(boost_state, boosted_.data(), V, blank);
        // The raw scores already chose a token, so blank is put out of reach; otherwise a boost
        // that lowers scores could let it win.
        boosted_[static_cast<size_t>(blank)] = -std::numeric_limits<float>::infinity();
        return argmax(boosted_.data(), V);
    }
    // The first step's inputs and outputs while tensor dumping is on.
    void dump_first_step(const LstmState& after) const {
        if (!debug::enabled()) return;
        const int64_t H = w_.predictor.hidden;
        debug::dump_host_f32("dec.embed.0", embed_.data(), H, &H, 1, "decoder.embed");
        for (size_t l = 0; l < after.h.size(); ++l) {
            const std::string base = "dec.lstm." + std::to_string(l);
            debug::dump_host_f32((base + ".h.0").c_str(), after.h[l].data(), H, &H, 1, "decoder.lstm");
            debug::dump_host_f32((base + ".c.0").c_str(), after.c[l].data(), H, &H, 1, "decoder.lstm");
        }
        // Covers all joint outputs, durations included. With dumping on, joint_step has already
        // turned them into log-probabilities.
        const int64_t n = static_cast<int64_t>(logits_.size());
        debug::dump_host_f32("dec.joint.0", logits_.data(), n, &n, 1, "decoder.joint");
    }
    // The debug summary line after `fmt`'s prefix.
    void log_summary(const char* prefix, int64_t iters, size_t tokens, int T, bool per_iter) const {
        // The counters are in microseconds; dividing by 1e3 gives milliseconds. The per_iter
        // figure stays in microseconds and covers predictor and joint only, with the divisor held
        // at 1 or more for a run without steps.
        const double proj = us_proj_ / 1e3, pred = us_pred_ / 1e3, joint = us_joint_ / 1e3, conf = us_conf_ / 1e3;
        const double total = proj + pred + joint + conf;
        if (per_iter)
            log_msg(RAVLIN_LOG_DEBUG,
                    "%s: %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                    "total=%.1f ms  per_iter=%.0f us",
                    prefix, static_cast<long long>(iters), static_cast<int>(tokens), T, proj, pred, joint, conf,
                    total, (us_pred_ + us_joint_) / static_cast<double>(iters > 1 ? iters : 1));
        else
            log_msg(RAVLIN_LOG_DEBUG,
                    "%s: %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                    "total=%.1f ms",
                    prefix, static_cast<long long>(iters), static_cast<int>(tokens), T, proj, pred, joint, conf,
                    total);
    }
    const std::vector<float>& logits() const { return logits_; }

private:
    const HostDecoderWeights& w_;
    // Declared before joint_, which borrows its backend. Members are destroyed in reverse order,
    // so the joint graph goes while that backend still exists.
    PredGraph pred_;
    JointGraph joint_;
    // Kept as members so that their capacity is reused from step to step.
    std::vector<float> proj_, logits_, boosted_, embed_;
    int64_t us_proj_ = 0, us_pred_ = 0, us_joint_ = 0, us_conf_ = 0;
};

// A bound against endless loops, done in 64 bits so a large T can't overflow. T = 100 allows 2,624
// steps. With a symbol limit between 1 and 16 an RNN-T pass needs at most 16 steps per frame, so
// it stays below the bound.
int64_t iteration_cap(int T) { return 16 * static_cast<int64_t>(T) + 1024; }

// The state of one greedy RNN-T pass over a chunk of frames.
struct RnntPass {
    // S has not yet taken in the token in last; S2 is the result of feeding it. S and last
    // together are therefore enough to resume a pass, because the next predictor step rebuilds S2.
    LstmState S, S2;  // before and after the last emitted token
    // A negative token means none yet, and the predictor then gets a zero embedding.
    int32_t last = -1;
    int64_t iters = 0;
};

// The RNN-T loop over T frames; 0 when every frame was decoded inside the cap,
// 8 when the cap was reached (no message) or a step failed.
ravlin_status rnnt_loop(StepRunner& r, const HostDecoderWeights& w, int T, int32_t frame_offset,
                        const PhraseBoost* boost, bool dumps, RnntPass& pass, std::vector<TdtToken>& out,
                        bool& capped) {
    const int64_t cap = iteration_cap(T);
    const int32_t blank = w.blank_id;
    int t = 0, sym = 0;
    int32_t boost_state = 0;
    bool run_pred = true;
    const float* g = nullptr;
    capped = false;
    while (t < T && pass.iters < cap) {
        // The predictor depends only on the token history. After a blank nothing in that history
        // changed, so g, which points into S2, is used again at the next frame.
        if (run_pred && !(g = r.predict(pass.last, pass.S, pass.S2))) return RAVLIN_ERR_BACKEND;
        if (!r.joint(t, g)) return RAVLIN_ERR_BACKEND;
        const int32_t k = r.pick(boost, boost_state);
        if (dumps && pass.iters == 0) r.dump_first_step(pass.S2);
        if (k == blank) {
            // A blank emits nothing, closes the frame and restarts the symbol count.
            sym = 0;
            t += 1;
        } else {
            // An RNN-T token has no predicted length, so it gets a duration of 1. frame_offset
            // turns the chunk's frame into one counted from the start of the stream.
            out.push_back({k, r.confidence(), frame_offset + t, 1});
            // Commits the state that includes the previous token. The buffers change places
            // without copying, and the old S becomes scratch for the next step.
            std::swap(pass.S, pass.S2);
            if (boost) boost_state = boost->next(boost_state, k);
            pass.last = k;
            // sym advances only when a limit is set. With max_symbols = 10, the tenth token in a
            // row on one frame moves t on without a blank; the predictor still runs next, because
            // that token is new to it.
            if (w.max_symbols >= 1 && ++sym >= w.max_symbols) {
                sym = 0;
                t += 1;
            }
        }
        run_pred = k != blank;
        ++pass.iters;
    }
    capped = pass.iters >= cap;
    return capped ? RAVLIN_ERR_BACKEND : RAVLIN_OK;
}

// A boost with no node or a single one is treated as absent, which spares pick() the copy at each
// token.
const PhraseBoost* usable(const PhraseBoost* boost) { return boost && boost->nodes.size() > 1 ? boost : nullptr; }

}  // namespace

// ---- Weight records --------------------------------------------------------

HostPredictor& HostPredictor::operator=(HostPredictor&& o) noexcept {
    // On self-assignment, release() would destroy the very handles that are about to be taken
    // over.
    if (this == &o) return *this;
    release();
    hidden = o.hidden;
    vocab = o.vocab;
    embed = std::move(o.embed);
    layers = std::move(o.layers);
    // Each handle is taken and nulled in the source, so that only one object frees it. The tensor
    // pointers inside layers move with the vector and stay valid, since their context moves too.
    ctx = std::exchange(o.ctx, nullptr);
    backend = std::exchange(o.backend, nullptr);
    buffer = std::exchange(o.buffer, nullptr);
    ready = std::exchange(o.ready, false);
    return *this;
}

// Drops the backend copy only; hidden, vocab and embed remain. The layer tensors belonged to the
// freed context, so their pointers are cleared to keep them from dangling.
void HostPredictor::release() noexcept {
    free_owned(buffer, ctx, &backend);
    for (HostLstmLayer& l : layers) l.t_wx = l.t_wh = l.t_bias = nullptr;
    ready = false;
}

HostJoint& HostJoint::operator=(HostJoint&& o) noexcept {
    if (this == &o) return *this;
    // Whatever this object owned is freed first, since overwriting the handles would lose it.
    release();
    d_enc = o.d_enc;
    d_pred = o.d_pred;
    hidden = o.hidden;
    n_out = o.n_out;
    activation = std::move(o.activation);
    enc_w = std::move(o.enc_w);
    enc_b = std::move(o.enc_b);
    pred_w = std::move(o.pred_w);
    pred_b = std::move(o.pred_b);
    out_b = std::move(o.out_b);
    ctx = std::exchange(o.ctx, nullptr);
    backend = std::exchange(o.backend, nullptr);
    buffer = std::exchange(o.buffer, nullptr);
    t_enc_w = std::exchange(o.t_enc_w, nullptr);
    t_enc_b = std::exchange(o.t_enc_b, nullptr);
    t_pred_w = std::exchange(o.t_pred_w, nullptr);
    t_pred_b = std::exchange(o.t_pred_b, nullptr);
    t_out_w = std::exchange(o.t_out_w, nullptr);
    t_out_b = std::exchange(o.t_out_b, nullptr);
    // Taking ready along with the handles leaves the source marked unusable, so build_joint_graph
    // refuses it.
    ready = std::exchange(o.ready, false);
    return *this;
}

// Frees the backend as well, because a HostJoint owns one, unlike a JointGraph. The host vectors
// are left as they are.
void HostJoint::release() noexcept {
    free_owned(buffer, ctx, &backend);
    t_enc_w = t_enc_b = t_pred_w = t_pred_b = t_out_w = t_out_b = nullptr;
    ready = false;
}

// Gives each layer zeroed h and c vectors. Negative arguments count as 0, so they can't turn into
// huge sizes in the cast.
void LstmState::reset(int n_layers, int hidden) {
    const size_t L = static_cast<size_t>(n_layers > 0 ? n_layers : 0);
    const size_t H = static_cast<size_t>(hidden > 0 ? hidden : 0);
    h.assign(L, std::vector<float>(H, 0.0f));
    c.assign(L, std::vector<float>(H, 0.0f));
}

void PredGraph::release() noexcept {
    // The backend is held back here with a null argument, because the thread pool attached to it
    // has to be freed in between.
    free_owned(buffer, ctx, nullptr);
    if (threadpool) {
        if (auto free_pool = reinterpret_cast<ThreadpoolFreeFn>(cpu_proc("ggml_threadpool_free"))) free_pool(threadpool);
        threadpool = nullptr;
    }
    if (backend) safe_backend_free(backend);
    backend = nullptr;
    graph = nullptr;
    x = nullptr;
    // The vectors hold tensor pointers from the freed context. They must be emptied as well,
    // because a rebuild appends to them.
    h_in.clear();
    c_in.clear();
    h_out.clear();
    c_out.clear();
    ready = false;
}

void JointGraph::release() noexcept {
    free_owned(buffer, ctx, nullptr);
    // The backend belongs to the predictor graph, so the pointer is dropped without freeing it.
    backend = nullptr;
    graph = nullptr;
    g = f = out = nullptr;
    ready = false;
}

// ---- Reading and building the weights --------------------------------------

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
    if (!t) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    const int64_t n = ggml_nelements(t);
    if (n <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
        return false;
    }
    if (!t->buffer && !t->data) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" has no data", t->name);
        return false;
    }
    // A tensor in a backend buffer may not be directly readable from the host, so it goes through
    // the backend call; one with plain data is copied.
    const auto read_bytes = [t](void* dst, size_t size) {
        if (t->buffer)
            ggml_backend_tensor_get(t, dst, 0, size);
        else
            std::memcpy(dst, t->data, size);
    };
    if (t->type == GGML_TYPE_F32) {
        // ggml_nbytes follows the strides, so a tensor with gaps between its rows has a different
        // byte count and is refused. The plain copy below relies on densely packed floats.
        if (nbytes != static_cast<size_t>(n) * sizeof(float)) {
            log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    t->name, nbytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        out.resize(static_cast<size_t>(n));
        read_bytes(out.data(), nbytes);
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        return false;
    }
    // Other types are fetched as raw bytes first, since to_float needs host memory. An F16 tensor
    // of 1,000 elements reads 2,000 bytes and yields 1,000 floats.
    std::vector<uint8_t> raw(nbytes);
    read_bytes(raw.data(), nbytes);
    out.resize(static_cast<size_t>(n));
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Reads only the tensors the head needs, and checks presence and readability, not shape. Sizes are
// compared later in build_host_decoder_weights. An error leaves out partly filled.
ravlin_status read_decoder_tensor_data(ggml_context* weights, const ParakeetHParams& hp, DecoderTensorData& out) {
    if (!weights) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto widen = [&](const std::string& name, std::vector<float>& v) -> ravlin_status {
        const ggml_tensor* t = ggml_get_tensor(weights, name.c_str());
        if (!t) return fail("parakeet decoder: missing tensor \"%s\"", name.c_str());
        return read_tensor_to_f32(t, v) ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD;
    };
    // A CTC head has no predictor or joint, so asking for their tensors would fail on a valid
    // model.
    if (hp.head_kind == k_head_ctc) {
        RAVLIN_TRY(widen("head.ctc.weight", out.ctc_weight));
        return widen("head.ctc.bias", out.ctc_bias);
    }
    RAVLIN_TRY(widen("pred.embed.weight", out.pred_embed));
    out.lstm.assign(static_cast<size_t>(hp.predictor_n_layers > 0 ? hp.predictor_n_layers : 0), {});
    for (size_t l = 0; l < out.lstm.size(); ++l) {
        const std::string base = "pred.lstm." + std::to_string(l);
        RAVLIN_TRY(widen(base + ".Wx", out.lstm[l].wx));
        RAVLIN_TRY(widen(base + ".Wh", out.lstm[l].wh));
        RAVLIN_TRY(widen(base + ".bias", out.lstm[l].bias));
    }
    RAVLIN_TRY(widen("joint.enc.weight", out.joint_enc_w));
    RAVLIN_TRY(widen("joint.enc.bias", out.joint_enc_b));
    RAVLIN_TRY(widen("joint.pred.weight", out.joint_pred_w));
    RAVLIN_TRY(widen("joint.pred.bias", out.joint_pred_b));
    RAVLIN_TRY(widen("joint.out.bias", out.joint_out_b));
    // Cleared first so that a reused out can't pass off an earlier weight as this one. A missing
    // joint.out.weight isn't an error here; the builder reports it when it finds the vector empty.
    out.joint_out_ne[0] = out.joint_out_ne[1] = 0;
    out.joint_out_w.clear();
    if (const ggml_tensor* t = ggml_get_tensor(weights, "joint.out.weight")) {
        if (!read_tensor_to_f32(t, out.joint_out_w)) return RAVLIN_ERR_GGUF_LOAD;
        // The shape is kept next to the data because the element count alone can't reveal swapped
        // dimensions.
        out.joint_out_ne[0] = t->ne[0];
        out.joint_out_ne[1] = t->ne[1];
    }
    return RAVLIN_OK;
}

namespace {

ravlin_status check_size(const char* name, size_t got, size_t want) {
    if (got == want) return RAVLIN_OK;
    return fail("parakeet decoder: %s size %zu != %zu", name, got, want);
}

// Places the LSTM layers on a CPU backend of their own; false on failure.
bool upload_predictor(HostPredictor& p) {
    const int64_t H = p.hidden;
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!p.backend) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    // Three tensors per layer plus one spare header.
    p.ctx = new_meta_context(3 * p.layers.size() + 1, false);
    if (!p.ctx) return false;
    for (HostLstmLayer& l : p.layers) {
        // ggml puts the input width first, so H by 4H maps a vector of H floats to 4H, the four
        // gate inputs of the LSTM in one product.
        l.t_wx = new_f32(p.ctx, H, 4 * H);
        l.t_wh = new_f32(p.ctx, H, 4 * H);
        l.t_bias = new_f32(p.ctx, 4 * H);
    }
    // All tensors must be declared before this call, which gives every one in the context its
    // memory. Only then can data be uploaded.
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (!p.buffer) return false;
    for (HostLstmLayer& l : p.layers) {
        upload(l.t_wx, l.wx);
        upload(l.t_wh, l.wh);
        upload(l.t_bias, l.bias);
        // The backend now holds the weights, so the host copies are freed. p.embed stays, because
        // predictor_step_ggml reads its rows from host memory.
        release_vector(l.wx);
        release_vector(l.wh);
        release_vector(l.bias);
    }
    p.ready = true;
    return true;
}

}  // namespace

// Expects j without live handles, its sizes set and its vectors already checked, as
// build_host_decoder_weights leaves it. On failure everything made here is freed again and ready
// stays false.
bool build_joint_weight(HostJoint& j, const std::vector<float>& out_w) {
    j.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!j.backend) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return false;
    }
    const auto undo = [&j] {
        j.release();
        return false;
    };
    j.ctx = new_meta_context(8, false);
    if (!j.ctx) return undo();
    j.t_enc_w = new_f32(j.ctx, j.d_enc, j.hidden);
    j.t_enc_b = new_f32(j.ctx, j.hidden);
    j.t_pred_w = new_f32(j.ctx, j.d_pred, j.hidden);
    j.t_pred_b = new_f32(j.ctx, j.hidden);
    j.t_out_w = new_f32(j.ctx, j.hidden, j.n_out);
    j.t_out_b = new_f32(j.ctx, j.n_out);
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    // The tensor's own byte size is what upload copies, so a shorter out_w would be read past its
    // end.
    if (!j.buffer || out_w.size() * sizeof(float) != ggml_nbytes(j.t_out_w)) return undo();
    upload(j.t_out_w, out_w);
    upload(j.t_enc_w, j.enc_w);
    upload(j.t_enc_b, j.enc_b);
    upload(j.t_pred_w, j.pred_w);
    upload(j.t_pred_b, j.pred_b);
    upload(j.t_out_b, j.out_b);
    // The vectors have served their purpose after the upload. out_w belongs to the caller and is
    // not touched.
    for (auto* v : {&j.enc_w, &j.enc_b, &j.pred_w, &j.pred_b, &j.out_b}) release_vector(*v);
    j.ready = true;
    return true;
}

// Takes d by value so the large vectors can be moved into w rather than copied. A wrong size or
// hyperparameter gives the GGUF load error, a failed upload the backend error. After any error w
// may be half filled and must not be used.
ravlin_status build_host_decoder_weights(const ParakeetHParams& hp, DecoderTensorData d, HostDecoderWeights& w) {
    w.head_kind = hp.head_kind;
    w.global_symbol_budget = hp.global_symbol_budget;
    if (hp.head_kind == k_head_ctc) {
        const int32_t C = hp.ctc_n_classes, D = hp.d_model;
        // One class is the blank, so at least one more is needed for there to be any token.
        if (C < 2) return fail("parakeet decoder: ctc_n_classes %d must be > 1", C);
        const size_t want_w = static_cast<size_t>(C) * static_cast<size_t>(D > 0 ? D : 0);
        if (d.ctc_weight.size() != want_w)
            return fail("parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", d.ctc_weight.size(),
                        want_w);
        if (d.ctc_bias.size() != static_cast<size_t>(C))
            return fail("parakeet decoder: head.ctc.bias size %zu != n_classes %d", d.ctc_bias.size(), C);
        w.ctc_n_classes = C;
        // Blank is the last class: with 1,025 classes the ids 0 to 1,023 are tokens and 1,024 is
        // blank.
        w.ctc_blank = C - 1;
        w.ctc_d_enc = D;
        w.ctc_weight = std::move(d.ctc_weight);
        w.ctc_bias = std::move(d.ctc_bias);
        w.durations.clear();
        w.max_symbols = 0;
        w.blank_id = w.ctc_blank;
        return RAVLIN_OK;
    }

    const int32_t H = hp.predictor_hidden, V = hp.predictor_vocab, L = hp.predictor_n_layers;
    if (H < 1 || V < 2 || L < 1) return fail("parakeet decoder: predictor hparams must be positive");
    // With H = 640 there are 2,560 gate inputs, so Wx and Wh must each hold 2,560 * 640 =
    // 1,638,400 floats.
    const size_t h = static_cast<size_t>(H), gates = 4 * h;
    HostPredictor& p = w.predictor;
    // Frees what an earlier build left, since upload_predictor overwrites the handles without
    // looking at them.
    p.release();
    p.hidden = H;
    p.vocab = V;
    if (d.pred_embed.size() != static_cast<size_t>(V) * h)
        return fail("parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", d.pred_embed.size(),
                    static_cast<size_t>(V) * h);
    p.embed = std::move(d.pred_embed);
    // If fewer layers were read than the hyperparameters name, the added ones are empty and fail
    // the size check below.
    d.lstm.resize(static_cast<size_t>(L));
    p.layers.assign(static_cast<size_t>(L), {});
    for (int32_t l = 0; l < L; ++l) {
        auto& src = d.lstm[static_cast<size_t>(l)];
        if (src.wx.size() != gates * h || src.wh.size() != gates * h)
            return fail("parakeet decoder: pred.lstm.%d Wx/Wh wrong size", l);
        if (src.bias.size() != gates) return fail("parakeet decoder: pred.lstm.%d bias wrong size", l);
        auto& dst = p.layers[static_cast<size_t>(l)];
        dst.wx = std::move(src.wx);
        dst.wh = std::move(src.wh);
        dst.bias = std::move(src.bias);
    }
    if (!upload_predictor(p)) {
        // upload_predictor returns from the middle on failure, so the cleanup of its backend and
        // context falls to this call.
        p.release();
        return log_error_status(RAVLIN_ERR_BACKEND, "parakeet decoder: predictor ggml weight build failed");
    }

    HostJoint& j = w.joint;
    j.release();
    j.d_enc = hp.d_model;
    j.d_pred = H;
    j.hidden = hp.joint_hidden;
    // The extra outputs follow the vocabulary in each joint row. With V = 1,025 and 5 extra ones,
    // a row has 1,030 entries and the durations start at index 1,025.
    j.n_out = V + hp.num_extra_outputs;
    j.activation = hp.joint_activation;
    const size_t J = static_cast<size_t>(j.hidden > 0 ? j.hidden : 0);
    RAVLIN_TRY(check_size("joint.enc.weight", d.joint_enc_w.size(), J * static_cast<size_t>(j.d_enc)));
    RAVLIN_TRY(check_size("joint.enc.bias", d.joint_enc_b.size(), J));
    RAVLIN_TRY(check_size("joint.pred.weight", d.joint_pred_w.size(), J * h));
    RAVLIN_TRY(check_size("joint.pred.bias", d.joint_pred_b.size(), J));
    RAVLIN_TRY(check_size("joint.out.bias", d.joint_out_b.size(), static_cast<size_t>(j.n_out)));
    if (d.joint_out_w.empty()) return fail("parakeet decoder: joint out_w missing");
    // Compares the dimensions and not just the product: 640 by 1,030 and 1,030 by 640 both hold
    // 659,200 floats, but the swapped one would give meaningless scores.
    if (d.joint_out_ne[0] != j.hidden || d.joint_out_ne[1] != j.n_out)
        return fail("parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                    static_cast<int>(d.joint_out_ne[0]), static_cast<int>(d.joint_out_ne[1]), j.hidden, j.n_out);
    RAVLIN_TRY(check_size("joint.out.weight", d.joint_out_w.size(), J * static_cast<size_t>(j.n_out)));
    j.enc_w = std::move(d.joint_enc_w);
    j.enc_b = std::move(d.joint_enc_b);
    j.pred_w = std::move(d.joint_pred_w);
    j.pred_b = std::move(d.joint_pred_b);
    j.out_b = std::move(d.joint_out_b);
    if (!build_joint_weight(j, d.joint_out_w))
        return log_error_status(RAVLIN_ERR_BACKEND, "parakeet decoder: joint ggml weight build failed");

    // Only a TDT head keeps durations. For other heads the list is empty, and decode_tdt_greedy
    // rejects such weights.
    w.durations = hp.head_kind == k_head_tdt ? hp.durations : std::vector<int32_t>{};
    w.max_symbols = hp.max_symbols;
    // The predictor vocabulary includes blank as its last id, so the embedding table has a row for
    // it too.
    w.blank_id = V - 1;
    return RAVLIN_OK;
}

// ---- Step graphs -----------------------------------------------------------

void build_pred_graph(PredGraph& g, const HostPredictor& p, int n_threads) {
    // Failure is reported through g.ready alone, which this call makes false and only the last
    // line sets. Rebuilding an existing graph is therefore allowed.
    g.release();
    if (!p.ready || p.hidden < 1 || p.layers.empty()) return;
    const int64_t H = p.hidden;
    const int threads = n_threads > 1 ? n_threads : 1;
    g.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!g.backend) return;
    if (auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(cpu_proc("ggml_backend_set_n_threads")))
        set_threads(g.backend, threads);
    auto new_pool = reinterpret_cast<ThreadpoolNewFn>(cpu_proc("ggml_threadpool_new"));
    auto set_pool = reinterpret_cast<SetThreadpoolFn>(cpu_proc("ggml_backend_cpu_set_threadpool"));
    // One pool is kept for the graph's lifetime, so the many small step computations don't each
    // have to set up their own. If either entry point is missing, the graph works without it.
    if (new_pool && set_pool) {
        ggml_threadpool_params params = ggml_threadpool_params_default(threads);
        g.threadpool = new_pool(&params);
        if (g.threadpool) set_pool(g.backend, g.threadpool);
    }
    const size_t L = p.layers.size();
    // A layer uses 19 headers: 2 inputs, 4 for the gate sums, 8 for the gate views and
    // activations, 5 for the new states. Two layers and x take 39 of the 80 reserved; extra
    // operations must stay within this.
    g.ctx = new_meta_context(32 * L + 16, true);
    if (!g.ctx) return g.release();
    g.hidden = p.hidden;
    g.n_layers = static_cast<int32_t>(L);
    g.graph = ggml_new_graph(g.ctx);
    g.x = new_f32(g.ctx, H);
    ggml_set_input(g.x);
    ggml_tensor* u = g.x;
    const auto gate = [&](ggml_tensor* all, int64_t i) {
        // The offset is in bytes. With H = 640, gate 2 covers elements 1,280 to 1,919 and starts
        // at byte 5,120.
        return ggml_view_1d(g.ctx, all, H, static_cast<size_t>(i * H) * sizeof(float));
    };
    for (const HostLstmLayer& l : p.layers) {
        ggml_tensor* h_in = new_f32(g.ctx, H);
        ggml_tensor* c_in = new_f32(g.ctx, H);
        ggml_set_input(h_in);
        ggml_set_input(c_in);
        ggml_tensor* gates =
            ggml_add(g.ctx, ggml_add(g.ctx, ggml_mul_mat(g.ctx, l.t_wx, u), ggml_mul_mat(g.ctx, l.t_wh, h_in)), l.t_bias);
        // The order of the four parts, input gate, forget gate, candidate, output gate, is fixed
        // by how the weights are stored. Reading them in another order would still run but give
        // wrong states.
        ggml_tensor* i = ggml_sigmoid(g.ctx, gate(gates, 0));
        ggml_tensor* f = ggml_sigmoid(g.ctx, gate(gates, 1));
        ggml_tensor* c = ggml_tanh(g.ctx, gate(gates, 2));
        ggml_tensor* o = ggml_sigmoid(g.ctx, gate(gates, 3));
        // The new cell state keeps the part of the old one that f lets through and adds the
        // candidate scaled by i. The output is its tanh scaled by o.
        ggml_tensor* c_out = ggml_add(g.ctx, ggml_mul(g.ctx, f, c_in), ggml_mul(g.ctx, i, c));
        ggml_tensor* h_out = ggml_mul(g.ctx, o, ggml_tanh(g.ctx, c_out));
        ggml_set_output(h_out);
        ggml_set_output(c_out);
        ggml_build_forward_expand(g.graph, h_out);
        ggml_build_forward_expand(g.graph, c_out);
        g.h_in.push_back(h_in);
        g.c_in.push_back(c_in);
        g.h_out.push_back(h_out);
        g.c_out.push_back(c_out);
        // The output of this layer is the input of the next, so one compute runs the whole stack.
        u = h_out;
    }
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
    if (!g.buffer) return g.release();
    g.ready = true;
}

void build_joint_graph(JointGraph& g, const HostJoint& j, ggml_backend_t backend) {
    g.release();
    // A null backend is what a failed predictor build leaves behind, so it is refused here along
    // with weights that are not ready.
    if (!backend || !j.ready || !j.t_out_w || !j.t_out_b || !j.t_pred_w || !j.t_pred_b) return;
    g.backend = backend;
    g.ctx = new_meta_context(16, true);
    if (!g.ctx) return g.release();
    g.graph = ggml_new_graph(g.ctx);
    g.g = new_f32(g.ctx, j.d_pred);
    g.f = new_f32(g.ctx, j.hidden);
    ggml_set_input(g.g);
    ggml_set_input(g.f);
    // g.f is an encoder row that was already multiplied by its weight and had its bias added, so
    // only the predictor side is projected at each step.
    ggml_tensor* z = ggml_add(g.ctx, g.f, ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.t_pred_w, g.g), j.t_pred_b));
    // A name other than relu or sigmoid, an empty one included, selects tanh.
    ggml_tensor* a = j.activation == "relu"      ? ggml_relu(g.ctx, z)
                     : j.activation == "sigmoid" ? ggml_sigmoid(g.ctx, z)
                                                 : ggml_tanh(g.ctx, z);
    g.out = ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.t_out_w, a), j.t_out_b);
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    if (!g.buffer) return g.release();
    g.ready = true;
}

// Projects all T frames in one product, since this half of the joint doesn't depend on the tokens
// and would otherwise be repeated at every symbol. The context and buffer live only for this call
// and are freed on success and failure alike. out is resized only on success.
bool precompute_enc_proj_ggml(const HostJoint& j, ggml_backend_t backend, const float* enc, int T, int d_enc,
                              std::vector<float>& out) {
    if (!backend || !j.t_enc_w || !j.t_enc_b || !enc || T < 1 || d_enc != j.d_enc) return false;
    ggml_context* ctx = new_meta_context(6, true);
    if (!ctx) return false;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = ggml_new_graph(ctx);
    // The frame width comes first in ggml's order, which matches enc holding its frames one after
    // another.
    ggml_tensor* x = new_f32(ctx, d_enc, T);
    ggml_set_input(x);
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, j.t_enc_w, x), j.t_enc_b);
    ggml_set_output(y);
    ggml_build_forward_expand(graph, y);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = buffer != nullptr;
    if (ok) {
        ggml_backend_tensor_set(x, enc, 0, ggml_nbytes(x));
        ok = ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
    }
    if (ok) {
        out.resize(static_cast<size_t>(T) * static_cast<size_t>(j.hidden));
        ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    }
    free_owned(buffer, ctx, nullptr);
    return ok;
}

// Runs one token through the LSTM stack, reading the state from in and writing the new one to out.
// Returns out's top-layer h, or null on failure. out is not written until the compute has
// succeeded.
const float* predictor_step_ggml(const HostPredictor& p, PredGraph& g, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& embed) {
    if (!g.ready || g.hidden != p.hidden) return nullptr;
    const size_t H = static_cast<size_t>(p.hidden), L = static_cast<size_t>(g.n_layers);
    // Guards the slice of the embedding table taken below. The blank id, vocab - 1, passes this
    // test.
    if (token >= p.vocab) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: token %d outside the prediction vocabulary (%d)", token, p.vocab);
        return nullptr;
    }
    if (in.h.size() != L || in.c.size() != L) return nullptr;
    // Stands for the start of an utterance, before any token: a zero vector instead of a table
    // row.
    if (token < 0)
        embed.assign(H, 0.0f);
    else
        embed.assign(p.embed.begin() + static_cast<std::ptrdiff_t>(token * H),
                     p.embed.begin() + static_cast<std::ptrdiff_t>((token + 1) * H));
    ggml_backend_tensor_set(g.x, embed.data(), 0, H * sizeof(float));
    for (size_t l = 0; l < L; ++l) {
        // A mismatch may leave some inputs already overwritten. That does no harm, as each step
        // sets all of them again before computing.
        if (in.h[l].size() != H || in.c[l].size() != H) return nullptr;
        ggml_backend_tensor_set(g.h_in[l], in.h[l].data(), 0, H * sizeof(float));
        ggml_backend_tensor_set(g.c_in[l], in.c[l].data(), 0, H * sizeof(float));
    }
    if (const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
        return nullptr;
    }
    out.h.resize(L);
    out.c.resize(L);
    for (size_t l = 0; l < L; ++l) {
        out.h[l].resize(H);
        out.c[l].resize(H);
        ggml_backend_tensor_get(g.h_out[l], out.h[l].data(), 0, H * sizeof(float));
        ggml_backend_tensor_get(g.c_out[l], out.c[l].data(), 0, H * sizeof(float));
    }
    return out.h[L - 1].data();
}

// Scores one projected encoder row against one predictor output. row must hold j.hidden floats and
// pred_out j.d_pred, as neither length can be checked here.
bool joint_step(const HostJoint& j, JointGraph& g, const float* row, const float* pred_out,
                std::vector<float>& logits) {
    if (!g.ready || !row || !pred_out) return false;
    ggml_backend_tensor_set(g.g, pred_out, 0, static_cast<size_t>(j.d_pred) * sizeof(float));
    ggml_backend_tensor_set(g.f, row, 0, static_cast<size_t>(j.hidden) * sizeof(float));
    if (const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
        return false;
    }
    logits.resize(static_cast<size_t>(j.n_out));
    ggml_backend_tensor_get(g.out, logits.data(), 0, logits.size() * sizeof(float));
    // Dumps show log-probabilities; one shift of every entry changes no decision.
    if (debug::enabled()) to_log_probs(logits.data(), logits.size());
    return true;
}

// ---- Decoders --------------------------------------------------------------

ravlin_status decode_tdt_greedy(const HostDecoderWeights& w, const float* enc, int T, int d_enc, int n_threads,
                                std::vector<TdtToken>& out, const PhraseBoost* boost) {
    // Tokens are appended to out, which is not cleared, and those found before an error stay in
    // it.
    if (!enc || T <= 0 || d_enc <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (d_enc != w.joint.d_enc)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "parakeet decoder: enc d_model mismatch (got %d, expected %d)",
                                d_enc, w.joint.d_enc);
    const int32_t n_dur = static_cast<int32_t>(w.durations.size());
    // The duration scores are read at z + V, so the joint row must reach at least n_dur entries
    // beyond the vocabulary.
    if (n_dur < 1 || w.joint.n_out < w.predictor.vocab + n_dur)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "parakeet decoder: TDT weights without duration outputs");
    StepRunner r(w);
    RAVLIN_TRY(r.build_graphs(decode_threads(n_threads)));
    RAVLIN_TRY(r.project(enc, T, d_enc, "parakeet decoder"));
    boost = usable(boost);

    const int32_t V = w.predictor.vocab, blank = w.blank_id;
    const bool global = w.global_symbol_budget;
    const int64_t cap = iteration_cap(T);
    int64_t budget = static_cast<int64_t>(T) * w.max_symbols;  // 64 bits: a stored budget may be large
    const int n_layers = static_cast<int>(w.predictor.layers.size());
    LstmState S, S2;
    S.reset(n_layers, w.predictor.hidden);
    S2.reset(n_layers, w.predictor.hidden);
    int t = 0, sym = 0;
    int32_t last = -1, boost_state = 0;
    int64_t iters = 0;
    bool run_pred = true;
    const float* g = nullptr;
    // With the global budget each step costs one unit wherever it falls: T = 50 and max_symbols =
    // 10 allow 500 steps in all. Running out ends the decode normally with the tokens so far.
    while (iters < cap && !(global && budget <= 0)) {
        if (run_pred && !(g = r.predict(last, S, S2))) return RAVLIN_ERR_BACKEND;
        if (!r.joint(t, g)) return RAVLIN_ERR_BACKEND;
        const float* z = r.logits().data();
        const int32_t k = r.pick(boost, boost_state);
        // The duration is taken from the raw scores behind the vocabulary, apart from the token
        // choice, so a boost doesn't alter it. A single duration needs no comparison.
        const int32_t dur = w.durations[static_cast<size_t>(n_dur >= 2 ? argmax(z + V, n_dur) : 0)];
        if (iters == 0) r.dump_first_step(S2);
        if (k != blank) {
            out.push_back({k, r.confidence(), t, dur});
            std::swap(S, S2);
            if (boost) boost_state = boost->next(boost_state, k);
            last = k;
        }
        run_pred = k != blank;
        ++iters;
        if (global) {
            // A blank of duration 0 changes neither the frame nor the history, so the next step
            // would be identical; it is made to move one frame. A token may stay on its frame,
            // because it changes the predictor state.
            t += (k == blank && dur == 0) ? 1 : dur;
            --budget;
        } else {
            t += dur;
            // Any real advance restarts the count, so sym counts the steps in a row that stayed on
            // this frame.
            if (dur > 0) {
                sym = 0;
            } else {
                ++sym;
                if (w.max_symbols > 0 && sym >= w.max_symbols) {
                    t += 1;  // forced advance
                    sym = 0;
                } else if (k == blank && w.max_symbols > 0 && iters + (w.max_symbols - sym) < cap) {
                    // The same blank would repeat until the forced advance: skip those steps.
                    iters += w.max_symbols - sym;
                    t += 1;
                    sym = 0;
                }
            }
        }
        // A duration can carry t beyond the last frame, so this is tested before the next joint
        // call uses t as a row index.
        if (t >= T) break;
    }
    r.log_summary("decoder", iters, out.size(), T, true);
    // Only the per-frame mode treats the cap as an error; with a global budget, stopping early is
    // an expected end.
    if (!global && iters >= cap)
        return log_error_status(RAVLIN_ERR_BACKEND,
                                "parakeet decoder: hit iteration cap (%lld) \xE2\x80\x94 pathological logits or loop bug",
                                static_cast<long long>(cap));
    return RAVLIN_OK;
}

ravlin_status decode_rnnt_greedy(const HostDecoderWeights& w, const float* enc, int T, int d_enc, int n_threads,
                                 std::vector<TdtToken>& out, const PhraseBoost* boost) {
    if (!enc || T <= 0 || d_enc <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (d_enc != w.joint.d_enc)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", d_enc,
                                w.joint.d_enc);
    StepRunner r(w);
    RAVLIN_TRY(r.build_graphs(decode_threads(n_threads)));
    RAVLIN_TRY(r.project(enc, T, d_enc, "parakeet decoder"));
    RnntPass pass;
    pass.S.reset(static_cast<int>(w.predictor.layers.size()), w.predictor.hidden);
    pass.S2.reset(static_cast<int>(w.predictor.layers.size()), w.predictor.hidden);
    bool capped = false;
    const ravlin_status st = rnnt_loop(r, w, T, 0, usable(boost), true, pass, out, capped);
    // A failed step returns at once, its reason already logged where it arose. A capped pass goes
    // on to the summary first, so the timings are still logged.
    if (st != RAVLIN_OK && !capped) return st;
    r.log_summary("decoder (rnnt)", pass.iters, out.size(), T, false);
    if (capped)
        return log_error_status(
            RAVLIN_ERR_BACKEND, "parakeet decoder (rnnt): hit iteration cap (%lld) \xE2\x80\x94 pathological logits or loop bug",
            static_cast<long long>(iteration_cap(T)));
    return RAVLIN_OK;
}

// Decodes one chunk and carries the predictor over in state and last_token. Both are updated only
// on success, so after a failure they still describe the stream before this chunk. No phrase boost
// is applied here.
ravlin_status decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* enc, int T, int d_enc,
                                           LstmState& state, int32_t& last_token, int32_t frame_offset,
                                           int n_threads, std::vector<TdtToken>& out) {
    if (!enc || T < 1 || d_enc < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (w.head_kind != k_head_rnnt)
        return log_error_status(RAVLIN_ERR_NOT_IMPLEMENTED,
                                "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's "
                                "head is not RNN-T");
    if (d_enc != w.joint.d_enc)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d_enc,
                                w.joint.d_enc);
    StepRunner r(w);
    RAVLIN_TRY(r.build_graphs(decode_threads(n_threads)));
    const size_t L = w.predictor.layers.size(), H = static_cast<size_t>(w.predictor.hidden);
    RnntPass pass;
    // Works on a copy, which is what keeps the caller's state intact if a later step fails.
    pass.S = state;
    pass.last = last_token;
    bool shaped = pass.S.h.size() == L && pass.S.c.size() == L;
    // Every layer's vectors are checked, because predictor_step_ggml refuses a state of another
    // size and the decode would fail instead of starting over.
    for (size_t l = 0; shaped && l < L; ++l) shaped = pass.S.h[l].size() == H && pass.S.c[l].size() == H;
    if (!shaped) {
        // A state of another shape (or none yet) starts the stream afresh.
        pass.S.reset(static_cast<int>(L), static_cast<int>(H));
        pass.last = -1;
    }
    pass.S2.reset(static_cast<int>(L), static_cast<int>(H));
    RAVLIN_TRY(r.project(enc, T, d_enc, "parakeet decoder (rnnt-stream)"));
    bool capped = false;
    if (const ravlin_status st = rnnt_loop(r, w, T, frame_offset, nullptr, false, pass, out, capped); st != RAVLIN_OK) {
        if (capped)
            log_msg(RAVLIN_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%lld)",
                    static_cast<long long>(iteration_cap(T)));
        return st;
    }
    // S is the state before last_token was fed in. The next chunk begins by feeding that token
    // again, which gives the same predictor output as here.
    state = std::move(pass.S);
    last_token = pass.last;
    return RAVLIN_OK;
}

ravlin_status decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int T, int d_enc, int n_threads,
                                std::vector<TdtToken>& out) {
    if (!enc || T <= 0 || d_enc <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (d_enc != w.ctc_d_enc)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc, w.ctc_d_enc);
    const int32_t C = w.ctc_n_classes;
    // Weights built for a transducer head have no CTC vectors, so this catches a decoder that
    // doesn't match the model.
    if (C < 2 || w.ctc_weight.size() != static_cast<size_t>(C) * static_cast<size_t>(d_enc) ||
        w.ctc_bias.size() != static_cast<size_t>(C))
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "parakeet decoder (ctc): model has no CTC head");

    const int64_t t0 = ggml_time_us();
    std::vector<float> logp(static_cast<size_t>(T) * static_cast<size_t>(C));
    // Logits and log-probabilities block by block of a fixed height (the rows do
    // not depend on the thread count), the blocks on threads when that gains.
    const int64_t blocks = (T + kCtcRows - 1) / kCtcRows;
    // With C = 1,025 and d_enc = 1,024 a frame costs 1,049,600 multiply-adds, so 15 frames stay on
    // one thread and 16 reach the threshold of 16,777,216.
    const int64_t macs = static_cast<int64_t>(T) * C * d_enc;
    const int threads = macs < kCtcThreadedMacs ? 1 : decode_threads(n_threads);
    parallel_for_all(static_cast<int>(blocks), threads, [&](int b) {
        // The last block is cut to the rows that remain. Blocks don't overlap in logp, so threads
        // can write without a lock.
        const int64_t r0 = b * kCtcRows, rows = std::min<int64_t>(kCtcRows, T - r0);
        float* out = logp.data() + r0 * C;
        linear_rows(enc + r0 * d_enc, rows, d_enc, w.ctc_weight.data(), w.ctc_bias.data(), C, out, 1);
        log_softmax_rows(out, rows, C);
        return true;
    });
    const int64_t t1 = ggml_time_us();
    if (debug::enabled()) {
        const int64_t row_shape[1] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logp.data(), C, row_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {T, C};
        debug::dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(logp.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }

    CtcGreedyParams params;
    params.blank_id = w.ctc_blank;
    params.with_probability = true;
    params.n_threads = decode_threads(n_threads);
    std::vector<CtcToken> tokens;
    ctc_greedy_decode(logp.data(), T, C, params, tokens);
    out.reserve(out.size() + tokens.size());
    // CTC predicts no lengths, so each token gets a duration of 1, which keeps the result in the
    // same form as the transducer decoders'.
    for (const CtcToken& tok : tokens) out.push_back({tok.id, tok.p, tok.frame, 1});
    log_msg(RAVLIN_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T,
            static_cast<double>(t1 - t0) / 1000.0, static_cast<int>(out.size()));
    return RAVLIN_OK;
}

}  // namespace ravlin::parakeet
