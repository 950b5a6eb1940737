// The session limit of every audio-language-model family is what its run
// requires: a clip of exactly the reported maximum is accepted, one ms more
// is refused with 17. Tiny generated models; a reduced context keeps the
// longest clip short.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "core/seams/test_files.h"
#include "encdec/encdec_run_test_support.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/voxtral_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
using ravlin::test_seams::LogCapture;
using ravlin::encdec::test::LoadedModel;

namespace {

struct Family {
    const char* name;
    std::function<void(fx::GgufWriter&)> write;
    int32_t n_ctx;      // the session's context cap
    bool exact_above;   // the run refuses one ms more (false: the refusal also depends on the text)
};

// A tone of exactly `ms` milliseconds at 16 kHz.
std::vector<float> clip(int64_t ms) {
    std::vector<float> pcm(static_cast<size_t>(ms * 16));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return pcm;
}

}  // namespace

TEST(AudioLlmLimits, ReportedMaximumIsWhatTheRunAccepts) {
    const Family families[] = {
        {"qwen3_asr", [](fx::GgufWriter& w) { fx::qwen3_asr_gguf_model(w, fx::Qwen3AsrGeometry::tiny()); }, 300, true},
        {"moss", [](fx::GgufWriter& w) { fx::moss_gguf_model(w, fx::MossGeometry::tiny()); }, 300, true},
        {"canary_qwen", [](fx::GgufWriter& w) { fx::canary_qwen_gguf_model(w, fx::CanaryQwenGeometry::tiny()); },
         300, true},
        {"voxtral", [](fx::GgufWriter& w) { fx::voxtral_gguf_model(w, fx::VoxtralGeometry::tiny()); }, 500, true},
        {"granite", [](fx::GgufWriter& w) { fx::granite_gguf_model(w, fx::GraniteGeometry::tiny()); }, 440, true},
        {"granite_nar", [](fx::GgufWriter& w) { fx::granite_nar_gguf_model(w, fx::GraniteNarGeometry::tiny()); },
         300, false},
        {"funasr_nano", [](fx::GgufWriter& w) { fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny()); },
         305, true},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        LoadedModel m(f.write, f.n_ctx);
        ASSERT_EQ(m.load_status, RAVLIN_OK);
        ravlin_session_limits lim;
        ravlin_session_limits_init(&lim);
        ASSERT_EQ(ravlin_session_get_limits(m.session, &lim), RAVLIN_OK);
        EXPECT_EQ(lim.n_ctx, f.n_ctx);
        ASSERT_GT(lim.max_audio_ms, 0);
        EXPECT_NE(m.run(clip(lim.max_audio_ms)), RAVLIN_ERR_AUDIO_TOO_LONG) << lim.max_audio_ms << " ms";
        if (f.exact_above) {
            LogCapture log;
            EXPECT_EQ(m.run(clip(lim.max_audio_ms + 1)), RAVLIN_ERR_AUDIO_TOO_LONG) << lim.max_audio_ms + 1 << " ms";
        }
    }
}

TEST(AudioLlmLimits, LongestClipIsTheLastMillisecondThatFits) {
    namespace al = ravlin::audio_llm;
    // One token per started 80 ms (1280 samples) plus 10: 20 positions hold
    // 10 tokens, 800 ms.
    const al::ContextNeed per_80ms = [](int64_t n) { return (n + 1279) / 1280 + 10; };
    EXPECT_EQ(al::longest_clip_ms(per_80ms, 20, 16000), 800);
    EXPECT_EQ(al::longest_clip_ms(per_80ms, 11, 16000), 80);
    EXPECT_EQ(al::longest_clip_ms(per_80ms, 10, 16000), 0) << "not even one sample fits";
    // Clips below 100 ms are too short to run: below their need nothing runs.
    const al::ContextNeed from_100ms = [](int64_t n) { return n < 1600 ? 0 : n / 160; };
    EXPECT_EQ(al::longest_clip_ms(from_100ms, 9, 16000), 0);
    EXPECT_EQ(al::longest_clip_ms(from_100ms, 10, 16000), 109);
    EXPECT_EQ(al::longest_clip_ms(per_80ms, 20, 0), 0);
    EXPECT_EQ(al::longest_clip_ms({}, 20, 16000), 0);
    // A need that is unknown (negative) fits nothing.
    EXPECT_EQ(al::longest_clip_ms([](int64_t) { return int64_t{-1}; }, 1 << 20, 16000), 0);
    // A step of a whole 30-s window: the limit is the window's end.
    const al::ContextNeed windows = [](int64_t n) { return (n + 479999) / 480000 * 375 + 50; };
    EXPECT_EQ(al::longest_clip_ms(windows, 850, 16000), 60000);
}
