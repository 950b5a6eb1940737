/*
 * Exercises the compute helpers on the CPU backend: thread counts, index-parallel loops, packing,
 * masks, scheduler logging and contained frees. Mask tests write through a helper and read the
 * tensor back through the backend. Logging and teardown tests capture the log and count its lines,
 * so an extra line fails as surely as a missing one. Tests that set environment variables unset
 * them again, because the variables belong to the whole process and would leak into later tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/seams/test_files.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/compute.h"

using ravlin::test_seams::LogCapture;

TEST(Threads, CountsAndFlashOverrides) {
    const int hw = ravlin::hardware_threads();
    ASSERT_GE(hw, 1);
    EXPECT_EQ(ravlin::default_n_threads(0), hw);
    EXPECT_EQ(ravlin::default_n_threads(-3), hw);
    EXPECT_EQ(ravlin::default_n_threads(hw + 1), hw);
    EXPECT_EQ(ravlin::default_n_threads(1), 1);
    // The default follows what other work leaves free: at most 8 of the hardware threads.
    const int by_default = ravlin::configure_sched_n_threads(nullptr, 0);
    EXPECT_GE(by_default, 1);
    EXPECT_LE(by_default, hw < 8 ? hw : 8);
    // Holds on a machine with fewer than 3 CPUs too, since explicit requests are not capped.
    EXPECT_EQ(ravlin::configure_sched_n_threads(nullptr, 3), 3);

    // The switches start out different, so an untouched pair (true, false) can be told from both
    // forced results. The row with "0" for both variables expects that pair, so "0" must count as
    // not set.
    const struct {
        const char* no;
        const char* force;
        bool want_a, want_b;  // starting from a = true, b = false
    } cases[] = {{"1", "1", true, true},      {"1", nullptr, false, false}, {nullptr, "yes", true, true},
                 {"0", "0", true, false},     {nullptr, nullptr, true, false}};
    for (const auto& c : cases) {
        if (c.no) setenv("RAVLIN_NO_FLASH", c.no, 1);
        else unsetenv("RAVLIN_NO_FLASH");
        if (c.force) setenv("RAVLIN_FORCE_FLASH", c.force, 1);
        else unsetenv("RAVLIN_FORCE_FLASH");
        bool a = true, b = false;
        ravlin::flash::apply_env_overrides(a, b);
        EXPECT_EQ(a, c.want_a);
        EXPECT_EQ(b, c.want_b);
    }
    unsetenv("RAVLIN_NO_FLASH");
    unsetenv("RAVLIN_FORCE_FLASH");
}

TEST(ParallelFor, HandsOutEveryIndexOnce) {
    int calls = 0;
    // An empty range succeeds without calling the function, whatever the thread count.
    EXPECT_TRUE(ravlin::parallel_for_all(0, 8, [&](int) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);

    std::mutex mu;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> seen(3);
    EXPECT_TRUE(ravlin::parallel_for_all(3, 8, [&](int i) {
        seen[static_cast<size_t>(i)]++;
        // The counters are atomic, but the set is not and needs the lock.
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
        return true;
    }));
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_LE(ids.size(), 3u);  // at most one worker per item

    std::vector<std::atomic<int>> many(200);
    // Item 17 only clears the shared result flag. Its worker goes on taking indices, so all 200
    // are still visited.
    EXPECT_FALSE(ravlin::parallel_for_all(200, 4, [&](int i) {
        many[static_cast<size_t>(i)]++;
        return i != 17;
    }));
    for (auto& s : many) EXPECT_EQ(s.load(), 1);  // a failing item stops nothing else
}

TEST(ParallelFor, ExceptionsAfterAllWorkersStopped) {
    std::atomic<int> done{0};
    // The worker that takes index 3 leaves its loop, and the remaining three drain the shared
    // counter. That gives 100 - 1 = 99 completed items, and the exception surfaces only after the
    // joins.
    EXPECT_THROW(ravlin::parallel_for_all(100, 4,
                                          [&](int i) -> bool {
                                              if (i == 3) throw std::runtime_error("item 3");
                                              done++;
                                              return true;
                                          }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 99);  // the other workers finished the rest

    int single = 0;
    // A single worker runs on the calling thread in index order: items 0 and 1 are counted, item 2
    // throws, and nothing after it runs.
    EXPECT_THROW(ravlin::parallel_for_all(10, 1,
                                          [&](int i) -> bool {
                                              if (i == 2) throw std::logic_error("stop");
                                              ++single;
                                              return true;
                                          }),
                 std::logic_error);
    EXPECT_EQ(single, 2);  // one worker: the exception leaves at once

    try {
        // Two threads fail in no fixed order. Each stores its exception in its own slot and the
        // slots are scanned upwards after the joins, so the outcome does not depend on timing.
        ravlin::run_on_threads(4, [](int t) {
            if (t == 3) throw std::runtime_error("three");
            if (t == 1) throw std::runtime_error("one");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "one");  // the lowest thread index wins
    }
}

TEST(Packing, PadsChannelMajor) {
    std::vector<float> out;
    // Utterance 0: 2 channels of 2 frames; utterance 1: 2 channels of 1 frame.
    ASSERT_EQ(ravlin::pack_pad_channel_major(out, {{1, 2, 3, 4}, {5, 6}}, {2, 1}, 2, 3), RAVLIN_OK);
    // The size is 2 utterances x 2 channels x 3 frames = 12 floats. Channel 1 of utterance 1
    // starts at (1 * 2 + 1) * 3 = 9, where the 6 stands, followed by two zeros of padding.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 0, 0, 6, 0, 0}));
    const struct {
        std::vector<std::vector<float>> feats;
        std::vector<int> lengths;
        int C, T;
    } bad[] = {
        {{{1, 2, 3, 4}}, {4}, 1, 3},   // longer than T
        {{{1, 2}}, {2}, 2, 3},         // fewer values than C * length
        {{{1}}, {-1}, 1, 3},           // negative length
        {{{1}, {2}}, {1}, 1, 3},       // a length missing
    };
    for (const auto& b : bad) {
        out = {7};
        EXPECT_EQ(ravlin::pack_pad_channel_major(out, b.feats, b.lengths, b.C, b.T), RAVLIN_ERR_INVALID_ARGUMENT);
    }
    // Zero channels are valid input: 2 * 0 * 4 = 0 floats, so the leftover value from the loop
    // above must be gone.
    EXPECT_EQ(ravlin::pack_pad_channel_major(out, {{}, {}}, {0, 0}, 0, 4), RAVLIN_OK);
    EXPECT_EQ(out.size(), 0u);
}

// Supplies a mask tensor of 3 frames by 2 rows and one of 5 floats, which is one too small for the
// same mask. Both live in a single CPU buffer.
class MaskTest : public testing::Test {
protected:
    void SetUp() override {
        // The last field is no_alloc: the context holds tensor metadata only, and the data gets
        // its memory from the backend allocation below. Without that buffer the fill functions
        // would refuse the tensors.
        ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        // ggml puts the fastest varying dimension first, so 3 is the frame count T and 2 the row
        // count B.
        t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
        small = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
        cpu = ggml_backend_cpu_init();
        buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    }
    void TearDown() override {
        ggml_backend_buffer_free(buf);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    std::vector<float> values(const ggml_tensor* x) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
        ggml_backend_tensor_get(x, v.data(), 0, v.size() * 4);
        return v;
    }
    ggml_context* ctx = nullptr;
    ggml_tensor* t = nullptr;
    ggml_tensor* small = nullptr;
    ggml_backend_t cpu = nullptr;
    ggml_backend_buffer_t buf = nullptr;
};

TEST_F(MaskTest, KeyPaddingAndValidFrames) {
    // Row 0 has two valid frames and one padded, and row 1 has length 0 and is masked throughout.
    ASSERT_EQ(ravlin::fill_keypad_mask(t, {2, 0}, 3, 2), RAVLIN_OK);
    EXPECT_EQ(values(t), (std::vector<float>{0, 0, -1e30f, -1e30f, -1e30f, -1e30f}));
    ASSERT_EQ(ravlin::fill_valid_frame_mask(t, {1, 3}, 3, 2), RAVLIN_OK);
    EXPECT_EQ(values(t), (std::vector<float>{1, 0, 0, 1, 1, 1}));
    EXPECT_EQ(ravlin::fill_keypad_mask(nullptr, {1}, 3, 2), RAVLIN_OK);
    EXPECT_EQ(ravlin::fill_keypad_mask(small, {2, 0}, 3, 2), RAVLIN_ERR_INVALID_ARGUMENT);  // 6 floats into 5
    EXPECT_EQ(ravlin::fill_keypad_mask(t, {2}, 3, 2), RAVLIN_ERR_INVALID_ARGUMENT);         // one length short
    // With T = 0 there is nothing to write, so the empty length list is accepted although B is 2.
    EXPECT_EQ(ravlin::fill_valid_frame_mask(t, {}, 0, 2), RAVLIN_OK);
}

TEST(Scheduler, BufferSizeChangesAreLoggedOnce) {
    LogCapture log;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_init_params p{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    // Builds a small graph whose buffer need grows with n. The tensors hold no data of their own,
    // so the scheduler has to allocate them.
    auto build = [&](ggml_context* c, int n) {
        ggml_tensor* a = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
        ggml_set_input(a);
        ggml_tensor* out = ggml_scale(c, ggml_add(c, a, a), 2.0f);
        ggml_cgraph* g = ggml_new_graph(c);
        ggml_build_forward_expand(g, out);
        return g;
    };
    auto count = [&] {
        int n = 0;
        for (const auto& l : log.lines())
            if (l.second.find("tag@7: sched buffer ") == 0) ++n;
        return n;
    };
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    // The second round allocates a graph of the same size, so the recorded size matches and only
    // the first round logs.
    for (int round = 0; round < 2; ++round) {
        ggml_context* c = ggml_init(p);
        // A scheduler must be reset before it can allocate another graph.
        ggml_backend_sched_reset(sched);
        EXPECT_TRUE(ravlin::alloc_sched_graph(sched, build(c, 1024), "tag", 7, -1));
        ggml_free(c);
    }
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_DEBUG);
    ggml_context* c = ggml_init(p);
    ggml_backend_sched_reset(sched);
    // The input grows from 1024 floats (4096 bytes) to 65536 floats (262144 bytes), which the old
    // buffer cannot hold. The extent of 42 is not negative, so it appears in the message.
    EXPECT_TRUE(ravlin::alloc_sched_graph(sched, build(c, 1 << 16), "tag", 7, 42));  // grows
    ggml_free(c);
    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(log.contains(" MB (extent 42)"));
    ravlin::safe_sched_free(sched);

    // A new scheduler (possibly at the same address) starts unlogged.
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    c = ggml_init(p);
    ggml_context* c_keep = c;
    EXPECT_TRUE(ravlin::alloc_sched_graph(sched, build(c, 1024), "tag", 7, -1));
    // The graph is as small as the first one, yet it logs again, because freeing the old scheduler
    // dropped its recorded sizes.
    EXPECT_EQ(count(), 3);
    EXPECT_FALSE(ravlin::alloc_sched_graph(nullptr, nullptr, "tag", 7, -1));
    // Only c_keep is set to null. The plain c still holds the freed address and must not be used
    // from here on.
    ravlin::release_compute_scratch(sched, c_keep);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(c_keep, nullptr);
    ravlin::release_compute_scratch(sched, c_keep);  // nothing left: no-op
    // The backend goes last, since the schedulers were created on it and do not own it.
    ggml_backend_free(cpu);
}

TEST(SafeFree, TeardownFaultsAreContained) {
    LogCapture log;
    setenv("RAVLIN_TEST_TEARDOWN_THROW", "1", 1);
    // The backend is really freed before the injected throw, so the test leaks nothing.
    ravlin::safe_backend_free(ggml_backend_cpu_init());
    ravlin::safe_buffer_free(nullptr);  // null: nothing happens, nothing logged
    unsetenv("RAVLIN_TEST_TEARDOWN_THROW");
    // The null buffer returned before reaching the injection, although the variable was still set,
    // so the one line comes from the backend.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_WARN);
    EXPECT_EQ(log.lines()[0].second,
              "ggml_backend_free threw during teardown (contained; resource may leak): RAVLIN_TEST_TEARDOWN_THROW fault "
              "injection");
}
