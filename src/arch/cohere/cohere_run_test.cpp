// Cohere ASR runs on generated models: decoders whose tokens follow from the
// weights by hand (a positional script, or a head bias that always wins).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "core/seams/test_family.h"
#include "encdec/encdec_run_test_support.h"
#include "fixtures/cohere_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::encdec::test::LoadedModel;
using ravlin::encdec::test::tone;

namespace {

// Ids of the fixture vocabulary: <unk>, <|endoftext|>, ▁, the seven task
// pieces, <|en|>, <|de|>, then ▁h ▁he ▁hel ▁hell ▁hello and ▁w ... ▁world.
constexpr int32_t kEos = 1, kHello = 16, kWorld = 21;
constexpr int kPrompt = 10;

fx::CohereGeometry geometry(int32_t max_seq_len = 64) {
    fx::CohereGeometry g;
    g.max_seq_len = max_seq_len;
    return g;
}

auto scripted(const std::vector<std::pair<int, int32_t>>& script, int32_t max_seq_len = 64) {
    return [=](fx::GgufWriter& w) {
        const fx::CohereGeometry g = geometry(max_seq_len);
        const int32_t V = fx::cohere_vocab(g).size();
        fx::cohere_gguf_model(w, g, GGML_TYPE_F32, 1,
                              fx::scripted_decoder(fx::cohere_decoder_script(), g.dec_hidden, V, max_seq_len, script));
    };
}

auto constant(int32_t token, int32_t max_seq_len = 64) {
    return [=](fx::GgufWriter& w) {
        fx::cohere_gguf_model(w, geometry(max_seq_len), GGML_TYPE_F32, 1,
                              fx::constant_decoder(fx::cohere_decoder_script(), token));
    };
}

}  // namespace

TEST(CohereRun, ScriptedTokensBecomeTheText) {
    LoadedModel m(scripted({{kPrompt - 1, kHello}, {kPrompt, kWorld}, {kPrompt + 1, kEos}}));
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    ASSERT_EQ(m.run(tone()), RAVLIN_OK);
    EXPECT_EQ(m.text(), "hello world");
    EXPECT_EQ(m.raw_text(), " hello world");
    EXPECT_EQ(ravlin_n_segments(m.session), 1);
}
