/*
 * Exercises batch runs through the public calls, and the slice helper directly. Some tests remove
 * the family's batch operation, which sends ravlin_run_batch down its one-by-one path; others keep
 * that operation or replace it with a lambda. Results are then read back through the batch getters
 * and matched to the input by values derived from the utterance number. A counter of scratch
 * releases shows that a call which got past its checks released the scratch once, and that a
 * refused call did not.
 */
#include "core/run_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/run_test_support.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

using ravlin::test_seams::default_run_params;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RunRig;
using Ids = std::vector<int32_t>;

namespace {

// Utterance u is a buffer whose first sample is u; the scripted run names it
// in its text and takes its status from the second sample.
std::vector<float> utterance(int u, ravlin_status status = RAVLIN_OK) {
    // The remaining samples are zero and so finite, which lets the buffer pass the scan in
    // ravlin_run_batch.
    std::vector<float> x(160, 0.0f);
    x[0] = static_cast<float>(u);
    x[1] = static_cast<float>(status);
    return x;
}

// Writes text, segment end and feature time as functions of u, so an entry filed under the wrong
// index shows up. Statuses other than RAVLIN_ERR_BACKEND are returned with has_result set, which
// makes the serial loop keep the text.
ravlin_status scripted_utterance(ravlin_session* s, const float* x, int) {
    const int u = static_cast<int>(x[0]);
    const auto st = static_cast<ravlin_status>(x[1]);
    if (st == RAVLIN_ERR_BACKEND) return st;  // fails without a result
    s->text = "utterance " + std::to_string(u);
    s->segments = {{s->text, 0, 10 * u, 0, 0, 0, 0, 0}};
    s->has_result = true;
    // Distinct for each utterance: u = 3 gives 4000 us, read back later as 4 ms.
    s->mel_us = 1000 * (u + 1);
    return st;
}

// Owns the sample buffers and keeps the parallel pointer and count arrays that the C call takes.
// In a copied Batch the pointers still refer to the original's buffers until the next add rebuilds
// them, so the original has to outlive that moment.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    void add(std::vector<float> x) {
        audio.push_back(std::move(x));
        // Both arrays are rebuilt from scratch, so an entry that a test changed by hand returns to
        // its real value with the next add.
        ptrs.clear();
        counts.clear();
        for (auto& a : audio) {
            ptrs.push_back(a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
    }
    ravlin_status run(ravlin_session* s, const ravlin_run_params* p = nullptr) {
        return ravlin_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), p);
    }
};

std::vector<ravlin_status> statuses(const ravlin_session* s) {
    std::vector<ravlin_status> out;
    for (int32_t i = 0; i < ravlin_batch_n_results(s); ++i) out.push_back(ravlin_batch_status(s, i));
    return out;
}

// A serial rig: the family offers no batch operation of its own.
void serial(RunRig& rig) {
    // With no batch operation, ravlin_run_batch calls the family's run once for each utterance
    // that has samples, and the hook below answers it.
    rig.fam.record.run_batch = nullptr;
    rig.fam.script.run_hook = [](ravlin_session* s, const float* x, int n, const ravlin_run_params&) {
        return scripted_utterance(s, x, n);
    };
    rig.open();
}

}  // namespace

