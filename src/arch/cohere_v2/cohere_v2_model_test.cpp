// Cohere v2 models written at tiny sizes, loaded through the C interface: the
// load refusals, sessions, and the load-time preparation of the weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/cohere_v2_fixture.h"
#include "runtime/compute.h"
#include "ggml-cpu.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace cv = ravlin::cohere_v2;
using ravlin::block_test::ScopedEnv;

namespace {

using Geometry = fx::CohereV2Geometry;
using Lines = std::vector<std::pair<int, std::string>>;

// A model file in its own directory.
struct ModelFile {
    // The writer runs once per object and the file is written before the constructor returns, so a
    // test can load it at once. The default arguments give an unedited model of default geometry;
    // the edits change tensors or keys before anything is written.
    explicit ModelFile(const Geometry& g = {}, const fx::CohereV2Tensors& t = {}, const fx::KeyEdit& edit = {}) {
        fx::GgufWriter w;
        fx::cohere_v2_gguf_model(w, g, t, edit);
        path = dir.file("cohere_v2.gguf");
        w.write(path);
    }
    // The directory is a member so that it lives as long as the model file in it. Keep the
    // ModelFile alive while a model loaded from it is in use, because a load without no_mmap may
    // read its weights from the mapped file.
    ravlin::test_seams::TempDir dir;
    std::string path;
};

// One load through the C interface with every log line it wrote.
struct Loaded {
    // Owns the model of one load. A refused load leaves the pointer null, so this call also runs
    // with null.
    ~Loaded() { ravlin_model_free(model); }
    // Downcasts without a check, so call it only after the status has been asserted to be
    // RAVLIN_OK; after a refused load it would dereference null.
    cv::CohereV2Model& cohere() const { return *static_cast<cv::CohereV2Model*>(model); }
    std::vector<std::string> at(int level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : lines)
            if (l == level) out.push_back(text);
        return out;
    }
    // Compares whole lines, not substrings, so the expected text must carry the same prefix that
    // tag() adds.
    bool logged(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.second == text; });
    }
    ravlin_model* model = nullptr;
    ravlin_status status = RAVLIN_OK;
    Lines lines;
};

// Returns a pointer because Loaded frees its model in the destructor: a copied Loaded would free
// the same model twice.
std::unique_ptr<Loaded> load(const std::string& path, bool no_mmap = false) {
    auto out = std::make_unique<Loaded>();
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.no_mmap = no_mmap ? 1 : 0;
    // The capture has to exist before the load call and is read right after it, so that the lines
    // belong to this load alone.
    ravlin::test_seams::LogCapture log;
    out->status = ravlin_model_load_file(path.c_str(), &p, &out->model);
    out->lines = log.lines();
    return out;
}

std::string tag(const std::string& text) { return "cohere_v2: " + text; }

// Tensor list edits of the fixture writer.
std::function<void(std::vector<fx::FixtureTensor>&)> without(std::string name) {
    // Captures the name by value, since the returned function runs later, when the fixture is
    // written, and the parameter is gone by then.
    return [name](std::vector<fx::FixtureTensor>& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& t) { return t.name == name; }), list.end());
    };
}
size_t index_of(const std::vector<fx::FixtureTensor>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return i;
    // Throws instead of returning a marker value, so a misspelled tensor name stops the test
    // rather than indexing past the list.
    throw std::logic_error("no tensor " + name);
}

// Copies a tensor's values out through the backend interface, which also works for data that is
// not directly readable. The buffer is sized for 4-byte floats, so only F32 tensors fit; the type
// expectation reports others but does not stop the read.
std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

