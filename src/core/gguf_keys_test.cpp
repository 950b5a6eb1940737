// The declared key reader: every value outside its declared rule is refused with
// one error line naming the family, the key, the value as stored and the bound.
#include "core/gguf_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/gguf_read.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"

using ravlin::KeyReader;
using ravlin::test_seams::LogCapture;
namespace fx = ravlin::fixtures;

namespace {

// Each row is one run of the loop below: `write` fills a fresh GGUF, `read` drives a reader over
// it, and the final status and error lines are compared with `status` and `message`. The read
// lambdas capture the test's locals by reference, so a Case must not outlive the test body that
// builds it.
struct Case {
    const char* name;
    std::function<void(fx::GgufWriter&)> write;
    std::function<void(KeyReader&)> read;
    ravlin_status status;
    // Null is a check too: such a row fails if even one error line is logged.
    const char* message;  // a part of the one error line; null: no error line
};

// Keeps only error-level lines, so other log output does not upset the count of one that a refusal
// must give. The texts are copied out and stay valid apart from the capture.
std::vector<std::string> errors(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) out.push_back(text);
    return out;
}

}  // namespace

TEST(KeyReader, RefusesEveryValueOutsideItsRule) {
    // These are only places for the reads to write to. The rows share them and nothing resets or
    // checks them here; stored values are checked in StoresValuesDefaultsAndChoices.
    int32_t i = 0;
    float f = 0.0f;
    double d = 0.0;
    bool b = false;
    std::string s;
    std::vector<int32_t> iv;
    std::vector<float> fv;
    std::vector<std::string> sv;
    // The write lambdas capture these two by value, while the read lambdas take the output
    // variables by reference.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Integer bounds are written {low, high, note}, both ends inclusive. A row without a note
    // expects "(ceiling)" after the range, as with 65 against {1, 64}; a row with the note "the
    // layers" expects that text there instead. Entries of a refused array are named by a
    // zero-based index, so the 9 in {0, 1, 9} is reported as k[2].
    const std::vector<Case> cases = {
        {"u32 in bounds", [](fx::GgufWriter& w) { w.set_u32("k", 64); },
         [&](KeyReader& r) { r.u32("k", {1, 64}, i); }, RAVLIN_OK, nullptr},
        {"u32 past the ceiling", [](fx::GgufWriter& w) { w.set_u32("k", 65); },
         [&](KeyReader& r) { r.u32("k", {1, 64}, i); }, RAVLIN_ERR_GGUF_LOAD,
         "fam: KV k = 65 lies outside [1, 64] (ceiling)"},
        {"u32 zero", [](fx::GgufWriter& w) { w.set_u32("k", 0); },
         [&](KeyReader& r) { r.u32("k", {1, 64, "the layers"}, i); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k = 0 lies outside [1, 64] (the layers)"},
        {"u32 printed unsigned", [](fx::GgufWriter& w) { w.set_u32("k", 4294967295u); },
         [&](KeyReader& r) { r.u32("k", {1, 64}, i); }, RAVLIN_ERR_GGUF_LOAD, "KV k = 4294967295 lies outside"},
        {"u32 stored as i32", [](fx::GgufWriter& w) { w.set_i32("k", 3); },
         [&](KeyReader& r) { r.u32("k", {1, 64}, i); }, RAVLIN_ERR_GGUF_LOAD,
         "fam: required KV \"k\" missing or wrong type"},
        {"u32 absent", [](fx::GgufWriter&) {}, [&](KeyReader& r) { r.u32("k", {1, 64}, i); }, RAVLIN_ERR_GGUF_LOAD,
         "fam: required KV \"k\" missing or wrong type"},
        {"i32 negative in bounds", [](fx::GgufWriter& w) { w.set_i32("k", -1); },
         [&](KeyReader& r) { r.i32("k", {-1, 8}, i); }, RAVLIN_OK, nullptr},
        {"i32 below", [](fx::GgufWriter& w) { w.set_i32("k", INT32_MIN); },
         [&](KeyReader& r) { r.i32("k", {-1, 8}, i); }, RAVLIN_ERR_GGUF_LOAD, "KV k = -2147483648 lies outside"},
        {"token id stored unsigned is not -1", [](fx::GgufWriter& w) { w.set_u32("k", 4294967295u); },
         [&](KeyReader& r) { r.token_id("k", {-1, 100}, i); }, RAVLIN_ERR_GGUF_LOAD, "KV k = 4294967295 lies outside"},
        {"token id stored signed", [](fx::GgufWriter& w) { w.set_i32("k", -1); },
         [&](KeyReader& r) { r.token_id("k", {-1, 100}, i); }, RAVLIN_OK, nullptr},
        {"epsilon negative", [](fx::GgufWriter& w) { w.set_f32("k", -1e-5f); },
         [&](KeyReader& r) { r.f32("k", ravlin::positive(1.0), f); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k = -1e-05 lies outside (0, 1]"},
        {"epsilon zero", [](fx::GgufWriter& w) { w.set_f32("k", 0.0f); },
         [&](KeyReader& r) { r.f32("k", ravlin::positive(1.0), f); }, RAVLIN_ERR_GGUF_LOAD, "lies outside (0, 1]"},
        {"epsilon NaN", [nan](fx::GgufWriter& w) { w.set_f32("k", nan); },
         [&](KeyReader& r) { r.f32("k", ravlin::positive(1.0), f); }, RAVLIN_ERR_GGUF_LOAD, "KV k = nan lies outside"},
        {"factor infinite", [inf](fx::GgufWriter& w) { w.set_f32("k", inf); },
         [&](KeyReader& r) { r.f32("k", ravlin::closed(-1e30, 1e30), f); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k = inf lies outside"},
        {"factor at the closed end", [](fx::GgufWriter& w) { w.set_f32("k", 1.0f); },
         [&](KeyReader& r) { r.f32("k", ravlin::closed(0.0, 1.0), f); }, RAVLIN_OK, nullptr},
        {"f64 in its range", [](fx::GgufWriter& w) { w.set_f64("k", 1.0); },
         [&](KeyReader& r) { r.f64("k", ravlin::closed(0.0, 1.0), d); }, RAVLIN_OK, nullptr},
        {"f64 NaN", [](fx::GgufWriter& w) { w.set_f64("k", std::nan("")); },
         [&](KeyReader& r) { r.f64("k", ravlin::closed(0.0, 1.0), d); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k = nan lies outside [0, 1]"},
        {"f64 stored as f32", [](fx::GgufWriter& w) { w.set_f32("k", 0.5f); },
         [&](KeyReader& r) { r.f64("k", ravlin::closed(0.0, 1.0), d); }, RAVLIN_ERR_GGUF_LOAD,
         "fam: required KV \"k\" missing or wrong type"},
        {"string allowed", [](fx::GgufWriter& w) { w.set_str("k", "b"); },
         [&](KeyReader& r) { r.str("k", "a|b", s); }, RAVLIN_OK, nullptr},
        {"string outside its set", [](fx::GgufWriter& w) { w.set_str("k", "c"); },
         [&](KeyReader& r) { r.str("k", "a|b", s); }, RAVLIN_ERR_GGUF_LOAD, "KV k = \"c\" is not one of: a, b"},
        {"empty string outside its set", [](fx::GgufWriter& w) { w.set_str("k", ""); },
         [&](KeyReader& r) { r.str("k", "a|b", s); }, RAVLIN_ERR_GGUF_LOAD, "KV k = \"\" is not one of: a, b"},
        {"optional absent, default in bounds", [](fx::GgufWriter&) {},
         [&](KeyReader& r) { r.opt_u32("k", 8, {1, 64}, i); }, RAVLIN_OK, nullptr},
        {"optional absent, default checked", [](fx::GgufWriter&) {},
         [&](KeyReader& r) { r.opt_u32("k", 65536, {0, 1024}, i); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k = 65536 (its default) lies outside [0, 1024]"},
        {"optional of another type", [](fx::GgufWriter& w) { w.set_u32("k", 1); },
         [&](KeyReader& r) { r.opt_bool("k", true, b); }, RAVLIN_ERR_GGUF_LOAD, "fam: optional KV \"k\" has wrong type"},
        {"optional string default outside its set", [](fx::GgufWriter&) {},
         [&](KeyReader& r) { r.opt_str("k", "z", "a|b", s); }, RAVLIN_ERR_GGUF_LOAD, "(its default) is not one of"},
        {"array length as another array", [](fx::GgufWriter& w) {
             // Three tokens turn length_as("tokens") into the one-length range [3, 3], so two
             // scores fall short. The scores themselves lie within [-10, 10], which leaves the
             // length as the only thing to refuse.
             w.set_arr_str("tokens", {"a", "b", "c"}).set_arr_f32("scores", {1, 2});
         },
         [&](KeyReader& r) { r.f32_array("scores", ravlin::length_as("tokens"), ravlin::closed(-10, 10), fv); },
         RAVLIN_ERR_GGUF_LOAD, "KV scores has 2 entries, outside [3, 3] (the length of tokens)"},
        {"array entry out of bounds", [](fx::GgufWriter& w) { w.set_arr_i32("k", {0, 1, 9}); },
         [&](KeyReader& r) { r.i32_array("k", {1, 8}, {0, 4}, iv); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k[2] = 9 lies outside [0, 4]"},
        {"float array entry not finite", [nan](fx::GgufWriter& w) { w.set_arr_f32("k", {0.5f, nan}); },
         [&](KeyReader& r) { r.f32_array("k", {1, 8}, ravlin::closed(0, 1), fv); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k[1] = nan lies outside [0, 1]"},
        {"array too long", [](fx::GgufWriter& w) { w.set_arr_str("k", {"a", "b", "c"}); },
         [&](KeyReader& r) { r.str_array("k", {1, 2, "the speakers"}, ravlin::k_any, sv); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k has 3 entries, outside [1, 2] (the speakers)"},
        {"u32 array entry compared unsigned", [](fx::GgufWriter& w) { w.set_arr_u32("k", {1, 4294967295u}); },
         [&](KeyReader& r) { r.u32_array("k", {1, 8}, {0, 4}, iv); }, RAVLIN_ERR_GGUF_LOAD,
         "KV k[1] = 4294967295 lies outside [0, 4]"},
        {"u32 array of i32 elements", [](fx::GgufWriter& w) { w.set_arr_i32("k", {1, 4}); },
         [&](KeyReader& r) { r.u32_array("k", {1, 8}, {0, 4}, iv); }, RAVLIN_OK, nullptr},
        {"u32 array of floats", [](fx::GgufWriter& w) { w.set_arr_f32("k", {1.0f}); },
         [&](KeyReader& r) { r.u32_array("k", {1, 8}, {0, 4}, iv); }, RAVLIN_ERR_GGUF_LOAD,
         "fam: required KV \"k\" missing or wrong type"},
        {"another type in the family's words", [](fx::GgufWriter& w) { w.set_u32("k", 1); },
         [&](KeyReader& r) {
             // The stored u32 is refused here with the caller's format, where %s receives the key.
             // This has to come before opt_f32: once the reader has failed, later reads log
             // nothing, so opt_f32 does not add its own wrong-type line and the count stays at
             // one.
             ravlin::refuse_other_type(r, "k", ravlin::KeyType::f32, "KV %s has wrong type");
             r.opt_f32("k", 1.0f, ravlin::closed(0, 1), f);
         },
         RAVLIN_ERR_GGUF_LOAD, "fam: KV k has wrong type"},
        {"optional array absent", [](fx::GgufWriter&) {},
         [&](KeyReader& r) { r.opt_i32_array("k", {1, 8}, {0, 4}, iv); }, RAVLIN_OK, nullptr},
        {"a chain stops at its first failure", [](fx::GgufWriter& w) { w.set_u32("a", 0).set_u32("b", 0); },
         [&](KeyReader& r) { r.u32("a", {1, 2}, i).u32("b", {1, 2}, i); }, RAVLIN_ERR_GGUF_LOAD, "KV a = 0"},
        {"cross-key rule", [](fx::GgufWriter& w) { w.set_u32("a", 6); },
         [&](KeyReader& r) { r.u32("a", {1, 8}, i).fail("a (%d) must be even", 7); }, RAVLIN_ERR_GGUF_LOAD,
         "fam: a (7) must be even"},
    };
    // Every row gets its own writer, capture and reader, so a failed status or a logged line
    // cannot carry over into the next row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::GgufWriter w;
        c.write(w);
        // The capture has to be in place before the read, since refusals are logged while the
        // reader runs. It starts after the write, so the lines it holds come from the reader.
        LogCapture log;
        // The writer owns the context handed over here and therefore has to stay in scope until
        // the read is done. "fam" is the family name that opens the expected error lines.
        KeyReader r(w.gguf(), "fam");
        c.read(r);
        EXPECT_EQ(r.status(), c.status);
        const std::vector<std::string> lines = errors(log);
        if (!c.message) {
            // The streamed part is evaluated only when the expectation fails, which means the
            // vector is not empty and front() is valid.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // The exact count proves the chain row: a and b are both 0 and both outside [1, 2],
            // yet only a may be reported. It is an ASSERT because the next line indexes the
            // vector; a wrong count therefore ends the whole test, and later rows do not run.
            ASSERT_EQ(lines.size(), 1u);
            // A substring match lets a row give only the part it cares about, with or without the
            // "fam: " prefix.
            EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        }
    }
}

TEST(KeyReader, StoresValuesDefaultsAndChoices) {
    fx::GgufWriter w;
    w.set_u32("p.n", 12).set_f32("p.eps", 1e-5f).set_str("p.kind", "rnnt").set_arr_i32("p.d", {0, 1, 2});
    // The third argument is put in front of every name, so the read of "n" below finds the stored
    // key "p.n".
    KeyReader r(w.gguf(), "fam", "p.");
    // Each output starts with a value other than the one expected later (kind -1, present true,
    // flag false), so a read that leaves its output untouched is caught.
    int32_t n = 0, kind = -1, def = 0;
    float eps = 0.0f;
    bool flag = false, present = true;
    std::vector<int32_t> d;
    // Each call returns the reader, and the first failure stops the chain, so one status check at
    // the end covers all six reads.
    r.u32("n", {1, 64}, n)
        .f32("eps", ravlin::positive(1.0), eps)
        .choice("kind", "tdt|rnnt|ctc", kind)
        .opt_u32("absent", 7, {0, 10}, def, &present)
        .opt_bool("flag", true, flag)
        .i32_array("d", {1, 8}, {0, 4}, d);
    ASSERT_EQ(r.status(), RAVLIN_OK);
    EXPECT_EQ(n, 12);
    EXPECT_FLOAT_EQ(eps, 1e-5f);
    // choice stores the zero-based position in the list: "rnnt" is the second of "tdt|rnnt|ctc",
    // which gives 1.
    EXPECT_EQ(kind, 1);
    // The key "p.absent" is not in the file, so the default 7 is checked against [0, 10], stored,
    // and reported through `present` as not read from the file.
    EXPECT_EQ(def, 7);
    EXPECT_FALSE(present);
    EXPECT_TRUE(flag);
    EXPECT_EQ(d, (std::vector<int32_t>{0, 1, 2}));
}

TEST(KeyReader, MissingKeysInTheFamilysOwnWords) {
    fx::GgufWriter w;
    LogCapture log;
    int32_t n = 0;
    // The empty prefix means the key is spelled out in full at the read. The last argument swaps
    // the default wording, `required KV "k" missing or wrong type`, for "missing KV" and the bare
    // name.
    KeyReader r(w.gguf(), "sortformer", {}, ravlin::MissingStyle::missing_kv);
    EXPECT_EQ(r.u32("stt.x.n", {1, 2}, n).status(), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("sortformer: missing KV stt.x.n"));
}

// The log lists every declared read with its rule, and the keys read around it.
TEST(KeyLog, ListsDeclaredAndUndeclaredReads) {
    fx::GgufWriter w;
    w.set_u32("a", 2).set_u32("raw", 1);
    // The log is not passed to any reader; reads are recorded because it exists while they happen.
    // It must therefore be created before the first read it is to list.
    ravlin::KeyLog log;
    int32_t v = 0;
    float b = 0.0f;
    // "b" is not stored, so it takes its default 0.5. The read is still recorded with its rule,
    // and `present` tells it apart from "a".
    KeyReader(w.gguf(), "fam").u32("a", {1, 8, "the layers"}, v).opt_f32("b", 0.5f, ravlin::closed(0, 1), b);
    uint32_t raw = 0;
    // This read bypasses KeyReader and carries no rule, so it must turn up among the undeclared
    // keys, and only there.
    EXPECT_EQ(ravlin::read_uint32_kv(w.gguf(), "raw", raw), ravlin::KvResult::found);
    // An ASSERT, because the lines below index both entries. They come in the order of the reads.
    ASSERT_EQ(log.declared().size(), 2u);
    EXPECT_EQ(ravlin::describe(log.declared()[0]), "a u32 [1, 8] (the layers) required");
    EXPECT_TRUE(log.declared()[0].present);
    EXPECT_EQ(ravlin::describe(log.declared()[1]), "b f32 [0, 1] optional");
    EXPECT_FALSE(log.declared()[1].present);
    EXPECT_EQ(log.undeclared(), std::vector<std::string>{"raw"});
}

TEST(KeyReader, StoredAsTellsAbsentFromMistyped) {
    fx::GgufWriter w;
    // Each key is named after the type it is stored as, which makes the table below readable: "ai"
    // is an i32 array, "au" a u32 array.
    w.set_u32("u", 1).set_i32("i", -1).set_str("s", "x").set_arr_i32("ai", {1}).set_arr_str("as", {"a"}).set_arr_u32("au", {1u});
    using ravlin::KeyType;
    using ravlin::KvResult;
    // Two types accept more than one stored form. A token id may be stored as u32 or i32. A u32
    // array may also be stored as i32 elements, but not the reverse: "au" asked for as an i32
    // array is a wrong type. A key that is not there gives absent, never wrong_type.
    const struct {
        const char* key;
        KeyType type;
        KvResult want;
    } cases[] = {
        {"absent", KeyType::u32, KvResult::absent},        {"u", KeyType::u32, KvResult::found},
        {"u", KeyType::i32, KvResult::wrong_type},         {"u", KeyType::token_id, KvResult::found},
        {"i", KeyType::token_id, KvResult::found},         {"s", KeyType::str_array, KvResult::wrong_type},
        {"ai", KeyType::i32_array, KvResult::found},       {"ai", KeyType::str_array, KvResult::wrong_type},
        {"as", KeyType::str_array, KvResult::found},       {"as", KeyType::string, KvResult::wrong_type},
        {"ai", KeyType::u32_array, KvResult::found},       {"au", KeyType::u32_array, KvResult::found},
        {"au", KeyType::i32_array, KvResult::wrong_type},
    };
    for (const auto& c : cases) EXPECT_EQ(ravlin::stored_as(w.gguf(), c.key, c.type), c.want) << c.key;
}
