// Runs and batches through the C interface on successor decoders: greedy
// decoding follows a chain of tokens chosen here, so every transcript,
// status and warning is known by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss_test_support.h"
#include "graph/block_test_support.h"

namespace mo = ravlin::moss;
namespace fx = ravlin::fixtures;
using mo::test::Loaded;
using mo::test::LoadOptions;
using Ids = std::vector<int32_t>;

namespace {

using namespace mo::test;

// Comparable form of both segments and speaker segments; the latter carry no text and leave that
// field empty.
struct Segment {
    int64_t t0, t1;
    int32_t speaker;
    std::string text;
    bool operator==(const Segment&) const = default;
};

struct Outcome {
    // Starts as an error, so an outcome that was never filled in cannot pass for a successful run.
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::string text, raw;
    std::vector<Segment> segments, speakers;
    std::vector<std::string> warnings, errors;
};

ravlin_run_params params_of(int32_t diarize, int32_t timestamps) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

// Runs once and copies everything the session reports into plain values, whatever the status, so
// that failed runs can be checked for leftovers and a later run cannot change an earlier outcome.
Outcome run(const Loaded& l, const std::vector<float>& pcm, const ravlin_run_params& p) {
    Outcome o;
    // The capture has to exist before the run, or the lines logged during it would be missed.
    ravlin::test_seams::LogCapture log;
    o.status = ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
    for (const auto& [level, text] : log.lines()) {
        if (level == RAVLIN_LOG_WARN) o.warnings.push_back(text);
        if (level == RAVLIN_LOG_ERROR) o.errors.push_back(text);
    }
    o.text = ravlin_full_text(l.session);
    o.raw = ravlin_raw_text(l.session);
    for (int32_t i = 0; i < ravlin_n_segments(l.session); ++i) {
        ravlin_segment seg{};
        seg.struct_size = sizeof seg;
        EXPECT_EQ(ravlin_get_segment(l.session, i, &seg), RAVLIN_OK);
        // A std::string must not be built from a null pointer, so a segment without text becomes
        // the empty string.
        o.segments.push_back({seg.t0_ms, seg.t1_ms, seg.speaker_id, seg.text ? seg.text : ""});
    }
    for (int32_t i = 0; i < ravlin_n_speaker_segments(l.session); ++i) {
        ravlin_speaker_segment sp;
        ravlin_speaker_segment_init(&sp);
        EXPECT_EQ(ravlin_get_speaker_segment(l.session, i, &sp), RAVLIN_OK);
        o.speakers.push_back({sp.t0_ms, sp.t1_ms, sp.speaker_id, ""});
    }
    return o;
}

bool abort_after(void* user) {
    int* calls = static_cast<int*>(user);
    // Lets three polls pass and asks for the abort from the fourth on.
    return ++*calls > 3;
}

}  // namespace

