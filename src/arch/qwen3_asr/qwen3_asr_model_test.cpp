// Whole model files through the C interface: the weight table, the load's
// refusals with their one error line each, and sessions.
#include <gtest/gtest.h>

#include "arch/qwen3_asr/qwen3_asr_test_support.h"

namespace q = ravlin::qwen3_asr;
namespace fx = ravlin::fixtures;
using q::test::Loaded;
using q::test::LoadOptions;

namespace {

// Changes of one tensor: drop it, or give it other extents or another type.
fx::Qwen3AsrTensors change(const std::string& name, std::function<bool(std::vector<int64_t>&, int32_t&)> f) {
    // The hook acts only on the tensor called name; others pass through unchanged with true. For
    // the named one, f edits the extents and the type in place, and its result decides whether the
    // tensor stays: false leaves it out of the file.
    fx::Qwen3AsrTensors t;
    t.change = [name, f](const std::string& n, std::vector<int64_t>& ne, int32_t& type, std::vector<float>& v) {
        if (n != name) return true;
        const size_t before = v.size();
        const bool keep = f(ne, type);
        int64_t count = 1;
        for (int64_t e : ne) count *= e;
        // The values must match the new extents, so they are refilled only when the element count
        // changes. Taking the token embedding from {16, V} to {8, V} halves the count and refills;
        // a change of type alone keeps the count and the values.
        if (static_cast<size_t>(count) != before) v.assign(static_cast<size_t>(count), 0.01f);
        return keep;
    };
    return t;
}
fx::Qwen3AsrTensors drop(const std::string& name) {
    return change(name, [](std::vector<int64_t>&, int32_t&) { return false; });
}
fx::Qwen3AsrTensors retype(const std::string& name, int32_t type) {
    return change(name, [type](std::vector<int64_t>&, int32_t& t) {
        t = type;
        return true;
    });
}
fx::Qwen3AsrTensors reshape(const std::string& name, std::vector<int64_t> ne) {
    return change(name, [ne](std::vector<int64_t>& n, int32_t&) {
        n = ne;
        return true;
    });
}

// A decoder 32 wide: rows of Q8_0 blocks.
fx::Qwen3AsrGeometry wide() {
    // ggml's Q8_0 packs 32 values to a block and needs row lengths that are a multiple of that.
    // The 16-wide rows of tiny() would not fill one block, so the cases that retype to Q8_0 start
    // from this geometry.
    fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    g.decoder.hidden_size = 32;
    g.decoder.intermediate_size = 64;
    return g;
}

}  // namespace