TEST(CohereV2Model, LoadsAndOpensSessions) {
    const ModelFile f;
    const auto m = load(f.path);
    // The first error line is added to the failure message. The emptiness test comes first because
    // indexing an empty list would be undefined.
    ASSERT_EQ(m->status, RAVLIN_OK) << (m->at(RAVLIN_LOG_ERROR).empty() ? "" : m->at(RAVLIN_LOG_ERROR)[0]);
    EXPECT_TRUE(m->at(RAVLIN_LOG_ERROR).empty());
    EXPECT_EQ(ravlin_model_roles(m->model), RAVLIN_ROLE_RECOGNITION);
    EXPECT_STREQ(ravlin_model_variant_string(m->model), "cohere-transcribe-2.0");
    ravlin_capabilities caps;
    caps.struct_size = sizeof caps;
    ASSERT_EQ(ravlin_model_get_capabilities(m->model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.timestamp_granularity, RAVLIN_TIMESTAMPS_WORD);
    EXPECT_EQ(caps.max_audio_ms, 0);
    // Walks the feature bits 2 to 11 and expects exactly 2, 3 and 11 to be supported; the bit
    // number is printed on a mismatch.
    for (unsigned bit = 2; bit <= 11; ++bit)
        EXPECT_EQ(ravlin_model_supports(m->model, bit), bit == 2 || bit == 3 || bit == 11) << bit;
    EXPECT_FALSE(m->cohere().backend_name.empty());
    EXPECT_TRUE(m->cohere().mel.has_value());
    EXPECT_TRUE(m->logged(tag("reference-dtype weights: pre-encode depthwise convs keep the im2col form on the CPU")));

    // The context cap is read from a 20-byte record on.
    for (const uint64_t size : {uint64_t{16}, uint64_t{24}}) {
        // The same values are set in both rounds and only struct_size differs. At 16 the record
        // ends before n_ctx, so the 7 must be ignored and the cap stays 0; at 24 the field is
        // covered and the cap becomes 7. The thread count and KV type must arrive in both rounds.
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.struct_size = size;
        sp.n_threads = 2;
        sp.kv_type = 2;
        sp.n_ctx = 7;
        ravlin_session* s = nullptr;
        ASSERT_EQ(ravlin_session_init(m->model, &sp, &s), RAVLIN_OK);
        auto* cs = static_cast<cv::CohereV2Session*>(s);
        EXPECT_EQ(cs->n_ctx_cap, size >= 20 ? 7 : 0) << size;
        EXPECT_EQ(cs->threads, 2);
        EXPECT_EQ(cs->kv_type, 2);
        EXPECT_NE(cs->runner.sched, nullptr);
        // A new session holds no KV caches; they are made when a decode first asks for them.
        EXPECT_TRUE(cs->kv_caches.empty());
        ravlin_session_free(s);
    }
}

TEST(CohereV2Model, SessionsOnlyForItsOwnModels) {
    const ravlin_session_params sp{sizeof(ravlin_session_params), 0, 0, 0};
    ravlin_session* s = nullptr;
    EXPECT_EQ(cv::init_context(nullptr, sp, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    // A plain base-class model stands for a model of another family. Both it and null must be
    // refused with the output pointer left untouched, which is checked once after both calls.
    ravlin_model other;
    EXPECT_EQ(cv::init_context(&other, sp, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

TEST(CohereV2Model, RefusedFilesGiveOneErrorLine) {
    // Declares one token fewer in the header than the tokenizer carries, which must be refused
    // from the metadata rather than from a tensor.
    Geometry short_vocab;
    short_vocab.vocab_size -= 1;
    const std::string V = std::to_string(Geometry{}.vocab_size);
    const struct Case {
        const char* name;
        Geometry g;
        fx::CohereV2Tensors t;
        std::string line;
    } cases[] = {
        {"a missing weight", {}, {.arrange = without("enc.blocks.1.attn.linear_k.weight")},
         "missing tensor \"enc.blocks.1.attn.linear_k.weight\""},
        {"a CTC head stored as F16", {},
         {.retype = [](const std::string& n, int32_t t) { return n == "ts.ctc.weight" ? GGML_TYPE_F16 : t; }},
         "tensor \"ts.ctc.weight\" type mismatch: expected one of {f32}, got f16"},
        {"a feed-forward bias missing while the switch is on", {}, {.arrange = without("enc.blocks.0.ff2.up_proj.bias")},
         "missing tensor \"enc.blocks.0.ff2.up_proj.bias\""},
        {"a pre-encode projection one feature too wide", {},
         {.arrange =
              [](std::vector<fx::FixtureTensor>& list) {
                  // Only the first extent grows, from 16 to 17, and the values are padded with
                  // zeros to the new element count. The data therefore still matches the declared
                  // shape, and the shape check is what refuses the file.
                  fx::FixtureTensor& t = list[index_of(list, "enc.pre_encode.out.weight")];
                  t.ne[0] += 1;
                  t.values.resize(static_cast<size_t>(t.ne[0] * t.ne[1]), 0.0f);
              }},
         "tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=16, got 17"},
        {"a second-stage depthwise kernel missing", {}, {.arrange = without("enc.pre_encode.conv.2.weight")},
         "missing tensor \"enc.pre_encode.conv.2.weight\""},
        {"a boundary block bias missing", {}, {.arrange = without("ts.boundary.blocks.1.pw.bias")},
         "missing tensor \"ts.boundary.blocks.1.pw.bias\""},
        {"no mel filterbank", {}, {.arrange = without("frontend.mel_filterbank")},
         "frontend.mel_filterbank / frontend.window missing or malformed"},
        {"no window", {}, {.arrange = without("frontend.window")},
         "frontend.mel_filterbank / frontend.window missing or malformed"},
        {"a window of the wrong length", {},
         {.arrange =
              [](std::vector<fx::FixtureTensor>& list) {
                  // Drops one value together with one from the extent, 48 to 47, so the tensor is
                  // consistent in itself and fails only against the length the header asks for.
                  fx::FixtureTensor& t = list[index_of(list, "frontend.window")];
                  t.ne[0] -= 1;
                  t.values.pop_back();
              }},
         "tensor \"frontend.window\" has 47 elements, expected 48"},
        {"a header refusal", short_vocab, {},
         "tokenizer has " + V + " tokens, decoder vocab_size " + std::to_string(short_vocab.vocab_size)},
    };
    // Each case must leave the model null and write exactly one error line. Comparing the whole
    // list catches a second, follow-up error as well as a wrong text.
    for (const Case& c : cases) {
        const ModelFile f(c.g, c.t);
        const auto m = load(f.path);
        EXPECT_EQ(m->status, RAVLIN_ERR_GGUF_LOAD) << c.name;
        EXPECT_EQ(m->model, nullptr) << c.name;
        EXPECT_EQ(m->at(RAVLIN_LOG_ERROR), std::vector<std::string>({tag(c.line)})) << c.name;
    }
}

// The flag depends on the encoder's weights alone: one Q8_0 query weight in the encoder sets it,
// while a Q8_0 weight in the decoder or an F16 file does not. The log line names the depthwise
// form that follows from it.
TEST(CohereV2Model, QuantizedEncoderFlag) {
    const struct Case {
        const char* name;
        int32_t matrix_type;
        const char* q_type_name;  // block 0's q weight stored as Q8_0 when set
        bool quantized;
        const char* line;
    } cases[] = {
        {"all F32", GGML_TYPE_F32, nullptr, false, "reference-dtype weights: pre-encode depthwise convs keep the im2col form"},
        {"all F16", GGML_TYPE_F16, nullptr, false, "reference-dtype weights: pre-encode depthwise convs keep the im2col form"},
        {"one Q8_0 query weight", GGML_TYPE_F32, "enc.blocks.0.attn.linear_q.weight", true,
         "quantized weights: pre-encode depthwise convs use the direct op"},
        {"a Q8_0 decoder only", GGML_TYPE_F32, "dec.blocks.0.self_attn.q.weight", false,
         "reference-dtype weights: pre-encode depthwise convs keep the im2col form"},
    };
    for (const Case& c : cases) {
        // Q8_0 stores rows in blocks of 32 values, so a row length must be a multiple of 32. A
        // width of 32 gives exactly one block per row.
        Geometry g;  // 32 wide: whole Q8_0 blocks per row
        g.enc_d_model = g.encoder_d_model = 32;
        g.enc_head_dim = 16;
        g.dec_d_model = 32;
        fx::CohereV2Tensors t{.matrix_type = c.matrix_type};
        if (c.q_type_name) {
            const std::string n = c.q_type_name;
            // Changes the type of the one named tensor and passes the type of the others through.
            // The name is copied into the lambda because n goes out of scope before the file is
            // written.
            t.retype = [n](const std::string& name, int32_t type) { return name == n ? GGML_TYPE_Q8_0 : type; };
        }
        const ModelFile f(g, t);
        const auto m = load(f.path);
        ASSERT_EQ(m->status, RAVLIN_OK) << c.name;
        EXPECT_EQ(m->cohere().quantized_encoder, c.quantized) << c.name;
        EXPECT_TRUE(m->logged(tag(std::string(c.line) + " on the CPU"))) << c.name;
    }
}

// Loads an F16 file and checks three things: the logged count, the type behind each weight slot,
// and the values of one widened tensor.
TEST(CohereV2Model, HalfPrecisionWeightsBecomeF32OnTheCpu) {
    // Every F16 tensor of the file is counted: matrices and convolution kernels.
    const ModelFile f({}, {.matrix_type = GGML_TYPE_F16});
    const auto m = load(f.path);
    ASSERT_EQ(m->status, RAVLIN_OK);
    size_t n = 0;
    int64_t params = 0;
    // The loader's own context still lists the tensors with their stored types after promotion, so
    // the expected count and parameter total are taken from there and not written in as constants.
    for (ggml_tensor* t = ggml_get_first_tensor(m->cohere().weight_ctx); t;
         t = ggml_get_next_tensor(m->cohere().weight_ctx, t))
        if (t->type == GGML_TYPE_F16) ++n, params += ggml_nelements(t);
    ASSERT_GT(n, 0u);
    char line[160];
    std::snprintf(line, sizeof line, "promoted %zu BF16/F16 weights (%.1f M params) to F32", n,
                  static_cast<double>(params) / 1e6);
    EXPECT_TRUE(m->logged(tag(line)));
    // The slots are what the graphs use. After promotion each must point to an F32 tensor,
    // including those that were F32 from the start.
    for (ggml_tensor** s : m->cohere().tensors.all_slots())
        EXPECT_EQ((*s)->type, GGML_TYPE_F32) << ggml_get_name(*s);
    // The widened copies keep their values.
    const ggml_tensor* dw = m->cohere().tensors.enc_blocks[0].dw_w;
    const ggml_tensor* orig = ggml_get_tensor(m->cohere().weight_ctx, "enc.blocks.0.conv.depthwise.weight");
    // The slot must point to a new tensor, not to the stored one. Without this check the value
    // comparison below could compare a tensor with itself.
    ASSERT_NE(dw, orig);
    std::vector<ggml_fp16_t> half(static_cast<size_t>(ggml_nelements(orig)));
    ggml_backend_tensor_get(orig, half.data(), 0, ggml_nbytes(orig));
    const std::vector<float> wide = host(dw);
    // Exact equality is right here because each half-precision value has an exact F32
    // representation.
    for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i], ggml_fp16_to_fp32(half[i])) << i;
}

// Calls the promotion directly on a hand-made model. The backend is the CPU in each case and only
// the kind is varied, so the result shows that the decision is made from primary_kind and needs no
// GPU.
TEST(CohereV2Model, PromotionOnlyOnCpuClassBackends) {
    using ravlin::BackendKind;
    const struct {
        BackendKind kind;
        bool promoted;
    } cases[] = {{BackendKind::none, true},    {BackendKind::cpu, true},    {BackendKind::accel, true},
                 {BackendKind::metal, false},  {BackendKind::vulkan, false}, {BackendKind::cuda, false},
                 {BackendKind::rocm, false},   {BackendKind::sycl, false},  {BackendKind::gpu, false}};
    for (const auto& c : cases) {
        cv::CohereV2Model model;
        model.plan.primary = ggml_backend_cpu_init();
        model.plan.backends = {model.plan.primary};
        model.plan.primary_kind = c.kind;
        // The last field, no_alloc, makes the context hold tensor descriptions only; the data is
        // placed in a backend buffer below. The size leaves room for four descriptions, of which
        // three are used.
        ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(p);
        // One tensor each of F16, BF16 and F32. The first two must both be widened, while the
        // third is a type that needs no change.
        model.tensors.dec_embed = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
        model.tensors.bnd_cls_b = ggml_new_tensor_1d(ctx, GGML_TYPE_BF16, 2);
        model.tensors.ctc_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, model.plan.primary);
        // Zeroes the data so that the conversion reads defined values; only the resulting types
        // are checked here.
        ggml_backend_buffer_clear(buf, 0);
        EXPECT_EQ(cv::promote_weights_to_f32(model), RAVLIN_OK);
        EXPECT_EQ(model.tensors.dec_embed->type, c.promoted ? GGML_TYPE_F32 : GGML_TYPE_F16) << int(c.kind);
        EXPECT_EQ(model.tensors.bnd_cls_b->type, c.promoted ? GGML_TYPE_F32 : GGML_TYPE_BF16) << int(c.kind);
        // The buffer for widened copies must exist exactly when something was promoted, so a GPU
        // kind must not allocate one.
        EXPECT_EQ(model.promoted_buffer != nullptr, c.promoted);
        ravlin::safe_buffer_free(buf);
        ggml_free(ctx);
    }
}

// Batch norm at inference is gamma * (x - mean) / sqrt(var + eps) + beta. It folds into x * scale
// + shift with scale = gamma / sqrt(var + eps) and shift = beta - mean * scale. With var 0.999,
// eps 0.001, gamma 0.4, mean 0.25 and beta 0.1, scale is 0.4 and shift is 0.
TEST(CohereV2Model, BatchNormFoldedIntoScaleAndShift) {
    Geometry g;
    // The same epsilon appears as a literal in the expected value below; change both together.
    g.conv_bn_eps = 1e-3f;
    fx::CohereV2Tensors t;
    t.edit = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name.find(".conv.bn.") == std::string::npos) return false;
        for (size_t i = 0; i < v.size(); ++i) {
            // Mixes the index with the name length so that channels differ, and tensors with names
            // of different length usually do too. For index 1 and a 30-character name this is (7 +
            // 30) % 11 = 4, so r is 4/11.
            const float r = static_cast<float>((i * 7 + name.size()) % 11) / 11.0f;  // in [0, 1)
            // Variances start at 0.25, which keeps the square root well away from zero; the other
            // tensors get values of both signs, so a sign error in the shift shows up.
            v[i] = name.find("running_var") != std::string::npos ? 0.25f + r : r - 0.5f;
        }
        return true;
    };
    const ModelFile f(g, t);
    const auto m = load(f.path);
    ASSERT_EQ(m->status, RAVLIN_OK);
    for (const cv::EncBlock& b : m->cohere().tensors.enc_blocks) {
        const auto gamma = host(b.bn_w), beta = host(b.bn_b), mean = host(b.bn_mean), var = host(b.bn_var);
        const auto scale = host(b.bn_scale), shift = host(b.bn_shift);
        ASSERT_EQ(scale.size(), gamma.size());
        for (size_t c = 0; c < scale.size(); ++c) {
            // Computed in double, so the tolerance of 1e-6 covers the rounding of the stored
            // floats and not that of the expectation.
            const double s = gamma[c] / std::sqrt(double(var[c]) + 1e-3);
            EXPECT_NEAR(scale[c], s, 1e-6) << c;
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-6) << c;
        }
    }
}

