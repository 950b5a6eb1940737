// Runs and batches through the C interface on successor decoders: greedy
// decoding follows a chain of pieces chosen here, so every answer, status and
// warning is known by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/granite_prompt.h"
#include "arch/granite/granite_test_support.h"
#include "tokenizer/tokenizer.h"

namespace gr = ravlin::granite;
namespace fx = ravlin::fixtures;
using gr::test::Loaded;
using gr::test::LoadOptions;
using gr::test::tone;
namespace alt = ravlin::audio_llm::test;
using alt::BatchOutcome;
using alt::Outcome;

namespace {

// Exercises serial and batched runs on small models scripted to emit a known chain of pieces. Each
// test builds a GraniteScripted, loads it through options() into a Loaded, feeds it generated
// tones and checks the logged outcome. Tests that depend on the context size first measure the
// prompt with a separate load, then reload with a limit derived from it. The batch tests use
// serial behaviour as their reference, either by running the same audio serially on the same
// session or by checking the fallback counters.
Outcome run(const Loaded& l, const std::vector<float>& pcm, const ravlin_run_params* given = nullptr) {
    return alt::run_logged(l.session, pcm, alt::run_params(given));
}

// Every printable character in order, as a loop through the prompt's last
// token: 96 tokens a turn, no end and no repeat the guard sees within 256.
std::vector<std::string> long_chain() { return alt::printable_chain(); }

// The text of the first n tokens of the long loop.
std::string long_text(const Loaded& l, size_t n) { return alt::printable_loop_text(l.m().tok, n, "<|end_of_role|>"); }

// Carries the scripted tensors; the geometry goes to Loaded separately, so both must come from the
// same GraniteScripted. n_ctx is the knob the context tests turn.
LoadOptions options(const fx::GraniteScripted& s, int32_t n_ctx = 0) {
    LoadOptions o;
    o.tensors = s.tensors;
    o.n_ctx = n_ctx;
    return o;
}

// The prompt length of a run on `pcm` (plain transcription).
int32_t prompt_length(const Loaded& l, const std::vector<float>& pcm) {
    // The run has to come first: it leaves n_audio in the session, which the sum below reads. The
    // model's chain must therefore reach its end token.
    EXPECT_EQ(run(l, pcm).status, RAVLIN_OK);
    std::vector<int32_t> prefix, suffix;
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    EXPECT_EQ(gr::build_granite_affixes(l.m(), &p, 4096, prefix, suffix), RAVLIN_OK);
    return static_cast<int32_t>(prefix.size() + suffix.size()) + l.s().n_audio;
}

// Compared as a whole string, so a change to the wording or to the 256-token budget of a 1 s run
// shows up here.
const char* k_truncated =
    "granite run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget before "
    "end-of-stream; the transcript may be incomplete.";

}  // namespace

// Covers the ways decoding can stop: end token after text, end token at once, repetition guard,
// and budget.
TEST(GraniteRun, DecodesTheChosenAnswer) {
    // With cycle set, the chain returns to its start through the prompt's last token. A, B, C
    // therefore repeats as a block of 3 + 1 = 4 tokens, the length the repetition warning names.
    // The long chain has a 96-token block, so 256 tokens hold two full turns (192) and 64 tokens
    // of a third, too few for the guard.
    const struct {
        const char* name;
        std::vector<std::string> chain;
        bool cycle;
        ravlin_status status;
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"an answer, then the end", {"H", "i", "<|end_of_text|>"}, false, RAVLIN_OK, "Hi", {}},
        {"the end first gives no text", {"<|end_of_text|>"}, false, RAVLIN_OK, "", {}},
        {"a loop stops at the repetition guard", {"A", "B", "C"}, true, RAVLIN_ERR_OUTPUT_REPETITION, "", {}},
        {"the budget stops a longer loop", long_chain(), true, RAVLIN_ERR_OUTPUT_TRUNCATED, "", {k_truncated}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fx::GraniteScripted sc = fx::granite_scripted(c.chain, c.cycle);
        const Loaded l(sc.geometry, options(sc));
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        const Outcome o = run(l, tone(1.0));
        EXPECT_EQ(o.status, c.status);
        if (c.status == RAVLIN_OK) {
            EXPECT_EQ(o.text, c.text);
        }
        // A truncated run keeps its text: exactly the 256 tokens decoded before the budget ran
        // out.
        if (c.status == RAVLIN_ERR_OUTPUT_TRUNCATED) {
            EXPECT_EQ(o.text, long_text(l, 256));
            EXPECT_EQ(o.warnings, c.warnings);
        }
        if (c.status == RAVLIN_ERR_OUTPUT_REPETITION) {
            ASSERT_EQ(o.warnings.size(), 1u);
            // Only the start of the message is matched; the block length in it is the part that
            // depends on the chain.
            EXPECT_NE(o.warnings[0].find("granite run: output began repeating a 4-token block"), std::string::npos);
        }
        // The session flag is set for a repetition stop too, not just for an exhausted budget.
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
    }
}

