/*
 * Describes the stored tensors of a FastConformer encoder and Transformer decoder as a table,
 * binds them to the handles in `Weights`, and prepares the loaded weights for the graphs. The
 * table holds symbolic sizes, which `dims_of` turns into numbers for one geometry, so a single
 * table per family can serve models of different sizes. `load_model_weights` drives the load in a
 * fixed order: front end, tensor records, binding, backends, data, then the rewrites that need the
 * data. Those rewrites put derived tensors in contexts and buffers owned by the `Model`, whose
 * destructor also releases what a half-finished load left behind. Sessions are created separately
 * and point back at the model.
 */
#include "encdec/encdec_model.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <stdexcept>

#include "base/log.h"
#include "graph/conformer_block.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::encdec {
namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<Weights>;
using Table = weights::TensorTable<Weights, Geometry>;

// Indices into `weights::Dims`. The table names a size by its index and `dims_of` supplies the
// value, so a new size needs an entry in both places.
enum : int { kD, kFF, kHd, kI, kV, kC, kCF, kK, kDh, kH, kPos, kEncLayers, kDecLayers, kD2 };

// Turns a geometry into the numbers behind the symbolic extents. The divisors are checked first,
// so a zero factor or head count gives a size of 0 instead of a division by zero.
weights::Dims dims_of(const Geometry& g, int) {
    weights::Dims d{};
    const int32_t C = g.encoder.subsampling_channels;
    d[kD] = g.encoder.d_model, d[kFF] = g.encoder.d_ff, d[kHd] = g.decoder.d_model, d[kI] = g.decoder.d_ff;
    // The subsampling output is C channels of num_mels / subsampling_factor bins.
    const int32_t factor = g.encoder.subsampling_factor;
    // The bins are divided before the channels are multiplied in, so a remainder is dropped: 256
    // channels, 80 mels and factor 8 give 256 x 10 = 2560 inputs for the subsampling's output
    // projection.
    d[kV] = g.vocab, d[kC] = C, d[kCF] = factor > 0 ? int64_t{C} * (g.num_mels / factor) : 0;
    d[kK] = g.encoder.conv_kernel;
    d[kDh] = g.encoder.n_heads > 0 ? g.encoder.d_model / g.encoder.n_heads : 0;
    d[kH] = g.encoder.n_heads, d[kPos] = g.decoder.max_positions;
    d[kEncLayers] = g.encoder.n_layers, d[kDecLayers] = g.decoder.n_layers, d[kD2] = int64_t{2} * g.encoder.d_model;
    return d;
}

constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

// Names live as long as the tables that point at them.
const char* keep(const std::string& s) {
    // A deque leaves its existing elements where they are on push_back, so pointers handed out
    // earlier stay valid. A vector would move its strings when it grows and leave the table with
    // dangling names.
    static std::deque<std::string> pool;
    pool.push_back(s);
    return pool.back().c_str();
}
// join("enc.blocks.%d", "conv.bn.bias") gives "enc.blocks.%d.conv.bn.bias"; the %d stays in the
// name as the place of the block number.
const char* join(const char* a, const char* b) { return keep(std::string(a) + "." + b); }

using Slot = ggml_tensor*& (*)(Weights&, int);

// A slot maps the weights and a block number to the handle to fill. The ENC and DEC slots index
// their vector without a range check, so the group's resize function must have run before they are
// called.
#define ENC(member) RAVLIN_SLOT(Weights, enc[static_cast<size_t>(block)].member)
#define DEC(member) RAVLIN_SLOT(Weights, dec[static_cast<size_t>(block)].member)
#define TOP(member) RAVLIN_SLOT(Weights, member)

