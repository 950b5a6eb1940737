// The family through the C interface: load refusals with their messages, and
// transcripts of scripted models (zero encoder weights, so every frame scores
// the output bias alone) worked out by hand, in one pass and in windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/gigaam_fixture.h"

namespace fx = ravlin::fixtures;
namespace gg = ravlin::gigaam;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

using Edit = std::function<void(fx::GgufWriter&)>;

// Writes one model into `dir` and returns its path. The file name is fixed, so a second call with
// the same `dir` replaces the first model. The default `o` leaves the weights non-scripted; a
// scripted model needs `zero` and `output_bias` set.
std::string write_model(const TempDir& dir, const fx::GigaamGeometry& g, const fx::GigaamWeightsSpec& o = {},
                        const Edit& edit = {}) {
    fx::GgufWriter w;
    fx::gigaam_gguf_model(w, g, o);
    // `edit` sees the writer with the keys and tensors already in it, just before they go to disk.
    // The test is needed because calling an empty std::function throws.
    if (edit) edit(w);
    w.write(dir.file("m.gguf"));
    return dir.file("m.gguf");
}

// Bias that makes `cls` the winner of every frame (N classes, blank last).
std::vector<float> favour(int N, int cls) {
    // The other classes stay at 0, so with zero weights the 4.0 alone decides the winner. `cls`
    // must lie in 0..N-1, since the index is not checked.
    std::vector<float> b(static_cast<size_t>(N), 0.0f);
    b[static_cast<size_t>(cls)] = 4.0f;
    return b;
}

// A scripted model of `g`: zero weights, `cls` favoured on every frame.
std::string scripted_model(const TempDir& dir, const fx::GigaamGeometry& g, int cls) {
    // `num_classes` sizes the bias, so set every geometry field that affects it before calling
    // this.
    fx::GigaamWeightsSpec o;
    o.zero = true;
    o.output_bias = favour(g.num_classes, cls);
    return write_model(dir, g, o);
}

// Owns a model and one session on it, and frees both when the test leaves its scope, including by
// a failed ASSERT, which returns from the test body. Call `open` once per object and check its
// status before `run` or `tokens`, which use `session` without a null check.
struct Loaded {
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
    ravlin_status open(const std::string& path, int threads = 2) {
        // A failed load returns here with `session` still null, a state the destructor accepts.
        if (ravlin_status st = ravlin_model_load_file(path.c_str(), nullptr, &model); st != RAVLIN_OK) return st;
        ravlin_session_params p;
        ravlin_session_params_init(&p);
        p.n_threads = threads;
        return ravlin_session_init(model, &p, &session);
    }
    // The session goes first because it was created from the model.
    ~Loaded() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    // Runs a 0.3-amplitude sine of the given length at 16 kHz, so 1.0 s is 16000 samples. The
    // signal does not matter to a scripted model, whose weights are zero; only its length does,
    // through the number of frames.
    ravlin_status run(double seconds, const char* language = nullptr) {
        std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        // Overwrites whatever the init call chose, so a null `language` reaches the run as null.
        p.language = language;
        return ravlin_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
    }
    // Copies the tokens of the session's latest run, so the ids can be kept while the session runs
    // again.
    std::vector<ravlin_token> tokens() const {
        std::vector<ravlin_token> out(static_cast<size_t>(ravlin_n_tokens(session)));
        for (size_t i = 0; i < out.size(); ++i) {
            // The struct size is filled in before each call, so the library can tell which layout
            // the caller was built with.
            out[i].struct_size = sizeof(ravlin_token);
            // EXPECT, not ASSERT: a gtest ASSERT contains a bare return and does not compile in a
            // function that returns a value.
            EXPECT_EQ(ravlin_get_token(session, static_cast<int32_t>(i), &out[i]), RAVLIN_OK);
        }
        return out;
    }
};

