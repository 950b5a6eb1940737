// The Whisper family end to end on small generated models: loading from GGUF and
// legacy files, sessions and long-form runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>

#include "arch/whisper/whisper.h"
#include "core/seams/test_files.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;
namespace wh = ravlin::whisper;

namespace {

// A width of 64 split over two heads leaves 32 values per head, and one layer on each side keeps
// the generated file small. The vocabulary size can be passed in; the other sizes are fixed.
fx::WhisperGeometry small_geometry(int32_t n_vocab = 51865) {
    fx::WhisperGeometry g;
    g.n_vocab = n_vocab;
    g.n_audio_state = g.n_text_state = 64;
    g.n_audio_head = g.n_text_head = 2;
    g.n_audio_layer = g.n_text_layer = 1;
    return g;
}

// Owns a path in the temp directory, not an open file: the constructor only builds the name. The
// process id in it keeps test processes running at the same time apart, and the destructor removes
// whatever was written there.
struct ModelFile {
    explicit ModelFile(const std::string& stem)
        : path((std::filesystem::temp_directory_path() / (stem + std::to_string(::getpid()))).string()) {}
    ~ModelFile() { std::filesystem::remove(path); }
    std::string path;
};

struct ModelDeleter {
    void operator()(ravlin_model* m) const { ravlin_model_free(m); }
};
using ModelPtr = std::unique_ptr<ravlin_model, ModelDeleter>;

// Loads on the CPU backend. A test that expects a refusal passes `status`; the others look at the
// returned pointer, which stays null if the loader sets no model.
ModelPtr load(const std::string& path, ravlin_status* status = nullptr) {
    ravlin_model* m = nullptr;
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.backend = RAVLIN_BACKEND_CPU;
    const ravlin_status st = ravlin_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return ModelPtr(m);
}

// Goes straight to the family's init_context, and the cast relies on that slot creating a
// WhisperSession. Callers declare the session after the model, so it is destroyed first.
std::unique_ptr<wh::WhisperSession> session(ravlin_model* m) {
    ravlin_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 4;
    ravlin_session* s = nullptr;
    EXPECT_EQ(wh::arch.init_context(m, sp, &s), RAVLIN_OK);
    return std::unique_ptr<wh::WhisperSession>(static_cast<wh::WhisperSession*>(s));
}

// The model is written on first use and shared by the tests that only read it. As a function
// static, the file is removed when the process exits.
const ModelFile& gguf_model() {
    static ModelFile file("ravlin_whisper_gguf_");
    static bool written = false;
    if (!written) {
        fx::GgufWriter w;
        fx::whisper_gguf_model(w, small_geometry());
        w.write(file.path);
        written = true;
    }
    return file;
}

}  // namespace

TEST(WhisperModel, LoadsFromGgufWithFamilyDefaults) {
    ravlin_status st = RAVLIN_OK;
    ModelPtr m = load(gguf_model().path, &st);
    ASSERT_EQ(st, RAVLIN_OK);
    EXPECT_STREQ(ravlin_model_arch_string(m.get()), "whisper");
    EXPECT_EQ(ravlin_model_roles(m.get()), static_cast<uint32_t>(RAVLIN_ROLE_RECOGNITION));
    EXPECT_STREQ(ravlin_model_variant_string(m.get()), "whisper-tiny");
    auto* wm = static_cast<wh::WhisperModel*>(m.get());
    EXPECT_EQ(wm->lang_codes.size(), 99u);
    // The first language id comes right after the start of transcript, 50258.
    EXPECT_EQ(wm->lang_token_ids.front(), 50259);
    EXPECT_TRUE(wm->mel.has_value());
    EXPECT_TRUE(ravlin_model_supports(m.get(), 7));
    EXPECT_TRUE(ravlin_model_accepts_ext_kind(m.get(), RAVLIN_EXT_SLOT_RUN, RAVLIN_EXT_TAG('W', 'H', 'R', 'N')));
    EXPECT_FALSE(ravlin_model_accepts_ext_kind(m.get(), RAVLIN_EXT_SLOT_STREAM, RAVLIN_EXT_TAG('W', 'H', 'R', 'N')));
}