Spec f32(const char* name, weights::Extent n, Fill fill, Slot slot) {
    return Spec{name, vec(n), 1, Kinds::f32, fill, slot};
}
// Extents follow ggml's order, input width first: matrix(name, D, FF) describes a tensor with ne =
// [D, FF], which maps D values to FF.
Spec matrix(const char* name, weights::Extent in, weights::Extent out, Slot slot) {
    return Spec{name, mat(in, out), 2, Kinds::matrix, Fill::matrix, slot};
}

}  // namespace

// Builds the groups in a fixed order: subsampling, encoder blocks, bridge, decoder embedding,
// decoder blocks, final norm and head. A group starts with the index of its repeat count, or -1
// when its tensors exist once. The bridge is included for every family; `table_for` drops it for a
// geometry without one.
Table make_tensor_table(const Family& fam) {
    const DecoderNames& n = fam.names;
    const auto D = dim(kD), FF = dim(kFF), Hd = dim(kHd), I = dim(kI), C = dim(kC);
    Table t{fam.tag, dims_of, {}};
    // Kernel extents are width, height, input channels, output channels. The single input channel
    // fits conv.0, which reads the one-channel mel image, and also the depthwise conv.2 and
    // conv.5, which filter each of the C channels separately.
    const std::array<weights::Extent, 4> k33 = {fixed(3), fixed(3), fixed(1), C};
    // The 1 x 1 kernels mix all C channels, which the depthwise convolutions before them keep
    // apart.
    const std::array<weights::Extent, 4> k11 = {fixed(1), fixed(1), C, C};
    t.groups.push_back({-1,
                        {
                            Spec{"enc.pre_encode.conv.0.weight", k33, 4, Kinds::kernel, Fill::kernel, TOP(pre.conv0_w)},
                            f32("enc.pre_encode.conv.0.bias", C, Fill::bias, TOP(pre.conv0_b)),
                            Spec{"enc.pre_encode.conv.2.weight", k33, 4, Kinds::kernel, Fill::kernel, TOP(pre.conv2_w)},
                            f32("enc.pre_encode.conv.2.bias", C, Fill::bias, TOP(pre.conv2_b)),
                            Spec{"enc.pre_encode.conv.3.weight", k11, 4, Kinds::kernel, Fill::kernel, TOP(pre.conv3_w)},
                            f32("enc.pre_encode.conv.3.bias", C, Fill::bias, TOP(pre.conv3_b)),
                            Spec{"enc.pre_encode.conv.5.weight", k33, 4, Kinds::kernel, Fill::kernel, TOP(pre.conv5_w)},
                            f32("enc.pre_encode.conv.5.bias", C, Fill::bias, TOP(pre.conv5_b)),
                            Spec{"enc.pre_encode.conv.6.weight", k11, 4, Kinds::kernel, Fill::kernel, TOP(pre.conv6_w)},
                            f32("enc.pre_encode.conv.6.bias", C, Fill::bias, TOP(pre.conv6_b)),
                            matrix("enc.pre_encode.out.weight", dim(kCF), D, TOP(pre.out_w)),
                            f32("enc.pre_encode.out.bias", D, Fill::bias, TOP(pre.out_b)),
                        }});
    const char* b = "enc.blocks.%d";
    // One set of names serves all encoder blocks. `pointwise1` produces 2 x D channels while the
    // depthwise kernel expects D, because the gated linear unit of a Conformer block halves them
    // in between. The function at the end of the group sizes `w.enc` with empty blocks, so handles
    // from an earlier binding are dropped.
    t.groups.push_back(
        {kEncLayers,
         {
             f32(join(b, "norm_ff1.weight"), D, Fill::ones, ENC(norm_ff1_w)),
             f32(join(b, "norm_ff1.bias"), D, Fill::zeros, ENC(norm_ff1_b)),
             matrix(join(b, "ff1.linear1.weight"), D, FF, ENC(ff1_w1)),
             f32(join(b, "ff1.linear1.bias"), FF, Fill::bias, ENC(ff1_b1)),
             matrix(join(b, "ff1.linear2.weight"), FF, D, ENC(ff1_w2)),
             f32(join(b, "ff1.linear2.bias"), D, Fill::bias, ENC(ff1_b2)),
             f32(join(b, "norm_attn.weight"), D, Fill::ones, ENC(norm_attn_w)),
             f32(join(b, "norm_attn.bias"), D, Fill::zeros, ENC(norm_attn_b)),
             matrix(join(b, "attn.linear_q.weight"), D, D, ENC(q_w)),
             f32(join(b, "attn.linear_q.bias"), D, Fill::bias, ENC(q_b)),
             matrix(join(b, "attn.linear_k.weight"), D, D, ENC(k_w)),
             f32(join(b, "attn.linear_k.bias"), D, Fill::bias, ENC(k_b)),
             matrix(join(b, "attn.linear_v.weight"), D, D, ENC(v_w)),
             f32(join(b, "attn.linear_v.bias"), D, Fill::bias, ENC(v_b)),
             matrix(join(b, "attn.linear_out.weight"), D, D, ENC(out_w)),
             f32(join(b, "attn.linear_out.bias"), D, Fill::bias, ENC(out_b)),
             matrix(join(b, "attn.linear_pos.weight"), D, D, ENC(pos_w)),
             Spec{join(b, "attn.pos_bias_u"), mat(dim(kDh), dim(kH)), 2, Kinds::f32, Fill::bias, ENC(pos_bias_u)},
             Spec{join(b, "attn.pos_bias_v"), mat(dim(kDh), dim(kH)), 2, Kinds::f32, Fill::bias, ENC(pos_bias_v)},
             f32(join(b, "norm_conv.weight"), D, Fill::ones, ENC(norm_conv_w)),
             f32(join(b, "norm_conv.bias"), D, Fill::zeros, ENC(norm_conv_b)),
             Spec{join(b, "conv.pointwise1.weight"), {fixed(1), D, dim(kD2)}, 3, Kinds::kernel, Fill::kernel,
                  ENC(pw1_w)},
             f32(join(b, "conv.pointwise1.bias"), dim(kD2), Fill::bias, ENC(pw1_b)),
             Spec{join(b, "conv.depthwise.weight"), {dim(kK), fixed(1), D}, 3, Kinds::kernel, Fill::kernel,
                  ENC(dw_w)},
             f32(join(b, "conv.depthwise.bias"), D, Fill::bias, ENC(dw_b)),
             Spec{join(b, "conv.pointwise2.weight"), {fixed(1), D, D}, 3, Kinds::kernel, Fill::kernel, ENC(pw2_w)},
             f32(join(b, "conv.pointwise2.bias"), D, Fill::bias, ENC(pw2_b)),
             f32(join(b, "conv.bn.weight"), D, Fill::ones, ENC(bn_w)),
             f32(join(b, "conv.bn.bias"), D, Fill::bias, ENC(bn_b)),
             f32(join(b, "conv.bn.running_mean"), D, Fill::bias, ENC(bn_mean)),
             f32(join(b, "conv.bn.running_var"), D, Fill::ones, ENC(bn_var)),
             f32(join(b, "norm_ff2.weight"), D, Fill::ones, ENC(norm_ff2_w)),
             f32(join(b, "norm_ff2.bias"), D, Fill::zeros, ENC(norm_ff2_b)),
             matrix(join(b, "ff2.linear1.weight"), D, FF, ENC(ff2_w1)),
             f32(join(b, "ff2.linear1.bias"), FF, Fill::bias, ENC(ff2_b1)),
             matrix(join(b, "ff2.linear2.weight"), FF, D, ENC(ff2_w2)),
             f32(join(b, "ff2.linear2.bias"), D, Fill::bias, ENC(ff2_b2)),
             f32(join(b, "norm_out.weight"), D, Fill::ones, ENC(norm_out_w)),
             f32(join(b, "norm_out.bias"), D, Fill::zeros, ENC(norm_out_b)),
         },
         [](Weights& w, int count) { w.enc.assign(static_cast<size_t>(count), EncoderBlock{}); }});

    // This must remain the third group pushed, since `k_bridge_group` (2) is the position
    // `table_for` erases. Inserting a group before it means changing that constant.
    t.groups.push_back({-1,
                        {
                            matrix(join(n.bridge, "weight"), D, Hd, TOP(bridge_w)),
                            f32(join(n.bridge, "bias"), Hd, Fill::bias, TOP(bridge_b)),
                        }});
    std::vector<Spec> top = {
        matrix("dec.embed.token.weight", Hd, dim(kV), TOP(token_embd)),
        Spec{"dec.embed.pos_enc", mat(Hd, dim(kPos)), 2, Kinds::f32, Fill::table, TOP(pos_enc)},
        f32("dec.embed.norm.weight", Hd, Fill::ones, TOP(embed_norm_w)),
        f32("dec.embed.norm.bias", Hd, Fill::zeros, TOP(embed_norm_b)),
    };
    t.groups.push_back({-1, top});

    const char* d = n.block;
    // Builds the eight specs of one attention, which differ between self and cross attention in
    // the middle part of the name and in the slots. Cross-attention keys and values also take
    // inputs of width Hd, which is why an encoder of another width needs the bridge.
    auto attn = [&](const char* kind, auto q_w, auto q_b, auto k_w, auto k_b, auto v_w, auto v_b, auto o_w, auto o_b) {
        const char* p = join(d, kind);
        return std::vector<Spec>{
            matrix(join(p, "q.weight"), Hd, Hd, q_w), f32(join(p, "q.bias"), Hd, Fill::bias, q_b),
            matrix(join(p, "k.weight"), Hd, Hd, k_w), f32(join(p, "k.bias"), Hd, Fill::bias, k_b),
            matrix(join(p, "v.weight"), Hd, Hd, v_w), f32(join(p, "v.bias"), Hd, Fill::bias, v_b),
            matrix(keep(std::string(p) + "." + n.attn_out + ".weight"), Hd, Hd, o_w),
            f32(keep(std::string(p) + "." + n.attn_out + ".bias"), Hd, Fill::bias, o_b),
        };
    };
    std::vector<Spec> dec = {
        f32(keep(std::string(d) + "." + n.norm_self + ".weight"), Hd, Fill::ones, DEC(norm_self_w)),
        f32(keep(std::string(d) + "." + n.norm_self + ".bias"), Hd, Fill::zeros, DEC(norm_self_b)),
    };
    for (const Spec& s : attn("self_attn", DEC(self_attn.q_w), DEC(self_attn.q_b), DEC(self_attn.k_w),
                              DEC(self_attn.k_b), DEC(self_attn.v_w), DEC(self_attn.v_b), DEC(self_attn.out_w),
                              DEC(self_attn.out_b)))
        dec.push_back(s);
    dec.push_back(f32(keep(std::string(d) + "." + n.norm_cross + ".weight"), Hd, Fill::ones, DEC(norm_cross_w)));
    dec.push_back(f32(keep(std::string(d) + "." + n.norm_cross + ".bias"), Hd, Fill::zeros, DEC(norm_cross_b)));
    for (const Spec& s : attn("cross_attn", DEC(cross_attn.q_w), DEC(cross_attn.q_b), DEC(cross_attn.k_w),
                              DEC(cross_attn.k_b), DEC(cross_attn.v_w), DEC(cross_attn.v_b), DEC(cross_attn.out_w),
                              DEC(cross_attn.out_b)))
        dec.push_back(s);
    dec.push_back(f32(keep(std::string(d) + "." + n.norm_ff + ".weight"), Hd, Fill::ones, DEC(norm_ff_w)));
    dec.push_back(f32(keep(std::string(d) + "." + n.norm_ff + ".bias"), Hd, Fill::zeros, DEC(norm_ff_b)));
    dec.push_back(matrix(keep(std::string(d) + "." + n.ff_in + ".weight"), Hd, I, DEC(ff_in_w)));
    dec.push_back(f32(keep(std::string(d) + "." + n.ff_in + ".bias"), I, Fill::bias, DEC(ff_in_b)));
    dec.push_back(matrix(keep(std::string(d) + "." + n.ff_out + ".weight"), I, Hd, DEC(ff_out_w)));
    dec.push_back(f32(keep(std::string(d) + "." + n.ff_out + ".bias"), Hd, Fill::bias, DEC(ff_out_b)));
    t.groups.push_back(
        {kDecLayers, dec, [](Weights& w, int count) { w.dec.assign(static_cast<size_t>(count), DecoderBlock{}); }});

    std::vector<Spec> tail = {
        f32(join(n.final_norm, "weight"), Hd, Fill::ones, TOP(final_norm_w)),
        f32(join(n.final_norm, "bias"), Hd, Fill::zeros, TOP(final_norm_b)),
    };
    // A tied head has no spec, so `w.head_w` stays null and the token embedding, which has the
    // same [Hd, V] shape, takes its place. The head bias is in the table either way.
    if (n.head_w) tail.push_back(matrix(n.head_w, Hd, dim(kV), TOP(head_w)));
    tail.push_back(f32(n.head_b, dim(kV), Fill::bias, TOP(head_b)));
    t.groups.push_back({-1, tail});
    return t;
}