TEST(CohereV2Model, PackedAliasesExactlyWhenThePartsLieBackToBack) {
    // Swaps the two entries in the writer's list. All tensors are still present and valid, but q,
    // k and v no longer lie in that order, so the alias for block 0 must be given up while block 1
    // keeps its own.
    const auto swap_qk = [](std::vector<fx::FixtureTensor>& list) {
        std::swap(list[index_of(list, "enc.blocks.0.attn.linear_q.weight")],
                  list[index_of(list, "enc.blocks.0.attn.linear_k.weight")]);
    };
    const auto pad_after = [](const std::string& name) {
        return [name](std::vector<fx::FixtureTensor>& list) {
            // Inserts eight unused floats directly behind the named tensor. The model still loads,
            // but the neighbours no longer touch.
            const size_t at = index_of(list, name) + 1;
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at),
                        fx::FixtureTensor{"padding", {8}, std::vector<float>(8, 0.0f), GGML_TYPE_F32});
        };
    };
    Geometry no_bias;
    // Without biases none of the four encoder gate+up pairs is packed, although the attention and
    // decoder aliases stay. The fixture has two encoder blocks with two feed-forward parts each,
    // hence the 4.
    no_bias.enc_mlp_bias = false;
    const struct Case {
        const char* name;
        Geometry g;
        fx::CohereV2Tensors t;
        bool no_mmap;
        bool enc0_qkv, enc_gate_up, dec0_qkv, dec0_gate_up;
        const char* line;
    } cases[] = {
        {"mapped", {}, {}, false, true, true, true, true, "encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
        {"copied", {}, {}, true, true, true, true, true, "encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
        {"widened from F16", {}, {.matrix_type = GGML_TYPE_F16}, false, true, true, true, true,
         "encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
        {"no feed-forward biases", no_bias, {}, false, true, false, true, true,
         "encoder qkv 2/2, gate+up 0/4; decoder qkv 2/2, gate+up 2/2"},
        {"k stored before q", {}, {.arrange = swap_qk}, false, false, true, true, true,
         "encoder qkv 1/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
        {"padding between q and k", {}, {.arrange = pad_after("enc.blocks.0.attn.linear_q.weight")}, true, false, true,
         true, true, "encoder qkv 1/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
        {"padding between the decoder's gate and up", {}, {.arrange = pad_after("dec.blocks.0.ffn.gate_proj.weight")},
         false, true, true, true, false, "encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 1/2"},
    };
    // Each case checks the aliases of block 0 and the totals in the log line. A broken layout must
    // only lose its alias, never fail the load.
    for (const Case& c : cases) {
        const ModelFile f(c.g, c.t);
        const auto m = load(f.path, c.no_mmap);
        ASSERT_EQ(m->status, RAVLIN_OK) << c.name;
        const cv::Weights& w = m->cohere().tensors;
        const cv::EncBlock& e = w.enc_blocks[0];
        const cv::DecBlock& d = w.dec_blocks[0];
        // Confirms that the case really ran with the intended storage. For the F16 file the slot
        // points to a widened copy outside the mapping, so the promotion buffer is accepted in its
        // place.
        EXPECT_EQ(m->cohere().weights.is_mapped(w.dec_embed) || m->cohere().promoted_buffer, !c.no_mmap) << c.name;
        EXPECT_EQ(e.qkv_w != nullptr, c.enc0_qkv) << c.name;
        EXPECT_EQ(e.ff1_gate_up_w != nullptr && e.ff1_gate_up_b != nullptr, c.enc_gate_up) << c.name;
        EXPECT_EQ(d.self_qkv_w != nullptr, c.dec0_qkv) << c.name;
        EXPECT_EQ(d.ffn_gate_up_w != nullptr, c.dec0_gate_up) << c.name;
        EXPECT_TRUE(m->logged(tag(std::string("packed (aliased, no copy): ") + c.line))) << c.name;
        if (e.qkv_w) {
            // The alias starts at q and holds q, k and v row after row.
            EXPECT_EQ(e.qkv_w->data, e.q_w->data);
            EXPECT_EQ(e.qkv_w->ne[0], e.q_w->ne[0]);
            // The three parts have the same shape, so the alias has three times the rows of q at
            // the same row length.
            EXPECT_EQ(e.qkv_w->ne[1], 3 * e.q_w->ne[1]);
            const auto all = host(e.qkv_w), v = host(e.v_w);
            // Since v is the last part, its values must equal the tail of the alias. This fails if
            // the alias has the right size but covers other data.
            EXPECT_TRUE(std::equal(v.begin(), v.end(), all.end() - static_cast<std::ptrdiff_t>(v.size())));
        }
        if (e.ff1_gate_up_b) { EXPECT_EQ(e.ff1_gate_up_b->ne[0], 2 * e.ff1_gate_b->ne[0]); }
    }
}

TEST(CohereV2Model, AliasConcatRefusesPartsThatDoNotTile) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_init_params p{16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    // With F32 the first tensor takes 8 * 4 * 4 = 128 bytes and v1 takes 16 * 4 = 64, so their
    // ends fall on aligned addresses and b and v2 can follow without a gap.
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    ggml_tensor* c = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);  // another first extent
    ggml_tensor* v1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_tensor* v2 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // Created after the allocation, so it has a description but no buffer.
    ggml_tensor* unplaced = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    ggml_init_params q{16 * ggml_tensor_overhead(), nullptr, true};
    // The aliases get a context of their own; it holds descriptions that point into the data of
    // the parts and must not be used once that buffer is freed.
    ggml_context* out = ggml_init(q);

    ggml_tensor* ab = cv::alias_concat(out, {a, b});
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->ne[0], 8);
    // Matrices are joined along the second extent: 4 rows and 2 rows give 6 at an unchanged row
    // length of 8. Vectors are joined along the first, 16 + 8 = 24.
    EXPECT_EQ(ab->ne[1], 6);
    EXPECT_EQ(ab->data, a->data);
    ggml_tensor* vv = cv::alias_concat(out, {v1, v2});
    ASSERT_NE(vv, nullptr);
    EXPECT_EQ(vv->ne[0], 24);
    EXPECT_EQ(cv::alias_concat(out, {b, a}), nullptr);         // out of order
    EXPECT_EQ(cv::alias_concat(out, {b, c}), nullptr);         // another first extent
    EXPECT_EQ(cv::alias_concat(out, {v2, h}), nullptr);        // another type
    EXPECT_EQ(cv::alias_concat(out, {a, nullptr}), nullptr);   // a missing part
    EXPECT_EQ(cv::alias_concat(out, {unplaced, a}), nullptr);  // no buffer
    // The view takes 4 of the 8 columns of b but keeps its row stride of 32 bytes, so 16 bytes are
    // skipped after each row.
    EXPECT_EQ(cv::alias_concat(out, {a, ggml_view_2d(ctx, b, 4, 2, b->nb[1], 0)}), nullptr);  // not contiguous

    // Descriptions of the aliases go first, then the data they point to, and the backend that owns
    // the buffer type last.
    ggml_free(out);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(backend);
}
