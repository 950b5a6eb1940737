/*
 * Checks the host-side steps around the Moss network without running a graph. Sample counts become
 * chunk plans and audio tokens, the tokens become placeholder spans inside a prompt, and generated
 * text is parsed back into timed speaker segments. Most tests are tables of inputs with results
 * worked out by hand. Tests that need a tokenizer build a tiny model from header keys, while the
 * span and chunk tests fill in bare hyperparameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "arch/moss/moss.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/moss_fixture.h"
#include "frontend/mel.h"

namespace fx = ravlin::fixtures;
namespace mo = ravlin::moss;
using namespace ravlin::audio_llm::test;
using Ids = std::vector<int32_t>;

namespace {

// The three members describe one geometry, so ids looked up in the vocabulary are valid for this
// tokenizer and these hyperparameters only.
struct Model {
    fx::LmVocab vocab;
    ravlin::Tokenizer tok;
    mo::MossHParams hp;
};

std::unique_ptr<Model> tiny_model(const std::function<void(fx::MossGeometry&)>& change = {}) {
    fx::MossGeometry g = fx::MossGeometry::tiny();
    // An empty std::function throws when called, hence the test. The change has to come before the
    // vocabulary and the keys are made, so that both see the same geometry.
    if (change) change(g);
    auto m = std::make_unique<Model>();
    m->vocab = fx::moss_vocab(g);
    KeyFile f([g](fx::GgufWriter& w) { fx::moss_gguf_keys(w, g); }, {});
    ravlin_model model;
    // A function that returns a value can't use ASSERT_EQ, so a failed read is recorded and the
    // model is still returned. The tokenizer and hyperparameters are read straight into the heap
    // object and survive the local loader and model.
    EXPECT_EQ(mo::read_moss_header(f.loader, model, m->tok, m->hp), RAVLIN_OK);
    return m;
}

// Span settings of the examples: placeholder 1000, digits 900 + d.
mo::MossHParams span_hparams(float rate, int32_t every, bool markers = true) {
    mo::MossHParams hp;
    hp.audio_token_id = 1000;
    hp.audio_tokens_per_second = rate;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = markers;
    // The order matters: the index in digit_tokens is the digit itself, so 7 becomes token 907.
    for (int d = 0; d < 10; ++d) hp.digit_tokens.push_back(900 + d);
    hp.audio_merge_size = 4;
    hp.frontend.hop_length = 160;
    hp.frontend.sample_rate = 16000;
    return hp;
}

// The parentheses choose the constructor of count and value; braces would mean a list of two ids.
Ids repeat(int32_t id, int n) { return Ids(static_cast<size_t>(n), id); }

Ids concat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ravlin_run_params run_params(int32_t diarize, int32_t timestamps) {
    ravlin_run_params p{};
    // The braces above zero every other field, so a test sets just the two options it varies.
    p.struct_size = sizeof p;
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

}  // namespace

TEST(MossChunks, GeometryOfTheEncoderChunks) {
    mo::MossHParams hp = span_hparams(12.5f, 1);
    // Halving rounds down: 17 mel frames give 8 encoder frames and a single one gives none. Token
    // lengths, below, round up instead, so that one sample still gets a token and 16000 / 1280 =
    // 12.5 becomes 13.
    EXPECT_EQ((Ids{mo::whisper_enc_len(3000), mo::whisper_enc_len(17), mo::whisper_enc_len(1)}), (Ids{1500, 8, 0}));
    // One token spans 2 x 160 x 4 = 1280 samples.
    EXPECT_EQ((Ids{mo::audio_token_length(1, hp), mo::audio_token_length(1280, hp), mo::audio_token_length(1281, hp),
                   mo::audio_token_length(16000, hp), mo::audio_token_length(0, hp)}),
              (Ids{1, 1, 2, 13, 0}));
    // keep is tokens times the merge of 4. For 5000 samples in chunks of 2560 the second chunk has
    // 2440 real samples, which round up to 2 tokens and so 8 frames. One sample past 30 s costs a
    // chunk of its own with 1 token and 4 frames. No samples give an empty plan, not a chunk of
    // silence.
    const struct {
        int32_t chunk_key, n;
        std::vector<std::array<int32_t, 4>> plan;  // start, real, tokens, keep
    } cases[] = {
        {0, 16000, {{0, 16000, 13, 52}}},  // one zero-padded 30-s chunk
        {0, 480001, {{0, 480000, 375, 1500}, {480000, 1, 1, 4}}},
        {2560, 5000, {{0, 2560, 2, 8}, {2560, 2440, 2, 8}}},
        {2560, 0, {}},
    };
    for (const auto& c : cases) {
        hp.frontend.n_samples = c.chunk_key;
        // A key of 0 falls back to 30 s, which is 480000 samples at 16 kHz.
        EXPECT_EQ(mo::chunk_samples(hp), c.chunk_key > 0 ? c.chunk_key : 480000);
        std::vector<std::array<int32_t, 4>> got;
        for (const mo::ChunkPlan& p : mo::plan_chunks(c.n, hp)) got.push_back({p.start, p.real, p.tokens, p.keep});
        EXPECT_EQ(got, c.plan) << c.n;
    }
}

// A centred front-end makes chunk / hop + 1 frames, odd for a 30-s chunk
// (which the encoder refuses): the encoder sees chunk / hop of them.
TEST(MossChunks, EncoderSeesChunkOverHopFrames) {
    ravlin::MelConfig config;
    config.num_mels = 8;
    config.n_fft = 400;
    config.win_length = 400;
    config.hop_length = 160;
    const ravlin::MelFrontend fe(config);

    std::vector<float> pcm(2560);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(std::sin(0.01 * i) * 0.3);
    std::vector<float> mel;
    int mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), mel, mels, frames, 1), 0);
    // 2560 / 160 + 1 = 17, the odd count that has to lose its last frame.
    ASSERT_EQ(frames, 17);
    // chunk_mel_frames edits the vector in place, so the comparison below needs a copy taken
    // first.
    const std::vector<float> full = mel;
    const int32_t kept = mo::chunk_mel_frames(fe, mel, frames, 2560);
    EXPECT_EQ(kept, 16);
    EXPECT_EQ(mo::whisper_enc_len(kept), 8);
    ASSERT_EQ(mel.size(), 8u * 16u);
    // The layout is [bin][frame], so dropping a frame is no plain cut at the end: each row has to
    // move up. Bin 1 starts at index 17 before and at 16 after, and a mere resize would shift
    // every bin but the first.
    for (int m = 0; m < 8; ++m)
        for (int t = 0; t < 16; ++t) EXPECT_EQ(mel[m * 16 + t], full[m * 17 + t]) << m << " " << t;

    // 30 s: 3001 frames become 3000, 1500 encoder frames.
    std::vector<float> chunk30(8 * 3001, 1.0f);
    // The input is constant, so this case checks the counts alone; the values were compared above.
    EXPECT_EQ(mo::chunk_mel_frames(fe, chunk30, 3001, 480000), 3000);
    EXPECT_EQ(chunk30.size(), 8u * 3000u);
    // Nothing to drop when the count is already chunk / hop.
    std::vector<float> exact(8 * 16, 2.0f);
    EXPECT_EQ(mo::chunk_mel_frames(fe, exact, 16, 2560), 16);
    EXPECT_EQ(exact.size(), 8u * 16u);
}

TEST(MossChunks, AudioRowsReplaceThePlaceholders) {
    const std::vector<float> emb = {1, 2, 3, 4, 5, 6};  // two rows of 3
    std::vector<float> rows, keep;
    // The arguments are a row width of 3, 5 token rows, and audio at positions 1 and 3. The two
    // outputs complement each other: keep is 0 just where rows holds audio, and rows is zero where
    // keep is 1.
    mo::build_injection(3, 5, emb, {1, 3}, rows, keep);
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0, 0}));
    EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0, 1}));
}

// The tokens per interval are cut to a whole number once and then reused: 12.5 gives 12, so the
// second marker follows token 24 and not 25. A marker spells the elapsed seconds digit by digit,
// so 10 takes two tokens. It comes after a full interval, even when no audio follows. An interval
// under one token, as 0.5 * 1, or a NaN rate leaves the span unmarked.
TEST(MossPrompt, AudioSpanWithTimeMarkers) {
    const int32_t A = 1000;
    const auto d = [](int digit) { return 900 + digit; };
    const struct {
        const char* what;
        mo::MossHParams hp;
        int32_t n;
        Ids tokens;
    } cases[] = {
        {"12.5 a second, every second, 30 tokens", span_hparams(12.5f, 1), 30,
         concat({repeat(A, 12), {d(1)}, repeat(A, 12), {d(2)}, repeat(A, 6)})},
        {"two-digit markers", span_hparams(1.0f, 5), 12,
         concat({repeat(A, 5), {d(5)}, repeat(A, 5), {d(1), d(0)}, repeat(A, 2)})},
        {"the last marker ends the span", span_hparams(2.0f, 1), 4, concat({repeat(A, 2), {d(1)}, repeat(A, 2), {d(2)}})},
        {"markers off", span_hparams(12.5f, 1, false), 5, repeat(A, 5)},
        {"every 0 seconds", span_hparams(12.5f, 0), 5, repeat(A, 5)},
        {"under one token per interval", span_hparams(0.5f, 1), 5, repeat(A, 5)},
        {"a NaN rate", span_hparams(std::nanf(""), 1), 3, repeat(A, 3)},
        {"no tokens", span_hparams(12.5f, 1), 0, {}},
    };
    for (const auto& c : cases) {
        Ids tokens, positions;
        mo::build_audio_span(c.hp, c.n, tokens, positions);
        EXPECT_EQ(tokens, c.tokens) << c.what;
        Ids want;
        // The wanted positions are read off the expected tokens: every placeholder counts and
        // marker digits are skipped, so the k-th position belongs to the k-th audio row.
        for (size_t i = 0; i < c.tokens.size(); ++i)
            if (c.tokens[i] == A) want.push_back(static_cast<int32_t>(i));
        EXPECT_EQ(positions, want) << c.what;
    }
}

TEST(MossPrompt, PrefixSpanSuffix) {
    mo::MossHParams hp = span_hparams(12.5f, 1);
    hp.prompt_prefix_tokens = {1, 2};
    hp.prompt_suffix_tokens = {3, 4, 5};
    Ids tokens, positions;
    // Positions count from the start of the whole prompt. The prefix takes 0 and 1, twelve
    // placeholders take 2 to 13, the marker takes 14, and the thirteenth placeholder lands on 15.
    mo::build_prompt_tokens(hp, 13, tokens, positions, nullptr);
    EXPECT_EQ(tokens, concat({{1, 2}, repeat(1000, 12), {901}, {1000}, {3, 4, 5}}));
    Ids want;
    for (int i = 0; i < 12; ++i) want.push_back(2 + i);
    want.push_back(15);
    EXPECT_EQ(positions, want);
    const Ids other = {7};
    // A suffix passed by pointer replaces the one in the hyperparameters. The vectors still hold
    // the previous prompt, so this also shows that the builder clears its outputs.
    mo::build_prompt_tokens(hp, 1, tokens, positions, &other);
    EXPECT_EQ(tokens, (Ids{1, 2, 1000, 7}));
    EXPECT_EQ(positions, (Ids{2}));

    EXPECT_EQ(mo::moss_generation_budget(50, 100, 4096), 256);
    EXPECT_EQ(mo::moss_generation_budget(100, 100, 4096), 328);
    // With the same first argument but 3900 of 4096 taken, the budget is the remaining 196 and not
    // the 328 of the call before.
    EXPECT_EQ(mo::moss_generation_budget(100, 3900, 4096), 196);
}

TEST(MossPrompt, HotwordSuffix) {
    // The label follows the script of the instruction. One complete three-byte UTF-8 character in
    // the main CJK lead range is enough to switch it; a sequence cut short by the end of the text
    // doesn't count.
    EXPECT_EQ(mo::hotword_label("Transcribe with speakers."), " Hotwords: ");
    EXPECT_EQ(mo::hotword_label("\xE8\xBD\xAC\xE5\x86\x99"), "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A");
    EXPECT_EQ(mo::hotword_label("ab\xE4\xB8"), " Hotwords: ") << "a lead byte needs two more bytes";
    EXPECT_EQ(mo::hotword_label("\xE4\xB8"), " Hotwords: ");
    EXPECT_EQ(mo::hotword_label("x\xEA\xB0\x80"), " Hotwords: ") << "outside the main CJK lead range";

    const auto m = tiny_model();
    const mo::MossHParams& hp = m->hp;
    const char* terms[] = {"Kavri", "Ravlin"};
    ravlin_run_params p{};
    p.struct_size = sizeof p;
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    // The instruction, label and terms are encoded as one string, then set between the head and
    // tail, which are stored as ids already.
    const auto rebuilt = [&](const std::string& text) {
        Ids ids;
        EXPECT_EQ(m->tok.encode(text, ids), RAVLIN_OK);
        return concat({hp.prompt_instruction_head_tokens, ids, hp.prompt_instruction_tail_tokens});
    };
    const std::string label = " Hotwords: ";
    // The budget covers the label and the terms, here one token a byte. The label has 11 bytes, so
    // with \"Kavri\" it needs 16 and fits in 17, while adding \", Ravlin\" makes 24 and doesn't. A
    // budget of 3 can't hold even the label, and the suffix falls back to the stored one, with 0
    // fitted.
    const struct {
        const char* what;
        int32_t n_terms, budget;
        Ids suffix;
        size_t fitted;
    } cases[] = {
        {"both terms fit", 2, 100, rebuilt(hp.prompt_instruction + label + "Kavri, Ravlin"), (label + "Kavri, Ravlin").size()},
        {"only the first fits", 2, 17, rebuilt(hp.prompt_instruction + label + "Kavri"), (label + "Kavri").size()},
        {"none fits", 2, 3, hp.prompt_suffix_tokens, 0},
        {"no terms", 0, 100, hp.prompt_suffix_tokens, 0},
    };
    for (const auto& c : cases) {
        p.n_vocabulary = c.n_terms;
        // Both outputs start with a value no case expects, so a call that leaves them alone fails.
        Ids suffix = {99};
        size_t fitted = 99;
        ASSERT_EQ(mo::moss_prompt_suffix(m->tok, hp, &p, c.budget, suffix, fitted), RAVLIN_OK) << c.what;
        EXPECT_EQ(suffix, c.suffix) << c.what;
        EXPECT_EQ(fitted, c.fitted) << c.what << " (one byte a token: no merge spans the terms)";
    }
    const auto chinese = tiny_model([](auto& g) { g.instruction = "\xE8\xBD\xAC\xE5\x86\x99 speakers"; });
    // The last table case left the count at 0, so it has to be set again before this call.
    p.n_vocabulary = 2;
    Ids suffix;
    size_t fitted = 0;
    ASSERT_EQ(mo::moss_prompt_suffix(chinese->tok, chinese->hp, &p, 100, suffix, fitted), RAVLIN_OK);
    Ids want;
    // The label here joins the instruction directly, with no space between them.
    ASSERT_EQ(chinese->tok.encode(chinese->hp.prompt_instruction +
                                      "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A" "Kavri, Ravlin",
                                  want),
              RAVLIN_OK);
    EXPECT_EQ(suffix, concat({chinese->hp.prompt_instruction_head_tokens, want,
                              chinese->hp.prompt_instruction_tail_tokens}));
}

// The end is an offset into the whole text, one past the closing bracket: a time at position 2 of
// \"ab[3.0]\" ends at 7. Fractions round to the nearest millisecond, so 1.23456 s gives 1235 and
// 1.2344 s gives 1234. A point needs digits on both sides. The largest whole second is
// 9223372036854775, since one more times 1000 passes the int64 limit.
TEST(MossTranscript, TimesInBrackets) {
    const struct {
        const char* text;
        size_t pos;
        bool ok;
        int64_t ms;
        size_t end;
    } cases[] = {
        {"[1.23456]", 0, true, 1235, 9},
        {"[1.2344]", 0, true, 1234, 8},
        {"[0.5]", 0, true, 500, 5},
        {"[0.25]", 0, true, 250, 6},
        {"[0.125]x", 0, true, 125, 7},
        {"[12]", 0, true, 12000, 4},
        {"ab[3.0][S1]", 2, true, 3000, 7},
        {"[9223372036854775]", 0, true, 9223372036854775000, 18},
        {"[9223372036854776]", 0, false, 0, 0},   // milliseconds beyond int64
        {"[99999999999999999999]", 0, false, 0, 0},
        {"[2.]", 0, false, 0, 0},
        {"[2", 0, false, 0, 0},
        {"[2.5", 0, false, 0, 0},
        {"[.5]", 0, false, 0, 0},
        {"[1.5x]", 0, false, 0, 0},
        {"[S1]", 0, false, 0, 0},
        {"1.5]", 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t ms = -1;
        size_t end = 0;
        EXPECT_EQ(mo::try_time(c.text, c.pos, ms, end), c.ok) << c.text;
        // For a refused time the outputs aren't compared, so callers should rely on them only
        // after a true return.
        if (!c.ok) continue;
        EXPECT_EQ(ms, c.ms) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
    EXPECT_EQ(mo::trimmed(" \t\r\nhi there \n\r\t "), "hi there");
    // Only space, tab, carriage return and newline are stripped. The vertical tab and form feed
    // stay, and they shield the spaces inside them.
    EXPECT_EQ(mo::trimmed("\v x \f"), "\v x \f");
    EXPECT_EQ(mo::trimmed(" \n "), "");
}

// A time just before a tag starts that turn, and a time after the words ends it; a single time
// between turns does both. With no end of its own a turn runs to the next start, and the last one
// to the duration of 4000. In \"[1][2][S1]x\" only [2] is the start, so [1] stays as leading text
// of speaker 0. An end before its start is raised to it, as 3000 to 5000. A turn of spaces keeps
// its segment but adds nothing to the full text.
TEST(MossTranscript, DiarizedTurns) {
    struct Seg {
        std::string text;
        int64_t t0, t1;
        int32_t speaker;
        // The defaulted comparison lets whole vectors of segments be compared in one check.
        bool operator==(const Seg&) const = default;
    };
    const struct {
        const char* what;
        std::string text;
        bool parsed;
        std::vector<Seg> segments;
        std::string full;
    } cases[] = {
        {"two turns", "[0.0][S1]hello[2.5][S2]world", true, {{"hello", 0, 2500, 1}, {"world", 2500, 4000, 2}},
         "hello world"},
        {"a turn's end and the next start", "[0][S1]a[1.2][1.5][S2]b[3]", true, {{"a", 0, 1200, 1}, {"b", 1500, 3000, 2}},
         "a b"},
        {"leading text", "intro [S1]x", true, {{"intro", 0, 0, 0}, {"x", 0, 4000, 1}}, "intro x"},
        {"no time on the first turn", "[S1]a[1][S2]b", true, {{"a", 0, 1000, 1}, {"b", 1000, 4000, 2}}, "a b"},
        {"untimed turns", "[S1]a[S2]b", true, {{"a", 0, 0, 1}, {"b", 0, 4000, 2}}, "a b"},
        {"an untimed turn after a timed end", "[0][S1]a[2][S2]b[3][S1]c", true,
         {{"a", 0, 2000, 1}, {"b", 2000, 3000, 2}, {"c", 3000, 4000, 1}}, "a b c"},
        {"an end before its start", "[5][S1]a[3]", true, {{"a", 5000, 5000, 1}}, "a"},
        {"a turn of spaces", "[0][S1]   [1][S2]b", true, {{"", 0, 1000, 1}, {"b", 1000, 4000, 2}}, "b"},
        {"a time pair outside a turn", "[1][2][S1]x", true, {{"[1]", 0, 2000, 0}, {"x", 2000, 4000, 1}}, "[1] x"},
        {"stray brackets stay text", "[0][S1]a [b] [1.5] [S0] c", true, {{"a [b] [1.5] [S0] c", 0, 4000, 1}},
         "a [b] [1.5] [S0] c"},
        {"speaker tags from 1 to 2^31 - 1", "[S2147483647]x", true, {{"x", 0, 4000, 2147483647}}, "x"},
        {"[S0] is no tag", "[S0]x", false, {}, ""},
        {"a time without a tag", "[1.5]x", false, {}, ""},
        {"2^31 is no tag", "[S2147483648]x", false, {}, ""},
        {"a tag cut by the end", "x [S1", false, {}, ""},
        {"plain text", "hello world", false, {}, ""},
    };
    for (const auto& c : cases) {
        // The lists start with one element: a refused parse must leave it in place, and a
        // successful one must replace it instead of appending.
        mo::Segments segments(1);
        mo::SpeakerSegments speakers(1);
        std::string full = "untouched";
        ASSERT_EQ(mo::parse_diarized_transcript(c.text, 4000, segments, speakers, full), c.parsed) << c.what;
        if (!c.parsed) {
            EXPECT_EQ(segments.size(), 1u) << c.what;
            EXPECT_EQ(full, "untouched") << c.what;
            continue;
        }
        std::vector<Seg> got;
        for (const auto& s : segments) got.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker});
        EXPECT_EQ(got, c.segments) << c.what;
        EXPECT_EQ(full, c.full) << c.what;
        // One speaker segment per turn, with the turn's times and no probability.
        const size_t lead = c.segments.front().speaker == 0 ? 1 : 0;
        ASSERT_EQ(speakers.size(), c.segments.size() - lead) << c.what;
        for (size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i].t0_ms, c.segments[i + lead].t0) << c.what;
            EXPECT_EQ(speakers[i].t1_ms, c.segments[i + lead].t1) << c.what;
            EXPECT_EQ(speakers[i].speaker, c.segments[i + lead].speaker) << c.what;
            // NaN compares unequal even to itself, so the missing probability needs isnan.
            EXPECT_TRUE(std::isnan(speakers[i].p)) << c.what;
        }
    }
}

TEST(MossTranscript, ResultPolicy) {
    const std::string answer = "[0.0][S1]hello[2.5][S2]world";
    // As the table shows, 2 turns diarization on, while 1 and the default 0 leave it off. A
    // timestamps value of 0 asks for none.
    const ravlin_run_params on = run_params(2, 1), off = run_params(1, 1), fallback = run_params(0, 2),
                            no_times = run_params(2, 0);
    // Turning diarization off keeps the split into turns but sets the speakers to 0 and drops the
    // speaker segments. Turning timestamps off zeroes the times of the turns. Text without a turn
    // becomes one segment that keeps the full duration as its end, even without parameters, though
    // the returned kind is then 0.
    const struct {
        const char* what;
        const ravlin_run_params* params;
        std::string text;
        std::vector<int32_t> speakers;  // per segment
        std::vector<int64_t> ends;
        size_t speaker_segments;
        int32_t kind;
    } cases[] = {
        {"diarize on", &on, answer, {1, 2}, {2500, 4000}, 2, 2},
        {"diarize off", &off, answer, {0, 0}, {2500, 4000}, 0, 2},
        {"diarize by default", &fallback, answer, {0, 0}, {2500, 4000}, 0, 2},
        {"no timestamps", &no_times, answer, {1, 2}, {0, 0}, 2, 0},
        {"no parameters", nullptr, answer, {0, 0}, {0, 0}, 0, 0},
        {"no turn: one segment of the whole text", &on, "[1.5]x", {0}, {4000}, 0, 0},
        {"no turn without parameters keeps its times", nullptr, "plain", {0}, {4000}, 0, 0},
    };
    for (const auto& c : cases) {
        ravlin::RecognitionResult r;
        mo::install_transcript(r, c.params, c.text, 4000);
        EXPECT_EQ(r.raw_text, c.text) << c.what;
        EXPECT_FALSE(r.has_result) << c.what << ": the run sets it";
        EXPECT_EQ(r.returned_timestamps, c.kind) << c.what;
        EXPECT_EQ(r.speaker_segments.size(), c.speaker_segments) << c.what;
        std::vector<int32_t> speakers;
        std::vector<int64_t> ends;
        for (const auto& s : r.segments) {
            speakers.push_back(s.speaker);
            ends.push_back(s.t1_ms);
        }
        EXPECT_EQ(speakers, c.speakers) << c.what;
        EXPECT_EQ(ends, c.ends) << c.what;
        // The speaker segments follow the same timestamp policy as the text segments, zeros
        // included. The shared index works because the answer has no leading text.
        for (size_t i = 0; i < r.speaker_segments.size(); ++i) EXPECT_EQ(r.speaker_segments[i].t1_ms, c.ends[i]) << c.what;
    }
    ravlin::RecognitionResult r;
    mo::install_transcript(r, &on, "plain words", 4000);
    EXPECT_EQ(r.text, "plain words");
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "plain words");
    EXPECT_EQ(r.segments[0].t0_ms, 0);

    EXPECT_TRUE(mo::diarize_resolves_on(&on));
    EXPECT_FALSE(mo::diarize_resolves_on(nullptr));
}

TEST(MossTranscript, FinalizedUtterance) {
    const auto m = tiny_model();
    const fx::LmVocab& v = m->vocab;
    const Ids answer = {v.id("[0.0]"), v.id("[S1]"), v.id("hello"), v.id("[2.5]"), v.id("[S2]"), v.id("world")};
    const ravlin_run_params on = run_params(2, 1);
    // The end token is part of the input but must not show in the raw text. No time closes the
    // second turn, so its end comes from the sample count.
    const auto r = mo::finalize_utterance(m->tok, m->hp, &on, concat({answer, {m->hp.eos_id}}), 64000);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has_result);
    EXPECT_EQ(r.raw_text, "[0.0][S1]hello[2.5][S2]world");
    EXPECT_EQ(r.text, "hello world");
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[1].t1_ms, 4000) << "the duration: 64000 samples at 16 kHz";
    EXPECT_EQ(r.segments[1].speaker, 2);

    // An answer of the end token alone is still a result: the text is empty, and one segment
    // covers the 16000 samples, or 1000 ms.
    const auto empty = mo::finalize_utterance(m->tok, m->hp, &on, {m->hp.eos_id}, 16000);
    EXPECT_TRUE(empty.has_result);
    EXPECT_EQ(empty.text, "");
    ASSERT_EQ(empty.segments.size(), 1u);
    EXPECT_EQ(empty.segments[0].t1_ms, 1000);
}
