/*
 * Checks the session core against a real CPU backend and the loader against a small GGUF file
 * written to a temporary directory. The session test counts scratch-release callbacks, polls a
 * counting abort callback, then fills a result and checks what clear_result() leaves alone. The
 * loader test goes through refused opens first, then opens the same file twice on one Loader.
 */
#include <gtest/gtest.h>

#include "core/model.h"
#include "core/seams/test_files.h"
#include "core/session.h"
#include "fixtures/gguf_writer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

int g_released = 0;
struct CountingSession : ravlin_session {
    void on_scratch_released() override { ++g_released; }
};

// The context has room for one tensor's metadata and, with no_alloc set, no tensor data; that is
// enough for a release to have something to free.
void give_scratch(ravlin::SessionCore& s, ggml_backend_t cpu) {
    s.runner.sched = ggml_backend_sched_new(&cpu, nullptr, 1, 16, false, true);
    ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
    s.runner.ctx = ggml_init(p);
}

}  // namespace

TEST(Session, ScratchReleaseAndAbort) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    g_released = 0;
    {
        CountingSession s;
        give_scratch(s, cpu);
        s.release_scratch();
        EXPECT_EQ(s.runner.sched, nullptr);
        EXPECT_EQ(s.runner.ctx, nullptr);
        EXPECT_EQ(g_released, 1);
        give_scratch(s, cpu);  // freed by the destructor, without the callback
    }
    EXPECT_EQ(g_released, 1);

    CountingSession s;
    EXPECT_FALSE(s.should_abort());
    int polls = 0;
    s.abort_ud = &polls;
    // The first poll counts to 1 and gives false, the second reaches 2 and gives true.
    s.abort_cb = [](void* ud) { return ++*static_cast<int*>(ud) >= 2; };
    EXPECT_FALSE(s.should_abort());
    EXPECT_FALSE(s.aborted);
    EXPECT_TRUE(s.should_abort());
    EXPECT_TRUE(s.aborted);

    s.text.push_back('x');
    s.segments.push_back({});
    s.has_result = true;
    s.returned_timestamps = 2;
    s.truncated = true;
    s.batch_results.emplace_back();
    s.clear_result();
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_FALSE(s.has_result);
    EXPECT_EQ(s.returned_timestamps, 0);
    EXPECT_TRUE(s.truncated);  // flags and batch results are the callers' to clear
    EXPECT_EQ(s.batch_results.size(), 1u);
    // The backend goes last: the scheduler built on it died with the inner session, and the
    // session still alive was given none.
    ggml_backend_free(cpu);
}

TEST(LoaderOpen, CollectsStringMetadata) {
    ravlin::test_seams::TempDir dir;
    ravlin::Loader l;
    EXPECT_EQ(l.open(nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(l.open(dir.file("none").c_str()), RAVLIN_ERR_FILE_NOT_FOUND);
    ravlin::fixtures::GgufWriter w;
    w.set_str("general.architecture", "whisper").set_str("general.name", "tiny").set_u32("n", 3);
    w.set_arr_str("general.languages", {"en"});
    const std::string p = dir.file("m.gguf");
    w.write(p);
    ASSERT_EQ(l.open(p.c_str()), RAVLIN_OK);
    EXPECT_EQ(l.arch, "whisper");
    EXPECT_EQ(l.variant, "");
    EXPECT_EQ(l.path, p);
    // The two are general.architecture and general.name; neither the u32 nor the string array is
    // counted.
    EXPECT_EQ(l.meta.size(), 2u);  // string keys only
    EXPECT_EQ(l.meta.at("general.name"), "tiny");
    EXPECT_NE(l.gguf, nullptr);
    ASSERT_EQ(l.open(p.c_str()), RAVLIN_OK);  // reopening replaces the context
}