#undef ENC
#undef DEC
#undef TOP

// ---- load --------------------------------------------------------------------

Model::~Model() {
    // Each buffer is released before the context that holds the headers of its tensors. Contexts
    // can still be null here when a load stopped before creating them.
    enc_qkv.free();
    safe_buffer_free(qbias_buffer);
    if (qbias_ctx) ggml_free(qbias_ctx);
    safe_buffer_free(bn_buffer);
    if (bn_ctx) ggml_free(bn_ctx);
    safe_buffer_free(pw_buffer);
    if (pw_ctx) ggml_free(pw_ctx);
    if (weight_ctx) ggml_free(weight_ctx);
    qbias_buffer = bn_buffer = pw_buffer = nullptr;
    qbias_ctx = bn_ctx = pw_ctx = weight_ctx = nullptr;
}

// Frees the session's own KV cache; the model it points to is left alone.
Session::~Session() { kv.free(); }

namespace {

// Logs the message and yields the load error, so a caller can return it in one statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Builds the mel front end from the header settings plus the filterbank and window tables the
// model may store. A real FFT of 512 points has 257 bins, so 80 mels call for 80 x 257 = 20560
// filterbank values. Reader results of 2 and above end the load; lower ones let it go on.
ravlin_status build_frontend(Loader& loader, Model& m) {
    const FrontendHParams& fe = m.frontend;
    const char* tag = m.family->tag;
    MelConfig cfg = mel_config(fe);
    const size_t bins = static_cast<size_t>(fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                 static_cast<size_t>(fe.num_mels) * bins, tag, cfg.mel_filterbank);
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             static_cast<size_t>(fe.win_length), tag, cfg.window_values);
    if (r >= 2) return RAVLIN_ERR_GGUF_LOAD;
    m.mel.reset();
    try {
        // The constructor reports unusable settings by throwing. The exception is turned into a
        // status here, and `m.mel` is then left empty.
        m.mel.emplace(cfg);
    } catch (const std::invalid_argument& e) {
        return fail("%s: front-end settings refused (%s)", tag, e.what());
    }
    return RAVLIN_OK;
}

