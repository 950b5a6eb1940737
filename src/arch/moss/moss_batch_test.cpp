// Batches through the C interface: batched utterances give the tokens of
// serial runs, each with its own status; the batches that cannot run
// batched run serially; the batched cache follows the batch.
#include <gtest/gtest.h>

#include <optional>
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

// Sends the same audio through `run_batch_with` and, one utterance at a time, through
// `ravlin_run`, and compares status and raw text row by row. `Batch` carries the audio in and the
// results and counters out, so one object can be run repeatedly. The counters tell which path was
// taken: `serial` has to stay 0 where batching is expected and has to equal the number of
// utterances where it is not. The last test keeps one session over several batches to watch its
// cache, then aborts one.
struct Result {
    ravlin_status status;
    std::string raw;
    bool operator==(const Result&) const = default;
};

// `stats` is not reset between runs, so its counters add up over the life of the object. `status`
// starts as an error, so a batch that was not run does not look like a success.
struct Batch {
    std::vector<std::vector<float>> audio;  // empty: no samples
    std::vector<Result> results;
    ravlin::audio_llm::BatchStats stats;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
};

// An empty audio vector becomes a null pointer with length 0, which the batch must refuse for that
// row alone. The pointers refer into `b.audio`, so it must stay unchanged during the call.
void run_batch(const Loaded& l, Batch& b, const ravlin_run_params& p) {
    std::vector<const float*> pcm;
    std::vector<int> n;
    for (const auto& a : b.audio) {
        pcm.push_back(a.empty() ? nullptr : a.data());
        n.push_back(static_cast<int>(a.size()));
    }
    // The batch appends to the session's results, so those of an earlier run would otherwise be
    // counted as rows of this one.
    l.s().batch_results.clear();
    b.status = mo::run_batch_with(l.session, pcm.data(), n.data(), static_cast<int>(pcm.size()), p, &b.stats);
    b.results.clear();
    for (const auto& r : l.s().batch_results) b.results.push_back({static_cast<ravlin_status>(r.status), r.raw_text});
}

// The reference for the batch: the same session runs the utterances in order, and an empty one
// gets the status its row must have without being run.
std::vector<Result> serial(const Loaded& l, const std::vector<std::vector<float>>& audio, const ravlin_run_params& p) {
    std::vector<Result> out;
    for (const auto& a : audio) {
        if (a.empty()) {
            out.push_back({RAVLIN_ERR_INVALID_ARGUMENT, ""});
            continue;
        }
        const ravlin_status st = ravlin_run(l.session, a.data(), static_cast<int>(a.size()), &p);
        // On this status `run` returns before it replaces the transcript, so the session is not
        // asked for a text that could belong to the utterance before. Truncated and repeating runs
        // do have a text of their own, which is compared.
        out.push_back({st, st == RAVLIN_ERR_AUDIO_TOO_LONG ? "" : ravlin_raw_text(l.session)});
    }
    return out;
}

ravlin_run_params defaults() {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    return p;
}

// Counts its calls in the caller's int: the first call returns false, the second and later ones
// true, so the abort comes after work has begun.
bool abort_second(void* user) { return ++*static_cast<int*>(user) > 1; }

}  // namespace