TEST(WhisperModel, RefusesBadRunInputs) {
    ModelPtr m = load(gguf_model().path);
    ASSERT_TRUE(m);
    auto s = session(m.get());
    const auto audio = fx::sine(1.0, 440.0);
    // These refusals come from the run's setup, which is reached only after the mel features are
    // computed, so the calls need real audio.
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    const int n = static_cast<int>(audio.size());
    rp.timestamps = RAVLIN_TIMESTAMPS_WORD;
    EXPECT_EQ(wh::whisper_run(s.get(), audio.data(), n, rp), RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS);
    // Starting from fresh parameters matters: timestamps are checked before the language, so the
    // word request left in place would hide the language error.
    ravlin_run_params_init(&rp);
    rp.language = "xx";
    EXPECT_EQ(wh::whisper_run(s.get(), audio.data(), n, rp), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_run_params_init(&rp);
    ravlin_whisper_run_ext ext;
    ravlin_whisper_run_ext_init(&ext);
    // 60000 is above the end of text and also past the 51865 entries of the vocabulary.
    const int32_t bad[] = {60000};
    ext.prompt_tokens = bad;
    ext.n_prompt_tokens = 1;
    rp.ext = &ext;
    EXPECT_EQ(wh::whisper_run(s.get(), audio.data(), n, rp), RAVLIN_ERR_INVALID_ARGUMENT) << "ids outside the text range";
    ext.prompt_tokens = nullptr;
    // ALL_SEGMENTS is refused as long as condition_on_prev_tokens is unset.
    ext.prompt_condition = RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS;
    EXPECT_EQ(wh::whisper_run(s.get(), audio.data(), n, rp), RAVLIN_ERR_INVALID_ARGUMENT);
    ext.prompt_condition = 0;
    // 72 is smaller than the 80 bytes of the struct. The size is put back afterwards so that the
    // next check fails on the kind alone.
    ext.struct_size = 72;
    EXPECT_EQ(wh::whisper_run_validate(s.get(), rp), RAVLIN_ERR_STRUCT_SIZE);
    ext.struct_size = 80;
    ext.kind = RAVLIN_EXT_TAG('P', 'K', 'S', 'T');
    EXPECT_EQ(wh::whisper_run_validate(s.get(), rp), RAVLIN_ERR_INVALID_ARGUMENT);
    // Null samples are refused before the parameters are looked at, so the wrong kind still in
    // `ext` plays no part.
    EXPECT_EQ(wh::whisper_run(s.get(), nullptr, n, rp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(WhisperModel, RunExtensionDefaults) {
    ravlin_whisper_run_ext e;
    // The fill pattern makes a field that init forgets show up, even one whose default is zero
    // such as the seed.
    std::memset(&e, 0x5a, sizeof e);
    ravlin_whisper_run_ext_init(&e);
    EXPECT_EQ(e.struct_size, 80u);
    EXPECT_EQ(e.kind, 0x4e524857u);
    EXPECT_EQ(e.initial_prompt, nullptr);
    // Equals half of a 448-token context less one: 448 / 2 - 1 = 223.
    EXPECT_EQ(e.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(e.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(e.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(e.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(e.no_speech_threshold, 0.6f);
    EXPECT_FLOAT_EQ(e.max_initial_timestamp, 1.0f);
    EXPECT_EQ(e.seed, 0u);
    EXPECT_EQ(sizeof(ravlin_whisper_chunk_trace), 48u);
    ravlin_whisper_run_ext_init(nullptr);
    ravlin_whisper_chunk_trace small{};
    // 40 is below the 48 bytes of the trace. The session is null in this call too, so the result
    // shows that the size is checked first.
    small.struct_size = 40;
    EXPECT_EQ(ravlin_get_whisper_chunk_trace(nullptr, 0, &small), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_get_whisper_chunk_trace(nullptr, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_get_whisper_chunk_count(nullptr), 0);
}


// Header values every run would fail on, or that would leave every decode to
// its step limit at every temperature, are refused at load with the key named.
TEST(WhisperModel, RefusesAtLoadWhatNoRunCouldUse) {
    // `edit` changes a complete, loadable model before it is written, so one header value or group
    // is wrong at a time. `message` is matched as a substring of the log.
    struct Case {
        const char* what;
        std::function<void(fx::GgufWriter&)> edit;
        const char* message;  // null: the file loads
    };
    // Several refusals are paired with a close neighbour that must still load, so a check that
    // grows too strict fails here as well.
    const std::vector<Case> cases = {
        {"an end of text among the text pieces", [](auto& w) { w.set_u32("tokenizer.ggml.eos_token_id", 0); },
         "whisper: tokenizer.ggml.eos_token_id = 0 lies among the 50256 text pieces"},
        {"an end of text that is the start", [](auto& w) { w.set_u32("tokenizer.ggml.eos_token_id", 50258); },
         "whisper: stt.whisper.decoder_start_token_id = 50258 does not follow the end of text "
         "(tokenizer.ggml.eos_token_id = 50258)"},
        {"the English end of text in a multilingual vocabulary",
         [](auto& w) { w.set_u32("tokenizer.ggml.eos_token_id", 50256); },
         "stt.whisper.decoder_start_token_id = 50258 does not follow the end of text"},
        {"an English vocabulary", [](auto& w) {
             // The ids move down together: end of text 50256, start 50257, so the start still
             // follows the end.
             w.set_u32("tokenizer.ggml.eos_token_id", 50256);
             w.set_u32("stt.whisper.decoder_start_token_id", 50257);
             w.set_u32("stt.whisper.sot_token_id", 50257);
         },
         nullptr},
        {"an end of text that is the task", [](auto& w) { w.set_u32("stt.whisper.transcribe_token_id", 50257); },
         "whisper: stt.whisper.transcribe_token_id = 50257 is also the end of text"},
        {"an end of text suppressed at every step",
         [](auto& w) { w.set_arr_i32("stt.whisper.suppress_tokens", {1, 50257}); },
         "whisper: stt.whisper.suppress_tokens holds the end of text (50257); no decode could end"},
        {"an end of text suppressed at the first step only",
         [](auto& w) { w.set_arr_i32("stt.whisper.begin_suppress_tokens", {220, 50257}); }, nullptr},
        {"a multilingual model without its transcribe id",
         [](auto& w) { gguf_remove_key(w.gguf(), "stt.whisper.transcribe_token_id"); },
         "whisper: a multilingual model (stt.capability.lang_detect) without stt.whisper.transcribe_token_id"},
        {"an English model without a transcribe id", [](auto& w) {
             // Without language detection a run puts no task token in its prompt, so the id is not
             // needed.
             gguf_remove_key(w.gguf(), "stt.whisper.transcribe_token_id");
             w.set_bool("stt.capability.lang_detect", false);
         },
         nullptr},
        {"timestamps from the text pieces on", [](auto& w) { w.set_u32("stt.whisper.no_timestamps_token_id", 1); },
         "whisper: stt.whisper.no_timestamps_token_id = 1 must lie above the end of text (50257)"},
        {"a hop of one sample", [](auto& w) { w.set_u32("stt.frontend.hop_length", 1); },
         "whisper: a window of 480000 samples (stt.frontend.n_samples) gives 480000 mel frames, not the 3000"},
        {"a window past the encoder",
         [](auto& w) {
             // Both values move together so that the frame count agrees with the window: 480320 /
             // 160 = 3002 frames. Halved by the encoder that is 1501 positions, one more than it
             // has.
             w.set_u32("stt.frontend.n_samples", 480320);
             w.set_u32("stt.frontend.nb_max_frames", 3002);
         },
         "stt.whisper.encoder.max_source_positions = 1500"},
        {"a shorter window that fits", [](auto& w) {
             // 160000 / 160 = 1000 frames, or 500 encoder positions, well within 1500.
             w.set_u32("stt.frontend.n_samples", 160000);
             w.set_u32("stt.frontend.nb_max_frames", 1000);
         },
         nullptr},
    };
    ravlin::test_seams::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new writer for each case keeps edits from adding up; the path is reused and
        // overwritten.
        fx::GgufWriter w;
        fx::whisper_gguf_model(w, small_geometry());
        c.edit(w);
        const std::string path = dir.file("edited.gguf");
        w.write(path);
        ravlin::test_seams::LogCapture log;
        ravlin_status st = RAVLIN_OK;
        ModelPtr m = load(path, &st);
        if (!c.message) {
            EXPECT_EQ(st, RAVLIN_OK);
            continue;
        }
        EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message));
    }
}
