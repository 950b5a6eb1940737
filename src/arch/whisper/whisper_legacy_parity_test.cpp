// A legacy whisper.cpp file and a GGUF file holding the same weights load into
// the same model and decode to the same tokens, segments, texts and traces.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "arch/whisper/whisper_test_support.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;
namespace wh = ravlin::whisper;

namespace {

// Writes one generated weight set in both formats and loads each, so any difference comes from the
// loaders. The files are declared before the models and therefore outlive them, as members are
// destroyed in reverse order.
struct Pair {
    wh::testing::TempFile legacy{"ravlin_parity_bin_"};
    wh::testing::TempFile gguf{"ravlin_parity_gguf_"};
    wh::testing::ModelPtr from_legacy, from_gguf;

    Pair(int32_t n_vocab, int32_t matrix_type) {
        const fx::LegacyWhisperFile file = fx::whisper_legacy_model(fx::WhisperGeometry::small(n_vocab), matrix_type, 3);
        fx::write_legacy(legacy.path, file);
        fx::GgufWriter w;
        fx::whisper_gguf_from_legacy(w, file);
        w.write(gguf.path);
        ravlin_status a = RAVLIN_OK, b = RAVLIN_OK;
        from_legacy = wh::testing::load_cpu(legacy.path, &a);
        from_gguf = wh::testing::load_cpu(gguf.path, &b);
        // ASSERT_EQ can't be used in a constructor, because it returns from the function; the test
        // checks the two pointers instead.
        EXPECT_EQ(a, RAVLIN_OK);
        EXPECT_EQ(b, RAVLIN_OK);
    }
};

// Compares settings that the legacy loader derives from the vocabulary size and the multilingual
// flag with those the GGUF loader reads from keys.
void expect_same_model(const wh::WhisperModel& a, const wh::WhisperModel& b) {
    const wh::WhisperHParams &x = a.hparams, &y = b.hparams;
    EXPECT_EQ(x.decoder_start_token_id, y.decoder_start_token_id);
    EXPECT_EQ(x.no_timestamps_token_id, y.no_timestamps_token_id);
    EXPECT_EQ(x.prev_sot_token_id, y.prev_sot_token_id);
    EXPECT_EQ(x.transcribe_token_id, y.transcribe_token_id);
    EXPECT_EQ(x.translate_token_id, y.translate_token_id);
    EXPECT_EQ(x.suppress_tokens, y.suppress_tokens);
    EXPECT_EQ(x.begin_suppress_tokens, y.begin_suppress_tokens);
    EXPECT_EQ(a.lang_codes, b.lang_codes);
    EXPECT_EQ(a.lang_token_ids, b.lang_token_ids);
    EXPECT_EQ(a.tok.eos_id, b.tok.eos_id);
    EXPECT_EQ(a.caps.supports_lang_detect, b.caps.supports_lang_detect);
    EXPECT_EQ(a.caps.supports_translate, b.caps.supports_translate);
}

TEST(WhisperLegacyParity, LegacyAndGgufFilesDecodeAlike) {
    struct Run {
        const char* name;
        const char* language;
        int timestamps;
        std::function<void(ravlin_whisper_run_ext&)> ext;
    };
    // The first two runs set temperature_inc to 0, which leaves no higher temperature to retry at.
    // The third allows retries, and the shared seed lets both sessions draw the same samples.
    const Run runs[] = {
        {"greedy with timestamps", "en", RAVLIN_TIMESTAMPS_SEGMENT,
         [](ravlin_whisper_run_ext& e) { e.temperature_inc = 0.0f; }},
        {"detected language, no timestamps", nullptr, RAVLIN_TIMESTAMPS_NONE,
         [](ravlin_whisper_run_ext& e) { e.temperature_inc = 0.0f; }},
        {"temperature fallback with a fixed seed", "en", RAVLIN_TIMESTAMPS_AUTO,
         [](ravlin_whisper_run_ext& e) { e.seed = 11; }},
    };
    struct Model {
        const char* name;
        int32_t n_vocab;
        int32_t matrix_type;
    };
    // 51865 and 51864 lie on either side of the vocabulary size at which the legacy loader
    // switches its special-token layout.
    const Model models[] = {{"multilingual F16", 51865, GGML_TYPE_F16},
                            {"english-only F32", 51864, GGML_TYPE_F32},
                            {"multilingual Q8_0", 51865, GGML_TYPE_Q8_0}};
    const auto audio = fx::sine(35.0, 330.0);  // two windows
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        Pair pair(m.n_vocab, m.matrix_type);
        ASSERT_TRUE(pair.from_legacy && pair.from_gguf);
        expect_same_model(static_cast<const wh::WhisperModel&>(*pair.from_legacy),
                          static_cast<const wh::WhisperModel&>(*pair.from_gguf));
        // Both sessions are reused for all runs of a model, so state carried from one run to the
        // next has to match as well.
        auto a = wh::testing::family_session(pair.from_legacy.get());
        auto b = wh::testing::family_session(pair.from_gguf.get());
        for (const Run& r : runs) {
            if (!r.language && m.n_vocab < 51865) continue;  // nothing to detect
            SCOPED_TRACE(r.name);
            ravlin_run_params rp;
            ravlin_run_params_init(&rp);
            rp.language = r.language;
            rp.timestamps = r.timestamps;
            // rp.ext points at this local, so it must stay alive until both whisper_run calls have
            // returned.
            ravlin_whisper_run_ext ext;
            ravlin_whisper_run_ext_init(&ext);
            r.ext(ext);
            rp.ext = &ext;
            const int n = static_cast<int>(audio.size());
            ASSERT_EQ(wh::whisper_run(a.get(), audio.data(), n, rp), RAVLIN_OK);
            ASSERT_EQ(wh::whisper_run(b.get(), audio.data(), n, rp), RAVLIN_OK);
            // Two empty transcripts would compare equal, so the result must contain text before
            // the comparison means anything.
            EXPECT_FALSE(a->raw_text.empty());
            wh::testing::expect_same_result(*a, *b, r.name);
            // Equal sizes are asserted first because the loop indexes both vectors with one
            // counter.
            ASSERT_EQ(a->chunk_traces.size(), b->chunk_traces.size());
            for (size_t i = 0; i < a->chunk_traces.size(); ++i) {
                // Compares raw bytes, so floats must match bit for bit, with 0.0 and -0.0 counting
                // as different, and padding bytes must match too.
                EXPECT_EQ(std::memcmp(&a->chunk_traces[i], &b->chunk_traces[i], sizeof(ravlin_whisper_chunk_trace)), 0)
                    << "chunk " << i;
            }
        }
    }
}

}  // namespace