// Encoder frames of `seconds` of audio through the tiny geometry's front end
// (320-sample window, hop 160) and the four-fold subsampling.
int encoder_frames(double seconds) {
    // Both divisions round down, and the + 1 counts the frame at position 0. For 1.0 s: n = 16000,
    // T_mel = 15680 / 160 + 1 = 99, and 98 / 4 + 1 = 25 frames. Each encoder frame covers 4 hops
    // of 160 samples, 40 ms at 16 kHz, which is the step the expected token times use. `seconds`
    // must give at least one full window of 320 samples.
    const int n = static_cast<int>(seconds * 16000), T_mel = (n - 320) / 160 + 1;
    return (T_mel - 1) / 4 + 1;
}

}  // namespace

// Keys and tensors are written from two separate geometries, so a file can contradict itself. A
// case without tensors must be refused on its keys, or on the first tensor found missing; a case
// with both is refused where the tensors disagree with the keys.
TEST(GigaamModel, LoadRefusesWithStatusFourAndItsMessage) {
    using Change = std::function<void(fx::GigaamGeometry&)>;
    struct Case {
        const char* what;
        Change keys;     // the geometry the keys describe
        Change tensors;  // the geometry the tensors are written for (null: no tensors)
        const char* message;
    };
    // Not the same as a null `tensors`: `none` writes the unchanged tiny tensors, while null
    // writes no tensors at all. `keys` is called without a test, so a case that leaves the keys
    // alone must pass `none`.
    const Change none = [](fx::GigaamGeometry&) {};
    const std::vector<Case> cases = {
        {"feat_in other than num_mels", [](auto& g) { g.feat_in = 60; }, nullptr,
         "gigaam: stt.gigaam.encoder.feat_in=60 differs from stt.frontend.num_mels=64"},
        {"window longer than the FFT", [](auto& g) { g.win_length = 321; }, nullptr,
         "gigaam: stt.frontend.win_length=321 exceeds stt.frontend.n_fft=320"},
        {"even convolution kernel", [](auto& g) { g.conv_kernel = 4; }, nullptr,
         "gigaam: conformer conv_kernel=4 and subs_kernel_size=5 must be positive and odd"},
        {"depthwise kernel of another size", [](auto& g) { g.conv_kernel = 3; }, none,
         "enc.blocks.0.conv.depthwise.weight"},
        {"missing tensors", none, nullptr, "frontend.mel_filterbank"},
        {"language embedding without codes", [](auto& g) { g = fx::GigaamGeometry::tiny_zapformer(); },
         [](auto& g) { g = fx::GigaamGeometry::tiny_zapformer_languages(); },
         "gigaam: language embedding present without conditioning metadata"},
        {"embedding rows not above the codes", [](auto& g) { g = fx::GigaamGeometry::tiny_zapformer_languages(); },
         [](auto& g) {
             // The tensor geometry starts as `tiny()` like the keys, so each Zapformer case has to
             // replace it whole before changing one field. Two rows are too few for the language
             // codes listed by the keys.
             g = fx::GigaamGeometry::tiny_zapformer_languages();
             g.language_rows = 2;
         },
         "gigaam: missing or incomplete language embedding or fusion bias"},
        {"Zapformer stage tensor of another shape", [](auto& g) { g = fx::GigaamGeometry::tiny_zapformer(); },
         [](auto& g) {
             // Only the feed-forward width of the first stage differs from the keys, so the
             // refusal has to name that stage's tensor.
             g = fx::GigaamGeometry::tiny_zapformer();
             g.stages[0].ff_mult = 3;
         },
         "enc.stages.0.layers.0.ff1.in.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fx::GigaamGeometry keys = fx::GigaamGeometry::tiny(), tensors = keys;
        c.keys(keys);
        fx::GgufWriter w;
        fx::gigaam_gguf_keys(w, keys);
        if (c.tensors) {
            c.tensors(tensors);
            fx::gigaam_gguf_tensors(w, tensors);
        }
        w.write(dir.file("m.gguf"));
        // Capture starts after the file is written and before the load, so the message looked for
        // comes from the load.
        LogCapture log;
        ravlin_model* model = nullptr;
        EXPECT_EQ(ravlin_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message));
        // Reached with a model only if the load wrongly succeeded; the EXPECTs above let the loop
        // go on, so the model is freed here.
        if (model) ravlin_model_free(model);
    }
}

