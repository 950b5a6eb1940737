/*
 * Checks the dump writer from outside, through the files it leaves, their exact JSON text and its
 * stderr lines. Whether dumping is on is decided once per process, so each test sets
 * RAVLIN_DUMP_DIR first, runs its body in a fresh process and unsets the variable afterwards.
 * Small tensors on the CPU backend, held by HostTensors, serve as input, with values picked so
 * that the statistics can be worked out by hand. The tests cover dumping switched off, normal
 * output with prefixes and rejections, and names or links that lead out of the directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/debug_dump.h"

using ravlin::test_seams::TempDir;
namespace dbg = ravlin::debug;

namespace {

// A file that cannot be opened reads as an empty string, so a missing dump fails the searches for
// expected text. Binary mode keeps the raw floats unchanged.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tensors with data on the CPU backend.
struct HostTensors {
    HostTensors() {
        // The final true is no_alloc: the context has room for the descriptions of 16 tensors and
        // none for their data, which alloc() provides.
        ggml_init_params p{16 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        cpu = ggml_backend_cpu_init();
    }
    // Missing dimensions become 1, so {80} turns into 80 x 1 x 1 x 1. Sizes are in ggml order,
    // fastest-varying first.
    ggml_tensor* make(ggml_type type, std::vector<int64_t> ne) {
        while (ne.size() < 4) ne.push_back(1);
        return ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    }
    // Call it once, after the last make() and before the first set(): it gives memory to the
    // tensors that exist in the context at that moment.
    void alloc() { buf = ggml_backend_alloc_ctx_tensors(ctx, cpu); }
    // Takes 4 bytes per value, so it suits F32 tensors only, and v must not hold more values than
    // t.
    void set(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4); }
    // The buffer was allocated from the backend, so it is freed first. It is null if alloc() never
    // ran.
    ~HostTensors() {
        if (buf) ggml_backend_buffer_free(buf);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    ggml_context* ctx;
    ggml_backend_t cpu;
    ggml_backend_buffer_t buf = nullptr;
};

}  // namespace

TEST(DebugDump, OffWhenTheVariableIsEmpty) {
    setenv("RAVLIN_DUMP_DIR", "", 1);
    RAVLIN_IN_FRESH_PROCESS([] {
        // Asked before init() on purpose: the answer has to be right without it.
        EXPECT_FALSE(dbg::enabled());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dbg::init());
        float x = 1;
        int64_t shape = 1;
        dbg::dump_host_f32("x", &x, 1, &shape, 1, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(dbg::dump_dir(), nullptr);
        EXPECT_FALSE(dbg::dump_all_blocks_requested());
    });
    unsetenv("RAVLIN_DUMP_DIR");
}

TEST(DebugDump, WritesRawFilesAndDescriptions) {
    TempDir dir;
    const std::string d = dir.path().string();
    setenv("RAVLIN_DUMP_DIR", d.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(dbg::init());
        // The second call has to succeed silently, as the message expected below appears just
        // once.
        EXPECT_TRUE(dbg::init());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ravlin-debug: dumping tensors to " + d + "\n");
        EXPECT_STREQ(dbg::dump_dir(), d.c_str());

        HostTensors h;
        // ggml puts the fastest dimension first and the JSON puts it last, so {384, 100} is
        // described as [100, 384]. For {1, 1, 5} the unused fourth dimension is dropped and the
        // rest reversed, giving [5, 1, 1].
        ggml_tensor* wide = h.make(GGML_TYPE_F32, {384, 100});
        ggml_tensor* col = h.make(GGML_TYPE_F32, {80});
        ggml_tensor* deep = h.make(GGML_TYPE_F32, {1, 1, 5});
        ggml_tensor* nan = h.make(GGML_TYPE_F32, {2});
        ggml_tensor* half = h.make(GGML_TYPE_F16, {4});
        h.alloc();
        std::vector<float> wv(384 * 100);
        // Each run of seven values, -3 to 3, sums to zero. 38400 values make 5485 such runs and
        // five left over, -3 to 1, which sum to -5; -5 / 38400 is the mean of -0.000130208333
        // expected below.
        for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>(i % 7) - 3.0f;
        h.set(wide, wv);
        h.set(col, std::vector<float>(80, 0.5f));
        // The nearest float to -1e12 is -999999995904, which nine significant digits show as
        // -9.99999996e+11.
        h.set(deep, {1e-7f, 2.5f, -1e12f, 0.0f, 3.0f});
        // JSON has no NaN, so statistics without a single usable value have to come out as null.
        const float q = std::numeric_limits<float>::quiet_NaN();
        h.set(nan, {q, q});

        dbg::mark_tensor_for_dump(col);
        EXPECT_TRUE(col->flags & GGML_TENSOR_FLAG_OUTPUT);
        dbg::dump_tensor("enc.out", wide, "encoder");
        dbg::dump_tensor("col", col, "");
        dbg::dump_tensor("deep", deep, nullptr);
        dbg::dump_tensor("nan", nan, nullptr);

        const auto p = dir.path();
        EXPECT_EQ(std::filesystem::file_size(p / "enc.out.f32"), 384u * 100u * 4u);
        const std::string raw = slurp(p / "enc.out.f32");
        EXPECT_EQ(std::memcmp(raw.data(), wv.data(), raw.size()), 0);
        EXPECT_EQ(slurp(p / "enc.out.json"),
                  "{\n  \"name\": \"enc.out\",\n  \"stage\": \"encoder\",\n  \"shape\": [100, 384],\n"
                  "  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n  \"min\": -3,\n  \"max\": 3,\n"
                  "  \"mean\": -0.000130208333,\n  \"source\": { \"kind\": \"cpp\" }\n}\n");
        const std::string colj = slurp(p / "col.json");
        EXPECT_NE(colj.find("\"shape\": [80],"), std::string::npos);
        EXPECT_EQ(colj.find("stage"), std::string::npos);  // an empty stage omits the line
        const std::string deepj = slurp(p / "deep.json");
        EXPECT_NE(deepj.find("\"shape\": [5, 1, 1],"), std::string::npos);
        EXPECT_NE(deepj.find("\"min\": -9.99999996e+11,"), std::string::npos);
        EXPECT_NE(deepj.find("\"max\": 3,"), std::string::npos);
        const std::string nanj = slurp(p / "nan.json");
        EXPECT_NE(nanj.find("\"min\": null,\n  \"max\": null,\n  \"mean\": null,"), std::string::npos);

        // Prefixes: the file names carry them; only the host dump's JSON name does.
        dbg::push_name_prefix("chunk2_");
        dbg::dump_tensor("enc.out", col, "x");
        const float hv[6] = {1, 2, 3, 4, 5, 6};
        // A host shape is already in row-major order and is written as given, without the reversal
        // that tensors get.
        const int64_t shape[2] = {2, 3};
        dbg::dump_host_f32("feat", hv, 6, shape, 2, "mel");
        dbg::pop_name_prefix();
        dbg::pop_name_prefix();  // empty stack: ignored
        EXPECT_NE(slurp(p / "chunk2_enc.out.json").find("\"name\": \"enc.out\","), std::string::npos);
        const std::string hj = slurp(p / "chunk2_feat.json");
        EXPECT_NE(hj.find("\"name\": \"chunk2_feat\","), std::string::npos);
        EXPECT_NE(hj.find("\"shape\": [2, 3],"), std::string::npos);
        EXPECT_NE(hj.find("\"mean\": 3.5,"), std::string::npos);

        // Rejections: one stderr line each, no files.
        const int64_t bad_shape[2] = {2, 4};
        // The product is 8 while six values are passed, which has to be refused before anything
        // reads past the end of hv.
        const int64_t zero_shape[2] = {2, 0};
        testing::internal::CaptureStderr();
        dbg::dump_tensor("a/b", col, nullptr);
        dbg::dump_tensor("a\\b", col, nullptr);
        dbg::dump_tensor(nullptr, col, nullptr);
        dbg::dump_tensor("t", nullptr, nullptr);
        dbg::dump_tensor("h", half, nullptr);
        dbg::dump_host_f32("feat", hv, 6, bad_shape, 2, nullptr);
        dbg::dump_host_f32("feat", hv, 6, zero_shape, 2, nullptr);
        dbg::dump_host_f32("feat", hv, 0, shape, 2, nullptr);
        dbg::dump_host_f32("feat", hv, 6, nullptr, 0, nullptr);
        dbg::dump_host_f32("bad\nname", hv, 6, shape, 2, nullptr);
        // Comparing the whole text also pins the order of the messages and shows that no call
        // printed a second line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ravlin-debug: dump_tensor: rejecting unsafe name \"a/b\"\n"
                  "ravlin-debug: dump_tensor: rejecting unsafe name \"a\\b\"\n"
                  "ravlin-debug: dump_tensor: rejecting unsafe name \"(null)\"\n"
                  "ravlin-debug: dump_tensor(\"t\"): null tensor\n"
                  "ravlin-debug: dump_tensor(\"h\"): only fp32 supported, got f16\n"
                  "ravlin-debug: dump_host_f32(\"feat\"): shape product 8 != n_elem 6\n"
                  "ravlin-debug: dump_host_f32(\"feat\"): non-positive shape[1]=0\n"
                  "ravlin-debug: dump_host_f32(\"feat\"): null data or zero elements\n"
                  "ravlin-debug: dump_host_f32(\"feat\"): missing shape\n"
                  "ravlin-debug: dump_host_f32: rejecting unsafe name \"bad\nname\"\n");
        EXPECT_FALSE(std::filesystem::exists(p / "h.f32"));
    });
    unsetenv("RAVLIN_DUMP_DIR");
}

TEST(DebugDump, NothingLandsOutsideTheDirectory) {
    TempDir dir, outside;
    // One level below the temporary directory, so that a "../" prefix that got through would land
    // in dir, where the test can look for it.
    const std::filesystem::path dumps = dir.path() / "dumps";
    std::filesystem::create_directories(dumps);
    // A symbolic link inside the dump directory pointing outside must not be followed.
    const std::string victim = outside.write("victim.f32", "keep");
    std::filesystem::create_symlink(victim, dumps / "link.f32");
    const std::string d = dumps.string();
    setenv("RAVLIN_DUMP_DIR", d.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(dbg::init());
        const float v[2] = {1, 2};
        const int64_t shape = 2;
        for (const char* prefix : {"../", "..\\", "sub/", "x\x01"}) {
            dbg::push_name_prefix(prefix);
            dbg::dump_host_f32("escape", v, 2, &shape, 1, nullptr);
            // Without the pop, the bad prefixes would pile up and the "link" dump below would be
            // refused for its prefix, never reaching the symbolic link.
            dbg::pop_name_prefix();
        }
        dbg::dump_host_f32("link", v, 2, &shape, 1, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ravlin-debug: dump_host_f32: rejecting unsafe name prefix \"../\"\n"), std::string::npos);
        EXPECT_NE(err.find("ravlin-debug: dump_host_f32(\"link\"): cannot open " + d + "/link.f32 for write\n"),
                  std::string::npos);
        // Had the link been followed, the file would now hold two raw floats in place of its text.
        EXPECT_EQ(slurp(victim), "keep");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.f32"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.json"));
        EXPECT_FALSE(std::filesystem::exists(dumps / "link.json"));  // the raw file failed first
    });
    unsetenv("RAVLIN_DUMP_DIR");
}