TEST(Batch, SerialResultsMapToTheirUtterances) {
    RunRig rig;
    serial(rig);
    Batch b;
    b.add(utterance(0));
    b.add(utterance(1, RAVLIN_ERR_OUTPUT_TRUNCATED));  // truncated, with its result
    b.add(utterance(2, RAVLIN_ERR_BACKEND));           // fails without a result
    b.add(utterance(3, RAVLIN_ERR_UNSUPPORTED_VARIANT));
    b.add(utterance(4));
    b.ptrs[4] = nullptr;  // no samples
    b.add(utterance(5));
    // The add above rebuilt the pointers, so the null must be set once more before the run.
    b.ptrs[4] = nullptr;
    // The call succeeds although utterances 1 to 4 fail: only an abort changes the overall status
    // of the serial path.
    ASSERT_EQ(b.run(rig.session), RAVLIN_OK);
    ravlin_session* s = rig.session;
    // Reading along: 0 fine, 18 truncated, 8 backend failure without a result, 6 failure with a
    // result, 1 no samples, 0 fine.
    EXPECT_EQ(statuses(s), (std::vector<ravlin_status>{0, 18, 8, 6, 1, 0}));
    const std::vector<std::string> texts = {"utterance 0", "utterance 1", "", "utterance 3", "", "utterance 5"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ravlin_batch_full_text(s, i), texts[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(ravlin_batch_n_segments(s, i), texts[static_cast<size_t>(i)].empty() ? 0 : 1) << i;
    }
    // Utterance 1 was truncated and four more ran or were skipped after it, so the flag has to
    // outlast the reset made for each of them.
    EXPECT_TRUE(ravlin_was_truncated(s));
    // The single getters read utterance 0.
    EXPECT_STREQ(ravlin_full_text(s), "utterance 0");
    ravlin_segment seg;
    ravlin_segment_init(&seg);
    ASSERT_EQ(ravlin_batch_get_segment(s, 5, 0, &seg), RAVLIN_OK);
    // The scripted end time is 10 * u, so utterance 5 ends at 50 ms.
    EXPECT_EQ(seg.t1_ms, 50);
    EXPECT_STREQ(seg.text, "utterance 5");
    EXPECT_EQ(ravlin_batch_get_segment(s, 5, 1, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    // The record still held utterance 5's text, so a null here shows that the refused getter
    // cleared it.
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(ravlin_batch_get_segment(s, 2, 0, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_get_segment(s, 6, 0, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_status(s, 6), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_status(s, -1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(s, 9), "");

    ravlin_timings t;
    ravlin_timings_init(&t);
    ASSERT_EQ(ravlin_batch_get_timings(s, 3, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 4.0f);
    EXPECT_EQ(ravlin_batch_get_timings(s, 6, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_get_timings(s, -1, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    // A record of 20 bytes is refused although entry 0 exists; the size goes back to 24 before the
    // next successful read.
    t.struct_size = 20;
    EXPECT_EQ(ravlin_batch_get_timings(s, 0, &t), RAVLIN_ERR_STRUCT_SIZE);
    // One release covers the whole batch, not one for each utterance.
    EXPECT_EQ(rig.scripted()->scratch_released, 1);

    // A single run drops the batch list; index 0 then stands for its result.
    ASSERT_EQ(ravlin_run(s, b.audio[3].data(), 160, nullptr), RAVLIN_ERR_UNSUPPORTED_VARIANT);
    ASSERT_EQ(ravlin_run(s, b.audio[5].data(), 160, nullptr), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_n_results(s), 1);
    EXPECT_EQ(ravlin_batch_status(s, 0), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_status(s, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(s, 0), "utterance 5");
    t.struct_size = 24;
    ASSERT_EQ(ravlin_batch_get_timings(s, 0, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 6.0f);
    EXPECT_EQ(ravlin_batch_get_timings(s, 1, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_n_results(nullptr), 0);
    EXPECT_EQ(ravlin_batch_status(nullptr, 0), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(Batch, AbortPadsTheRemainingUtterances) {
    RunRig rig;
    serial(rig);
    int polls = 0;
    // The first poll, ahead of utterance 0, counts to 1 and lets it run; the second, ahead of
    // utterance 1, reaches 2 and stops the loop. The list then holds one entry and is padded with
    // three.
    ravlin_set_abort_callback(rig.session, [](void* ud) { return ++*static_cast<int*>(ud) >= 2; }, &polls);
    Batch b;
    for (int i = 0; i < 4; ++i) b.add(utterance(i));
    EXPECT_EQ(b.run(rig.session), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(ravlin_batch_n_results(rig.session), 4);
    EXPECT_EQ(statuses(rig.session), (std::vector<ravlin_status>{0, 13, 13, 13}));
    EXPECT_STREQ(ravlin_batch_full_text(rig.session, 0), "utterance 0");
    EXPECT_STREQ(ravlin_batch_full_text(rig.session, 1), "");
    EXPECT_TRUE(ravlin_was_aborted(rig.session));
    EXPECT_EQ(rig.scripted()->scratch_released, 1);
}

TEST(Batch, FamilyBatchOperationAndItsAbort) {
    RunRig rig;
    rig.fam.script.text = "batched";
    rig.open();
    Batch b;
    for (int i = 0; i < 3; ++i) b.add(utterance(i));
    ASSERT_EQ(b.run(rig.session), RAVLIN_OK);
    EXPECT_EQ(rig.fam.calls.run_batch, 1);
    // No single run took place, so the family's own batch operation was preferred to the serial
    // loop.
    EXPECT_EQ(rig.fam.calls.run, 0);
    EXPECT_EQ(ravlin_batch_n_results(rig.session), 3);
    EXPECT_STREQ(ravlin_batch_full_text(rig.session, 2), "batched");

    // A family batch stopped by its abort check after one utterance.
    rig.fam.record.run_batch = [](ravlin_session* s, const float* const*, const int*, int,
                                  const ravlin_run_params&) -> ravlin_status {
        s->text = "first";
        s->has_result = true;
        s->batch_results.push_back(s->capture_result(RAVLIN_OK));
        s->aborted = true;
        return RAVLIN_ERR_ABORTED;
    };
    EXPECT_EQ(b.run(rig.session), RAVLIN_ERR_ABORTED);
    // The lambda stored one entry for a batch of three; the other two come from the padding in
    // ravlin_run_batch, which serves family operations too.
    EXPECT_EQ(statuses(rig.session), (std::vector<ravlin_status>{0, 13, 13}));
    EXPECT_STREQ(ravlin_full_text(rig.session), "first");
}

TEST(Batch, ChecksBeforeAnyWork) {
    LogCapture log;
    RunRig rig;
    serial(rig);
    Batch b;
    b.add(utterance(0));
    b.add(utterance(1));
    ravlin_session* s = rig.session;
    ASSERT_EQ(b.run(s), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(s), 2);

    // A refused batch never shows the previous batch's results as its own.
    std::vector<float> nan = utterance(7);
    nan[50] = NAN;
    // The copy leaves b with its two good utterances for the table below; the add gives the bad
    // buffer index 2, the number in the logged message.
    Batch bad = b;
    bad.add(nan);
    EXPECT_EQ(bad.run(s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("ravlin_run_batch: utterance 2 has non-finite samples (NaN / Inf)"));
    EXPECT_EQ(ravlin_batch_n_results(s), 0);
    EXPECT_STREQ(ravlin_batch_full_text(s, 0), "");
    // The single result had been copied from the previous batch, so it disappears along with the
    // list.
    EXPECT_STREQ(ravlin_full_text(s), "");

    ravlin_run_params p = default_run_params();
    const int runs = rig.fam.calls.run;
    struct Case {
        const char* name;
        std::function<ravlin_status()> call;
        ravlin_status want;
    };
    // The rows run in order and depend on it. The validation hook set by one row is removed by the
    // next, the active stream phase is reset by the row after that, and the last row removes the
    // run operation for good.
    const std::vector<Case> cases = {
        {"null session", [&] { return b.run(nullptr); }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"null samples", [&] { return ravlin_run_batch(s, nullptr, b.counts.data(), 2, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT},
        {"null counts", [&] { return ravlin_run_batch(s, b.ptrs.data(), nullptr, 2, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT},
        {"no utterances", [&] { return ravlin_run_batch(s, b.ptrs.data(), b.counts.data(), 0, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT},
        {"small params", [&] {
             p = default_run_params();
             // Below the 68 bytes that ravlin_run_batch passes as the limit to read_params.
             p.struct_size = 64;
             return b.run(s, &p);
         }, RAVLIN_ERR_STRUCT_SIZE},
        {"prefix", [&] {
             p = default_run_params();
             p.prefix = "earlier";
             return b.run(s, &p);
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"common check", [&] {
             p = default_run_params();
             p.task = 5;
             return b.run(s, &p);
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"family validation", [&] {
             rig.fam.script.run_validate_hook = [](ravlin_session*, const ravlin_run_params&) {
                 return RAVLIN_ERR_AUDIO_TOO_SHORT;
             };
             return b.run(s);
         }, RAVLIN_ERR_AUDIO_TOO_SHORT},
        {"stream running", [&] {
             rig.fam.script.run_validate_hook = nullptr;
             s->stream.phase = ravlin::StreamPhase::active;
             return b.run(s);
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"no run operation", [&] {
             s->stream.phase = ravlin::StreamPhase::idle;
             rig.fam.record.run = nullptr;
             return b.run(s);
         }, RAVLIN_ERR_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_TRUE(log.contains("ravlin_run_batch: a transcript prefix is per-utterance and is not accepted in a batch"));
    EXPECT_EQ(rig.fam.calls.run, runs);
    // The one release belongs to the successful batch at the start; no refused call added another.
    EXPECT_EQ(rig.scripted()->scratch_released, 1);
}

TEST(Batch, EmptyPrefixRunsAndThrownFailuresReleaseTheScratch) {
    LogCapture log;
    RunRig rig;
    serial(rig);
    Batch b;
    b.add(utterance(0));
    ravlin_run_params p = default_run_params();
    p.prefix = "";
    EXPECT_EQ(b.run(rig.session, &p), RAVLIN_OK);
    // Installing an operation here makes the second call take the family branch, where the throw
    // reaches the catch block of ravlin_run_batch.
    rig.fam.record.run_batch = [](ravlin_session*, const float* const*, const int*, int,
                                  const ravlin_run_params&) -> ravlin_status { throw std::runtime_error("late"); };
    EXPECT_EQ(b.run(rig.session), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_run_batch: caught backend exception: late"));
    // One release from the normal end of the first call and one from the catch block of the
    // second.
    EXPECT_EQ(rig.scripted()->scratch_released, 2);
}

TEST(Batch, DecodeSlicesSharesTheBatchTimes) {
    RunRig rig;
    rig.open();
    ravlin_session* s = rig.session;
    // Three rows of two values each, so the slices begin at offsets 0, 2 and 4, which hold 0, 10
    // and 20.
    const std::vector<float> buffer = {0, 1, 10, 11, 20, 21};
    // Set once and not reset by the helper, so the same 77 must appear in all three entries.
    s->decode_us = 77;
    std::vector<float> firsts;
    // The encoder time comes before the feature time in the argument list: 900 / 3 gives 300 for
    // encode_us and 300 / 3 gives 100 for mel_us.
    const ravlin_status st = ravlin::decode_batch_slices(s, 3, buffer.data(), 2, 900, 300, [&](int i, const float* x) {
        firsts.push_back(x[0]);
        s->text = "slice " + std::to_string(i);
        s->has_result = true;
        return i == 1 ? RAVLIN_ERR_OUTPUT_REPETITION : RAVLIN_OK;
    });
    ASSERT_EQ(st, RAVLIN_OK);
    EXPECT_EQ(firsts, (std::vector<float>{0, 10, 20}));
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->batch_results[i].text, "slice " + std::to_string(i));
        EXPECT_EQ(s->batch_results[i].mel_us, 100);
        EXPECT_EQ(s->batch_results[i].encode_us, 300);
        EXPECT_EQ(s->batch_results[i].decode_us, 77);
    }
    EXPECT_EQ(s->batch_results[1].status, RAVLIN_ERR_OUTPUT_REPETITION);
    // With n = 0 the helper returns before it touches the null buffer or calls the empty function,
    // which would throw.
    EXPECT_EQ(ravlin::decode_batch_slices(s, 0, nullptr, 2, 1, 1, nullptr), RAVLIN_OK);

    bool stop = true;
    ravlin_set_abort_callback(s, [](void* ud) { return *static_cast<bool*>(ud); }, &stop);
    s->batch_results.clear();
    EXPECT_EQ(ravlin::decode_batch_slices(s, 3, buffer.data(), 2, 0, 0, [](int, const float*) { return RAVLIN_OK; }),
              RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // The helper itself does not pad after an abort; that is left to ravlin_run_batch.
    EXPECT_TRUE(s->batch_results.empty());
}
