// The GGUF header walk: what it refuses, where it says the fault is, and that the
// loader never hands ggml a header ggml would abort on.
#include "base/gguf_guard.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/seams/test_files.h"
#include "fixtures/gguf_bytes.h"
#include "fixtures/gguf_writer.h"

namespace ravlin {
namespace {

using fixtures::GgufBytes;
using test_seams::LogCapture;
using test_seams::TempDir;

// A well-formed start with one pair of 47 bytes: 8 for the length, 20 for the key, 4 for the type,
// 8 for the string length and 7 for the string. Anything a test appends is therefore pair 1.
GgufBytes with_arch() {
    GgufBytes g;
    g.kv_string("general.architecture", "whisper");
    return g;
}

// Takes `a` by value and returns the extended copy, so calls can be nested to lay out a payload
// piece by piece.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `at` and `fault` are the expected byte offset and message, compared word for word with the
// logged line; `what` only labels the case in a failure report.
struct Crafted {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t at;
    std::string fault;
};

// One malformed header per rule, with the byte the fault is reported at.
std::vector<Crafted> crafted_headers() {
    std::vector<Crafted> out;
    // `at` starts where the piece added by `build` will begin. A builder moves it on to the field
    // that should be blamed, or leaves it when the start of the pair is the answer. `cut` then
    // drops that many bytes from the end of the file.
    auto add = [&out](const char* what, const std::function<void(GgufBytes&, uint64_t&)>& build,
                      const std::string& fault, size_t cut = 0) {
        GgufBytes g = with_arch();
        uint64_t at = g.size();
        build(g, at);
        std::vector<uint8_t> b = g.bytes();
        b.resize(b.size() - cut);
        out.push_back({what, b, at, fault});
    };
    add("empty key", [](GgufBytes& g, uint64_t&) { g.kv_u32("", 5); }, "key-value pair 1 has an empty key");
    // The number is the stored type and the text is the name expected in the message. The 8-byte
    // payload stays the same for each, as the type is refused before the value is read.
    for (const auto& [type, name] : std::vector<std::pair<uint32_t, std::string>>{
             {0, "u8"}, {5, "i32"}, {6, "f32"}, {8, "str"}, {10, "u64"}}) {
        add("alignment of another type",
            [type = type](GgufBytes& g, uint64_t& at) {
                g.kv_raw("general.alignment", type, GgufBytes::u64(32));
                // Past the 8-byte length and the 17 characters of the key, which is the type
                // field; 4 more bytes reach the value, as in the next case.
                at += 8 + 17;
            },
            "\"general.alignment\" has type " + name + "; it must be u32");
    }
    add("alignment not a power of 2",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_u32("general.alignment", 48);
            at += 8 + 17 + 4;
        },
        "\"general.alignment\" is 48; it must be a power of 2");
    // The 12 bytes cut off are the tensor's type and offset. The zero extent has to be reported
    // rather than the missing bytes, which shows that extents are checked as they are read.
    add("zero extent past the first, file ending after the extents",
        [](GgufBytes& g, uint64_t& at) {
            g.tensor("enc.w", {4, 0});
            at += 8 + 5 + 4 + 8;
        },
        "tensor \"enc.w\" has extent 0 in dimension 1 (only the first may be 0)", 12);
    add("zero extent in the last dimension",
        [](GgufBytes& g, uint64_t& at) {
            g.tensor("t", {4, 2, 3, 0});
            at += 8 + 1 + 4 + 3 * 8;
        },
        "tensor \"t\" has extent 0 in dimension 3 (only the first may be 0)");
    add("negative extent",
        [](GgufBytes& g, uint64_t& at) {
            g.tensor("t", {-3});
            at += 8 + 1 + 4;
        },
        "tensor \"t\" has extent -3 in dimension 0");
    // The offset stops at the dimension count, because the count is refused before any extent is
    // read.
    add("five dimensions",
        [](GgufBytes& g, uint64_t& at) {
            g.tensor("t", {1, 1, 1, 1, 1});
            at += 8 + 1;
        },
        "tensor \"t\" has 5 dimensions (at most 4)");
    // The first info takes 8 + 40 + 4 + 8 + 4 + 8 = 72 bytes, and its long name is what lets the
    // case work: 81 bytes remain for two tensors, enough for the count check at 24 each. With a
    // one-letter name only 42 would remain and the count would be refused instead.
    add("tensor info cut after its name",
        [](GgufBytes& g, uint64_t& at) {
            g.tensor(std::string(40, 'w'), {4});
            g.tensor("t", {4});
            at += 72 + 8 + 1;
        },
        "tensor \"t\" is cut off by the end of the file", 4 + 8 + 4 + 8);
    add("unknown value type, key shown printable",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_raw("\x01key", 13, GgufBytes::u32(0));
            at += 8 + 4;
        },
        "key \"?key\" has unknown value type 13");
    // An array (9) of three bools (7). After the 12 bytes of element type and count, the offending
    // 2 is the third element, hence the final + 2.
    add("bool other than 0 and 1",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_raw("flag", 9, cat(cat(GgufBytes::u32(7), GgufBytes::u64(3)), {1, 0, 2}));
            at += 8 + 4 + 4 + 12 + 2;
        },
        "key \"flag\" holds 2 as a bool (only 0 and 1 are)");
    // The string claims 1000 bytes and has 2. The fault points at the start of the value, which is
    // its length field.
    add("string value past the end",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_raw("name", 8, cat(GgufBytes::u64(1000), {'a', 'b'}));
            at += 8 + 4 + 4;
        },
        "value of key \"name\" runs past the end of the file");
    add("array claiming 2^60 floats",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_raw("w", 9, cat(GgufBytes::u32(6), GgufBytes::u64(1ull << 60)));
            at += 8 + 1 + 4 + 12;
        },
        "value of key \"w\" runs past the end of the file");
    // The count says 2 but only one string follows. The offset is that of the first element, since
    // a fault in a string array is reported at the start of the values.
    add("string array with an element past the end",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_raw("tokens", 9, cat(cat(GgufBytes::u32(8), GgufBytes::u64(2)), GgufBytes::str("a")));
            at += 8 + 6 + 4 + 12;
        },
        "value of key \"tokens\" runs past the end of the file");
    // Refused even with a count of 0, so the element type is judged before the number of elements.
    add("array of arrays",
        [](GgufBytes& g, uint64_t& at) {
            g.kv_raw("nest", 9, cat(GgufBytes::u32(9), GgufBytes::u64(0)));
            at += 8 + 4 + 4;
        },
        "array \"nest\" has element type 9, which a GGUF array cannot hold");
    // Cutting 12 + 4 + 4 bytes removes the key, type and value and leaves only the length, which
    // then claims 12 bytes of nothing.
    add("key cut by the end of the file", [](GgufBytes& g, uint64_t&) { g.kv_u32("general.name", 1); },
        "key of key-value pair 1 runs past the end of the file", 12 + 4 + 4);
    // Of the last 8 bytes 2 remain, too few for the 4-byte type.
    add("pair cut before its type", [](GgufBytes& g, uint64_t& at) {
            g.kv_u32("general.name", 1);
            at += 8 + 12;
        },
        "key \"general.name\" is cut off by the end of the file", 6);

    // These cases spoil the fixed header itself, so their offsets are plain field positions and do
    // not depend on what follows.
    GgufBytes g = with_arch();
    out.push_back({"more pairs than bytes", g.claim_counts(0, 1ll << 40).bytes(), 16,
                   "key-value count 1099511627776 is more than the remaining 47 bytes can hold"});
    g = with_arch();
    out.push_back({"negative tensor count", g.claim_counts(-1, 1).bytes(), 8, "tensor count -1 is negative"});
    g = with_arch();
    // The single pair is valid and uses up the file, so 0 bytes remain when the tensor count is
    // checked.
    out.push_back({"more tensors than bytes", g.claim_counts(3, 1).bytes(), 8,
                   "tensor count 3 is more than the remaining 0 bytes can hold"});
    out.push_back({"version 1", GgufBytes(1).bytes(), 4, "GGUF version 1 is not supported (2 and 3 are)"});
    auto magic = GgufBytes().bytes();
    magic[3] = 'X';
    out.push_back({"other magic", magic, 0, "the file does not begin with \"GGUF\""});
    // Magic and version are fine as far as they go, so only the size check can refuse this one.
    out.push_back({"shorter than a header", {'G', 'G', 'U', 'F', 3, 0, 0, 0}, 0,
                   "the file holds 8 bytes, too few for a GGUF header"});
    return out;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before the caller checks it. Opening truncates, so a shorter case leaves no tail of a longer
    // one at the same path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(GgufGuard, RefusesEachMalformedHeaderSayingWhatAndWhere) {
    TempDir dir;
    const std::string path = dir.file("crafted.gguf");
    for (const Crafted& c : crafted_headers()) {
        SCOPED_TRACE(c.what);
        write_bytes(path, c.bytes);
        LogCapture log;
        EXPECT_EQ(check_gguf_header(path.c_str(), "tag"), RAVLIN_ERR_GGUF_LOAD);
        const auto lines = log.lines();
        // Stops the test on a wrong count, since the lines below index the first entry. Exactly
        // one line also means that a fault is not reported twice.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, RAVLIN_LOG_ERROR);
        EXPECT_EQ(lines[0].second,
                  "tag: invalid GGUF file \"" + path + "\" at byte " + std::to_string(c.at) + ": " + c.fault);
    }
}

