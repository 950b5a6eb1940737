// Loading a realtime model through the C interface, its weight refusals, and
// the delay-conditioning graph against the double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_test_support.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_reference.h"
#include "arch/voxtral_realtime/voxtral_realtime_test_support.h"
#include "fixtures/voxtral_fixture.h"

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;
using namespace ravlin::voxtral::test;

using ravlin::voxtral_realtime::test::host;
using ravlin::voxtral_realtime::test::RealtimeLoaded;
using ravlin::voxtral_realtime::test::RealtimeOptions;

TEST(VoxtralRealtimeLoad, LoadsThroughTheCInterface) {
    const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK) << (l.errors.empty() ? "" : l.errors.back());
    ravlin_capabilities caps;
    // The struct is uninitialised until this call, so it has to come before the getter.
    ravlin_capabilities_init(&caps);
    ASSERT_EQ(ravlin_model_get_capabilities(l.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.supports_streaming, 1);
    EXPECT_EQ(caps.supports_spec_decode, 1);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.sample_rate, 16000);
    const vr::Model& m = l.m();
    EXPECT_EQ(m.specials.streaming_pad_id, fx::VoxtralVocab::k_streaming_pad);
    EXPECT_EQ(m.weights.dec.output, nullptr);  // tied head
    // An ASSERT, since the next line indexes the second entry. There is one entry for each decoder
    // layer.
    ASSERT_EQ(m.weights.ada.size(), 2u);
    EXPECT_NE(m.weights.ada[1].linear_2, nullptr);
    EXPECT_EQ(ggml_nelements(m.weights.inv_freq), 16);
    EXPECT_FLOAT_EQ(m.hparams.frontend.global_log_mel_max, 1.5f);
    // Read before the run below, so this is the cache size the session starts with.
    EXPECT_EQ(l.s().kv.n_ctx, vr::k_first_decoder_positions);
    EXPECT_TRUE(vr::accepts_ext_kind(l.model, RAVLIN_EXT_SLOT_STREAM, vr::k_ext_kind));
    // Random weights decode a second of silence into one segment of that second.
    const std::vector<float> pcm(16000, 0.0f);
    // Null stands for the run parameters here, and the run must succeed without them.
    ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), RAVLIN_OK);
    ASSERT_EQ(l.s().segments.size(), 1u);
    // 16000 samples at 16000 Hz last 1000 ms, so the segment must end where the audio ends,
    // whatever text the random weights give.
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
}