// One second gives 25 frames, all won by class 1, and CTC merges the run of repeats into a single
// token. Its times cover the first frame, 0 to 40 ms, not the whole run of 1000 ms. The text comes
// back without the word-start mark of the piece.
TEST(GigaamModel, ScriptedCtcEmitsTheFavouredPieceOnceWithItsFrameTime) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.head = "ctc";
    fx::GigaamWeightsSpec o;
    o.zero = true;
    o.output_bias = favour(g.num_classes, 1);  // "▁hello" on every frame: repeats merge into one
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, g, o)), RAVLIN_OK);
    ASSERT_EQ(l.run(1.0), RAVLIN_OK);
    EXPECT_STREQ(ravlin_full_text(l.session), "hello");
    const std::vector<ravlin_token> tokens = l.tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].id, 1);
    EXPECT_EQ(tokens[0].t0_ms, 0);
    EXPECT_EQ(tokens[0].t1_ms, 40);
    EXPECT_EQ(ravlin_returned_timestamp_kind(l.session), RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(ravlin_n_words(l.session), 0);
}

// A favoured class other than the blank wins again after each emission, so `max_symbols` is what
// ends a frame. The token count is therefore frames times `max_symbols`: 25 for 1 s with one
// symbol, 75 with three. In the 27 s case, 675 tokens at unbroken 40 ms steps show that no frame
// is lost or repeated where the windows meet.
TEST(GigaamModel, ScriptedRnntEmitsUpToMaxSymbolsPerFrameInOnePassAndInWindows) {
    struct Case {
        double seconds;
        int max_symbols;
        int cls;  // favoured class; the blank (N - 1) emits nothing
    };
    // 27 s of audio gives 675 encoder frames: two windows.
    for (const Case c : {Case{1.0, 1, 2}, Case{1.0, 3, 2}, Case{1.0, 1, 9}, Case{27.0, 1, 3}}) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, max_symbols " << c.max_symbols);
        TempDir dir;
        fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
        g.max_symbols = c.max_symbols;
        Loaded l;
        ASSERT_EQ(l.open(scripted_model(dir, g, c.cls)), RAVLIN_OK);
        ASSERT_EQ(l.run(c.seconds), RAVLIN_OK);
        const int frames = encoder_frames(c.seconds);
        const std::vector<ravlin_token> tokens = l.tokens();
        // With the blank favoured each frame ends at once, so the run succeeds with no tokens and
        // an empty text.
        if (c.cls == g.num_classes - 1) {
            EXPECT_TRUE(tokens.empty());
            EXPECT_STREQ(ravlin_full_text(l.session), "");
            continue;
        }
        ASSERT_EQ(tokens.size(), static_cast<size_t>(frames * c.max_symbols));
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i].id, c.cls);
            // The integer division groups the tokens of one frame. With three symbols, tokens 0 to
            // 2 start at 0 ms and tokens 3 to 5 at 40 ms.
            EXPECT_EQ(tokens[i].t0_ms, 40 * static_cast<int64_t>(i / static_cast<size_t>(c.max_symbols)));
        }
        const std::string word = c.cls == 2 ? "world" : "the";
        const std::string text = ravlin_full_text(l.session);
        // The trailing space shows that the next token starts a new word, so repeats are kept
        // apart here, unlike in CTC.
        EXPECT_EQ(text.substr(0, word.size() + 1), word + " ");
    }
}

TEST(GigaamModel, RandomWeightsRunOnAnyThreadCountWithTheSameTokens) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.head = "ctc";
    const std::string path = write_model(dir, g);
    std::vector<int32_t> first;
    // The single-thread run must come first, as it fills `first` for the other to compare with.
    // Both load the same file, so the weights are equal and the thread count is all that differs.
    for (int threads : {1, 3}) {
        Loaded l;
        ASSERT_EQ(l.open(path, threads), RAVLIN_OK);
        ASSERT_EQ(l.run(0.7), RAVLIN_OK);
        std::vector<int32_t> ids;
        for (const ravlin_token& t : l.tokens()) ids.push_back(t.id);
        if (threads == 1) {
            first = ids;
        } else {
            EXPECT_EQ(ids, first);
        }
    }
}

