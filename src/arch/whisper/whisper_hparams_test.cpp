/*
 * These tests write GGUF key sets built by the fixtures to temporary files, read them back and
 * compare status codes, values and exact log messages. The helper read() is the path for the
 * hyper-parameter tests: it starts from a valid tiny key set, applies one edit, opens the file and
 * captures what the reader logs. The logger is process-wide, so read() installs its collector just
 * around the call under test and removes it before returning. The remaining tests check the mel
 * front-end, the lists made for legacy vocabularies, and a complete fixture model with its
 * tokenizer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <functional>

#include "arch/whisper/whisper.h"
#include "tokenizer/tokenizer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;
namespace wh = ravlin::whisper;

namespace {

// Holds log text for one read() call; it must outlive the time that collect is installed, because
// the logger keeps a pointer to it.
struct Logged {
    std::vector<std::string> lines;
};
// The user pointer must be a Logged. emplace_back copies the text into a std::string, so the line
// stays valid after the logger reuses its buffer.
void collect(ravlin_log_level, const char* text, void* ud) { static_cast<Logged*>(ud)->lines.emplace_back(text); }

// Reads the hyper-parameters of a key set edited by `edit`.
ravlin_status read(const std::function<void(fx::GgufWriter&)>& edit, wh::WhisperHParams& hp, Logged& log) {
    fx::GgufWriter w;
    fx::whisper_gguf_keys(w, fx::WhisperGeometry::tiny());
    // The edit runs after the valid keys are in place, so it can overwrite or remove a key and
    // whatever it doesn't touch stays acceptable.
    edit(w);
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto path = (std::filesystem::temp_directory_path() / ("ravlin_whp_" + std::to_string(::getpid()))).string();
    w.write(path);
    // The first field is no_alloc and the second asks for no ggml context, so just the keys and
    // tensor descriptions are used, not tensor data.
    gguf_init_params p{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), p);
    // Clearing here, after the file has been opened, means log.lines holds only what
    // read_whisper_hparams itself reports.
    log.lines.clear();
    ravlin_log_set(collect, &log);
    const ravlin_status st = wh::read_whisper_hparams(ctx, hp);
    // The collector is removed before log can go out of scope in the caller; otherwise later
    // messages would be written through a dangling pointer.
    ravlin_log_set(nullptr, nullptr);
    gguf_free(ctx);
    std::filesystem::remove(path);
    return st;
}

}  // namespace

TEST(WhisperHParams, ReadsAValidModel) {
    Logged log;
    wh::WhisperHParams hp;
    ASSERT_EQ(read([](auto&) {}, hp, log), RAVLIN_OK);
    EXPECT_EQ(hp.enc_d_model, 384);
    EXPECT_EQ(hp.max_source_positions, 1500);
    // The key set gives no separate value here, so the reader falls back to
    // decoder_start_token_id.
    EXPECT_EQ(hp.sot_token_id, 50258) << "defaults to the decoder start id";
    EXPECT_EQ(hp.no_timestamps_token_id, 50363);
    EXPECT_EQ(hp.transcribe_token_id, 50359);
    EXPECT_EQ(hp.fe.pad_mode, "reflect");
    EXPECT_TRUE(hp.fe.center);
    EXPECT_TRUE(hp.suppress_tokens.empty());
}

TEST(WhisperHParams, RefusesWhatTheFamilyCannotRun) {
    struct Case {
        const char* what;
        std::function<void(fx::GgufWriter&)> edit;
        ravlin_status status;
        // Null for cases that are expected to load; the loop then skips the log check.
        const char* message;
    };
    // Each case breaks one rule and keeps the others satisfied, so the intended check is the one
    // that fires. The "widths" case sets 6 heads along with width 192, since 192 / 6 = 32 passes
    // the divisibility check and the encoder/decoder comparison is reached. The values 2147483648
    // and 4294967295 would turn negative if narrowed to int32_t before the range check, the second
    // into -1, which is the "absent" id. A dither of -0.0 compares equal to zero and loads, while
    // 1e-9 lies within [0, 1] but is still refused.
    const std::vector<Case> cases = {
        {"missing layers", [](auto& w) { gguf_remove_key(w.gguf(), "stt.whisper.encoder.n_layers"); },
         RAVLIN_ERR_GGUF_LOAD, "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
        {"zero d_model", [](auto& w) { w.set_u32("stt.whisper.encoder.d_model", 0); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: encoder hparams must be positive"},
        {"huge d_model, unsigned", [](auto& w) { w.set_u32("stt.whisper.encoder.d_model", 1u << 31); },
         RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.whisper.encoder.d_model = 2147483648 lies outside [0, 16384] (the width ceiling)"},
        {"optional id 2^32-1 is not absent", [](auto& w) { w.set_u32("stt.whisper.transcribe_token_id", 4294967295u); },
         RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.whisper.transcribe_token_id = 4294967295 lies outside [-1, 1048575] (the vocabulary ceiling)"},
        {"dither NaN", [](auto& w) { w.set_f32("stt.frontend.dither", std::nanf("")); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.frontend.dither = nan lies outside [0, 1]"},
        {"window samples past the ceiling", [](auto& w) { w.set_u32("stt.frontend.n_samples", 1u << 27); },
         RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.frontend.n_samples = 134217728 lies outside [0, 16777216] (the window ceiling)"},
        {"window frames of another type", [](auto& w) { w.set_i32("stt.frontend.nb_max_frames", 3000); },
         RAVLIN_ERR_GGUF_LOAD, "whisper: KV stt.frontend.nb_max_frames has wrong type"},
        {"heads", [](auto& w) { w.set_u32("stt.whisper.encoder.n_heads", 5); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: encoder d_model (384) not divisible by n_heads (5)"},
        {"widths", [](auto& w) { w.set_u32("stt.whisper.decoder.d_model", 192); w.set_u32("stt.whisper.decoder.n_heads", 6); },
         RAVLIN_ERR_GGUF_LOAD, "whisper: encoder d_model (384) != decoder d_model (192); cross-attention would mismatch"},
        {"activation", [](auto& w) { w.set_str("stt.whisper.decoder.activation", "relu"); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"untied", [](auto& w) { w.set_bool("stt.whisper.decoder.tie_word_embeddings", false); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
         "catalog)"},
        {"window", [](auto& w) { w.set_str("stt.frontend.window", "hamming"); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"hann", [](auto& w) { w.set_str("stt.frontend.window", "hann"); }, RAVLIN_OK, nullptr},
        {"dither -0", [](auto& w) { w.set_f32("stt.frontend.dither", -0.0f); }, RAVLIN_OK, nullptr},
        {"dither", [](auto& w) { w.set_f32("stt.frontend.dither", 1e-9f); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: stt.frontend.dither=1e-09 is not supported (frontend is deterministic; expected 0.0)"},
        {"dither type", [](auto& w) { w.set_u32("stt.frontend.dither", 0); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.frontend.dither has wrong type"},
        {"rate 8000", [](auto& w) { w.set_u32("stt.frontend.sample_rate", 8000); }, RAVLIN_OK, nullptr},
        {"win", [](auto& w) { w.set_u32("stt.frontend.win_length", 320); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
        {"center", [](auto& w) { w.set_bool("stt.frontend.center", false); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: non-centered STFT is not supported"},
        {"mels", [](auto& w) { w.set_u32("stt.frontend.num_mels", 128); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
        {"suppress type", [](auto& w) { w.set_arr_u32("stt.whisper.suppress_tokens", {1u}); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"sot type", [](auto& w) { w.set_i32("stt.whisper.sot_token_id", 3); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper: KV stt.whisper.sot_token_id has wrong type"},
    };
    for (const auto& c : cases) {
        Logged log;
        // A fresh object per case keeps values read by an earlier case from hiding a failure.
        wh::WhisperHParams hp;
        EXPECT_EQ(read(c.edit, hp, log), c.status) << c.what;
        if (c.message) {
            ASSERT_FALSE(log.lines.empty()) << c.what;
            // The last line is compared, so the refusal must be the final thing logged, though
            // other messages may precede it.
            EXPECT_EQ(log.lines.back(), c.message) << c.what;
        }
    }
    wh::WhisperHParams hp;
    EXPECT_EQ(wh::read_whisper_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(WhisperHParams, BuildsTheMelFrontEnd) {
    Logged log;
    wh::WhisperHParams hp;
    ASSERT_EQ(read([](auto&) {}, hp, log), RAVLIN_OK);
    std::optional<ravlin::MelFrontend> mel;
    ASSERT_EQ(wh::install_mel_from_buffers(hp, {}, {}, mel), RAVLIN_OK);
    ASSERT_TRUE(mel.has_value());
    EXPECT_EQ(mel->config().normalize, "per_utterance");
    EXPECT_EQ(mel->config().num_mels, 80);
    // A filterbank of the wrong size is a load error, not a crash.
    EXPECT_EQ(wh::install_mel_from_buffers(hp, std::vector<float>(7, 0.0f), {}, mel), RAVLIN_ERR_GGUF_LOAD);
    // The buffers are empty again, as in the first successful call, so the normalize value alone
    // causes this refusal.
    hp.fe.normalize = "global";
    EXPECT_EQ(wh::install_mel_from_buffers(hp, {}, {}, mel), RAVLIN_ERR_GGUF_LOAD);
}

TEST(WhisperHParams, LegacySuppressListsAndLanguages) {
    const auto en = wh::synthesize_bin_suppress_tokens(false, 51864);
    // The list is 84 ids followed by six special ones. The tail begins with the
    // start-of-transcript id 50257 and then runs from 50357 to 50361, stopping just below the
    // no-timestamps id 50362.
    EXPECT_EQ(en.size(), 84u + 6u);
    EXPECT_EQ(std::vector<int32_t>(en.end() - 6, en.end()),
              (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
    // One more vocabulary entry than 51865 shifts the ids after the languages by one: translate is
    // 51866 - 1507 = 50359, so the run becomes 50359 to 50363.
    const auto v3 = wh::synthesize_bin_suppress_tokens(true, 51866);
    EXPECT_EQ(v3.size(), 82u + 6u);
    EXPECT_EQ(std::vector<int32_t>(v3.end() - 6, v3.end()),
              (std::vector<int32_t>{50258, 50359, 50360, 50361, 50362, 50363}));
    // The index matters, because the legacy loader gives language i the id sot + 1 + i.
    EXPECT_STREQ(wh::whisper_lang_codes()[0], "en");
    EXPECT_STREQ(wh::whisper_lang_codes()[98], "su");
    EXPECT_STREQ(wh::whisper_lang_codes()[99], "yue");
}

TEST(WhisperFixture, GgufModelReadsBackWithItsVocabulary) {
    fx::GgufWriter w;
    fx::WhisperGeometry g;
    // The model is kept small, and 64 must stay divisible by the 2 heads or the reader would
    // refuse it.
    g.n_audio_state = g.n_text_state = 64;
    g.n_audio_head = g.n_text_head = 2;
    g.n_audio_layer = g.n_text_layer = 1;
    fx::whisper_gguf_model(w, g);
    const auto path = (std::filesystem::temp_directory_path() / ("ravlin_whm_" + std::to_string(::getpid()))).string();
    w.write(path);
    gguf_init_params p{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), p);
    ASSERT_NE(ctx, nullptr);
    wh::WhisperHParams hp;
    EXPECT_EQ(wh::read_whisper_hparams(ctx, hp), RAVLIN_OK);
    ravlin::Tokenizer tok;
    ASSERT_EQ(tok.load(ctx), RAVLIN_OK);
    EXPECT_EQ(tok.find("<|notimestamps|>"), 50363);
    // Language ids start at 50259, so 50261 is index 2 in the language table.
    EXPECT_EQ(tok.find("<|de|>"), 50261);
    // Timestamps advance by 0.02 s from 50364, so 30.00 is step 1500 and 50364 + 1500 = 51864.
    EXPECT_EQ(tok.find("<|30.00|>"), 51864);
    std::vector<int32_t> ids;
    // The round trip has to keep the leading space as well as the words.
    ASSERT_EQ(tok.encode(" the cat", ids), RAVLIN_OK);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), " the cat");
    // gguf_find_tensor returns -1 for an unknown name, so an index of 0 or more means the tensor
    // is present.
    EXPECT_GE(gguf_find_tensor(ctx, "dec.blocks.0.cross_attn.out.bias"), 0);
    gguf_free(ctx);
    std::filesystem::remove(path);
}