TEST(MossRun, DiarizedTranscriptUnderTheResultPolicy) {
    const Loaded l(answering().geometry, chain_model(diarized_chain()));
    ASSERT_EQ(l.status, RAVLIN_OK) << (l.errors.empty() ? "" : l.errors.front());
    // Three seconds of audio supply the 3000 at which the last turn ends; the 2500 before it comes
    // from the time tag in the answer.
    const std::vector<float> pcm = mo::test::tone(3.0);
    const struct {
        const char* name;
        int32_t diarize, timestamps;
        std::vector<Segment> segments, speakers;
        int32_t kind;
    } cases[] = {
        {"diarize on, segment times", 2, 2, {{0, 2500, 1, "hello"}, {2500, 3000, 2, "world"}},
         {{0, 2500, 1, ""}, {2500, 3000, 2, ""}}, 2},
        {"diarize by default is off", 0, 1, {{0, 2500, 0, "hello"}, {2500, 3000, 0, "world"}}, {}, 2},
        {"timestamps off zero every time", 2, 0, {{0, 0, 1, "hello"}, {0, 0, 2, "world"}}, {{0, 0, 1, ""}, {0, 0, 2, ""}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(l, pcm, params_of(c.diarize, c.timestamps));
        EXPECT_EQ(o.status, RAVLIN_OK);
        // The raw text is the same in every case: the policy changes segments, speakers and times,
        // never what the decoder wrote.
        EXPECT_EQ(o.raw, "[0.0][S1]hello[2.5][S2]world");
        EXPECT_EQ(o.text, "hello world");
        EXPECT_EQ(o.segments, c.segments);
        EXPECT_EQ(o.speakers, c.speakers);
        EXPECT_EQ(ravlin_returned_timestamp_kind(l.session), c.kind);
        EXPECT_TRUE(o.errors.empty());
    }
}

TEST(MossRun, StopsKeepTheTranscriptAndAnAbortKeepsNone) {
    const std::vector<float> pcm = mo::test::tone(1.0);
    {
        SCOPED_TRACE("budget");
        const Loaded l(answering().geometry, chain_model(long_chain()));
        ASSERT_EQ(l.status, RAVLIN_OK);
        // The short clip falls under the floor of moss_generation_budget, 128 + 128 = 256 tokens,
        // and the chain is longer than that.
        const Outcome o = run(l, pcm, params_of(0, 1));
        EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_TRUNCATED);
        ASSERT_FALSE(o.warnings.empty());
        EXPECT_EQ(o.warnings.front(), "moss run: output truncated at 256 tokens");
        const Ids chain = long_chain();
        // Entry 0 is the prompt's last token and was not generated, so the 256 kept tokens are
        // entries 1 to 256.
        const Ids kept(chain.begin() + 1, chain.begin() + 257);
        EXPECT_EQ(o.raw, l.m().tok.decode(kept.data(), static_cast<int>(kept.size())));
        ASSERT_EQ(o.segments.size(), 1u);
        // This output forms no speaker turn, so the fallback gives one segment over the whole
        // second with speaker 0.
        EXPECT_EQ(o.segments[0], (Segment{0, 1000, 0, o.raw}));
        EXPECT_TRUE(l.s().truncated);
    }
    {
        SCOPED_TRACE("repetition");
        // The closed chain would produce the same four tokens without end. The run must stop by
        // itself and keep a single round of the loop.
        const Loaded l(answering().geometry, chain_model({nl(), 'A', 'B', 'C'}, true));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const Outcome o = run(l, pcm, params_of(0, 1));
        EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_REPETITION);
        EXPECT_EQ(o.raw, "ABC\n");
        EXPECT_EQ(o.warnings.size(), 1u);
        EXPECT_TRUE(l.s().repetition);
    }
    {
        SCOPED_TRACE("abort during decoding");
        const Loaded l(answering().geometry, chain_model(long_chain()));
        ASSERT_EQ(l.status, RAVLIN_OK);
        int calls = 0;
        ravlin_set_abort_callback(l.session, abort_after, &calls);
        const Outcome o = run(l, pcm, params_of(0, 1));
        EXPECT_EQ(o.status, RAVLIN_ERR_ABORTED);
        // Three polls answer false and the fourth true. A different count means that the decoder
        // polls at other points than once per step.
        EXPECT_EQ(calls, 4);  // the run's start, then one poll per step
        EXPECT_TRUE(ravlin_was_aborted(l.session));
        // Unlike the two stops above, which keep what was decoded, an abort must leave neither
        // text nor segments.
        EXPECT_EQ(o.raw, "");
        EXPECT_TRUE(o.segments.empty());
    }
}

TEST(MossRun, ChunkedPrefillGivesTheOneShotTokens) {
    const std::vector<float> pcm = mo::test::tone(3.0);
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random decoder" : "successor decoder");
        LoadOptions o = chain_model(diarized_chain());
        // A successor decoder looks only at the last token, so it would answer correctly even
        // after a faulty prefill. Without successors the answer depends on the rest of the prompt
        // too.
        if (random) o.tensors.successors.clear();
        const Loaded l(answering().geometry, o);
        ASSERT_EQ(l.status, RAVLIN_OK);
        const Outcome one = run(l, pcm, params_of(2, 2));
        Outcome chunked;
        {
            // The variable is limited to this block, so the first run uses the normal prefill and
            // only the second is cut into chunks of 7 tokens.
            ravlin::block_test::ScopedEnv env("RAVLIN_PREFILL_CHUNK", "7");
            chunked = run(l, pcm, params_of(2, 2));
        }
        EXPECT_EQ(chunked.status, one.status);
        EXPECT_EQ(chunked.raw, one.raw);
        // Two empty transcripts would compare equal and prove nothing.
        EXPECT_FALSE(one.raw.empty());
        if (!random) {
            EXPECT_EQ(one.raw, "[0.0][S1]hello[2.5][S2]world");
        }
    }
}