// Each case spoils either a header key or one tensor and leaves the other at its default, so a
// refusal can be traced to a single cause.
TEST(VoxtralRealtimeLoad, WeightLoadRefusals) {
    const std::string rates = "voxtral_realtime: frontend sample_rate and hop_length must be positive";
    const struct {
        const char* what;
        Edit keys;
        fx::TensorChange change;
        std::string message;  // empty: the binder's message naming `change.name`
    } cases[] = {
        {"no sample rate", set_u32("stt.frontend.sample_rate", 0), fx::TensorChange{}, rates},
        {"no hop", set_u32("stt.frontend.hop_length", 0), fx::TensorChange{}, rates},
        {"a vocabulary of another size", set_u32("stt.voxtral_realtime.decoder.vocab_size", 7), fx::TensorChange{},
         "voxtral_realtime: tokenizer vocab (" + std::to_string(fx::voxtral_vocab().size()) +
             ") != decoder vocab_size (7)"},
        {"no inverse frequencies", {}, fx::TensorChange::drop("dec.time_embed.inv_freq"), ""},
        {"an ada projection of another type", {}, fx::TensorChange::retype("dec.blocks.1.ada.linear_2.weight"), ""},
        {"no encoder down bias", {}, fx::TensorChange::drop("enc.blocks.0.ffn.down.bias"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RealtimeOptions o;
        o.keys = c.keys;
        o.tensors.change = c.change;
        // The load is meant to fail, so there is no model to open a session on.
        o.session = false;
        const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny(), o);
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        // One refusal must log exactly one line. The ASSERT also guards the errors[0] below.
        ASSERT_EQ(l.errors.size(), 1u);
        if (!c.message.empty())
            EXPECT_EQ(l.errors[0], c.message);
        else
            EXPECT_NE(l.errors[0].find(c.change.name), std::string::npos) << l.errors[0];
    }
}

// Calls build_weights on tensors made in memory, so no model file is written.
TEST(VoxtralRealtimeLoad, GateAndUpOfOneLayerMustShareTheirType) {
    const vr::HParams hp = fx::voxtral_realtime_hparams_of(fx::VoxtralRealtimeGeometry::tiny());
    const struct {
        const char* retyped;
        const char* message;
    } cases[] = {
        {"enc.blocks.1.ffn.up.weight", "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"},
        {"dec.blocks.0.ffn.gate.weight", "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retyped);
        // The last field is no_alloc: tensors get a name, type and shape but no data. That is
        // enough here, because binding is refused on types before any weight is used.
        ggml_init_params ip{16 * 1024 * 1024, nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        // Only gives make_tensors something to fill. The weights under test are those that
        // build_weights binds afresh from ctx.
        vr::Weights w;
        ravlin::weights::make_tensors(vr::tensor_table(), hp, w,
                                      [&](const auto&, const std::string& name, const std::vector<int64_t>& ne, int) {
                                          // Only the named tensor becomes F16 and its partner
                                          // stays F32, so the pair disagrees in that one layer.
                                          // The message is about the mismatch, so F16 by itself is
                                          // not what gets refused.
                                          const ggml_type type = name == c.retyped ? GGML_TYPE_F16 : GGML_TYPE_F32;
                                          ggml_tensor* t =
                                              ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
                                          // build_weights receives just the context, so the name
                                          // is what links a tensor to its place in the model.
                                          ggml_set_name(t, name.c_str());
                                          return t;
                                      });
        vr::Weights bound;
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(vr::build_weights(ctx, hp, bound), RAVLIN_ERR_GGUF_LOAD);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().second, c.message);
        // Comes after the log comparison, so that anything this call might log cannot become the
        // last line.
        EXPECT_EQ(vr::build_weights(nullptr, hp, bound), RAVLIN_ERR_INVALID_ARGUMENT);
        // The tensors live in this context, so the pointers in w and bound are dead from here on.
        ggml_free(ctx);
    }
}

TEST(VoxtralRealtimeAda, ScalesGraphMatchesTheReference) {
    const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Model& m = l.m();
    vr::Session& s = l.s();
    const int H = m.hparams.decoder.hidden_size, A = m.hparams.time.ada_hidden;
    // Copies the weights to host floats for the reference. Entry i of ada belongs with decoder
    // block i, because the scales of a layer are multiplied into that block's norm_ffn weight.
    std::vector<vr::reference::AdaLayer> layers;
    for (size_t i = 0; i < m.weights.ada.size(); ++i)
        layers.push_back({host(m.weights.ada[i].linear_1), host(m.weights.ada[i].linear_2),
                          host(m.weights.dec.blocks[i].norm_ffn)});
    const std::vector<float> inv_freq = host(m.weights.inv_freq);

    // Each delay differs from the one before, so the scales have to be computed anew each time.
    // Zero comes last because the check after the loop repeats it. A header may not name 0 as its
    // default delay, but this function accepts it.
    for (int delay : {30, 6, 0}) {
        SCOPED_TRACE(delay);
        ASSERT_EQ(vr::compute_ada_scales(s, m, delay), RAVLIN_OK);
        ASSERT_NE(s.ada_scales, nullptr);
        EXPECT_STREQ(ggml_get_name(s.ada_scales), "ada.scale_all");
        // The session remembers which delay its scales belong to.
        EXPECT_EQ(s.ada_delay, delay);
        const std::vector<float> got = host(s.ada_scales);
        // Both results run layer after layer with H values each, so they can be compared index by
        // index.
        const ravlin::block_test::Vec want = vr::reference::ada_scales(delay, inv_freq, layers, H, A);
        ASSERT_EQ(got.size(), want.size());
        // The largest error is held against the largest reference value, not element by element:
        // with a peak of 2, each value may be off by 2e-4. Entries near zero would otherwise need
        // an accuracy that floats cannot give.
        double err = 0.0, norm = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            err = std::max(err, std::abs(double(got[i]) - want[i]));
            norm = std::max(norm, std::abs(want[i]));
        }
        EXPECT_LE(err, 1e-4 * norm);
    }
    // The same delay again keeps the computed scales.
    const ggml_tensor* kept = s.ada_scales;
    ASSERT_EQ(vr::compute_ada_scales(s, m, 0), RAVLIN_OK);
    // Compares pointers and not values: the session must still hold the very tensor from the last
    // pass of the loop.
    EXPECT_EQ(s.ada_scales, kept);
}