// 100 samples cannot fill one 320-sample window, so the run itself returns an error and logs both
// numbers; the model and session open normally.
TEST(GigaamModel, TooShortAudioIsRefusedWithoutAResult) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.head = "ctc";
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, g)), RAVLIN_OK);
    std::vector<float> pcm(100, 0.1f);  // fewer samples than one window
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    LogCapture log;
    EXPECT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("gigaam: 100 samples are fewer than one 320-sample window"));
}

namespace {

// Like the signal in `Loaded::run`, but with a chosen step in radians per sample, so utterances of
// one batch can differ in content as well as length.
std::vector<float> tone(double seconds, float step) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(step * static_cast<float>(i));
    return pcm;
}

// Batch counterpart of `Loaded::tokens`, reduced to the ids of utterance `u`, for comparison with
// a single run.
std::vector<int32_t> batch_ids(const ravlin_session* s, int u) {
    std::vector<int32_t> ids;
    for (int32_t e = 0; e < ravlin_batch_n_tokens(s, u); ++e) {
        ravlin_token t{};
        t.struct_size = sizeof t;
        EXPECT_EQ(ravlin_batch_get_token(s, u, e, &t), RAVLIN_OK);
        ids.push_back(t.id);
    }
    return ids;
}

}  // namespace

// Three utterances of unequal length run alone and then together in one session, and each must
// give the same ids both ways. Influence from a neighbour's length or content would show as a
// difference.
TEST(GigaamModel, RaggedBatchEqualsItsSingleRuns) {
    struct Case {
        const char* head;
        bool scripted;  // zero weights favouring class 2 on every frame, one symbol a frame
    };
    for (const Case c : {Case{"ctc", false}, Case{"rnnt", false}, Case{"rnnt", true}}) {
        SCOPED_TRACE(testing::Message() << c.head << (c.scripted ? " scripted" : " random"));
        TempDir dir;
        fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
        g.head = c.head;
        fx::GigaamWeightsSpec o;
        if (c.scripted) {
            // One symbol a frame makes the token count equal the frame count, so the scripted case
            // also checks absolute lengths: 23, 10 and 16 tokens for 0.9, 0.4 and 0.65 s.
            g.max_symbols = 1;
            o.zero = true;
            o.output_bias = favour(g.num_classes, 2);
        }
        Loaded l;
        ASSERT_EQ(l.open(write_model(dir, g, o)), RAVLIN_OK);
        const std::vector<double> seconds = {0.9, 0.4, 0.65};
        std::vector<std::vector<float>> pcm;
        for (size_t i = 0; i < seconds.size(); ++i) pcm.push_back(tone(seconds[i], 0.02f + 0.01f * float(i)));
        std::vector<std::vector<int32_t>> single;
        for (const auto& p : pcm) {
            ravlin_run_params rp;
            ravlin_run_params_init(&rp);
            ASSERT_EQ(ravlin_run(l.session, p.data(), static_cast<int>(p.size()), &rp), RAVLIN_OK);
            // The ids are copied out now because the next run on this session brings its own
            // result.
            std::vector<int32_t> ids;
            for (const ravlin_token& t : l.tokens()) ids.push_back(t.id);
            single.push_back(ids);
        }
        // The pointers refer into `pcm`, which must not change until the batch call returns.
        const float* ptrs[] = {pcm[0].data(), pcm[1].data(), pcm[2].data()};
        const int counts[] = {int(pcm[0].size()), int(pcm[1].size()), int(pcm[2].size())};
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        ASSERT_EQ(ravlin_run_batch(l.session, ptrs, counts, 3, &rp), RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(l.session), 3);
        for (int u = 0; u < 3; ++u) {
            EXPECT_EQ(ravlin_batch_status(l.session, u), RAVLIN_OK);
            EXPECT_EQ(batch_ids(l.session, u), single[size_t(u)]) << "utterance " << u;
            if (c.scripted) {
                EXPECT_EQ(single[size_t(u)].size(), size_t(encoder_frames(seconds[size_t(u)])));
            }
        }
    }
}