TEST(MossBatch, RowsGiveTheSerialTokensAndTheirOwnStatus) {
    const auto tone = [](double s) { return mo::test::tone(s); };
    // An empty `statuses` leaves the serial run as the sole reference, as for the random decoder,
    // whose outcome is not fixed in advance.
    const struct {
        const char* name;
        LoadOptions options;
        std::vector<std::vector<float>> audio;
        std::vector<ravlin_status> statuses;
    } cases[] = {
        {"the diarized answer, one row without samples", chain_model(diarized_chain(), false),
         {tone(1.0), {}, tone(3.0)}, {RAVLIN_OK, RAVLIN_ERR_INVALID_ARGUMENT, RAVLIN_OK}},
        {"a random decoder", chain_model({}, false), {tone(2.0), tone(0.5), tone(1.0)}, {}},
        {"every row at the budget", chain_model(long_chain(), false), {tone(1.0), tone(0.3)},
         {RAVLIN_ERR_OUTPUT_TRUNCATED, RAVLIN_ERR_OUTPUT_TRUNCATED}},
        {"every row repeating", chain_model({nl(), 'A', 'B', 'C'}, true), {tone(1.0), tone(2.0)},
         {RAVLIN_ERR_OUTPUT_REPETITION, RAVLIN_ERR_OUTPUT_REPETITION}},
        {"one row too long for the context", chain_model(diarized_chain(), false, 400), {tone(1.0), tone(20.0)},
         {RAVLIN_OK, RAVLIN_ERR_AUDIO_TOO_LONG}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l(answering().geometry, c.options);
        ASSERT_EQ(l.status, RAVLIN_OK);
        Batch b;
        b.audio = c.audio;
        run_batch(l, b, defaults());
        EXPECT_EQ(b.status, RAVLIN_OK);
        // Without this the comparison below would prove nothing: a batch that fell back to `run`
        // would be compared with itself.
        EXPECT_EQ(b.stats.serial, 0);
        ASSERT_EQ(b.results.size(), c.audio.size());
        const std::vector<Result> want = serial(l, c.audio, defaults());
        EXPECT_EQ(b.results, want);
        for (size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(b.results[i].status, c.statuses[i]) << "row " << i;
        // Both cases that expect success in row 0 use the diarized chain, so the exact text is
        // known.
        if (!c.statuses.empty() && c.statuses[0] == RAVLIN_OK) {
            EXPECT_EQ(b.results[0].raw, "[0.0][S1]hello[2.5][S2]world");
        }
        // Stage times: each row its own front end and encoder.
        for (const auto& r : l.s().batch_results) {
            if (r.status == RAVLIN_OK) {
                EXPECT_GT(r.mel_us + r.encode_us, 0);
            }
        }
    }
}

TEST(MossBatch, BatchesThatCannotRunBatchedRunSerially) {
    const auto tone = [](double s) { return mo::test::tone(s); };
    const char* terms[] = {"hello"};
    struct Case {
        const char* name;
        int32_t n_ctx;
        std::vector<std::vector<float>> audio;
        bool flash;
        const char* chunk;  // RAVLIN_PREFILL_CHUNK
        bool hotwords;
    };
    // Each entry breaks one condition for batching and meets the others, so a condition that is
    // dropped shows up under its own name.
    const Case cases[] = {
        {"flash attention off", 0, {tone(1.0), tone(2.0)}, false, nullptr, false},
        {"one utterance", 0, {tone(1.0)}, true, nullptr, false},
        {"hotwords that fit the short utterance only", 360, {tone(1.0), tone(5.0)}, true, nullptr, true},
        {"a prompt longer than the prefill chunk", 0, {tone(1.0), tone(2.0)}, true, "20", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l(answering().geometry, chain_model(diarized_chain(), false, c.n_ctx));
        ASSERT_EQ(l.status, RAVLIN_OK);
        l.s().dec_use_flash = c.flash;
        ravlin_run_params p = defaults();
        if (c.hotwords) {
            p.vocabulary = terms;
            p.n_vocabulary = 1;
        }
        // Set only for the case that names a chunk; the optional ends with the iteration, so the
        // next case does not inherit the object.
        std::optional<ravlin::block_test::ScopedEnv> env;
        if (c.chunk) env.emplace("RAVLIN_PREFILL_CHUNK", c.chunk);
        Batch b;
        b.audio = c.audio;
        run_batch(l, b, p);
        EXPECT_EQ(b.status, RAVLIN_OK);
        // The two counters together show that no utterance was decoded in a batch before the
        // fallback.
        EXPECT_EQ(b.stats.serial, static_cast<int>(c.audio.size()));
        EXPECT_EQ(b.stats.batched, 0);
        ASSERT_EQ(b.results.size(), c.audio.size());
        for (const Result& r : b.results) {
            EXPECT_EQ(r.status, RAVLIN_OK);
            EXPECT_EQ(r.raw, "[0.0][S1]hello[2.5][S2]world");
        }
    }
}

TEST(MossBatch, CacheFollowsTheBatchAndAnAbortPublishesNothing) {
    const Loaded l(answering().geometry, chain_model(diarized_chain(), false));
    ASSERT_EQ(l.status, RAVLIN_OK);
    Batch b;
    b.audio = {mo::test::tone(1.0), mo::test::tone(2.0)};
    run_batch(l, b, defaults());
    ASSERT_EQ(b.status, RAVLIN_OK);
    const ggml_backend_buffer_t first = l.s().kv_batched.buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(l.s().batched_rows, 2);
    run_batch(l, b, defaults());
    EXPECT_EQ(l.s().kv_batched.buffer, first);  // the same rows and positions: kept
    b.audio.push_back(mo::test::tone(0.5));
    run_batch(l, b, defaults());
    // The row count is checked rather than the buffer's address, as a new buffer could be placed
    // where the old one was.
    EXPECT_EQ(l.s().batched_rows, 3);
    // The counter has grown over the three runs: 2 + 2 + 3.
    EXPECT_EQ(b.stats.batched, 7);

    int calls = 0;
    ravlin_set_abort_callback(l.session, abort_second, &calls);
    run_batch(l, b, defaults());
    EXPECT_EQ(b.status, RAVLIN_ERR_ABORTED);
    // The helper emptied the session's list before the call, so an entry here would have come from
    // the aborted batch.
    EXPECT_TRUE(b.results.empty());
    EXPECT_TRUE(ravlin_was_aborted(l.session));
}