// Host copy of an F32 backend tensor.
std::vector<float> host_of(const ggml_tensor* t) {
    // The byte count assumes four bytes per element, so the tensor must be F32, and it must
    // already have its data: call this after the weights are loaded.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Two F32 tensors per block in one buffer on `backend`; null context on failure.
ggml_context* pair_context(size_t blocks) {
    // The context holds tensor headers without data (the last field is no_alloc). It has room for
    // two tensors per block, so a caller that creates more must enlarge it; the caller also
    // allocates the buffer.
    ggml_init_params p{2 * blocks * ggml_tensor_overhead() + 256, nullptr, true};
    return ggml_init(p);
}

// At inference batch norm is a fixed linear map per channel, so its four statistics reduce to x *
// scale + shift. With weight 2, bias 1, mean 3 and variance 4, scale is about 1 and shift about
// -2: an input of 5 gives 3, the same as 2 x (5 - 3) / 2 + 1. After a failure the destructor of
// `Model` frees what was made.
ravlin_status fuse_batch_norm(Model& m) {
    if (m.w.enc.empty()) return RAVLIN_OK;
    m.bn_ctx = pair_context(m.w.enc.size());
    if (!m.bn_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    const int64_t D = m.geo.encoder.d_model;
    for (EncoderBlock& b : m.w.enc) {
        b.bn_scale = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
        b.bn_shift = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
    }
    // This allocates the tensors that exist in the context at this moment, so all of them are
    // created in the loop above before any is filled in the loop below.
    m.bn_buffer = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.plan.backends.back());
    if (!m.bn_buffer) return RAVLIN_ERR_OUT_OF_MEMORY;
    for (EncoderBlock& b : m.w.enc) {
        const auto w = host_of(b.bn_w), bias = host_of(b.bn_b), mean = host_of(b.bn_mean), var = host_of(b.bn_var);
        std::vector<float> scale(w.size()), shift(w.size());
        for (size_t c = 0; c < w.size(); ++c) {
            // The small constant sits inside the root, so a channel with zero variance is divided
            // by about 0.0032 rather than by zero.
            scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = bias[c] - mean[c] * scale[c];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return RAVLIN_OK;
}

// u + q_bias and v + q_bias in place of the positional biases; the query bias goes.
ravlin_status fuse_q_bias(Model& m) {
    // Relative attention uses the query in two sums, (q + u) with the keys and (q + v) with the
    // positions. The query bias can therefore move into u and v without changing the scores, which
    // saves an addition in each block.
    if (m.w.enc.empty()) return RAVLIN_OK;
    m.qbias_ctx = pair_context(m.w.enc.size());
    if (!m.qbias_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    // The new tensors wait here because the block handles must keep pointing at the old biases
    // until their values have been read.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
    for (EncoderBlock& b : m.w.enc) {
        ggml_tensor* u = ggml_new_tensor(m.qbias_ctx, GGML_TYPE_F32, ggml_n_dims(b.pos_bias_u), b.pos_bias_u->ne);
        ggml_tensor* v = ggml_new_tensor(m.qbias_ctx, GGML_TYPE_F32, ggml_n_dims(b.pos_bias_v), b.pos_bias_v->ne);
        ggml_set_name(u, ggml_get_name(b.pos_bias_u));
        ggml_set_name(v, ggml_get_name(b.pos_bias_v));
        made.emplace_back(u, v);
    }
    m.qbias_buffer = ggml_backend_alloc_ctx_tensors(m.qbias_ctx, m.plan.primary);
    if (!m.qbias_buffer) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Marks the buffer as weights, which ggml's scheduler considers when it places the operations
    // that read them.
    ggml_backend_buffer_set_usage(m.qbias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (size_t i = 0; i < m.w.enc.size(); ++i) {
        EncoderBlock& b = m.w.enc[i];
        const auto q = host_of(b.q_b);
        auto u = host_of(b.pos_bias_u), v = host_of(b.pos_bias_v);
        // The bias is flat while u and v are [head width, heads], but the elements lie in the same
        // order. With width 1024 and 8 heads, k = 130 is element 2 of head 1 in all three.
        for (size_t k = 0; k < q.size() && k < u.size(); ++k) u[k] += q[k], v[k] += q[k];
        ggml_backend_tensor_set(made[i].first, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_set(made[i].second, v.data(), 0, v.size() * sizeof(float));
        b.pos_bias_u = made[i].first;
        b.pos_bias_v = made[i].second;
        // Cleared so that the bias is not added a second time with the query projection.
        b.q_b = nullptr;
    }
    log_msg(RAVLIN_LOG_INFO, "%s: fused Q bias into pos_u/pos_v for %zu encoder blocks", m.family->tag, m.w.enc.size());
    return RAVLIN_OK;
}

ravlin_status promote_pointwise(Model& m) {
    // Collects the F16 pointwise kernels; other types and the depthwise kernels stay as they are.
    // A slot carries the address of the block's handle, so `w.enc` must not be resized while the
    // list is in use.
    std::vector<load_common::ConvPwF32Slot> slots;
    for (EncoderBlock& b : m.w.enc)
        for (ggml_tensor** t : {&b.pw1_w, &b.pw2_w})
            if ((*t)->type == GGML_TYPE_F16) slots.push_back({t, *t});
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, slots, m.family->tag, &m.pw_ctx, &m.pw_buffer);
}

}  // namespace

// Works on a copy, so the family's table stays complete for other geometries. In the result the
// groups after the bridge move down by one.
Table table_for(const Table& table, const Geometry& geo) {
    Table t = table;
    if (!geo.bridge) t.groups.erase(t.groups.begin() + k_bridge_group);
    return t;
}

// Expects `family`, `geo` and `frontend` to be filled from the header. Binding needs just the
// tensor records and comes before the data, while the fusions read values and must follow
// `load_weights`. A step that fails ends the load, and whatever `m` holds by then is released with
// it.
ravlin_status load_model_weights(Loader& loader, const ravlin_model_load_params& params, const Table& table,
                                 Model& m, bool fuse_q) {
    const char* tag = m.family->tag;
    RAVLIN_TRY(build_frontend(loader, m));
    // A context that the caller has already placed in the model is kept.
    if (!m.weight_ctx) m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(weights::bind_tensors(m.weight_ctx, table_for(table, m.geo), m.geo, m.w));
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, tag, m.plan));
    m.adopt_primary_backend_name();
    RAVLIN_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m.weight_ctx, m.plan, &params, tag,
                                         m.weights));
    RAVLIN_TRY(fuse_batch_norm(m));
    if (fuse_q) RAVLIN_TRY(fuse_q_bias(m));
    RAVLIN_TRY(promote_pointwise(m));
    std::vector<conformer::QkvSlots> slots;
    // Stacking comes last so that it sees the final handles: after the Q-bias fusion `b.q_b` is
    // null here. The addresses of `qkv_w` and `qkv_b` are passed so that the stacked tensors can
    // be stored in the block.
    for (EncoderBlock& b : m.w.enc) slots.push_back({b.q_w, b.q_b, b.k_w, b.k_b, b.v_w, b.v_b, b.out_w, &b.qkv_w, &b.qkv_b});
    return conformer::stack_qkv(m.plan.primary, slots, m.enc_qkv, tag);
}

// The session keeps a plain pointer to the model, so the model must outlive it. `n_ctx` is stored
// as given, and the KV cache is left empty here.
Session* new_session(const Model& m, const ravlin_session_params& params) {
    auto* s = new Session();
    s->model = const_cast<Model*>(&m);
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->n_ctx_cap = params.n_ctx;
    // Flash attention in the encoder starts off on Metal and on elsewhere; the decoder starts with
    // it on. The environment is applied afterwards so that it can override both defaults.
    s->flash_attn_enc = m.plan.primary_kind != BackendKind::metal;
    s->flash_attn_dec = true;
    flash::apply_env_overrides(s->flash_attn_enc, s->flash_attn_dec);
    return s;
}

}  // namespace ravlin::encdec