// The batch call as a whole returns OK, and the failure shows only in the status of utterance 1.
// Its neighbours on both sides must still give their full text.
TEST(GigaamModel, BatchWithAnEmptyUtteranceRunsEachAlone) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.head = "ctc";
    Loaded l;
    ASSERT_EQ(l.open(scripted_model(dir, g, 1)), RAVLIN_OK);
    const std::vector<float> a = tone(0.5, 0.02f);
    const float* ptrs[] = {a.data(), nullptr, a.data()};
    const int counts[] = {int(a.size()), 0, int(a.size())};
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    ASSERT_EQ(ravlin_run_batch(l.session, ptrs, counts, 3, &rp), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(l.session), 3);
    EXPECT_STREQ(ravlin_batch_full_text(l.session, 0), "hello");
    EXPECT_EQ(ravlin_batch_status(l.session, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(l.session, 2), "hello");
}

// CTC cases favour class 1 and RNN-T cases class 4, whose text starts with "cat". The language is
// checked when the run starts, not at load, so the unknown code "xx" fails in `run` on a model
// that opened normally.
TEST(GigaamModel, ScriptedZapformerTranscripts) {
    struct Case {
        const char* what;
        fx::GigaamGeometry g;
        double seconds;
        const char* language;
        ravlin_status status;
        size_t tokens;  // one per encoder frame (RNN-T, one symbol) or one merged (CTC)
    };
    fx::GigaamGeometry ctc = fx::GigaamGeometry::tiny_zapformer();
    ctc.head = "ctc";
    fx::GigaamGeometry rnnt = fx::GigaamGeometry::tiny_zapformer_languages();
    // Needed for the expected counts below, which allow one token per encoder frame: 25 for 1 s
    // and 675 for 27 s.
    rnnt.max_symbols = 1;
    const size_t one_second = size_t(encoder_frames(1.0));
    const std::vector<Case> cases = {
        {"CTC, one pass", ctc, 1.0, nullptr, RAVLIN_OK, 1},
        {"RNN-T, language en", rnnt, 1.0, "en", RAVLIN_OK, one_second},
        {"RNN-T, auto", rnnt, 1.0, "auto", RAVLIN_OK, one_second},
        {"RNN-T, unknown language", rnnt, 1.0, "xx", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, 0},
        // 27 s: 675 encoder frames in two windows whose starts fall on even frames.
        {"RNN-T, two windows", rnnt, 27.0, "ru", RAVLIN_OK, size_t(encoder_frames(27.0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l;
        ASSERT_EQ(l.open(scripted_model(dir, c.g, c.g.head == "ctc" ? 1 : 4)), RAVLIN_OK);
        ASSERT_EQ(l.run(c.seconds, c.language), c.status);
        // A refused run has no transcript to compare, so the case ends here.
        if (c.status != RAVLIN_OK) continue;
        const std::vector<ravlin_token> tokens = l.tokens();
        ASSERT_EQ(tokens.size(), c.tokens);
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i].id, c.g.head == "ctc" ? 1 : 4);
            // The time follows the token index directly because there is one token a frame. For
            // CTC the sole token is i = 0, at 0 ms.
            EXPECT_EQ(tokens[i].t0_ms, 40 * static_cast<int64_t>(i));
        }
        const std::string text = ravlin_full_text(l.session);
        EXPECT_EQ(text.substr(0, 3), c.g.head == "ctc" ? "hel" : "cat");
    }
}

// The same `rp`, with its language, serves the single runs and the batch, so grouping is the only
// difference between them.
TEST(GigaamModel, RandomZapformerRunsAloneAndInABatchWithTheSameTokens) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny_zapformer_languages();
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, g)), RAVLIN_OK);
    const std::vector<float> a = tone(0.9, 0.02f), b = tone(0.5, 0.03f);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.language = "en";
    std::vector<std::vector<int32_t>> single;
    for (const auto* p : {&a, &b}) {
        ASSERT_EQ(ravlin_run(l.session, p->data(), static_cast<int>(p->size()), &rp), RAVLIN_OK);
        std::vector<int32_t> ids;
        for (const ravlin_token& t : l.tokens()) ids.push_back(t.id);
        single.push_back(ids);
    }
    // Without this, two empty transcripts would match and the comparison below would prove
    // nothing.
    EXPECT_FALSE(single[0].empty());
    const float* ptrs[] = {a.data(), b.data()};
    const int counts[] = {int(a.size()), int(b.size())};
    ASSERT_EQ(ravlin_run_batch(l.session, ptrs, counts, 2, &rp), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(l.session), 2);
    for (int u = 0; u < 2; ++u) EXPECT_EQ(batch_ids(l.session, u), single[size_t(u)]) << "utterance " << u;
}