TEST(GgufGuard, PassesWellFormedFilesOfEveryValueType) {
    TempDir dir;
    fixtures::GgufWriter w;
    w.set_str("general.architecture", "whisper").set_u32("general.alignment", 64).set_bool("b", true);
    w.set_u8("u8", 1).set_i8("i8", -1).set_u16("u16", 2).set_i16("i16", -2).set_i32("i32", -3);
    w.set_u64("u64", 4).set_i64("i64", -4).set_f32("f32", 0.5f).set_f64("f64", 0.25);
    w.set_arr_str("tokens", {"a", "", "long piece"}).set_arr_bool("flags", {true, false, true});
    // An array without elements and, above, an empty string inside an array are both valid and
    // must not be taken for missing data.
    w.set_arr_f32("empty", {}).set_arr_i64("i64s", {1, -2});
    w.add_tensor_f32("m", {8, 4}, fixtures::random_floats(32, 1));
    w.add_tensor_f32("q", {32, 1, 2}, fixtures::random_floats(64, 2), GGML_TYPE_Q8_0);
    w.write(dir.file("ok.gguf"));
    // Tensor data is the weight loader's to check: a header whose data is cut still passes.
    // So does an empty first extent.
    fixtures::GgufBytes cut = with_arch();
    // The first tensor declares 1024 elements while only 3 bytes of data follow.
    cut.tensor("t", {1024}).tensor("no_rows", {0, 3}, 0, 4096);
    write_bytes(dir.file("cut.gguf"), cut.bytes({1, 2, 3}));
    for (const char* name : {"ok.gguf", "cut.gguf"}) {
        LogCapture log;
        EXPECT_EQ(check_gguf_header(dir.file(name).c_str(), "tag"), RAVLIN_OK) << name;
        EXPECT_TRUE(log.lines().empty()) << name;
    }
    LogCapture log;
    // A file that does not open gives the other message, with no byte offset.
    EXPECT_EQ(check_gguf_header(dir.file("missing.gguf").c_str(), "tag"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("tag: cannot read \"" + dir.file("missing.gguf") + "\""));
}

// Each of these took the process down inside ggml's reader before the walk.
TEST(GgufGuard, ModelLoadRefusesHeadersGgmlWouldAbortOn) {
    TempDir dir;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    files.emplace_back("empty-key.gguf", with_arch().kv_u32("", 1).bytes());
    auto zero = with_arch().tensor("enc.w", {4, 0}).bytes();
    // Drops type and offset, so the file ends right after the extents.
    zero.resize(zero.size() - 12);
    files.emplace_back("zero-extent.gguf", zero);
    files.emplace_back("alignment-u64.gguf", with_arch().kv_raw("general.alignment", 10, GgufBytes::u64(32)).bytes());
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        write_bytes(dir.file(name), bytes);
        // Both ways of loading have to go through the walk, so each file is tried with and without
        // the weights.
        for (uint8_t metadata_only : {0, 1}) {
            ravlin_model_load_params p;
            ravlin_model_load_params_init(&p);
            p.metadata_only = metadata_only;
            // A non-null pointer that is never followed: the check for nullptr below then proves
            // that the loader cleared the output on failure.
            ravlin_model* m = reinterpret_cast<ravlin_model*>(&p);
            LogCapture log;
            EXPECT_EQ(ravlin_model_load_file(dir.file(name).c_str(), &p, &m), RAVLIN_ERR_GGUF_LOAD);
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(log.contains("ravlin_model_load_file: invalid GGUF file \"" + dir.file(name) + "\" at byte"));
        }
    }
}

}  // namespace
}  // namespace ravlin
