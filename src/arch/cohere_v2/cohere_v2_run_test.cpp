/*
 * Exercises the parts of cohere_v2 transcription that surround the network, with small fabricated
 * inputs and lambdas in place of the encode, decode and align steps. The tested path starts with
 * make_run_config, which turns caller parameters into a RunConfig. plan_pieces then cuts the audio
 * into spans, run_pieces walks them, and finish_run joins the piece results into a session and
 * picks the status. Most tests are tables of cases run in a loop. Log lines are compared as whole
 * strings, so rewording a message breaks them, and a LogCapture has to exist before the call it
 * observes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "core/seams/test_files.h"
#include "core/session.h"
#include "fixtures/cohere_v2_fixture.h"
#include "runtime/debug_dump.h"

namespace ravlin::cohere_v2 {
namespace {

using test_seams::LogCapture;

// Builds hyperparameters by writing the geometry as GGUF keys and reading them back, so each test
// also goes through read_hparams. The change callback runs before the keys are written, which
// means an altered value must survive the reader too. The check is an EXPECT because ASSERT macros
// cannot be used in a function that returns a value.
HParams tiny_hparams(const std::function<void(fixtures::CohereV2Geometry&)>& change = {}) {
    fixtures::CohereV2Geometry g;
    if (change) change(g);
    fixtures::GgufWriter w;
    fixtures::cohere_v2_gguf_keys(w, g);
    HParams hp;
    EXPECT_EQ(read_hparams(w.gguf(), hp), RAVLIN_OK);
    return hp;
}

// Keeps the captured order and matches the level exactly, so asking for warnings does not also
// return errors.
std::vector<std::string> lines_at(LogCapture& log, int level) {
    std::vector<std::string> out;
    for (const auto& [l, text] : log.lines())
        if (l == level) out.push_back(text);
    return out;
}

// The initialiser has to run before the assignments, since p starts out uninitialised and only
// three of its fields are set here. The language pointer is stored as given, so callers pass
// string literals or null.
ravlin_run_params run_params(int32_t style, const char* language, int32_t timestamps) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.transcript_style = style;
    p.language = language;
    p.timestamps = timestamps;
    return p;
}

// Loud audio: every window of every size has the same energy.
std::vector<float> loud(uint64_t n) {
    std::vector<float> pcm(n);
    for (uint64_t i = 0; i < n; ++i) pcm[i] = (i & 1) ? 0.5f : -0.5f;
    return pcm;
}

// Fills with a constant rather than an alternating signal, so a level below 0.5 is quieter than
// what loud() produces. There is no bounds check: begin + count must not exceed the size of pcm.
void silence(std::vector<float>& pcm, uint64_t begin, uint64_t count, float level = 0.0f) {
    for (uint64_t i = begin; i < begin + count; ++i) pcm[i] = level;
}

// Fields not set here, such as truncated and align_error, keep their defaults, so the result
// stands for a piece that decoded and aligned normally.
PieceResult piece(std::string text, int32_t n_frames, std::vector<AlignedWord> words = {}) {
    PieceResult p;
    p.text = std::move(text);
    p.n_frames = n_frames;
    p.words = std::move(words);
    return p;
}

}  // namespace

// The expected ts_kind column shows the mapping: no timestamps give 0, segments give 2, and words,
// tokens, auto and absent parameters all give 3. A session cap of 0 means the model's maximum of
// 64, and larger caps are clamped to it. The cap must leave room for at least one token after the
// prompt, so with a 3-token prompt 4 is accepted and 3 is refused. Of the kv_type values tried,
// only 2 selects f16.
TEST(CohereV2RunConfig, PromptStyleLanguageKindAndCap) {
    const HParams hp = tiny_hparams();
    const fixtures::CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    const int32_t sot = v.id("<|startoftranscript|>"), verbatim = v.id("<|verbatim|>"), clean = v.id("<|clean|>");
    const int32_t en = v.id("<|en|>"), ja = v.id("<|ja|>"), autol = v.id("<|auto|>");
    // These are named locals because the table stores pointers to them, so they must outlive the
    // loop over the cases.
    const ravlin_run_params none = run_params(0, nullptr, RAVLIN_TIMESTAMPS_NONE);
    const ravlin_run_params clean_ja = run_params(2, "ja", RAVLIN_TIMESTAMPS_SEGMENT);
    const ravlin_run_params verbatim_en = run_params(1, "en", RAVLIN_TIMESTAMPS_TOKEN);
    const ravlin_run_params empty_language = run_params(0, "", RAVLIN_TIMESTAMPS_WORD);
    const ravlin_run_params clean_auto = run_params(2, nullptr, RAVLIN_TIMESTAMPS_AUTO);
    const ravlin_run_params clean_en = run_params(2, "en", RAVLIN_TIMESTAMPS_AUTO);
    const ravlin_run_params french = run_params(0, "fr", RAVLIN_TIMESTAMPS_AUTO);
    const ravlin_run_params english = run_params(0, "en", RAVLIN_TIMESTAMPS_AUTO);
    // Each row owns its HParams, so a row can alter a copy through an immediately called lambda
    // without affecting the others. Rows that expect an error still fill the config columns, but
    // the loop does not compare them.
    const struct Case {
        const char* name;
        HParams hp;
        const ravlin_run_params* params;
        int32_t session_n_ctx, kv_type;
        ravlin_status status;
        std::vector<int32_t> prompt;
        std::string language;
        int32_t ts_kind, n_ctx;
        bool kv_f16;
        std::vector<std::string> errors;
    } cases[] = {
        {"no parameters", hp, nullptr, 0, 0, RAVLIN_OK, {sot, verbatim, autol}, "auto", 3, 64, false, {}},
        {"timestamps none", hp, &none, 0, 0, RAVLIN_OK, {sot, verbatim, autol}, "auto", 0, 64, false, {}},
        {"clean style, Japanese, segments",
         hp, &clean_ja, 0, 2, RAVLIN_OK,
         {sot, clean, ja}, "ja", 2, 64, true, {}},
        {"verbatim style, English, token timestamps become words",
         hp, &verbatim_en, 0, 1, RAVLIN_OK,
         {sot, verbatim, en}, "en", 3, 64, false, {}},
        {"an empty language is none", hp, &empty_language, 0, 0,
         RAVLIN_OK, {sot, verbatim, autol}, "auto", 3, 64, false, {}},
        {"the model's default style",
         [&] {
             // With no caller parameters the style comes from the model, so the second prompt
             // token changes from verbatim to clean.
             HParams h = hp;
             h.default_style = "clean";
             return h;
         }(),
         nullptr, 0, 0, RAVLIN_OK, {sot, clean, autol}, "auto", 3, 64, false, {}},
        {"the last listed style wins",
         [&] {
             // "clean" is listed twice with different ids. The prompt must carry 9, the id of the
             // later entry, and not 7.
             HParams h = hp;
             h.styles = {"clean", "verbatim", "clean"};
             h.style_ids = {7, 8, 9};
             return h;
         }(),
         &clean_auto, 0, 0, RAVLIN_OK, {sot, 9, autol},
         "auto", 3, 64, false, {}},
        {"a smaller session cap", hp, nullptr, 5, 0, RAVLIN_OK, {sot, verbatim, autol}, "auto", 3, 5, false, {}},
        {"a session cap at the maximum", hp, nullptr, 64, 0, RAVLIN_OK, {sot, verbatim, autol}, "auto", 3, 64, false,
         {}},
        {"a session cap above the maximum", hp, nullptr, 1000, 0, RAVLIN_OK, {sot, verbatim, autol}, "auto", 3, 64,
         false, {}},
        {"a cap of 4 over a 3-token prompt", hp, nullptr, 4, 0, RAVLIN_OK, {sot, verbatim, autol}, "auto", 3, 4, false,
         {}},
        {"a cap of 3 over a 3-token prompt", hp, nullptr, 3, 0, RAVLIN_ERR_INVALID_ARGUMENT, {}, "", 0, 0, false,
         {"cohere_v2: n_ctx 3 leaves no room for the 3-token prompt"}},
        {"a style the model lacks",
         [&] {
             // Names and ids are parallel lists and are replaced together, so index 0 still pairs
             // "verbatim" with its own token.
             HParams h = hp;
             h.styles = {"verbatim"};
             h.style_ids = {verbatim};
             return h;
         }(),
         &clean_en, 0, 0, RAVLIN_ERR_INVALID_ARGUMENT, {}, "",
         0, 0, false, {"cohere_v2: transcript style \"clean\" is not in the model's prompt"}},
        {"a language the model lacks", hp, &french, 0, 0,
         RAVLIN_ERR_UNSUPPORTED_LANGUAGE, {}, "", 0, 0, false, {"cohere_v2: unsupported language \"fr\""}},
        {"a model without languages",
         [&] {
             // Both parallel lists are emptied together. Even "en" is then refused, which shows
             // that no language is accepted by default.
             HParams h = hp;
             h.languages.clear();
             h.language_ids.clear();
             return h;
         }(),
         &english, 0, 0, RAVLIN_ERR_UNSUPPORTED_LANGUAGE, {},
         "", 0, 0, false, {"cohere_v2: unsupported language \"en\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case sees only its own lines.
        LogCapture log;
        RunConfig cfg;
        EXPECT_EQ(make_run_config(c.hp, c.session_n_ctx, c.kv_type, c.params, cfg), c.status);
        EXPECT_EQ(lines_at(log, RAVLIN_LOG_ERROR), c.errors);
        // After a failure only the status and the error lines are specified, so the config is not
        // inspected.
        if (c.status != RAVLIN_OK) continue;
        EXPECT_EQ(cfg.prompt_ids, c.prompt);
        EXPECT_EQ(cfg.language, c.language);
        EXPECT_EQ(cfg.ts_kind, c.ts_kind);
        EXPECT_EQ(cfg.n_ctx, c.n_ctx);
        EXPECT_EQ(cfg.kv_f16, c.kv_f16);
        EXPECT_EQ(cfg.dump_level, 0);  // dumping is off in this process
    }
}

// Names are matched with their case, so "Full" is unknown, and a number such as "2" is not
// accepted as a name. An unknown value gives level 0 and a warning that quotes it, while a null
// value gives the full level 3 silently.
TEST(CohereV2RunConfig, DumpLevelNames) {
    const struct {
        const char* value;
        int32_t level;
        bool warns;
    } cases[] = {
        {nullptr, 3, false}, {"", 3, false},      {"full", 3, false},  {"light", 2, false},
        {"decoder", 1, false}, {"none", 0, false}, {"Full", 0, true}, {"2", 0, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(parse_dump_level(c.value), c.level) << (c.value ? c.value : "(null)");
        // The value is appended only in rows that warn, and those rows have a non-null value, so
        // the null row never reaches the concatenation.
        const std::vector<std::string> want =
            c.warns ? std::vector<std::string>{std::string("cohere_v2: unknown RAVLIN_COHERE_V2_DUMP_LEVEL=") + c.value +
                                               "; dumping nothing"}
                    : std::vector<std::string>{};
        EXPECT_EQ(lines_at(log, RAVLIN_LOG_WARN), want);
    }
}

// Complements the check above that dump_level is 0 when dumping is off: here dumping is switched
// on first, and make_run_config must then read the level from the environment.
TEST(CohereV2RunConfig, DumpLevelFollowsTheVariableWhenDumpingIsOn) {
    test_seams::TempDir dir;
    // Set before the fresh process starts, so that debug::init() finds the directory there. The
    // TempDir lives in the enclosing scope and so outlasts the child's work.
    setenv("RAVLIN_DUMP_DIR", dir.path().c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([] {
        // Swallows whatever debug::init() prints to stderr. The capture ends before the cases run,
        // so it does not overlap with the LogCapture objects below.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(debug::init());
        testing::internal::GetCapturedStderr();
        // Built inside the lambda because the lambda captures nothing.
        const HParams hp = tiny_hparams();
        const struct {
            const char* value;
            int32_t level;
            size_t warnings;
        } cases[] = {{nullptr, 3, 0}, {"light", 2, 0}, {"decoder", 1, 0}, {"loud", 0, 1}};
        for (const auto& c : cases) {
            // The variable persists from one iteration to the next, so the null case has to unset
            // it explicitly.
            if (c.value)
                setenv("RAVLIN_COHERE_V2_DUMP_LEVEL", c.value, 1);
            else
                unsetenv("RAVLIN_COHERE_V2_DUMP_LEVEL");
            LogCapture log;
            RunConfig cfg;
            ASSERT_EQ(make_run_config(hp, 0, 0, nullptr, cfg), RAVLIN_OK);
            EXPECT_EQ(cfg.dump_level, c.level);
            EXPECT_EQ(lines_at(log, RAVLIN_LOG_WARN).size(), c.warnings);
        }
    });
    // Removes the variable from this process so that later tests run with dumping off again.
    unsetenv("RAVLIN_DUMP_DIR");
}

// The limit is the clip length minus the overlap, times the sample rate, and it is inclusive. With
// 30 s and 5 s at 16000 Hz that is 25 * 16000 = 400000 samples, so one sample more is already long
// form. When the overlap equals the clip length the limit is 0 and a single sample does not fit,
// yet empty audio still counts as a single pass even when the overlap is the larger of the two.
TEST(CohereV2LongForm, SinglePassLimit) {
    const ChunkerParams p{16000, 30.0f, 5.0f, 1600};
    const struct {
        ChunkerParams p;
        uint64_t n;
        bool single;
    } cases[] = {
        {p, 25 * 16000, true},
        {p, 25 * 16000 + 1, false},
        {p, 26 * 16000, false},  // shorter than 30 s, still long form
        {p, 0, true},
        {{16000, 5.0f, 5.0f, 1600}, 1, false},  // no single pass at all
        {{16000, 5.0f, 6.0f, 1600}, 0, true},
        {{8000, 2.5f, 0.5f, 10}, 16000, true},
        {{8000, 2.5f, 0.5f, 10}, 16001, false},
    };
    for (const auto& c : cases) EXPECT_EQ(fits_single_pass(c.n, c.p), c.single) << c.n << " " << c.p.max_clip_s;
}

// With the standard parameters a piece holds at most 480000 samples, and the cut is searched in
// the last 5 s, from 400000 to 480000, in windows of 1600. The cut falls on the start of the
// quietest window. In the first 70 s case that is 400000 + 7 * 1600 = 411200, and the next search
// region starts 400000 samples after that cut. Cutting stops once the remainder fits in one piece,
// so 276800 samples are left as the last one.
TEST(CohereV2LongForm, CutsAtTheQuietestWindowBeforeTheLimit) {
    const ChunkerParams std_params{16000, 30.0f, 5.0f, 1600};
    const uint64_t s70 = 70 * 16000;
    // The two rounding rows pin down how a fractional limit is converted: ties go to the even
    // neighbour. For 2.5 the limit is 2, so 3 samples need a cut; for 3.5 it is 4, so 4 samples
    // stay whole.
    const struct Case {
        const char* name;
        ChunkerParams p;
        uint64_t n;
        // Starts are absolute sample positions. A silence shifted by 800 covers half of two
        // neighbouring windows, which makes them equally quiet, and the tie goes to the earlier
        // one.
        std::vector<std::pair<uint64_t, uint64_t>> quiet;  // (start, length) set to 0
        std::vector<ChunkSpan> pieces;
    } cases[] = {
        {"short audio is one piece", std_params, 25 * 16000, {}, {{0, 25 * 16000}}},
        {"26 s is one long-form piece", std_params, 26 * 16000, {}, {{0, 26 * 16000}}},
        {"exactly the limit", std_params, 480000, {}, {{0, 480000}}},
        {"70 s with a silent window in each search region",
         std_params,
         s70,
         {{400000 + 7 * 1600, 1600}, {411200 + 400000 + 20 * 1600, 1600}},
         {{0, 411200}, {411200, 843200}, {843200, s70}}},
        {"equal energy everywhere cuts at each region's start",
         std_params,
         s70,
         {},
         {{0, 400000}, {400000, 800000}, {800000, s70}}},
        {"a silence across two windows goes to the earlier window's start",
         std_params,
         s70,
         {{400000 + 3 * 1600 + 800, 1600}},
         {{0, 400000 + 3 * 1600}, {404800, 804800}, {804800, s70}}},
        {"the window that ends at the limit is not scored",
         std_params,
         s70,
         {{480000 - 1600, 1600}},
         {{0, 400000}, {400000, 800000}, {800000, s70}}},
        {"the next-to-last window is scored",
         std_params,
         s70,
         {{480000 - 3200, 1600}},
         {{0, 476800}, {476800, 876800}, {876800, s70}}},
        {"a region no longer than one window cuts at its midpoint",
         {16000, 30.0f, 5.0f, 80000},
         s70,
         {{400000, 1600}},
         {{0, 440000}, {440000, 880000}, {880000, s70}}},
        {"an overlap as long as the piece searches all of it", {10, 1.0f, 1.0f, 2}, 14, {{4, 2}},
         {{0, 4}, {4, 14}}},
        {"single-sample windows",
         {100, 1.0f, 0.5f, 1},
         250,
         {{60, 1}},
         {{0, 60}, {60, 110}, {110, 160}, {160, 250}}},
        {"2.5 samples round to 2", {5, 0.5f, 0.0f, 1600}, 3, {}, {{0, 1}, {1, 3}}},
        {"3.5 samples round to 4", {7, 0.5f, 0.0f, 1600}, 4, {}, {{0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> pcm = loud(c.n);
        for (const auto& [start, length] : c.quiet) silence(pcm, start, length);
        const std::vector<ChunkSpan> got = split_audio_chunks_energy(pcm.data(), c.n, c.p);
        EXPECT_EQ(got, c.pieces);
        // Pieces must touch without gap or overlap. Frame offsets are summed over the pieces later
        // on, so lost or repeated samples would shift the timestamps that follow.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].begin, got[i - 1].end);
    }
}

TEST(CohereV2LongForm, QuieterIsNotSilentAndTheFirstMinimumWins) {
    // Two equally quiet windows and a louder-than-them one: the earlier quiet one wins.
    std::vector<float> pcm = loud(70 * 16000);
    // Window 10 starts at 400000 + 16000 = 416000, which is the expected cut. Window 30 is just as
    // quiet, so a comparison that let a later equal window win would cut at 448000 instead.
    silence(pcm, 400000 + 10 * 1600, 1600, 0.1f);
    silence(pcm, 400000 + 30 * 1600, 1600, 0.1f);
    silence(pcm, 400000 + 40 * 1600, 1600, 0.2f);
    const auto got = split_audio_chunks_energy(pcm.data(), pcm.size(), {16000, 30.0f, 5.0f, 1600});
    // Stops the test before got[0] is read from an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (ChunkSpan{0, 416000}));
}

// Ties together the three things a plan decides: the spans, the long-form flag and the dump level
// from which the word heads run, which is 2 for a single pass and 1 for long form. Only a
// long-form plan writes an info line.
TEST(CohereV2LongForm, PlanNamesEveryPiece) {
    const ChunkerParams p{16000, 30.0f, 5.0f, 1600};
    std::vector<float> pcm = loud(70 * 16000);
    {
        // The inner scope ends this capture before the second one begins. Passing 20 * 16000 uses
        // only the front of the 70 s buffer, which is below the 400000-sample limit.
        LogCapture log;
        const PiecePlan plan = plan_pieces(pcm.data(), 20 * 16000, p);
        EXPECT_FALSE(plan.long_form);
        EXPECT_EQ(plan.heads_threshold, 2);
        EXPECT_EQ(plan.pieces, (std::vector<ChunkSpan>{{0, 320000}}));
        EXPECT_TRUE(lines_at(log, RAVLIN_LOG_INFO).empty());
    }
    LogCapture log;
    const PiecePlan plan = plan_pieces(pcm.data(), pcm.size(), p);
    EXPECT_TRUE(plan.long_form);
    EXPECT_EQ(plan.heads_threshold, 1);
    EXPECT_EQ(plan.pieces, (std::vector<ChunkSpan>{{0, 400000}, {400000, 800000}, {800000, 1120000}}));
    EXPECT_EQ(lines_at(log, RAVLIN_LOG_INFO),
              std::vector<std::string>{
                  "cohere_v2: long form: 1120000 samples -> 3 piece(s): [0, 400000) [400000, 800000) [800000, 1120000)"});
}

// The word heads run when words are wanted (ts_kind 3) or when the dump level reaches the plan's
// threshold. With segments only, level 1 is therefore enough in long form but not in a single
// pass. after_encode skips a piece only if the status is invalid argument, the plan is long form
// and the index is above 0; other failures stop the run.
TEST(CohereV2LongForm, EncodeOptionsAndTheSkipRule) {
    // The single plan is left at its defaults, so the option rows also depend on a default
    // threshold of 2.
    PiecePlan single, lf;
    lf.long_form = true;
    lf.heads_threshold = 1;
    RunConfig words, segments;
    words.ts_kind = 3;
    segments.ts_kind = 2;
    const struct {
        const RunConfig& cfg;
        int32_t level;
        const PiecePlan& plan;
        bool heads;
        // A null suffix and an empty one are different results: empty is expected for a single
        // pass with dumping on, null for long form or when dumping is off.
        const char* suffix;
    } options[] = {
        {words, 0, single, true, nullptr}, {segments, 0, single, false, nullptr}, {segments, 1, single, false, ""},
        {segments, 2, single, true, ""},   {segments, 0, lf, false, nullptr},      {segments, 1, lf, true, nullptr},
        {words, 3, lf, true, nullptr},
    };
    for (const auto& c : options) {
        const EncodeOptions o = piece_encode_options(c.cfg, c.level, c.plan);
        EXPECT_EQ(o.with_word_heads, c.heads) << c.level << c.plan.long_form;
        EXPECT_EQ(o.dump_level, c.level);
        EXPECT_EQ(o.long_form_piece, c.plan.long_form);
        if (c.suffix)
            EXPECT_STREQ(o.dump_suffix, c.suffix);
        else
            EXPECT_EQ(o.dump_suffix, nullptr);
    }

    const struct {
        ravlin_status status;
        const PiecePlan& plan;
        size_t index;
        PieceStep step;
        std::vector<std::string> warnings;
    } steps[] = {
        {RAVLIN_OK, lf, 2, PieceStep::go_on, {}},
        {RAVLIN_ERR_INVALID_ARGUMENT, lf, 2, PieceStep::skip,
         {"cohere_v2: skipping 300-sample long-form piece 2 (too short)"}},
        {RAVLIN_ERR_INVALID_ARGUMENT, lf, 0, PieceStep::stop, {}},
        {RAVLIN_ERR_INVALID_ARGUMENT, single, 0, PieceStep::stop, {}},
        {RAVLIN_ERR_BACKEND, lf, 1, PieceStep::stop, {}},
        {RAVLIN_ERR_OUT_OF_MEMORY, lf, 1, PieceStep::stop, {}},
    };
    for (const auto& c : steps) {
        LogCapture log;
        EXPECT_EQ(after_encode(c.status, c.plan, c.index, 300), c.step) << c.status << " " << c.index;
        EXPECT_EQ(lines_at(log, RAVLIN_LOG_WARN), c.warnings);
    }
}

// Pointwise convolutions take the direct form on the GPU kinds only. Depthwise ones take it there
// as well, and also on the CPU or with no backend once the weights are quantized. Boundary taps
// are expected on Metal alone.
TEST(CohereV2LongForm, ConvolutionFormsPerBackendKind) {
    using K = BackendKind;
    const struct {
        K kind;
        bool quantized, pointwise, depthwise, taps;
    } cases[] = {
        {K::cpu, false, false, false, false},   {K::cpu, true, false, true, false},
        {K::accel, false, false, false, false}, {K::none, true, false, true, false},
        {K::metal, false, true, true, true},    {K::vulkan, false, true, true, false},
        {K::cuda, true, true, true, false},     {K::rocm, false, true, true, false},
        {K::sycl, false, true, true, false},    {K::gpu, false, true, true, false},
    };
    for (const auto& c : cases) {
        const ConvForms f = conv_forms(c.kind, c.quantized);
        // Comparing the three flags as one vector makes a failure print them together.
        EXPECT_EQ(std::vector<bool>({f.pointwise_direct, f.depthwise_direct, f.boundary_taps}),
                  std::vector<bool>({c.pointwise, c.depthwise, c.taps}))
            << kind_name(c.kind) << " " << c.quantized;
    }
}

// The minimum is two hops, here 64 samples. A centred front end yields one frame more than the
// whole hops, so 64 samples give 1 + 64 / 32 = 3 mel frames, and 95 samples also need 3, which is
// why 2 is rejected. Going past the trained number of positions produces a warning but not a
// failure.
TEST(CohereV2LongForm, EncodeChecks) {
    const HParams hp = tiny_hparams();  // 16 mels, hop 32, 5000 trained positions
    const struct {
        const char* name;
        // Each row wraps its call in a closure, so checks with different signatures share one
        // loop.
        std::function<ravlin_status()> check;
        ravlin_status status;
        std::vector<std::string> errors, warnings;
    } cases[] = {
        {"two hops", [&] { return check_piece_length(64, hp); }, RAVLIN_OK, {}, {}},
        {"one sample short of two hops", [&] { return check_piece_length(63, hp); }, RAVLIN_ERR_INVALID_ARGUMENT,
         {"cohere_v2: audio too short (63 samples, need >= 64)"}, {}},
        {"frames of a centred front end", [&] { return check_mel_shape(16, 3, 64, hp); }, RAVLIN_OK, {}, {}},
        {"one frame short", [&] { return check_mel_shape(16, 2, 95, hp); }, RAVLIN_ERR_BACKEND,
         {"cohere_v2: unexpected mel shape [16, 2] for 95 samples"}, {}},
        {"rows other than the encoder's", [&] { return check_mel_shape(80, 3, 64, hp); }, RAVLIN_ERR_BACKEND,
         {"cohere_v2: unexpected mel shape [80, 3] for 64 samples"}, {}},
        {"no valid encoder frame", [&] { return check_encoder_frames(1, 0, hp); }, RAVLIN_ERR_INVALID_ARGUMENT,
         {"cohere_v2: audio too short for the encoder"}, {}},
        {"the trained length", [&] { return check_encoder_frames(5000, 4999, hp); }, RAVLIN_OK, {}, {}},
        {"past the trained length", [&] { return check_encoder_frames(5001, 5001, hp); }, RAVLIN_OK, {},
         {"cohere_v2: 5001 encoder frames exceed the trained 5000 (max_position_embeddings); proceeding (RoPE, soft "
          "window)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.check(), c.status);
        EXPECT_EQ(lines_at(log, RAVLIN_LOG_ERROR), c.errors);
        EXPECT_EQ(lines_at(log, RAVLIN_LOG_WARN), c.warnings);
    }
    // Counts whole hops only, 95 / 32 = 2, one fewer than the 3 frames check_mel_shape requires
    // for the same length.
    EXPECT_EQ(piece_mel_frames(95, hp), 2);
}

// Empty pieces are dropped before joining, so they leave no double space. A named language decides
// the separator by whether it is in the no-space list. With "auto" the text itself decides: the
// same two non-ASCII strings join directly under "auto" but get a space under "en".
TEST(CohereV2Result, PieceTextsJoin) {
    const std::vector<std::string> no_space = {"ja", "zh"};
    const struct {
        std::vector<std::string> texts;
        std::string language, joined;
    } cases[] = {
        {{"hello", "", "world"}, "en", "hello world"},
        {{"hello", "world"}, "ja", "helloworld"},
        {{"\xE6\x97\xA5\xE6\x9C\xAC", "\xE8\xAA\x9E"}, "auto", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {{"\xE6\x97\xA5\xE6\x9C\xAC", "\xE8\xAA\x9E"}, "en", "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E"},
        {{"the cat", "", "sat"}, "auto", "the cat sat"},
        {{"", "", ""}, "en", ""},
        {{"one"}, "en", "one"},
    };
    for (const auto& c : cases) {
        std::vector<PieceResult> pieces;
        for (const auto& t : c.texts) pieces.push_back(piece(t, 10));
        EXPECT_EQ(join_piece_texts(pieces, c.language, no_space), c.joined) << c.language;
    }
}

// Times are frame counts times the frame length in whole milliseconds, 160 * 1000 / 16000 = 10 ms
// here. Each piece starts at the sum of the frames before it, so "sat" begins at 100 + 50 = 150
// frames, or 1500 ms. The empty piece adds no segment but still moves the offset. A word's segment
// is an index into the emitted segments, which makes it 1 for "sat" although its piece is number
// 2.
TEST(CohereV2Result, SegmentsAndWordsInMilliseconds) {
    HParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.no_space_languages = {"ja"};
    // 100 frames "the cat", 50 frames nothing, 80 frames "sat".
    const std::vector<PieceResult> pieces = {
        piece("the cat", 100, {{"the", 2, 30}, {"cat", 35, 99}}),
        piece("", 50),
        piece("sat", 80, {{"sat", 0, 80}}),
    };
    using Seg = std::tuple<std::string, int64_t, int64_t, int32_t, int32_t>;
    using Word = std::tuple<std::string, int64_t, int64_t, int32_t>;
    const auto segs = [](const RecognitionResult& r) {
        std::vector<Seg> out;
        for (const auto& s : r.segments) out.emplace_back(s.text, s.t0_ms, s.t1_ms, s.first_word, s.n_words);
        return out;
    };
    const auto words = [](const RecognitionResult& r) {
        std::vector<Word> out;
        for (const auto& w : r.words) out.emplace_back(w.text, w.t0_ms, w.t1_ms, w.segment);
        return out;
    };
    // With ts_kind 2 the segments keep their times but carry no words. With ts_kind 0 the whole
    // text becomes one segment with zero times, or no segment if the text is empty. In the last
    // row the frame is 2 ms, so "sat" starts at (7 + 1) * 2 = 16.
    const struct {
        int32_t ts_kind, hop;
        std::vector<PieceResult> pieces;
        std::vector<Seg> segments;
        std::vector<Word> words;
    } cases[] = {
        {3, 160, pieces, {{"the cat", 0, 1000, 0, 2}, {"sat", 1500, 2300, 2, 1}},
         {{"the", 20, 300, 0}, {"cat", 350, 990, 0}, {"sat", 1500, 2300, 1}}},
        {2, 160, pieces, {{"the cat", 0, 1000, 0, 0}, {"sat", 1500, 2300, 0, 0}}, {}},
        {0, 160, pieces, {{"the cat sat", 0, 0, 0, 0}}, {}},
        {0, 160, {piece("", 40)}, {}, {}},
        // 2.5 ms frames count as 2 ms.
        {3, 40, {piece("", 7), piece("sat", 10, {{"sat", 1, 9}})}, {{"sat", 14, 34, 0, 1}}, {{"sat", 16, 32, 0}}},
    };
    for (const auto& c : cases) {
        // Replaces the hop set above, so one row can use a frame length that is not a whole number
        // of milliseconds.
        hp.hop_length = c.hop;
        RunConfig cfg;
        cfg.language = "en";
        cfg.ts_kind = c.ts_kind;
        RecognitionResult r;
        // Stale entries are planted first, so the checks below prove that fill_result clears old
        // tokens and words instead of appending to them.
        r.tokens.push_back({});
        r.words.push_back({});
        fill_result(r, c.pieces, cfg, hp);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.returned_timestamps, c.ts_kind);
        EXPECT_EQ(r.text, r.raw_text);
        EXPECT_TRUE(r.tokens.empty());
        EXPECT_EQ(segs(r), c.segments) << c.ts_kind;
        EXPECT_EQ(words(r), c.words) << c.ts_kind;
    }
}

// The order of precedence is a recorded failure, then an abort, then truncation, then OK. The
// result is left invalid only when a failure was recorded before any piece finished; an abort at
// that point gives a valid empty result. Truncation still sets its flag and warns when a stronger
// status wins, while a failed alignment changes nothing but the log.
TEST(CohereV2Result, RunStatusOrder) {
    const HParams hp = tiny_hparams();
    RunConfig cfg;
    cfg.language = "en";
    cfg.ts_kind = 3;
    // Appears in the truncation warning as the 20-token cap, so it must agree with trunc_line
    // below.
    cfg.n_ctx = 20;
    PieceResult truncated = piece("a b", 10);
    // Must be set before the table is built, because the rows copy this piece.
    truncated.truncated = true;
    PieceResult misaligned = piece("c", 10);
    misaligned.align_error = "12 frames are too few for 10 CTC labels with 3 adjacent repeats";
    const std::string trunc_line =
        "cohere_v2: output truncated at the 20-token sequence cap before end-of-text; transcript may be incomplete";
    const std::string align_line =
        "cohere_v2: word alignment of piece 1 failed (12 frames are too few for 10 CTC labels with 3 adjacent "
        "repeats); its words are missing";
    const struct Case {
        const char* name;
        std::vector<PieceResult> pieces;
        ravlin_status recorded;
        bool aborted;
        ravlin_status status;
        bool valid, truncated_flag;
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a first piece that failed leaves the result cleared", {}, RAVLIN_ERR_BACKEND, false, RAVLIN_ERR_BACKEND,
         false, false, "", {}},
        {"a later failure keeps the earlier pieces", {piece("a", 10)}, RAVLIN_ERR_OUT_OF_MEMORY, true,
         RAVLIN_ERR_OUT_OF_MEMORY, true, false, "a", {}},
        {"an abort before the first piece is an empty result", {}, RAVLIN_OK, true, RAVLIN_ERR_ABORTED, true, false, "",
         {}},
        {"an abort after a piece keeps it", {piece("a", 10)}, RAVLIN_OK, true, RAVLIN_ERR_ABORTED, true, false, "a", {}},
        {"an abort wins over truncation", {truncated}, RAVLIN_OK, true, RAVLIN_ERR_ABORTED, true, true, "a b",
         {trunc_line}},
        {"truncation", {piece("x", 10), truncated}, RAVLIN_OK, false, RAVLIN_ERR_OUTPUT_TRUNCATED, true, true,
         "x a b", {trunc_line}},
        {"a failed alignment only warns", {piece("a", 10), misaligned}, RAVLIN_OK, false, RAVLIN_OK, true, false,
         "a c", {align_line}},
        {"a recorded failure with a truncated piece", {truncated}, RAVLIN_ERR_BACKEND, false, RAVLIN_ERR_BACKEND, true,
         true, "a b", {trunc_line}},
        {"clean", {piece("a", 10), piece("b", 10)}, RAVLIN_OK, false, RAVLIN_OK, true, false, "a b", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so flags and text from one outcome cannot leak into the
        // next.
        ravlin_session s;
        LogCapture log;
        EXPECT_EQ(finish_run(s, c.pieces, cfg, hp, c.recorded, c.aborted), c.status);
        EXPECT_EQ(s.has_result, c.valid);
        EXPECT_EQ(s.truncated, c.truncated_flag);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(lines_at(log, RAVLIN_LOG_WARN), c.warnings);
    }
}

// Records the order in which run_pieces calls its steps, as in "e0 d0 a0 e1". Abort is polled
// before each piece, then come encode, decode and, only for ts_kind 3, align. A skipped piece
// stays in the list with empty text, so later indexes and offsets still hold. A decode that fails
// or aborts keeps its text but is not aligned, and an abort there is reported through the aborted
// flag, not as a recorded failure.
TEST(CohereV2LongForm, PieceLoopSkipsStopsAndAborts) {
    const HParams hp = tiny_hparams();  // hop 32
    const std::vector<float> pcm = loud(70 * 16000);
    const PiecePlan lf = plan_pieces(pcm.data(), pcm.size(), chunker_params(hp));
    // The tables below hold three statuses per step, indexed by piece, so a different number of
    // pieces has to end the test here.
    ASSERT_EQ(lf.pieces.size(), 3u);
    const PiecePlan single = plan_pieces(pcm.data(), 16000, chunker_params(hp));
    // Short names that keep the table rows readable; SHORT is the status a piece gets when it is
    // too short to encode.
    const ravlin_status OK = RAVLIN_OK, SHORT = RAVLIN_ERR_INVALID_ARGUMENT, BACKEND = RAVLIN_ERR_BACKEND;
    const struct Case {
        const char* name;
        const PiecePlan& plan;
        int32_t ts_kind;
        std::vector<ravlin_status> encode, decode;
        int abort_before;  // piece index whose poll answers true, -1 never
        std::string calls;
        std::vector<std::string> texts;
        ravlin_status recorded;
        bool aborted;
    } cases[] = {
        {"every piece", lf, 3, {OK, OK, OK}, {OK, OK, OK}, -1, "e0 d0 a0 e1 d1 a1 e2 d2 a2", {"t0", "t1", "t2"}, OK,
         false},
        {"no words, no alignment", lf, 2, {OK, OK, OK}, {OK, OK, OK}, -1, "e0 d0 e1 d1 e2 d2", {"t0", "t1", "t2"}, OK,
         false},
        {"a too-short later piece is skipped", lf, 3, {OK, SHORT, OK}, {OK, OK, OK}, -1, "e0 d0 a0 e1 e2 d2 a2",
         {"t0", "", "t2"}, OK, false},
        {"a too-short first piece stops", lf, 3, {SHORT, OK, OK}, {OK, OK, OK}, -1, "e0", {}, SHORT, false},
        {"a too-short single pass stops", single, 3, {SHORT}, {OK}, -1, "e0", {}, SHORT, false},
        {"an encoder failure stops", lf, 3, {OK, BACKEND, OK}, {OK, OK, OK}, -1, "e0 d0 a0 e1", {"t0"}, BACKEND,
         false},
        {"an abort inside a decode keeps its text", lf, 3, {OK, OK, OK}, {OK, RAVLIN_ERR_ABORTED, OK}, -1,
         "e0 d0 a0 e1 d1", {"t0", "t1"}, OK, true},
        {"a decode failure keeps its text", lf, 3, {OK, OK, OK}, {BACKEND, OK, OK}, -1, "e0 d0", {"t0"}, BACKEND,
         false},
        {"an abort between pieces", lf, 3, {OK, OK, OK}, {OK, OK, OK}, 2, "e0 d0 a0 e1 d1 a1", {"t0", "t1"}, OK, true},
        {"an abort before the first piece", lf, 3, {OK, OK, OK}, {OK, OK, OK}, 0, "", {}, OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunConfig cfg;
        cfg.ts_kind = c.ts_kind;
        std::string calls;
        size_t polls = 0;
        const auto note = [&](const std::string& call) { calls += (calls.empty() ? "" : " ") + call; };
        PieceSteps steps;
        // Counts its own calls, which works as a piece index only because the loop polls once per
        // piece. With -1 the comparison never matches.
        steps.abort = [&] { return static_cast<int>(polls++) == c.abort_before; };
        steps.encode = [&](size_t i, const ChunkSpan& span, const EncodeOptions& o) {
            note("e" + std::to_string(i));
            EXPECT_EQ(span, c.plan.pieces[i]);
            EXPECT_EQ(o.long_form_piece, c.plan.long_form);
            // Holds because the run uses dump level 0, so only the timestamp kind can switch the
            // word heads on.
            EXPECT_EQ(o.with_word_heads, c.ts_kind == 3);
            return c.encode[i];
        };
        steps.decode = [&](size_t i, PieceResult& p) {
            note("d" + std::to_string(i));
            p.text = "t" + std::to_string(i);
            return c.decode[i];
        };
        steps.align = [&](size_t i, PieceResult&) { note("a" + std::to_string(i)); };
        LogCapture log;
        const PieceRun run = run_pieces(c.plan, cfg, hp, 0, steps);
        EXPECT_EQ(calls, c.calls);
        std::vector<std::string> texts;
        for (const PieceResult& p : run.pieces) texts.push_back(p.text);
        EXPECT_EQ(texts, c.texts);
        // Frame counts are whole hops of the span, for example 400000 / 32 = 12500, and skipped
        // pieces have them as well.
        for (size_t i = 0; i < run.pieces.size(); ++i)
            EXPECT_EQ(run.pieces[i].n_frames, static_cast<int32_t>((c.plan.pieces[i].end - c.plan.pieces[i].begin) / 32));
        EXPECT_EQ(run.recorded, c.recorded);
        EXPECT_EQ(run.aborted, c.aborted);
    }
}

// Runs the planner, the piece loop and finish_run together, so a mismatch between their frame
// counts would show up in the final times.
TEST(CohereV2LongForm, OffsetsSurviveASkippedLastPiece) {
    // 30 s and one sample, cut two samples before the limit: the 3-sample last
    // piece is too short and skipped; the first keeps its place and times.
    HParams hp = tiny_hparams([](fixtures::CohereV2Geometry& g) {
        g.hop_length = 160;
        g.n_fft = 512;
        g.win_length = 400;
        // One-sample windows allow a cut right next to the limit. The window at 479999 ends at the
        // limit and is not scored, so 479998 is the last position that can be chosen.
        g.chunk_energy_window = 1;
    });
    std::vector<float> pcm = loud(480001);
    silence(pcm, 479998, 1);
    LogCapture log;
    const PiecePlan plan = plan_pieces(pcm.data(), pcm.size(), chunker_params(hp));
    ASSERT_EQ(plan.pieces, (std::vector<ChunkSpan>{{0, 479998}, {479998, 480001}}));

    PieceSteps steps;
    // Applies the two-hop minimum itself: the last piece has 3 samples, well under 2 * 160 = 320,
    // and is refused with the status that means skip.
    steps.encode = [&](size_t, const ChunkSpan& span, const EncodeOptions&) {
        return span.end - span.begin < 2 * static_cast<uint64_t>(hp.hop_length) ? RAVLIN_ERR_INVALID_ARGUMENT
                                                                                 : RAVLIN_OK;
    };
    // Returns the same text for every piece, so decoding the skipped one by mistake would double
    // the transcript.
    steps.decode = [](size_t, PieceResult& p) {
        p.text = "the cat";
        return RAVLIN_OK;
    };
    // Word times are frames relative to the piece. The last word ends at 2999, the final frame
    // count of this piece.
    steps.align = [](size_t, PieceResult& p) { p.words = {{"the", 0, 10}, {"cat", 2990, 2999}}; };
    RunConfig cfg;
    cfg.language = "en";
    cfg.ts_kind = 3;
    const PieceRun run = run_pieces(plan, cfg, hp, 0, steps);
    ASSERT_EQ(run.pieces.size(), 2u);
    // 479998 / 160 is just below 3000 and rounds down to 2999, which at 10 ms per frame gives the
    // segment end of 29990 ms.
    EXPECT_EQ(run.pieces[0].n_frames, 2999);
    ravlin_session s;
    EXPECT_EQ(finish_run(s, run.pieces, cfg, hp, run.recorded, run.aborted), RAVLIN_OK);
    EXPECT_EQ(lines_at(log, RAVLIN_LOG_WARN),
              std::vector<std::string>{"cohere_v2: skipping 3-sample long-form piece 1 (too short)"});
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 29990);
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[1].t0_ms, 29900);
    EXPECT_EQ(s.words[1].t1_ms, 29990);
    EXPECT_EQ(s.text, "the cat");
}

// The lists are compared in order, so they fix the sequence of the dumps as well as their names.
// Level 1 covers the decoder, level 2 adds the main encoder and head outputs, and level 3 adds the
// inner parts of the blocks. In long form the same five prefixed names are expected at each level
// above 0.
TEST(CohereV2Dumps, NamesOfEachLevel) {
    EXPECT_EQ(piece_dump_prefix(0), "chunk.0.");
    EXPECT_EQ(piece_dump_prefix(12), "chunk.12.");
    EXPECT_EQ(batch_dump_suffix(3), ".b3");

    // Four encoder blocks tapped at 1: blocks 0, 1 and 3 are dump blocks.
    const HParams hp = tiny_hparams([](fixtures::CohereV2Geometry& g) {
        g.enc_n_layers = 4;
        // Both taps sit on block 1, so the dump blocks are the first, the tapped one and the last,
        // which leaves out only block 2.
        g.ctc_layer = g.boundary_layer = 1;
    });
    EXPECT_EQ(std::vector<bool>({is_dump_block(hp, 0), is_dump_block(hp, 1), is_dump_block(hp, 2),
                                 is_dump_block(hp, 3)}),
              std::vector<bool>({true, true, false, true}));
    const std::vector<std::string> decoder = {"dec.token_emb", "dec.block.0.out", "dec.block.1.out",
                                              "dec.out_before_head", "dec.logits_raw"};
    const std::vector<std::string> long_piece = {"chunk.2.enc.mel.in", "chunk.2.enc.final", "chunk.2.ctc.logits",
                                                 "chunk.2.wbh.logits", "chunk.2.dec.logits_raw"};
    std::vector<std::string> light = {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out",
                                      "enc.block.3.out", "enc.final", "enc_dec_proj.out", "ctc.logits", "wbh.logits",
                                      "dec.enc_out"};
    light.insert(light.end(), decoder.begin(), decoder.end());
    // The alignment dumps exist only when words are requested, so the list without them is kept
    // for the ts_kind 2 row.
    std::vector<std::string> light_words = light;
    light_words.insert(light_words.end(), {"ctc.align.labels", "ctc.align.scores"});

    std::vector<std::string> full = {"enc.mel.in", "enc.rope.cos", "enc.rope.sin", "enc.pre_encode.out"};
    for (int b = 0; b < 4; ++b) {
        const std::string n = "enc.block." + std::to_string(b);
        // Block 2 is not a dump block: at the full level it contributes its output but none of its
        // inner parts.
        if (b != 2)
            for (const char* s : {".ff1.norm", ".ff1.swiglu", ".ff1.out", ".attn.norm", ".attn.out", ".conv.norm",
                                  ".conv.out", ".ff2.norm", ".ff2.swiglu", ".ff2.out"})
                full.push_back(n + s);
        full.push_back(n + ".out");
    }
    full.insert(full.end(), {"enc.final", "enc_dec_proj.out", "ctc.logits", "wbh.enc_proj", "wbh.mel_proj",
                             "wbh.block.0.out", "wbh.block.1.out", "wbh.logits", "dec.enc_out", "dec.token_emb",
                             "dec.block.0.mlp.swiglu", "dec.block.0.out", "dec.block.1.mlp.swiglu", "dec.block.1.out",
                             "dec.out_before_head", "dec.logits_raw"});
    // Copied before the generation-step name is added, because "dec.logits_raw.gen8" belongs ahead
    // of the forced logits and could not simply be appended later. This variant serves the row
    // with 7 steps and no words; the row with 8 steps expects the gen8 dump.
    std::vector<std::string> full_short = full;
    full_short.push_back("dec.forced.logits_raw");
    full.insert(full.end(), {"dec.logits_raw.gen8", "dec.forced.logits_raw", "ctc.align.labels", "ctc.align.scores"});
    std::vector<std::string> one = {"dec.enc_out"};
    one.insert(one.end(), decoder.begin(), decoder.end());

    const struct {
        int32_t level;
        bool long_form;
        int32_t ts_kind, steps;
        std::vector<std::string> names;
    } cases[] = {
        {0, false, 3, 20, {}},
        {0, true, 3, 20, {}},
        {1, false, 3, 20, one},
        {1, true, 3, 20, long_piece},
        {2, false, 2, 20, light},
        {2, false, 3, 20, light_words},
        {2, true, 3, 20, long_piece},
        {3, false, 3, 8, full},
        {3, false, 2, 7, full_short},
        {3, true, 3, 20, long_piece},
    };
    // The fixed argument 2 is the piece index, which is where the "chunk.2." prefix in long_piece
    // comes from. Single-pass names carry no prefix even though the same index is passed.
    for (const auto& c : cases)
        EXPECT_EQ(piece_dump_names(hp, c.level, c.long_form, 2, c.ts_kind, c.steps), c.names)
            << c.level << " " << c.long_form << " " << c.ts_kind;
}

}  // namespace ravlin::cohere_v2
