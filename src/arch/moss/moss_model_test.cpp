// Moss models generated here, loaded through the C interface: the record, the
// weights bound from the table and every refusal of a tensor or file id.
#include <gtest/gtest.h>

#include "arch/moss/moss_test_support.h"

namespace mo = ravlin::moss;
namespace fx = ravlin::fixtures;
using mo::test::Loaded;
using mo::test::LoadOptions;

// The tiny geometry fixes every expected value here: one encoder block, one decoder block and a
// head that shares the token embedding.
TEST(MossModel, LoadsThroughTheCInterface) {
    const Loaded l(fx::MossGeometry::tiny());
    // ASSERT ends the test on a failed load, since each later line reads the loaded model through
    // l.m().
    ASSERT_EQ(l.status, RAVLIN_OK) << (l.errors.empty() ? "" : l.errors.front());
    EXPECT_EQ(l.m().arch, &mo::arch);
    EXPECT_STREQ(l.m().arch->name, "moss");
    EXPECT_EQ(l.m().variant, mo::k_default_variant);
    ravlin_capabilities caps;
    // The size is the one field the test sets before the query; the others are read only after the
    // status came back OK.
    caps.struct_size = sizeof caps;
    ASSERT_EQ(ravlin_model_get_capabilities(l.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, mo::moss_max_audio_ms(l.m().hparams).ms);
    EXPECT_GT(caps.max_audio_ms, 0);
    // Diarization and, with the suffix rebuilt from its instruction, hotwords.
    EXPECT_TRUE(l.m().features & (uint64_t{1} << RAVLIN_FEATURE_DIARIZATION));
    // The feature code is a bit index, so the one is widened to 64 bits before the shift; a plain
    // int could not reach an index above 31.
    EXPECT_TRUE(l.m().features & (uint64_t{1} << RAVLIN_FEATURE_VOCABULARY));
    const mo::MossWeights& w = l.m().weights;
    ASSERT_EQ(w.enc.size(), 1u);
    EXPECT_EQ(w.enc[0].attn.k_b, nullptr);  // the key projection has no bias
    // Read together with the check above it: the query bias is bound while the key bias stays
    // null, so the null comes from the table and not from biases being skipped as a whole.
    EXPECT_NE(w.enc[0].attn.q_b, nullptr);
    ASSERT_EQ(w.dec.blocks.size(), 1u);
    EXPECT_NE(w.dec.blocks[0].gate_up, nullptr);
    EXPECT_EQ(w.dec.output, nullptr);  // tied head
    EXPECT_TRUE(l.m().mel.has_value());

    // Without the instruction keys the suffix cannot be rebuilt around hotwords. The file must
    // still load and only lose the vocabulary feature.
    fx::MossGeometry other = fx::MossGeometry::tiny();
    other.instruction_keys = false;
    const Loaded plain(other);
    ASSERT_EQ(plain.status, RAVLIN_OK);
    EXPECT_FALSE(plain.m().features & (uint64_t{1} << RAVLIN_FEATURE_VOCABULARY));
}

TEST(MossModel, RefusesTensorsAndIdsThatDoNotFit) {
    const fx::LmVocab v = fx::moss_vocab(fx::MossGeometry::tiny());
    // Builds a tensor edit for one name: a null f leaves the tensor out of the file, while any
    // other f may change its extents and type.
    const auto change = [](std::string name, std::function<void(std::vector<int64_t>&, int32_t&)> f) {
        fx::MossTensors t;
        // name and f are captured by value because the closure is stored in t and runs long after
        // change has returned.
        t.change = [name, f](const std::string& n, std::vector<int64_t>& ne, int32_t& type, std::vector<float>& values) {
            if (n != name) return true;
            if (!f) return false;  // dropped
            f(ne, type);
            // The data must match the edited extents. Widening the embedding from 16 to 17 adds
            // one value per vocabulary row, and resize fills the new ones with zero.
            int64_t count = 1;
            for (int64_t e : ne) count *= e;
            values.resize(static_cast<size_t>(count), 0.0f);
            return true;
        };
        return t;
    };
    const struct {
        const char* name;
        fx::MossTensors tensors;
        std::function<void(fx::GgufWriter&)> keys;
        ravlin_status status;
        std::string error;  // the load's first error line (empty: loads)
    } cases[] = {
        {"a missing token embedding", change("dec.token_embd.weight", nullptr), {}, RAVLIN_ERR_GGUF_LOAD,
         "moss: missing tensor \"dec.token_embd.weight\""},
        {"a token embedding of other extents",
         change("dec.token_embd.weight", [](std::vector<int64_t>& ne, int32_t&) { ne[0] += 1; }), {},
         RAVLIN_ERR_GGUF_LOAD,
         "moss: dec.token_embd.weight shape [17," + std::to_string(v.size()) + "], expected [16," +
             std::to_string(v.size()) + "]"},
        {"a token embedding of any type", change("dec.token_embd.weight", [](std::vector<int64_t>&, int32_t& t) {
             // The embedding is looked up by find_token_embd, which takes any matrix type, so this
             // edit has to load without an error line.
             t = GGML_TYPE_BF16;
         }),
         {}, RAVLIN_OK, ""},
        {"gate and up of different types",
         change("dec.blocks.0.ffn.up.weight", [](std::vector<int64_t>&, int32_t& t) { t = GGML_TYPE_F16; }), {},
         RAVLIN_ERR_GGUF_LOAD, "moss: ffn gate/up dtype mismatch at layer 0"},
        {"a missing encoder tensor", change("enc.blocks.0.attn.v.bias", nullptr), {}, RAVLIN_ERR_GGUF_LOAD, ""},
        {"an audio placeholder outside the vocabulary", {},
         [&](fx::GgufWriter& w) { w.set_u32("stt.moss.audio_token_id", static_cast<uint32_t>(v.size())); },
         RAVLIN_ERR_GGUF_LOAD,
         "moss: stt.moss.audio_token_id (" + std::to_string(v.size()) + ") is outside the vocabulary (" +
             std::to_string(v.size()) + ")"},
        {"a digit outside the vocabulary", {},
         [&](fx::GgufWriter& w) {
             std::vector<int32_t> digits = fx::moss_prompt(fx::MossGeometry::tiny()).digits;
             // Valid ids run from 0 to size - 1. One digit of the ten is moved out, and the
             // message must name its index, 3.
             digits[3] = v.size() + 2;
             w.set_arr_i32("stt.moss.digit_tokens", digits);
         },
         RAVLIN_ERR_GGUF_LOAD,
         "moss: stt.moss.digit_tokens[3] (" + std::to_string(v.size() + 2) + ") is outside the vocabulary (" +
             std::to_string(v.size()) + ")"},
        {"a zero sample rate", {}, [](fx::GgufWriter& w) { w.set_u32("stt.frontend.sample_rate", 0); },
         RAVLIN_ERR_GGUF_LOAD, "moss: frontend sample_rate and hop_length must be positive"},
        // Every run failed in the encoder: a chunk is padded to its full length.
        {"a chunk longer than the positional table", {},
         [](fx::GgufWriter& w) { w.set_u32("stt.frontend.n_samples", 5120); }, RAVLIN_ERR_GGUF_LOAD,
         "moss: a chunk of 5120 samples (stt.frontend.n_samples) gives 16 encoder frames, more than "
         "stt.moss.encoder.max_source_positions (8)"},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadOptions o;
        o.tensors = c.tensors;
        o.keys = c.keys;
        // Every refusal happens while loading, so no session is opened.
        o.session = false;
        const Loaded l(fx::MossGeometry::tiny(), o);
        EXPECT_EQ(l.status, c.status);
        if (c.status == RAVLIN_OK) {
            EXPECT_TRUE(l.errors.empty());
        } else {
            ASSERT_FALSE(l.errors.empty());
            // A refusal with an empty expected line, as for the missing encoder tensor, must still
            // log an error, but its wording is left open.
            if (!c.error.empty()) {
                EXPECT_EQ(l.errors.front(), c.error);
            }
        }
    }
}

TEST(MossModel, SessionsOpenOnlyOnTheirModel) {
    const Loaded l(fx::MossGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    // The load asked for no context size, so this is the 2048 that init_context hands to
    // new_session.
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
    EXPECT_TRUE(l.s().enc_use_flash);
    EXPECT_TRUE(l.s().dec_use_flash);
    ravlin_session* none = nullptr;
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    fx::GgufWriter w;
    // The slot is called directly through the arch record with no model; it must answer with a
    // status and leave the output pointer null.
    EXPECT_EQ(mo::arch.init_context(nullptr, sp, &none), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

// Any matrix type of the token embedding is taken; integer rows aborted in ggml.
TEST(MossModel, TokenEmbeddingTypes) {
    ravlin::audio_llm::test::expect_token_embedding_types(mo::moss_tensor_table(), "moss");
}