// One session is used for all four runs, so the last one, which is not stopped, also shows that a
// session still works after an aborted run.
TEST(GigaamModel, AbortBeforeAWindowStopsTheRun) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.head = "ctc";
    Loaded l;
    ASSERT_EQ(l.open(scripted_model(dir, g, 1)), RAVLIN_OK);
    // Passed to the callback as its user data. `calls` is raised before the comparison, so calls
    // count from 1 and an `abort_at` of 0 matches none.
    struct Counter {
        int calls = 0;
        int abort_at = 0;  // the call that asks to stop (0: never)
    };
    // 27 s: two windows. Polls: the run's start, then before each window.
    for (const int abort_at : {1, 2, 3, 0}) {
        SCOPED_TRACE(abort_at);
        Counter c{0, abort_at};
        // Set again on each pass because `c` is local to the loop body, and the pointer from the
        // pass before is no longer valid.
        ravlin_set_abort_callback(
            l.session,
            [](void* ud) {
                auto* k = static_cast<Counter*>(ud);
                return ++k->calls == k->abort_at;
            },
            &c);
        const ravlin_status want = abort_at ? RAVLIN_ERR_ABORTED : RAVLIN_OK;
        EXPECT_EQ(l.run(27.0), want);
        EXPECT_EQ(ravlin_was_aborted(l.session), abort_at != 0);
        // A stopped run must not poll again, so the count equals `abort_at`. With 3, the first
        // window has been processed and the second has not. The full run polls three times: once
        // at the start and once before each of the two windows.
        EXPECT_EQ(c.calls, abort_at ? abort_at : 3);
        if (!abort_at) {
            // A single "hello" from 27 s shows that CTC repeats also merge across the boundary
            // between the windows.
            EXPECT_STREQ(ravlin_full_text(l.session), "hello");
        }
    }
    // The last `Counter` is gone by now, so the session must not keep a pointer to it.
    ravlin_set_abort_callback(l.session, nullptr, nullptr);
}

TEST(GigaamModel, DumpsEveryStageOfAZapformerRunWhenAsked) {
    TempDir dir, dumps;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny_zapformer_languages();
    const std::string path = write_model(dir, g);
    // Set before the fresh process starts, so the variable is already in place when the library
    // code runs there.
    setenv("RAVLIN_DUMP_DIR", dumps.path().c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        Loaded l;
        ASSERT_EQ(l.open(path), RAVLIN_OK);
        ASSERT_EQ(l.run(0.5, "en"), RAVLIN_OK);
        // Ends the capture begun above and drops the text, keeping the run's log out of the test
        // output.
        testing::internal::GetCapturedStderr();
        for (const char* name : {"frontend.mel.out", "enc.mel.in", "enc.subsample.out", "enc.stage.0.out",
                                 "enc.stage.1.out", "enc.out", "rnnt.encoded", "dec.enc_out"}) {
            // Each stage must leave a pair of files, `.f32` and `.json`, under the same name.
            EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
            EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".json"))) << name;
        }
    });
    // Later tests in this process would otherwise inherit the dump directory.
    unsetenv("RAVLIN_DUMP_DIR");
}

TEST(GigaamModel, RunWithTheKeepWarmSpinnerGivesTheSameTranscript) {
    TempDir dir;
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny_zapformer();
    g.head = "ctc";
    Loaded l;
    ASSERT_EQ(l.open(scripted_model(dir, g, 1)), RAVLIN_OK);
    ravlin::test_seams::ScopedGpuKind gpu(1);  // the CPU backend counts as a GPU: the spinner runs
    // Makes sure the spinner is really wanted under the override; otherwise the transcript check
    // would pass without it having run. The plan is read straight from the model struct, not
    // through the C interface.
    ASSERT_TRUE(gg::keep_warm_wanted(l.model->plan.primary_kind));
    ASSERT_EQ(l.run(1.0), RAVLIN_OK);
    EXPECT_STREQ(ravlin_full_text(l.session), "hello");
}
