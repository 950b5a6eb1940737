/*
 * Writes small GGUF files into temporary directories, loads them through the weight loader and
 * compares the tensor values, the placement (mapped or copied) and the log text with what is
 * expected. The fixture sets up a backend plan before each of its tests and owns a WeightStorage
 * that must be emptied before that plan is released. A typical test writes a file, opens its
 * metadata without tensor data, lets load_weights bind the tensors to buffers, and then reads them
 * back through the backend. Some tests pass the file's own tensor table as the weights; others
 * declare tensors themselves, to ask for types or sizes that differ from the file. Log checks
 * match substrings, so changing a loader message means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "ggml-backend.h"
#include "ravlin.h"
#include "runtime/backend.h"
#include "runtime/weights.h"

using ravlin::fixtures::GgufWriter;
using ravlin::load_common::WeightStorage;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::ScriptedFamily;
using ravlin::test_seams::TempDir;

namespace {

// Valid for F32 tensors only: the byte count is elements times four, which would overrun a
// narrower type. Reading through the backend works alike for mapped and copied tensors.
std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// A file, its GGUF context and a weight context the test declares itself.
struct Opened {
    gguf_context* gguf = nullptr;
    ggml_context* file_ctx = nullptr;  // the file's own tensor table
    // Either pointer may be null, so a test may free file_ctx early as long as it nulls the
    // pointer.
    ~Opened() {
        if (file_ctx) ggml_free(file_ctx);
        if (gguf) gguf_free(gguf);
    }
};

// Returns through `o` because ASSERT_NE needs a void function; a failure leaves this helper, not
// the calling test.
void open_file(const std::string& path, Opened& o) {
    // The first field is no_alloc: file_ctx receives tensor types, shapes and names but no data,
    // which leaves placing them to the loader.
    gguf_init_params p{true, &o.file_ctx};
    o.gguf = gguf_init_from_file(path.c_str(), p);
    ASSERT_NE(o.gguf, nullptr);
}

ggml_context* declared_ctx() {
    // Room for 16 tensor headers and, with no_alloc set, no tensor data: the tensors stay unplaced
    // until a load or allocate call binds them. The caller frees the context.
    ggml_init_params p{16 * ggml_tensor_overhead(), nullptr, true};
    return ggml_init(p);
}

class Weights : public testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs and prints the captured
    // log.
    void SetUp() override { ASSERT_EQ(ravlin::load_common::init_backends(1, nullptr, "t", plan), RAVLIN_OK); }
    void TearDown() override {
        if (HasFailure())
            for (const auto& l : log.lines()) std::fprintf(stderr, "log: %s\n", l.second.c_str());
        // The buffers were allocated for the plan's backends, so they go before the plan.
        storage.reset();
        plan.release();
    }
    std::string write(GgufWriter& w, const char* name = "w.gguf") {
        const std::string p = dir.file(name);
        w.write(p);
        return p;
    }
    TempDir dir;
    LogCapture log;
    ravlin::BackendPlan plan;
    WeightStorage storage;
};

// 64 values fill both the {16, 4} and the {64} shapes used below; the 48 of k_b take 192 bytes,
// the number in the short-read message.
const std::vector<float> k_a = ravlin::fixtures::random_floats(64, 1);
const std::vector<float> k_b = ravlin::fixtures::random_floats(48, 2);

}  // namespace

// The same object is opened again after each failure, so a refused open must leave it ready for
// another try.
TEST(MappedFile, RefusesWhatItCannotMap) {
    TempDir dir;
    ravlin::MappedFile f;
    std::string err;
    // A directory exists but is no regular file, so it gets the same message as the empty file,
    // not an open error.
    EXPECT_FALSE(f.open(dir.path().c_str(), &err));
    EXPECT_EQ(err, "not a non-empty regular file");
    EXPECT_FALSE(f.open(dir.write("empty", "").c_str(), &err));
    EXPECT_EQ(err, "not a non-empty regular file");
    EXPECT_FALSE(f.open(dir.file("missing").c_str(), &err));
    EXPECT_EQ(err, "open failed: No such file or directory");
    // The error pointer is optional, even when the open fails.
    EXPECT_FALSE(f.open(dir.file("missing").c_str(), nullptr));
    ASSERT_TRUE(f.open(dir.write("five", "12345").c_str(), &err));
    EXPECT_EQ(f.size, 5u);
    // Exactly the five bytes of the file count; the mapping has no terminator to rely on.
    EXPECT_EQ(std::memcmp(f.data, "12345", 5), 0);
    f.reset();
    EXPECT_EQ(f.data, nullptr);
}

TEST_F(Weights, MappedInPlaceWhenEverythingMatches) {
    GgufWriter w;
    w.add_tensor_f32("a", {16, 4}, k_a).add_tensor_f32("b", {48}, k_b);
    const std::string path = write(w);
    Opened o;
    open_file(path, o);
    // Null params select the defaults, under which mapping is allowed. Declarations and file agree
    // here because the file's own table is passed as the weights.
    ASSERT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, o.file_ctx, plan, nullptr, "t", storage), RAVLIN_OK);
    ASSERT_NE(storage.mapped_buffer, nullptr);
    EXPECT_EQ(storage.copied_buffer, nullptr);
    ggml_tensor* a = ggml_get_tensor(o.file_ctx, "a");
    EXPECT_TRUE(storage.is_mapped(a));
    EXPECT_FALSE(storage.is_mapped(nullptr));
    EXPECT_EQ(tensor_values(a), k_a);
    EXPECT_EQ(tensor_values(ggml_get_tensor(o.file_ctx, "b")), k_b);
    // 64 + 48 floats are 448 bytes, which prints as 0.0 MiB.
    EXPECT_TRUE(log.contains("t: weights memory-mapped: 0.0 MiB in "));
    EXPECT_FALSE(log.contains("copied"));
}

TEST_F(Weights, CopiedWhenMappingIsSwitchedOff) {
    GgufWriter w;
    w.add_tensor_f32("a", {64}, k_a);
    const std::string path = write(w);
    // Either switch alone turns mapping off. The variable counts by its value, not its presence:
    // "1" disables mapping, while "0" behaves as if it were unset.
    const struct {
        const char* env;
        bool no_mmap;
        bool mapped;
    } cases[] = {{"1", false, false}, {"0", false, true}, {nullptr, true, false}, {nullptr, false, true}};
    for (const auto& c : cases) {
        if (c.env) setenv("RAVLIN_NO_MMAP", c.env, 1);
        else unsetenv("RAVLIN_NO_MMAP");
        ravlin_model_load_params p;
        ravlin_model_load_params_init(&p);
        p.no_mmap = c.no_mmap;
        Opened o;
        open_file(path, o);
        // Without this a message logged by an earlier case could satisfy the checks of this one.
        log.clear();
        WeightStorage s;
        ASSERT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, o.file_ctx, plan, &p, "t", s), RAVLIN_OK);
        EXPECT_EQ(s.mapped_buffer != nullptr, c.mapped);
        EXPECT_EQ(tensor_values(ggml_get_tensor(o.file_ctx, "a")), k_a);
        if (!c.mapped) {
            EXPECT_TRUE(log.contains("t: weights copied: 0.0 MiB in CPU (memory mapping disabled)"));
        }
        // The tensor table goes while `s` still holds the buffers, so releasing them must not
        // depend on the tensors. Nulling the pointer keeps ~Opened from freeing it twice.
        ggml_free(o.file_ctx);
        o.file_ctx = nullptr;
    }
    // The environment belongs to the whole process, so the variable must not reach later tests.
    unsetenv("RAVLIN_NO_MMAP");
}

namespace {
// A GGUF file written by hand with a 4-byte data alignment: tensor "a" (3 floats)
// at offset 0 and "b" (5 floats) at offset 12.
std::string four_aligned_gguf(uint64_t key_pad) {
    std::string s = "GGUF";
    // Integers are appended in host byte order, which matches GGUF on a little-endian machine.
    auto u32 = [&](uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); };
    auto str = [&](const std::string& v) {
        u64(v.size());
        s += v;
    };
    u32(3);
    // The tensor count comes first, then the number of key-value pairs: the alignment and the pad
    // string.
    u64(2);
    u64(2);
    str("general.alignment");
    u32(GGUF_TYPE_UINT32);
    u32(4);
    str("pad");
    u32(GGUF_TYPE_STRING);
    // This string exists only for its length: each extra byte pushes the data section back, before
    // the rounding to 4 below.
    str(std::string(key_pad, 'p'));
    const struct {
        const char* name;
        int64_t n;
        uint64_t off;
    } ts[] = {{"a", 3, 0}, {"b", 5, 12}};
    // Each entry is name, dimension count, extent, type and offset. Offsets count from the start
    // of the data section; "b" follows the 3 * 4 = 12 bytes of "a" directly, which only an
    // alignment of 4 permits.
    for (const auto& t : ts) {
        str(t.name);
        u32(1);
        u64(static_cast<uint64_t>(t.n));
        u32(GGML_TYPE_F32);
        u64(t.off);
    }
    while (s.size() % 4) s += '\0';
    // The first three values are "a"; the other five, 4 to 8, are "b".
    for (float v : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f}) s.append(reinterpret_cast<const char*>(&v), 4);
    return s;
}
}  // namespace

TEST_F(Weights, MisalignedFileIsCopied) {
    // One pad length puts both tensors off the buffer alignment, another only "b".
    bool saw_all = false, saw_part = false;
    // Over 64 pads the data start takes every multiple of 4 modulo 64. With a buffer alignment of
    // 32, for example, a start at 0 modulo 32 leaves only "b" misaligned, a start at 20 only "a"
    // (20 + 12 = 32), and other starts both. The loop ends once both outcomes have been seen.
    for (uint64_t pad = 0; pad < 64 && !(saw_all && saw_part); ++pad) {
        // The file name is reused; the previous round's storage has already been destroyed, so no
        // mapping of the old contents remains.
        const std::string path = dir.write("mis.gguf", four_aligned_gguf(pad));
        Opened o;
        open_file(path, o);
        WeightStorage s;
        log.clear();
        ASSERT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, o.file_ctx, plan, nullptr, "t", s), RAVLIN_OK);
        // Values must be right for every pad, whichever way "b" was placed.
        EXPECT_EQ(tensor_values(ggml_get_tensor(o.file_ctx, "b")), (std::vector<float>{4, 5, 6, 7, 8}));
        if (log.contains("t: weights copied: 0.0 MiB in CPU (tensors misaligned in the file)")) saw_all = true;
        if (log.contains("; 1 tensors (0.0 MiB) copied (misaligned in the file)")) saw_part = true;
    }
    EXPECT_TRUE(saw_all);
    EXPECT_TRUE(saw_part);
}

TEST_F(Weights, DeclaredTypeDiffersConvertsOrRefuses) {
    GgufWriter w;
    // Each value is exact in half precision, so the round trip can be compared for equality.
    const std::vector<float> halfable = {0.5f, -1.0f, 2.0f, 4.0f};
    // "same" is declared just as stored, which gives the load something to map beside the two
    // converted tensors.
    w.add_tensor_f32("same", {48}, k_b).add_tensor_f32("h", {4}, halfable, GGML_TYPE_F16);
    w.add_tensor_f32("f", {4}, halfable).add_tensor_f32("q", {32}, std::vector<float>(32, 1.0f));
    const std::string path = write(w);
    Opened o;
    open_file(path, o);
    // F16 in the file, declared F32; F32 declared F16: both converted, the rest mapped.
    ggml_context* ctx = declared_ctx();
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 48);
    ggml_set_name(ggml_get_first_tensor(ctx), "same");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "h");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4), "f");
    // File tensors are looked up by declared name; "q" is in the file but not declared, and the
    // load still succeeds.
    ASSERT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, ctx, plan, nullptr, "t", storage), RAVLIN_OK);
    EXPECT_EQ(tensor_values(ggml_get_tensor(ctx, "h")), halfable);
    std::vector<ggml_fp16_t> f16(4);
    // Four half floats take 8 bytes; tensor_values would ask for 16.
    ggml_backend_tensor_get(ggml_get_tensor(ctx, "f"), f16.data(), 0, 8);
    EXPECT_EQ(ggml_fp16_to_fp32(f16[3]), 4.0f);
    EXPECT_TRUE(storage.is_mapped(ggml_get_tensor(ctx, "same")));
    EXPECT_TRUE(log.contains("; 2 tensors (0.0 MiB) copied (converted at load)"));
    ggml_free(ctx);

    // One row per refusal: no conversion to the declared type, too few elements, both type and
    // count different, and a name not in the file. For "h" the size is what gets reported (4 * 2 =
    // 8 bytes against 8 * 4 = 32), although F16 to F32 alone would be convertible.
    const struct {
        ggml_type type;
        int64_t n;
        const char* name;
        const char* message;
    } refused[] = {
        {GGML_TYPE_Q4_0, 32, "q", "t: tensor \"q\" is f32 in the file but declared q4_0, and cannot be converted"},
        {GGML_TYPE_F32, 8, "f", "t: tensor \"f\" holds 16 bytes of f32 in the file, but 32 bytes of f32 are declared"},
        {GGML_TYPE_F32, 8, "h", "t: tensor \"h\" holds 8 bytes of f16 in the file, but 32 bytes of f32 are declared"},
        {GGML_TYPE_F32, 4, "absent", "t: tensor \"absent\" not in gguf data"},
    };
    for (const auto& r : refused) {
        ggml_context* c = declared_ctx();
        ggml_set_name(ggml_new_tensor_1d(c, r.type, r.n), r.name);
        WeightStorage s;
        log.clear();
        EXPECT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, c, plan, nullptr, "t", s), RAVLIN_ERR_GGUF_LOAD)
            << r.name;
        EXPECT_TRUE(log.contains(r.message)) << r.message;
        ggml_free(c);
    }
}

// Q4_0 and Q5_0 matrices of batched products are read as Q8_0 holding the
// very same values; other types and matrices not named stay as stored.
TEST_F(Weights, BatchedMatricesWidenToQ8_0WithTheSameValues) {
    // 512 values fill both 64 x 8 and 256 x 2; the Q4_K tensor needs the second shape because its
    // rows must be multiples of 256.
    const std::vector<float> values = ravlin::fixtures::random_floats(512, 7);
    GgufWriter w;
    w.add_tensor_f32("q4", {64, 8}, values, GGML_TYPE_Q4_0).add_tensor_f32("q5", {64, 8}, values, GGML_TYPE_Q5_0);
    w.add_tensor_f32("k", {256, 2}, values, GGML_TYPE_Q4_K).add_tensor_f32("kept", {64, 8}, values, GGML_TYPE_Q5_0);
    const std::string path = write(w);
    Opened o;
    open_file(path, o);
    // What the file's own types dequantize to.
    auto stored = [&](const char* name) {
        const ggml_tensor* t = ggml_get_tensor(o.file_ctx, name);
        const int64_t id = gguf_find_tensor(o.gguf, name);
        std::vector<char> raw(gguf_get_tensor_size(o.gguf, id));
        std::FILE* f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(gguf_get_data_offset(o.gguf) + gguf_get_tensor_offset(o.gguf, id)), SEEK_SET);
        EXPECT_EQ(std::fread(raw.data(), 1, raw.size(), f), raw.size());
        std::fclose(f);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_get_type_traits(t->type)->to_float(raw.data(), v.data(), static_cast<int64_t>(v.size()));
        return v;
    };
    // Widened tensors have to be converted in both modes; what changes is whether the unchanged
    // ones may be mapped.
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "copied");
        ggml_context* ctx = declared_ctx();
        std::vector<ggml_tensor*> matrices;
        for (ggml_tensor* t = ggml_get_first_tensor(o.file_ctx); t; t = ggml_get_next_tensor(o.file_ctx, t)) {
            ggml_tensor* d = ggml_new_tensor(ctx, t->type, ggml_n_dims(t), t->ne);
            ggml_set_name(d, ggml_get_name(t));
            // "kept" is left out and must stay Q5_0 although its type could be widened. "k" is
            // passed in, but Q4_K has no wider type, hence the count of 2 in the log.
            if (std::strcmp(ggml_get_name(t), "kept") != 0) matrices.push_back(d);
        }
        log.clear();
        // This changes the types of the declarations, so it has to run before load_weights, which
        // sizes the buffers and converts by them.
        ravlin::load_common::widen_batched_matrices(plan, matrices, "t");
        EXPECT_TRUE(log.contains("t: 2 matrices of batched products widened to q8_0 at load"));
        ravlin_model_load_params params;
        ravlin_model_load_params_init(&params);
        params.no_mmap = !mapped;
        WeightStorage s;
        ASSERT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, ctx, plan, &params, "t", s), RAVLIN_OK);
        const struct {
            const char* name;
            ggml_type type;
        } expected[] = {{"q4", GGML_TYPE_Q8_0}, {"q5", GGML_TYPE_Q8_0}, {"k", GGML_TYPE_Q4_K}, {"kept", GGML_TYPE_Q5_0}};
        for (const auto& e : expected) {
            const ggml_tensor* t = ggml_get_tensor(ctx, e.name);
            EXPECT_EQ(t->type, e.type) << e.name;
            std::vector<char> raw(ggml_nbytes(t));
            ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
            std::vector<float> got(static_cast<size_t>(ggml_nelements(t)));
            ggml_get_type_traits(t->type)->to_float(raw.data(), got.data(), static_cast<int64_t>(got.size()));
            // Exact equality is intended: the Q4_0 and Q5_0 integers (-8 to 7 and -16 to 15) fit
            // in Q8_0's 8 bits, and the block scale is a half float in all three formats.
            EXPECT_EQ(got, stored(e.name)) << e.name;
        }
        ggml_free(ctx);
    }
}

TEST_F(Weights, TruncatedFileFailsWithAShortRead) {
    GgufWriter w;
    w.add_tensor_f32("a", {64}, k_a).add_tensor_f32("b", {48}, k_b);
    const std::string path = write(w);
    const auto full = std::filesystem::file_size(path);
    // The cut falls within the 192 bytes of "b" and leaves "a" whole. The metadata is intact, so
    // open_file still succeeds and the load has to notice.
    std::filesystem::resize_file(path, full - 100);
    // Mapping and copying must refuse the file alike, with the same message.
    for (bool no_mmap : {false, true}) {
        Opened o;
        open_file(path, o);
        ravlin_model_load_params p;
        ravlin_model_load_params_init(&p);
        p.no_mmap = no_mmap;
        WeightStorage s;
        log.clear();
        EXPECT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, o.file_ctx, plan, &p, "t", s),
                  RAVLIN_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains("t: short read for tensor \"b\" (192 bytes)"));
        EXPECT_EQ(s.mapped_buffer, nullptr);  // refused before anything was placed
        EXPECT_EQ(s.copied_buffer, nullptr);
    }
}

TEST_F(Weights, StagingPathForDeviceBuffers) {
    // With the GPU-kind decision forced on, host buffers are filled through the staging buffer.
    GgufWriter w;
    w.add_tensor_f32("a", {64}, k_a);
    const std::string path = write(w);
    Opened o;
    open_file(path, o);
    // 1 forces the decision and -1 hands it back to the real backend kind.
    ravlin::test_seams::set_gpu_kind_override(1);
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    // Without mapping the tensor has to be read into an allocated buffer, the step that uses
    // staging.
    p.no_mmap = 1;
    // The status is kept and asserted only after the override is undone; an early return would
    // leave the override on for later tests.
    const ravlin_status st = ravlin::load_common::load_weights(path.c_str(), o.gguf, o.file_ctx, plan, &p, "t", storage);
    EXPECT_TRUE(ravlin::backend_is_gpu_kind(plan.primary));
    ravlin::test_seams::set_gpu_kind_override(-1);
    EXPECT_FALSE(ravlin::backend_is_gpu_kind(plan.primary));
    ASSERT_EQ(st, RAVLIN_OK);
    EXPECT_EQ(tensor_values(ggml_get_tensor(o.file_ctx, "a")), k_a);
}

TEST_F(Weights, ArgumentChecks) {
    EXPECT_EQ(ravlin::load_common::allocate_weights("x", nullptr, nullptr, plan, nullptr, "t", storage),
              RAVLIN_ERR_INVALID_ARGUMENT);
    // A default plan has no primary backend. The storage is still empty here, so that is the half
    // of the combined message that applies.
    ravlin::BackendPlan empty;
    ggml_context* c = declared_ctx();
    ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), "a");
    EXPECT_EQ(ravlin::load_common::allocate_copied_weights(c, empty, "t", storage), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("t: weight storage already allocated or no primary backend"));
    // The refused call must have left the storage unallocated, otherwise this one would fail too.
    EXPECT_EQ(ravlin::load_common::allocate_copied_weights(c, plan, "t", storage), RAVLIN_OK);
    // Both the path and the gguf are bad; the result shows that arguments are checked before the
    // file is opened.
    EXPECT_EQ(ravlin::load_common::stream_tensor_data(dir.file("gone").c_str(), nullptr, c, "t", &storage),
              RAVLIN_ERR_INVALID_ARGUMENT);
    ggml_free(c);
}

TEST_F(Weights, ReadF32TensorChecked) {
    GgufWriter w;
    w.add_tensor_f32("win", {4}, {1, 2, 3, 4}).add_tensor_f32("h", {4}, {1, 2, 3, 4}, GGML_TYPE_F16);
    const std::string path = write(w);
    Opened o;
    open_file(path, o);
    // Starts non-empty, to show that an absent tensor clears the output instead of leaving old
    // values.
    std::vector<float> v = {9};
    using ravlin::load_common::read_f32_tensor_checked;
    EXPECT_EQ(read_f32_tensor_checked(o.gguf, path.c_str(), "nope", 0, "t", v), 1);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(read_f32_tensor_checked(o.gguf, path.c_str(), "h", 0, "t", v), 2);
    EXPECT_TRUE(log.contains("t: tensor \"h\" has type 1, expected F32 (0)"));
    EXPECT_EQ(read_f32_tensor_checked(o.gguf, path.c_str(), "win", 5, "t", v), 3);
    EXPECT_TRUE(log.contains("t: tensor \"win\" has 4 elements, expected 5"));
    // An expected size of 0 accepts any element count, whereas 5 was refused just above.
    EXPECT_EQ(read_f32_tensor_checked(o.gguf, path.c_str(), "win", 0, "t", v), 0);
    EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4}));
    // The metadata in o.gguf still describes the tensor, so only opening the data fails, which is
    // code 4.
    EXPECT_EQ(read_f32_tensor_checked(o.gguf, dir.file("gone").c_str(), "win", 4, "t", v), 4);
    // Leaves 8 bytes of data where "win" needs 16; a partial read must give code 4 and an empty
    // vector, not two values.
    std::filesystem::resize_file(path, gguf_get_data_offset(o.gguf) + 8);
    EXPECT_EQ(read_f32_tensor_checked(o.gguf, path.c_str(), "win", 4, "t", v), 4);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(log.contains("t: short read for tensor \"win\" (got "));
}

TEST_F(Weights, PromotesPointwiseF16ToF32OnCpu) {
    GgufWriter w;
    // All exact in half precision, so widening has to return them unchanged.
    const std::vector<float> vals = {0.25f, 0.5f, -2.0f, 8.0f, 1.0f, 0.0f};
    w.add_tensor_f32("pw", {3, 2}, vals, GGML_TYPE_F16);
    const std::string path = write(w);
    Opened o;
    open_file(path, o);
    ASSERT_EQ(ravlin::load_common::load_weights(path.c_str(), o.gguf, o.file_ctx, plan, nullptr, "t", storage), RAVLIN_OK);
    ggml_tensor* src = ggml_get_tensor(o.file_ctx, "pw");
    ggml_tensor* target = src;
    ggml_context* pctx = nullptr;
    ggml_backend_buffer_t pbuf = nullptr;
    // The slot carries the address of `target`, which the call redirects to the new F32 tensor;
    // `src` still points at the loaded one.
    ASSERT_EQ(ravlin::load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, {{&target, src}}, "t", &pctx, &pbuf), RAVLIN_OK);
    ASSERT_NE(target, src);
    EXPECT_EQ(target->type, GGML_TYPE_F32);
    EXPECT_EQ(target->ne[0], 3);
    EXPECT_EQ(target->ne[1], 2);
    EXPECT_EQ(tensor_values(target), vals);
    EXPECT_TRUE(log.contains("t: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
    // The caller owns the returned buffer and context; `target` lives in them and is invalid from
    // here on.
    ggml_backend_buffer_free(pbuf);
    ggml_free(pctx);
}

// Needs neither backend nor fixture: the lookup uses only names, types and extents, so the tensors
// stay without data.
TEST(FindTensor, TypesAndShapes) {
    LogCapture log;
    ggml_context* c = declared_ctx();
    ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 384), "v");
    ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_F16, 384, 2), "m");
    using ravlin::weights::find_tensor;
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, both = {GGML_TYPE_F32, GGML_TYPE_F16};
    EXPECT_NE(find_tensor(c, "v", f32, {384}, "t"), nullptr);
    // Extents left out count as 1, so {384} and {384, 1, 1, 1} describe the same tensor.
    EXPECT_NE(find_tensor(c, "v", f32, {384, 1, 1, 1}, "t"), nullptr);
    EXPECT_NE(find_tensor(c, "m", both, {384, 2}, "t"), nullptr);
    // An empty type list matches nothing rather than everything. An extent left out must really be
    // 1, so {384} does not find the 384 x 2 tensor, and a shape list of zero or five values is
    // refused.
    const struct {
        const char* name;
        std::vector<ggml_type> types;
        std::vector<int64_t> ne;
        const char* message;
    } bad[] = {
        {"zz", f32, {1}, "t: missing tensor \"zz\""},
        {"m", f32, {384, 2}, "t: tensor \"m\" type mismatch: expected one of {f32}, got f16"},
        {"m", {}, {384, 2}, "t: tensor \"m\" type mismatch: expected one of {}, got f16"},
        {"m", both, {384}, "t: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"m", both, {384, 3}, "t: tensor \"m\" shape mismatch: expected ne[1]=3, got 2"},
        {"v", f32, {384, 1, 1, 1, 1}, "t: bad expected_ne size 5 for \"v\""},
        {"v", f32, {}, "t: bad expected_ne size 0 for \"v\""},
    };
    for (const auto& b : bad) {
        log.clear();
        EXPECT_EQ(find_tensor(c, b.name, b.types, b.ne, "t"), nullptr) << b.message;
        EXPECT_TRUE(log.contains(b.message)) << b.message;
    }
    ggml_free(c);
}

// Goes through the public load call instead of load_weights, with the weight storage owned by the
// model.
TEST(WeightLoadThroughTheInterface, GeneratedModelLoadsMapped) {
    TempDir dir;
    LogCapture log;
    ScriptedFamily fam("medasr");
    fam.script.place_weights = true;
    GgufWriter w;
    // The same string as the name given to the scripted family above.
    w.set_str("general.architecture", "medasr");
    w.add_tensor_f32("enc.w", {16, 4}, k_a);
    const std::string path = dir.file("m.gguf");
    w.write(path);
    ravlin_model* m = nullptr;
    ASSERT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_OK);
    auto* sm = static_cast<ravlin::test_seams::ScriptedModel*>(m);
    ggml_tensor* t = ravlin::weights::find_tensor(sm->weight_ctx, "enc.w", {GGML_TYPE_F32}, {16, 4}, "medasr");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(m->weights.is_mapped(t));
    EXPECT_EQ(tensor_values(t), k_a);
    // The model maps the file, so it is freed before the file is shortened; touching mapped pages
    // past the new end would fault.
    ravlin_model_free(m);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 8);
    // `m` still holds the freed model's address on entry, so a failed load has to overwrite it
    // with null.
    EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
}