// Pins the limit from both sides: a context of T_prompt + 255 is refused and T_prompt + 256 is
// accepted.
TEST(GraniteRun, ContextLeavesRoomForTheAnswer) {
    const fx::GraniteScripted s = fx::granite_scripted({"H", "i", "<|end_of_text|>"});
    const std::vector<float> pcm = tone(1.0);
    int32_t T_prompt = 0, n_audio = 0;
    {
        const Loaded l(s.geometry, options(s));
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        // Measured without a context limit, and before the limited loads, because their limits are
        // computed from it.
        T_prompt = prompt_length(l, pcm);
        n_audio = l.s().n_audio;
    }
    EXPECT_EQ(n_audio, 12);  // 50 encoder frames: 4 windows of 3 queries
    {
        const Loaded l(s.geometry, options(s, T_prompt + 255));
        const Outcome o = run(l, pcm);
        EXPECT_EQ(o.status, RAVLIN_ERR_AUDIO_TOO_LONG);
        ASSERT_EQ(o.errors.size(), 1u);
        // T_prompt includes the 12 audio positions, while the message lists audio and text tokens
        // separately, hence the subtraction.
        EXPECT_EQ(o.errors[0], "granite run: input too long \xE2\x80\x94 12 audio + " + std::to_string(T_prompt - 12) +
                                   " prompt tokens leave no room for output within the " +
                                   std::to_string(T_prompt + 255) + "-token context (need " +
                                   std::to_string(T_prompt + 256) +
                                   "). Shorten the audio (see ravlin_capabilities.max_audio_ms), split it into "
                                   "segments, or shorten the transcript prefix.");
    }
    // Exactly enough room, so the same audio now decodes to its full answer.
    const Loaded l(s.geometry, options(s, T_prompt + 256));
    const Outcome o = run(l, pcm);
    EXPECT_EQ(o.status, RAVLIN_OK);
    EXPECT_EQ(o.text, "Hi");
}

TEST(GraniteRun, FlashOnAndOffGiveTheSameAnswer) {
    const fx::GraniteScripted s = fx::granite_scripted({"O", "k", "<|end_of_text|>"});
    const Loaded l(s.geometry, options(s));
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    for (bool flash : {true, false}) {
        // run reads this flag afresh for both prefill and decoding, so one loaded session can be
        // switched between the two attention paths.
        l.s().dec_use_flash = flash;
        const Outcome o = run(l, tone(0.7));
        EXPECT_EQ(o.status, RAVLIN_OK);
        EXPECT_EQ(o.text, "Ok");
    }
}

// ---- Batches -----------------------------------------------------------------------

namespace {

// Utterances are passed as pointers so that a test can put a null one among valid ones.
BatchOutcome run_batch(const Loaded& l, const std::vector<const std::vector<float>*>& pcm,
                       const ravlin_run_params* given = nullptr) {
    return alt::run_batch_logged(l.session, gr::run_batch_with, pcm, alt::run_params(given));
}

}  // namespace