TEST(MossRun, HotwordsRebuildTheSuffix) {
    // A vocabulary term lengthens the prompt but leaves the answer, which
    // follows the prompt's last token.
    const Loaded l(answering().geometry, chain_model(diarized_chain()));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const char* terms[] = {"hello"};
    ravlin_run_params p = params_of(2, 2);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    // Only status, raw text and warnings are compared, so the 2.5 second tag may lie beyond this
    // one-second clip.
    const Outcome o = run(l, mo::test::tone(1.0), p);
    EXPECT_EQ(o.status, RAVLIN_OK);
    EXPECT_EQ(o.raw, "[0.0][S1]hello[2.5][S2]world");
    EXPECT_TRUE(o.warnings.empty());
}

TEST(MossRun, ProfilerLogsAndLeavesNoCallback) {
    const Loaded l(answering().geometry, chain_model(diarized_chain()));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const std::vector<float> pcm = mo::test::tone(1.0);
    ravlin::block_test::ScopedEnv env("RAVLIN_PERF_DEBUG", "1");
    // The good run goes first and the aborted one second on the same session, so both ways out of
    // a run have to remove the callback.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a run that fails after the callback went in" : "a whole run");
        ravlin::test_seams::LogCapture log;
        int calls = 0;
        if (fails) ravlin_set_abort_callback(l.session, abort_after, &calls);
        const ravlin_status st = ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        // calls belongs to this round of the loop, so the session must let go of its address
        // before the round ends.
        ravlin_set_abort_callback(l.session, nullptr, nullptr);
        EXPECT_EQ(st, fails ? RAVLIN_ERR_ABORTED : RAVLIN_OK);
        // The report belongs to completed runs; an aborted one prints none of its parts.
        EXPECT_EQ(log.contains("[profile] === MOSS run"), !fails);
        EXPECT_EQ(log.contains("[profile] ENCODE per-op wall (node-by-node) total="), !fails);
        EXPECT_EQ(log.contains("[profile] DECODE per-op wall"), !fails);
        if (!fails) {
            EXPECT_TRUE(log.contains("[profile]   MUL_MAT"));
        }
        EXPECT_EQ(l.s().profile, nullptr);  // the callback went with the run's records
    }
}

TEST(MossProfile, RecordsAndReports) {
    mo::OpProf prof;
    ggml_tensor node{};
    node.op = GGML_OP_ADD;
    // ggml calls back twice per node, first to ask whether it wants the result and then with the
    // result ready. Only the second call may count, which the total of 1 confirms.
    EXPECT_TRUE(mo::op_prof_eval_cb(&node, true, &prof));
    EXPECT_TRUE(mo::op_prof_eval_cb(&node, false, &prof));
    EXPECT_EQ(prof.count[GGML_OP_ADD], 1);
    node.op = static_cast<ggml_op>(mo::k_prof_ops);  // above the recorded codes
    // An op code beyond the array must be skipped without a write. The answer is still true,
    // because false would make ggml stop computing the graph.
    EXPECT_TRUE(mo::op_prof_eval_cb(&node, false, &prof));
    EXPECT_TRUE(mo::op_prof_eval_cb(&node, false, nullptr));
    int64_t counted = 0;
    for (int64_t c : prof.count) counted += c;
    EXPECT_EQ(counted, 1);

    ravlin::test_seams::LogCapture log;
    // With nothing recorded the report is its heading alone, with no op lines below it.
    mo::op_prof_report("EMPTY", mo::OpProf{});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "[profile] EMPTY per-op wall (node-by-node) total=0.00 ms:");
}
