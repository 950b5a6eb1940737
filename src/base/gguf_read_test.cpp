/*
 * Covers the readers for typed metadata values in a GGUF file. The fixture writes one key of each
 * kind to a temporary file, reopens it through the gguf library and hands the context to the
 * tests. The plain readers answer found, absent or wrong_type, and the checked readers turn those
 * answers into a status and a log line. The fixture's log callback gathers these lines, so a test
 * can compare the messages word for word.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/gguf_read.h"
#include "fixtures/gguf_writer.h"
#include "ravlin.h"

namespace {

struct Logged {
    std::vector<std::string> lines;
};
// `ud` is the fixture's Logged. The text is copied into a string because log_msgv formats it in a
// stack buffer that is gone once the call returns.
void collect(ravlin_log_level, const char* text, void* ud) { static_cast<Logged*>(ud)->lines.emplace_back(text); }

// Opens the writer's metadata as a reader would see it from a file.
class GgufReadTest : public testing::Test {
protected:
    // The callback is installed last, so nothing logged while the file is written and opened ends
    // up in `log`, which one test compares whole.
    void SetUp() override {
        fx.set_u32("u", 4294967295u).set_i32("i", -7).set_f32("f", 0.5f).set_bool("b", true).set_str("s", "text");
        fx.set_arr_str("sa", {"en", "de"}).set_arr_str("empty", {}).set_arr_i32("ia", {1, 2, 3});
        fx.set_arr_f32("fa", {0.25f}).set_arr_u32("ua", {1u}).set_u8("u8", 1);
        // The process id keeps test processes that run at the same time from overwriting each
        // other's file. Tests within one process share the path in turn, since TearDown removes
        // the file.
        path = (std::filesystem::temp_directory_path() / ("ravlin_kv_" + std::to_string(::getpid()) + ".gguf")).string();
        fx.write(path);
        // With no_alloc set and no ggml context asked for, only the metadata and tensor
        // descriptions are read.
        gguf_init_params p{true, nullptr};
        ctx = gguf_init_from_file(path.c_str(), p);
        ASSERT_NE(ctx, nullptr);
        ravlin_log_set(collect, &log);
    }
    void TearDown() override {
        // `log` dies with the fixture, so the callback that points at it has to be replaced first.
        ravlin_log_set(nullptr, nullptr);
        gguf_free(ctx);
        std::filesystem::remove(path);
    }
    ravlin::fixtures::GgufWriter fx;
    std::string path;
    gguf_context* ctx = nullptr;
    Logged log;
};

using ravlin::KvResult;

}  // namespace

TEST_F(GgufReadTest, PlainReadersCheckTypesExactly) {
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    bool b = false;
    std::string s;
    // The value is stored as u32, and the int32 reader does not convert between signed and
    // unsigned.
    EXPECT_EQ(ravlin::read_int32_kv(ctx, "u", i), KvResult::wrong_type);
    // The token id reader takes both u32 and i32. 4294967295 is 2^32 - 1, which keeps its bits and
    // becomes -1 in an int32_t.
    EXPECT_EQ(ravlin::read_token_id_kv(ctx, "u", i), KvResult::found);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(ravlin::read_token_id_kv(ctx, "i", i), KvResult::found);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(ravlin::read_token_id_kv(ctx, "f", i), KvResult::wrong_type);
    EXPECT_EQ(ravlin::read_uint32_kv(ctx, "i", u), KvResult::wrong_type);
    // The stored u8 value 1 would fit a uint32_t, yet a narrower type is not widened.
    EXPECT_EQ(ravlin::read_uint32_kv(ctx, "u8", u), KvResult::wrong_type);
    EXPECT_EQ(ravlin::read_float32_kv(ctx, "f", f), KvResult::found);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(ravlin::read_bool_kv(ctx, "s", b), KvResult::wrong_type);
    EXPECT_FALSE(b);  // untouched on a wrong type
    EXPECT_EQ(ravlin::read_string_kv(ctx, "missing", s), KvResult::absent);
    EXPECT_EQ(ravlin::read_string_kv(ctx, "sa", s), KvResult::wrong_type);
    EXPECT_EQ(ravlin::read_string_kv(ctx, "s", s), KvResult::found);
    EXPECT_EQ(s, "text");
    // A null context counts as a missing key, even for a name that the file holds.
    EXPECT_EQ(ravlin::read_bool_kv(nullptr, "b", b), KvResult::absent);
}

TEST_F(GgufReadTest, ArrayReadersReplaceWhole) {
    std::vector<std::string> sa = {"old"};
    // An array without elements is still found, so it replaces "old" with nothing instead of
    // leaving it.
    EXPECT_EQ(ravlin::read_string_array_kv(ctx, "empty", sa), KvResult::found);
    EXPECT_TRUE(sa.empty());
    EXPECT_EQ(ravlin::read_string_array_kv(ctx, "sa", sa), KvResult::found);
    EXPECT_EQ(sa, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(ravlin::read_string_array_kv(ctx, "ia", sa), KvResult::wrong_type);
    std::vector<int32_t> ia = {9};
    // The element type must match too: the u32 array {1} is refused although 1 fits, and `ia`
    // keeps its 9.
    EXPECT_EQ(ravlin::read_int32_array_kv(ctx, "ua", ia), KvResult::wrong_type);
    EXPECT_EQ(ia, std::vector<int32_t>{9});
    EXPECT_EQ(ravlin::read_int32_array_kv(ctx, "ia", ia), KvResult::found);
    EXPECT_EQ(ia, (std::vector<int32_t>{1, 2, 3}));
    // A scalar is not taken as an array of one element.
    EXPECT_EQ(ravlin::read_int32_array_kv(ctx, "i", ia), KvResult::wrong_type);
    std::vector<float> fa;
    EXPECT_EQ(ravlin::read_float32_array_kv(ctx, "fa", fa), KvResult::found);
    EXPECT_EQ(fa, std::vector<float>{0.25f});
}

TEST_F(GgufReadTest, CheckedReadersLogAndFail) {
    int32_t i = 5;
    // Like the token id reader, this one stores the u32 4294967295 as -1 in a signed target.
    EXPECT_EQ(ravlin::read_required_u32_kv(ctx, "u", "whisper", i), RAVLIN_OK);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(ravlin::read_required_u32_kv(ctx, "stt.whisper.encoder.n_layers", "whisper", i), RAVLIN_ERR_GGUF_LOAD);
    // Optional covers only absence. A key that is present with another type is an error, and the
    // default 3 is not used for it.
    EXPECT_EQ(ravlin::read_optional_int32_kv(ctx, "u", "whisper", 3, i), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(ravlin::read_optional_int32_kv(ctx, "nope", "whisper", 3, i), RAVLIN_OK);
    EXPECT_EQ(i, 3);
    std::string s = "keep";
    EXPECT_EQ(ravlin::read_required_string_kv(ctx, "u", "fam", s), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(ravlin::read_optional_string_kv(ctx, "nope", "fam", "dflt", s), RAVLIN_OK);
    EXPECT_EQ(s, "dflt");
    bool b = false;
    EXPECT_EQ(ravlin::read_optional_bool_kv(ctx, "b", "fam", false, b), RAVLIN_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(ravlin::read_optional_bool_kv(ctx, "i", "fam", false, b), RAVLIN_ERR_GGUF_LOAD);
    float f = 0;
    EXPECT_EQ(ravlin::read_required_f32_kv(ctx, "i", "fam", f), RAVLIN_ERR_GGUF_LOAD);
    // The five failed reads above give one line each, in call order, while successes and defaults
    // taken for absent keys log nothing. A required key gets the same text whether it is missing
    // or mistyped: "u" exists but is no string.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type",
                             "whisper: optional KV \"u\" has wrong type",
                             "fam: required KV \"u\" missing or wrong type",
                             "fam: optional KV \"i\" has wrong type",
                             "fam: required KV \"i\" missing or wrong type",
                         }));
}