// A batch row must match what a serial run of the same audio gives, for a normal answer, a
// repetition and a truncation alike, with unusable rows mixed in.
TEST(GraniteBatch, EachUtteranceAsItsSerialRun) {
    const std::vector<float> one = tone(1.0), other = tone(2.3, 700.0), too_long = tone(6.0, 300.0);
    int32_t T_one = 0;
    {
        const fx::GraniteScripted s = fx::granite_scripted({"<|end_of_text|>"});
        const Loaded l(s.geometry, options(s));
        // T_one already contains the 12 audio positions of the 1 s tone, so the limit below adds
        // just the 12 more that the 2.3 s tone needs.
        T_one = prompt_length(l, one);
    }
    // Room for 1 s and 2.3 s (12 and 24 audio positions) but not 6 s (60).
    const int32_t C = T_one + 12 + 256 + 4;
    const struct {
        const char* name;
        std::vector<std::string> chain;
        bool cycle;
        ravlin_status status;
    } cases[] = {
        {"an answer", {"H", "i", "<|end_of_text|>"}, false, RAVLIN_OK},
        {"a loop", {"A", "B", "C"}, true, RAVLIN_ERR_OUTPUT_REPETITION},
        {"past the budget", long_chain(), true, RAVLIN_ERR_OUTPUT_TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fx::GraniteScripted sc = fx::granite_scripted(c.chain, c.cycle);
        const Loaded l(sc.geometry, options(sc, C));
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        // Rows 1 and 3 cannot run: one has no audio and one is too long. They sit between and
        // after the good rows to show that results keep their input positions.
        const BatchOutcome b = run_batch(l, {&one, nullptr, &other, &too_long});
        ASSERT_EQ(b.status, RAVLIN_OK);
        // The two unusable rows are counted in neither number and do not push the others into
        // serial runs.
        EXPECT_EQ(b.stats.batched, 2);
        EXPECT_EQ(b.stats.serial, 0);
        ASSERT_EQ(b.rows.size(), 4u);
        EXPECT_EQ(b.rows[1].status, RAVLIN_ERR_INVALID_ARGUMENT);
        // 6 s takes 60 positions, 48 more than 1 s, so it needs T_one + 48 + 256 = T_one + 304
        // against a context of T_one + 272.
        EXPECT_EQ(b.rows[3].status, RAVLIN_ERR_AUDIO_TOO_LONG);
        // Checked before the serial runs below, which overwrite this session flag.
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        for (size_t i : {size_t{0}, size_t{2}}) {
            const Outcome serial = run(l, i == 0 ? one : other);
            EXPECT_EQ(serial.status, c.status);
            EXPECT_EQ(b.rows[i].status, serial.status) << i;
            // Raw and final text are compared separately, so a difference that text processing
            // would hide still fails.
            EXPECT_EQ(b.rows[i].raw, serial.raw) << i;
            EXPECT_EQ(b.rows[i].text, serial.text) << i;
        }
        EXPECT_EQ(run(l, too_long).status, RAVLIN_ERR_AUDIO_TOO_LONG);
    }
}

// Two conditions send a batch to serial runs: a single utterance, and flash attention turned off.
// The answers must stay the same.
TEST(GraniteBatch, SerialFallbacks) {
    const std::vector<float> one = tone(1.0), two = tone(1.6, 500.0);
    const fx::GraniteScripted s = fx::granite_scripted({"O", "k", "<|end_of_text|>"});
    const Loaded l(s.geometry, options(s));
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    BatchOutcome b = run_batch(l, {&one});
    EXPECT_EQ(b.stats.serial, 1);
    ASSERT_EQ(b.rows.size(), 1u);
    EXPECT_EQ(b.rows[0].text, "Ok");
    // From here on flash is off for this session, so the two utterances that follow would
    // otherwise be batched.
    l.s().dec_use_flash = false;
    b = run_batch(l, {&one, &two});
    EXPECT_EQ(b.stats.serial, 2);
    EXPECT_EQ(b.stats.batched, 0);
    ASSERT_EQ(b.rows.size(), 2u);
    EXPECT_EQ(b.rows[1].text, "Ok");
}

TEST(GraniteBatch, TermsThatOnlyTheSharedPromptFitsRunSerially) {
    // " Keywords: alpha" is 16 tokens: within the shared budget C - 320 = 22,
    // beyond the 10 a 1 s utterance (12 audio positions) leaves.
    const std::vector<float> one = tone(1.0), two = tone(1.2, 500.0);
    const fx::GraniteScripted s = fx::granite_scripted({"O", "k", "<|end_of_text|>"});
    const Loaded l(s.geometry, options(s, 342));
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    // p.vocabulary points at this array, so it has to outlive the batch call.
    const char* terms[] = {"alpha"};
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    const BatchOutcome b = run_batch(l, {&one, &two}, &p);
    // A failure of single utterances stays in their rows; the batch call itself still succeeds.
    EXPECT_EQ(b.status, RAVLIN_OK);
    // Serial runs are counted even though they end in an error.
    EXPECT_EQ(b.stats.serial, 2);
    EXPECT_EQ(b.stats.batched, 0);
    ASSERT_EQ(b.rows.size(), 2u);
    EXPECT_EQ(b.rows[0].status, RAVLIN_ERR_AUDIO_TOO_LONG);  // each run's own room is too small
}