TEST(Qwen3AsrModel, LoadsBindsAndOpensSessions) {
    const fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    // The two settings differ in the cache's element type: 0 is expected to give F16 and 1 to give
    // F32, as checked below.
    for (int32_t kv_type : {0, 1}) {
        SCOPED_TRACE(kv_type);
        LoadOptions o;
        o.kv_type = kv_type;
        Loaded l(g, o);
        // An ASSERT, because l.m() and l.s() below need a load that succeeded.
        ASSERT_EQ(l.status, RAVLIN_OK) << (l.errors.empty() ? "" : l.errors[0]);
        EXPECT_TRUE(l.errors.empty());
        const q::QwenAsrModel& m = l.m();
        EXPECT_EQ(m.variant, "qwen3-asr");
        EXPECT_EQ(m.backend_name, "CPU");
        EXPECT_TRUE(m.mel.has_value());
        // Every table entry bound, every block's gate and up packed.
        ravlin::weights::for_each_tensor(
            q::qwen3_asr_tensor_table(), m.hparams,
            [&](const auto& spec, const std::string& name, const std::vector<int64_t>&, int block) {
                // slot() wants mutable weights, while the model is const here; the cast serves
                // only to read the bound pointer.
                EXPECT_NE(spec.slot(const_cast<q::QwenAsrWeights&>(m.weights), block), nullptr) << name;
            });
        for (const auto& b : m.weights.dec.blocks) {
            // Gate and up share one tensor, stacked along ne[1], which is why that extent is twice
            // the intermediate size.
            ASSERT_NE(b.gate_up, nullptr);
            EXPECT_EQ(b.gate_up->ne[0], m.hparams.decoder.hidden_size);
            EXPECT_EQ(b.gate_up->ne[1], 2 * m.hparams.decoder.intermediate_size);
        }
        const q::QwenAsrSession& s = l.s();
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_EQ(s.kv.k->type, kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
        EXPECT_TRUE(s.enc_use_flash && s.dec_use_flash);
        // Opening a session leaves the cache for batches unallocated.
        EXPECT_EQ(s.kv_batched.k, nullptr);
    }
    // A 16-byte session record has no n_ctx: the model's maximum stands.
    LoadOptions model_only;
    model_only.session = false;
    Loaded l(g, model_only);
    ASSERT_EQ(l.status, RAVLIN_OK);
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    // 700 differs from the model's maximum, so the limits read back below show whether the field
    // was read or ignored.
    sp.n_ctx = 700;
    for (uint64_t size : {uint64_t{16}, uint64_t{sizeof sp}}) {
        // struct_size says how much of the record counts. With 16 the 700 is still in memory but
        // lies past the declared end, so 4096 comes back; with the full size 700 does.
        sp.struct_size = size;
        ravlin_session* s = nullptr;
        ASSERT_EQ(ravlin_session_init(l.model, &sp, &s), RAVLIN_OK);
        ravlin_session_limits lim{};
        lim.struct_size = sizeof lim;
        ASSERT_EQ(ravlin_session_get_limits(s, &lim), RAVLIN_OK);
        EXPECT_EQ(lim.n_ctx, size == 16 ? 4096 : 700);
        ravlin_session_free(s);
    }
}

TEST(Qwen3AsrModel, EveryWeightRefusalIsALoadErrorWithItsLine) {
    const fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    const int32_t V = fx::qwen3_asr_vocab(g).size();
    const std::string V_text = std::to_string(V);
    // Returns a hook that sets one metadata key in the writer, so a case can change the header and
    // leave the tensors as they are.
    const auto set_u32 = [](std::string key, uint32_t v) {
        return [key, v](fx::GgufWriter& w) { w.set_u32(key, v); };
    };
    // Each case changes one thing in a file that otherwise loads. Ids run from 0 to V - 1, so an
    // audio id of V is the first value outside, and V + 7 shows that the message prints the id
    // itself and not the limit. The Q8_0 embedding is the one case with an empty message: that
    // type is accepted.
    const struct {
        const char* name;
        fx::Qwen3AsrGeometry geometry;
        fx::Qwen3AsrTensors tensors;
        std::function<void(fx::GgufWriter&)> keys;
        std::string message;  // empty: the file loads
    } cases[] = {
        {"a missing convolution bias", g, drop("enc.conv.1.bias"), {},
         "qwen3_asr: missing tensor \"enc.conv.1.bias\""},
        {"an F16 norm", g, retype("enc.blocks.0.norm_attn.weight", GGML_TYPE_F16), {},
         "qwen3_asr: tensor \"enc.blocks.0.norm_attn.weight\" type mismatch: expected one of {f32}, got f16"},
        {"a projection of another width", g, reshape("enc.conv_out.weight", {8, 8}), {},
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=4, got 8"},
        {"no token embedding", g, drop("dec.token_embd.weight"), {},
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"a token embedding of another width", g, reshape("dec.token_embd.weight", {8, V}), {},
         "qwen3_asr: dec.token_embd.weight ne[0]=8, expected 16"},
        {"a token embedding of another vocabulary", g, reshape("dec.token_embd.weight", {16, V - 1}), {},
         "qwen3_asr: dec.token_embd.weight ne[1]=" + std::to_string(V - 1) + ", expected " + V_text},
        {"a token embedding with a third extent", g, reshape("dec.token_embd.weight", {16, V, 2}), {},
         "qwen3_asr: dec.token_embd.weight ne[2]=2, expected 1"},
        {"a Q8_0 token embedding", wide(), retype("dec.token_embd.weight", GGML_TYPE_Q8_0), {}, ""},
        {"gate F16 and up Q8_0 in one block", wide(), retype("dec.blocks.0.ffn.up.weight", GGML_TYPE_Q8_0), {},
         "qwen3_asr: ffn gate/up dtype mismatch at layer 0 (0 vs 8)"},
        {"an audio id outside the vocabulary", g, {}, set_u32("stt.qwen3_asr.audio_token_id", V),
         "qwen3_asr: stt.qwen3_asr.audio_token_id (" + V_text + ") is outside the vocabulary (" + V_text + ")"},
        {"an audio end id outside the vocabulary", g, {}, set_u32("stt.qwen3_asr.audio_end_token_id", V + 7),
         "qwen3_asr: stt.qwen3_asr.audio_end_token_id (" + std::to_string(V + 7) + ") is outside the vocabulary (" +
             V_text + ")"},
        {"no sample rate", g, {}, set_u32("stt.frontend.sample_rate", 0),
         "qwen3_asr: frontend sample_rate and hop_length must be positive"},
        {"no hop", g, {}, set_u32("stt.frontend.hop_length", 0),
         "qwen3_asr: frontend sample_rate and hop_length must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadOptions o;
        o.tensors = c.tensors;
        o.keys = c.keys;
        // The refusals belong to the load, so no session is needed.
        o.session = false;
        const Loaded l(c.geometry, o);
        if (c.message.empty()) {
            EXPECT_EQ(l.status, RAVLIN_OK);
            EXPECT_TRUE(l.errors.empty());
        } else {
            EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
            // Comparing whole vectors also fixes the number of lines: a second error line would
            // fail the case just as a wrong text would.
            EXPECT_EQ(l.errors, std::vector<std::string>{c.message});
        }
        // The header alone reads nothing the refusals look at.
        o.metadata_only = true;
        // Same geometry, tensors and keys as the load above, so a file refused there must still
        // open here when only its metadata is asked for.
        const Loaded header(c.geometry, o);
        EXPECT_EQ(header.status, RAVLIN_OK) << (header.errors.empty() ? "" : header.errors[0]);
    }
}

// The token embedding has its own lookup: it takes any matrix type (it is the
// head too) and refuses the others by name; integer rows aborted in ggml.
TEST(Qwen3AsrModel, TokenEmbeddingTypes) {
    // The checks are shared test support; this family supplies its own tensor table and the prefix
    // its error lines carry.
    ravlin::audio_llm::test::expect_token_embedding_types(q::qwen3_asr_tensor_table(), "qwen3_asr");
}
