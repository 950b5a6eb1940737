/*
 * Checks how a model file becomes a loaded model or an error status, mostly through the C
 * interface. The tests write small files into a temporary directory, load them, and check the
 * status, the out pointer and the captured log together. Where a load has to reach family code, a
 * scripted family stands in: its record and script are edited before the load, and its call
 * counters show how far the load got. Family records and legacy readers are shared by the whole
 * process, so a test that replaces a legacy reader has to put the old one back. The last tests
 * skip the loader and call the model object and the shared key readers directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/arch.h"
#include "base/gguf_read.h"
#include "core/model.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "ravlin.h"

using ravlin::fixtures::GgufWriter;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::ScriptedFamily;
using ravlin::test_seams::TempDir;

namespace {

// The writer is flushed to disk here, so every key and tensor has to be set before this call. The
// returned path is valid only while the directory object lives.
std::string write_gguf(const TempDir& dir, const std::string& name, GgufWriter& w) {
    const std::string p = dir.file(name);
    w.write(p);
    return p;
}

// The file is named after the architecture, so a second call with the same name in one directory
// writes to the same path.
std::string gguf_for(const TempDir& dir, const std::string& arch) {
    GgufWriter w;
    w.set_str("general.architecture", arch);
    return write_gguf(dir, arch + ".gguf", w);
}

ravlin_status load(const std::string& path, ravlin_model** m, const ravlin_model_load_params* p = nullptr) {
    return ravlin_model_load_file(path.c_str(), p, m);
}

// Gives each loop index its own file, for example numbered("bad", 3, ".gguf") is "bad3.gguf".
std::string numbered(const char* stem, size_t i, const char* ext) {
    std::string s(stem);
    s += std::to_string(i);
    s += ext;
    return s;
}

// Copies the four bytes as the host stores them. On a little-endian host le32(10) is 0a 00 00 00,
// the order the file headers below need.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

// Position matters as much as the names: indexes 0, 7 and 24 are pinned, so inserting or moving a
// family in the list fails here even if the count is corrected.
TEST(Registry, KnowsTheFamilyNamesInOrder) {
    ASSERT_EQ(ravlin::k_n_families, 25);
    EXPECT_STREQ(ravlin::k_family_names[0], "parakeet");
    EXPECT_STREQ(ravlin::k_family_names[7], "whisper");
    EXPECT_STREQ(ravlin::k_family_names[24], "cohere_v2");
    EXPECT_EQ(ravlin::find_arch(nullptr), nullptr);
    EXPECT_EQ(ravlin::find_arch("Whisper"), nullptr);  // case-sensitive
    // Registering hands back the pointer it was given even for a name outside the family list, and
    // the lookup by that name still finds nothing. A caller therefore cannot take the returned
    // pointer as proof that the family can be found.
    ravlin::Arch stray{};
    stray.name = "not_a_family";
    EXPECT_EQ(ravlin::register_arch(&stray), &stray);
    EXPECT_EQ(ravlin::find_arch("not_a_family"), nullptr);
}

// Walks the whole family list, so the test adapts to whichever families are linked in: names that
// have a record are skipped, and the others must be refused as unsupported.
TEST(Loader, FamiliesNotInThisBuildAreUnsupported) {
    TempDir dir;
    for (const char* name : ravlin::k_family_names) {
        if (ravlin::find_arch(name)) continue;  // a real family of this build
        // A non-null junk value, so the null check below proves that the failed load wrote the out
        // pointer and did not merely leave it alone.
        ravlin_model* m = reinterpret_cast<ravlin_model*>(0x1);
        EXPECT_EQ(load(gguf_for(dir, name), &m), RAVLIN_ERR_UNSUPPORTED_ARCH) << name;
        EXPECT_EQ(m, nullptr);
    }
    // A name outside the list gets the same status as a listed family without a record.
    ravlin_model* m = nullptr;
    EXPECT_EQ(load(gguf_for(dir, "nonexistent_family"), &m), RAVLIN_ERR_UNSUPPORTED_ARCH);
}

TEST(Loader, ArgumentAndFileFailures) {
    TempDir dir;
    LogCapture log;
    ravlin_model* m = reinterpret_cast<ravlin_model*>(0x1);
    // Without an out pointer there is nowhere to put a model, so this is refused before the path
    // matters. With a null path but a valid out pointer, the junk value in m must still be
    // cleared.
    EXPECT_EQ(ravlin_model_load_file("x", nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_model_load_file(nullptr, nullptr, &m), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(m, nullptr);

    const std::string ok = gguf_for(dir, "parakeet");
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    // The parameters are otherwise as initialised, so the size alone causes this refusal, and it
    // has its own status, separate from a bad field value.
    p.struct_size = 16;
    EXPECT_EQ(load(ok, &m, &p), RAVLIN_ERR_STRUCT_SIZE);
    // Initialising again restores struct_size. Without it the next load would stop at the size and
    // never get to the backend value.
    ravlin_model_load_params_init(&p);
    p.backend = 7;
    EXPECT_EQ(load(ok, &m, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("ravlin_model_load_file: invalid backend request 7"));

    // Only a path that does not exist counts as not found; whatever exists but cannot be parsed is
    // a load error. "GGU" is one byte short of the four-byte magic, the empty file has none of it,
    // and the 64 bytes of 'z' are long enough for a header but start with the wrong magic.
    const std::vector<std::pair<std::string, ravlin_status>> files = {
        {dir.file("missing.gguf"), RAVLIN_ERR_FILE_NOT_FOUND},
        {dir.write("three.bin", "GGU"), RAVLIN_ERR_GGUF_LOAD},
        {dir.write("empty.bin", ""), RAVLIN_ERR_GGUF_LOAD},
        {dir.path().string(), RAVLIN_ERR_GGUF_LOAD},  // a directory exists but cannot be read
        {dir.write("junk.bin", std::string(64, 'z')), RAVLIN_ERR_GGUF_LOAD},
    };
    for (const auto& [path, want] : files) {
        EXPECT_EQ(load(path, &m), want) << path;
        EXPECT_EQ(m, nullptr);
    }
}

// Builds damaged files byte by byte, because a proper writer would not produce them. Each must end
// in the load error with no model, not in a crash or an enormous allocation.
TEST(Loader, MalformedGgufEndsInAStatus) {
    TempDir dir;
    LogCapture log;
    // Header fields: magic, version, tensor count, key count, then one key.
    const auto hdr = [](uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
        // Four bytes of magic, four of version and two counts of eight make a header of 24 bytes.
        // The counts are copied from the lambda's own parameters, which is why they are
        // fixed-width types.
        std::string s = "GGUF" + le32(version);
        s.append(reinterpret_cast<const char*>(&n_tensors), 8);
        s.append(reinterpret_cast<const char*>(&n_kv), 8);
        return s;
    };
    std::string key = "general.architecture";
    // A key is stored as its 64-bit length, its characters and a 32-bit value type. The record
    // stops there, so a header announcing one key followed by kv alone promises a value that never
    // comes.
    uint64_t klen = key.size();
    std::string kv(reinterpret_cast<const char*>(&klen), 8);
    kv += key + le32(8);
    // Used as a string length with only three bytes behind it. The reader has to compare the
    // length with what is left in the file before it allocates or reads.
    uint64_t huge = 1ull << 62;
    std::string huge_str = kv + std::string(reinterpret_cast<const char*>(&huge), 8) + "abc";
    // The counts of 1 << 60 also probe size arithmetic: that many entries of 16 bytes are 2^64
    // bytes, which wraps to 0 in 64 bits, so a plain multiplication would make the table look as
    // if it fits.
    std::vector<std::string> cases = {
        hdr(3, 0, 0),                        // no architecture key
        hdr(3, 1ull << 60, 0),               // huge tensor count
        hdr(3, 0, 1ull << 60),               // huge key count
        hdr(99, 0, 0),                       // unknown version
        hdr(3, 0, 1) + kv,                   // key without its value
        hdr(3, 0, 1) + huge_str,             // string longer than the file
    };
    // A well-formed file with two keys and one tensor, read back as bytes so that it can be cut
    // short at chosen places.
    GgufWriter w;
    w.set_str("general.architecture", "parakeet").set_str("general.name", "n");
    w.add_tensor_f32("t", {64}, std::vector<float>(64, 1.0f));
    const std::string good = write_gguf(dir, "good.gguf", w);
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A cut at 5 ends inside the version field and one at 23 leaves the 24-byte header a single
    // byte short. The later cuts fall after the counts have been read, so the reader already
    // expects entries that are missing.
    for (size_t cut : {5, 23, 40, 80, 120}) cases.push_back(bytes.substr(0, cut));  // inside the header
    for (size_t i = 0; i < cases.size(); ++i) {
        ravlin_model* m = nullptr;
        EXPECT_EQ(load(dir.write(numbered("bad", i, ".gguf"), cases[i]), &m), RAVLIN_ERR_GGUF_LOAD) << i;
        EXPECT_EQ(m, nullptr);
    }
}

// The second file names a registered family correctly, so its refusal can only come from the
// variant's type. The counter is read after both loads, which shows that neither reached the
// family's code.
TEST(Loader, ArchitectureAndVariantMustBeStrings) {
    TempDir dir;
    ScriptedFamily fam("parakeet");
    ravlin_model* m = nullptr;
    GgufWriter a;
    a.set_u32("general.architecture", 3);
    EXPECT_EQ(load(write_gguf(dir, "a.gguf", a), &m), RAVLIN_ERR_GGUF_LOAD);
    GgufWriter v;
    v.set_str("general.architecture", "parakeet").set_i32("stt.variant", 2);
    EXPECT_EQ(load(write_gguf(dir, "v.gguf", v), &m), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(fam.calls.load_header, 0);
}

// Both kinds of legacy file begin with the same magic, so the loader must look further in to
// choose a reader. These cases fix what counts as Silero; everything else with the magic goes to
// the whisper reader.
TEST(Loader, LegacySniffRoutesToTheRightReader) {
    TempDir dir;
    // Static because the stub readers are plain function pointers and cannot capture locals. They
    // are zeroed by assignment, since a static initialiser would run only once if the test is
    // repeated in one process.
    static int whisper_calls, silero_calls;
    whisper_calls = silero_calls = 0;
    const std::string magic = le32(0x67676d6c);
    // Silero needs the length 10 followed by exactly "silero-16k"; bytes after it are optional.
    // One different character, a length of 9, a string cut short, or fewer than four bytes after
    // the magic each fall back to whisper. A file too short to sniff is therefore not an error of
    // the sniffing itself.
    const std::vector<std::pair<std::string, bool>> files = {  // bytes, is Silero
        {magic + le32(10) + "silero-16k" + "rest", true},
        {magic + le32(10) + "silero-16k", true},
        {magic + le32(10) + "silero-17k", false},
        {magic + le32(9) + "silero-16k", false},
        {magic + le32(10) + "silero", false},
        {magic, false},
        {magic + "xy", false},
    };
    {
        // Without registered readers legacy files are refused by name.
        const auto whisper = ravlin::register_legacy_loader(ravlin::LegacyKind::whisper, {nullptr, nullptr});
        // Registering returns the entry it replaces. Both old entries are kept so that the block
        // can put them back.
        const auto silero = ravlin::register_legacy_loader(ravlin::LegacyKind::silero, {nullptr, nullptr});
        LogCapture log;
        ravlin_model* m = nullptr;
        EXPECT_EQ(load(dir.write("s.bin", files[0].first), &m), RAVLIN_ERR_UNSUPPORTED_ARCH);
        EXPECT_TRUE(log.contains("is a legacy silero_vad model file"));
        EXPECT_EQ(load(dir.write("w.bin", files[2].first), &m), RAVLIN_ERR_UNSUPPORTED_ARCH);
        EXPECT_TRUE(log.contains("is a legacy whisper model file"));
        // Restored before the stubs go in. Otherwise old_w and old_s below would save the empty
        // entries and leave them registered after the test.
        ravlin::register_legacy_loader(ravlin::LegacyKind::whisper, whisper);
        ravlin::register_legacy_loader(ravlin::LegacyKind::silero, silero);
    }
    // The unary plus turns the lambda into a plain function pointer. Returning an error ends the
    // load without having to build a model, so the counter alone tells which reader was chosen.
    static auto w_fn = +[](const char*, ravlin_model**) -> ravlin_status {
        ++whisper_calls;
        return RAVLIN_ERR_GGUF_LOAD;
    };
    static auto s_fn = +[](const char*, ravlin_model**) -> ravlin_status {
        ++silero_calls;
        return RAVLIN_ERR_GGUF_LOAD;
    };
    auto weights = +[](const ravlin_model_load_params&, ravlin_model*) -> ravlin_status { return RAVLIN_OK; };
    const auto old_w = ravlin::register_legacy_loader(ravlin::LegacyKind::whisper, {w_fn, weights});
    const auto old_s = ravlin::register_legacy_loader(ravlin::LegacyKind::silero, {s_fn, weights});
    for (size_t i = 0; i < files.size(); ++i) {
        // Counts are compared as differences per file, so each load must call exactly one reader,
        // exactly once, and must not try the other after the first fails.
        const int w0 = whisper_calls, s0 = silero_calls;
        ravlin_model* m = nullptr;
        EXPECT_EQ(load(dir.write(numbered("l", i, ".bin"), files[i].first), &m), RAVLIN_ERR_GGUF_LOAD) << i;
        EXPECT_EQ(silero_calls - s0, files[i].second ? 1 : 0) << i;
        EXPECT_EQ(whisper_calls - w0, files[i].second ? 0 : 1) << i;
    }
    ravlin::register_legacy_loader(ravlin::LegacyKind::whisper, old_w);
    ravlin::register_legacy_loader(ravlin::LegacyKind::silero, old_s);
}

// Each test gets its own directory, log capture and scripted "parakeet" family. The members are
// destroyed in reverse order, so the family goes before the log and the directory.
class ScriptedLoad : public testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    ScriptedFamily fam{"parakeet"};
    // The extra keys are added after the three standard ones, and an empty callback is skipped.
    // The counter gives every call a new file (m0.gguf, m1.gguf and so on), so a test can load
    // several without overwriting one.
    std::string path_with(const std::function<void(GgufWriter&)>& keys = {}) {
        GgufWriter w;
        w.set_str("general.architecture", "parakeet").set_str("general.name", "Tiny").set_str("general.license", "MIT");
        if (keys) keys(w);
        return write_gguf(dir, numbered("m", n_++, ".gguf"), w);
    }
    int n_ = 0;
};

TEST_F(ScriptedLoad, QueriesReadTheModel) {
    ravlin_model* m = nullptr;
    // Bit 63 is the last one in the mask. Together with the query for 64 below it checks the range
    // test, because shifting a 64-bit value by 64 is undefined.
    fam.script.features = (1ull << RAVLIN_FEATURE_PNC) | (1ull << 63);
    fam.record.accepts_ext_kind = fam.record.accepts_ext_kind;
    // The tag is accepted for the stream slot alone; the same tag asked of the run slot must give
    // false, so the answer depends on the pair.
    fam.script.accepted_ext[RAVLIN_EXT_SLOT_STREAM] = {RAVLIN_EXT_TAG('P', 'K', 'S', 'T')};
    const std::string path = path_with([](GgufWriter& w) {
        w.set_str("stt.variant", "tdt-x").set_arr_str("general.languages", {"en", "de"});
        w.set_bool("stt.capability.translate", true).set_u32("stt.some.number", 5);
    });
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(load(path, &m), RAVLIN_OK);
    const int64_t wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ravlin_model_roles(m), uint32_t(RAVLIN_ROLE_RECOGNITION));  // no role set, recognition hooks
    EXPECT_STREQ(ravlin_model_arch_string(m), "parakeet");
    EXPECT_STREQ(ravlin_model_variant_string(m), "tdt-x");
    EXPECT_STREQ(ravlin_model_meta_val_str(m, "general.name"), "Tiny");
    EXPECT_STREQ(ravlin_model_meta_val_str(m, "general.architecture"), "parakeet");
    // A key that exists but is not a string reads as an empty string, just as a null key does.
    // Callers cannot tell the two apart.
    EXPECT_STREQ(ravlin_model_meta_val_str(m, "stt.some.number"), "");
    EXPECT_STREQ(ravlin_model_meta_val_str(m, nullptr), "");
    EXPECT_TRUE(ravlin_model_supports(m, RAVLIN_FEATURE_PNC));
    EXPECT_FALSE(ravlin_model_supports(m, RAVLIN_FEATURE_ITN));
    EXPECT_TRUE(ravlin_model_supports(m, 63));
    EXPECT_FALSE(ravlin_model_supports(m, 64));
    EXPECT_TRUE(ravlin_model_accepts_ext_kind(m, RAVLIN_EXT_SLOT_STREAM, RAVLIN_EXT_TAG('P', 'K', 'S', 'T')));
    EXPECT_FALSE(ravlin_model_accepts_ext_kind(m, RAVLIN_EXT_SLOT_RUN, RAVLIN_EXT_TAG('P', 'K', 'S', 'T')));
    EXPECT_STREQ(ravlin_model_backend(m), "");  // no weights placed
    EXPECT_EQ(fam.calls.load_weights, 1);

    // The language list and the translate flag come from keys in the file, while the sample rate
    // has no key there. With no translation targets given, the target list is null and not an
    // empty array.
    ravlin_capabilities c;
    ravlin_capabilities_init(&c);
    ASSERT_EQ(ravlin_model_get_capabilities(m, &c), RAVLIN_OK);
    EXPECT_EQ(c.sample_rate, 16000);
    ASSERT_EQ(c.n_languages, 2);
    EXPECT_STREQ(c.languages[1], "de");
    EXPECT_EQ(c.supports_translate, 1);
    EXPECT_EQ(c.translate_targets, nullptr);
    // The load time is the time the load took: within the caller's own measurement.
    EXPECT_GT(m->load_time_us, 0);
    EXPECT_LE(m->load_time_us, wall_us);

    // A caller of the first version sees only the first 31 bytes.
    std::vector<unsigned char> raw(sizeof(ravlin_capabilities), 0xee);
    auto* small = reinterpret_cast<ravlin_capabilities*>(raw.data());
    // The buffer is full size but claims 31 bytes, so offsets 0 to 30 may be written and offset 31
    // must keep its 0xee. The size field itself also has to come back as 31, not as the library's
    // own size.
    small->struct_size = 31;
    ASSERT_EQ(ravlin_model_get_capabilities(m, small), RAVLIN_OK);
    EXPECT_EQ(small->struct_size, 31u);
    EXPECT_EQ(small->supports_translate, 1);
    EXPECT_EQ(raw[31], 0xee);  // supports_spec_decode untouched
    // One byte less is refused, which makes 31 the smallest size a caller may pass. New fields can
    // only be added behind that point.
    small->struct_size = 30;
    EXPECT_EQ(ravlin_model_get_capabilities(m, small), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_model_get_capabilities(m, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_model_get_capabilities(nullptr, &c), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_model_free(m);
}

// Every query has a neutral answer for a null model: an empty string, zero, false or null. The
// strings are never null, so a caller can print them unchecked.
TEST_F(ScriptedLoad, NullModelQueries) {
    EXPECT_EQ(ravlin_model_roles(nullptr), 0u);
    EXPECT_STREQ(ravlin_model_arch_string(nullptr), "");
    EXPECT_STREQ(ravlin_model_variant_string(nullptr), "");
    EXPECT_STREQ(ravlin_model_meta_val_str(nullptr, "general.name"), "");
    EXPECT_STREQ(ravlin_model_backend(nullptr), "");
    EXPECT_FALSE(ravlin_model_supports(nullptr, 4));
    EXPECT_FALSE(ravlin_model_accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_RUN, 0));
    EXPECT_EQ(ravlin_model_device(nullptr), nullptr);
    ravlin_model_free(nullptr);
    // A record without the slot answers false.
    ravlin_model* m = nullptr;
    fam.record.accepts_ext_kind = nullptr;
    ASSERT_EQ(load(path_with(), &m), RAVLIN_OK);
    EXPECT_FALSE(ravlin_model_accepts_ext_kind(m, RAVLIN_EXT_SLOT_RUN, 0));
    ravlin_model_free(m);
}

TEST_F(ScriptedLoad, DefaultVariantAndMetadataOnly) {
    ravlin_model* m = nullptr;
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.metadata_only = 7;  // any non-zero byte counts
    ASSERT_EQ(load(path_with(), &m, &p), RAVLIN_OK);
    // The file has no variant key, so the family's default name is what the query returns.
    EXPECT_STREQ(ravlin_model_variant_string(m), "test-default");
    EXPECT_EQ(fam.calls.load_weights, 0);
    EXPECT_TRUE(m->metadata_only);
    ravlin_capabilities c;
    ravlin_capabilities_init(&c);
    // Capabilities are answered without weights; only calls that would run the model are turned
    // away, as the next check shows.
    EXPECT_EQ(ravlin_model_get_capabilities(m, &c), RAVLIN_OK);
    // The caller passes its own name, which becomes the prefix of the logged message, so one
    // helper serves several entry points.
    EXPECT_EQ(ravlin::reject_metadata_only(m, "ravlin_session_init"), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("ravlin_session_init: the model was loaded with metadata_only (no weights); load it again "
                             "without it to run"));
    ravlin_model_free(m);
}

// Breaks the load at each stage in turn and expects the matching status and a null model every
// time. A family that reports success but hands over no model is treated like one with a missing
// hook.
TEST_F(ScriptedLoad, FamilyFailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(ScriptedFamily&)> setup;
        ravlin_status want;
    };
    // The capabilities case has to stay last: its setup does nothing, and the loop recognises it
    // by position to write the bad key.
    const std::vector<Case> cases = {
        {"header fails", [](ScriptedFamily& f) { f.script.header_status = RAVLIN_ERR_UNSUPPORTED_VARIANT; },
         RAVLIN_ERR_UNSUPPORTED_VARIANT},
        {"header returns no model", [](ScriptedFamily& f) { f.script.header_returns_model = false; },
         RAVLIN_ERR_NOT_IMPLEMENTED},
        {"weights fail", [](ScriptedFamily& f) { f.script.weights_status = RAVLIN_ERR_OUT_OF_MEMORY; },
         RAVLIN_ERR_OUT_OF_MEMORY},
        {"no load_weights", [](ScriptedFamily& f) { f.record.load_weights = nullptr; }, RAVLIN_ERR_NOT_IMPLEMENTED},
        {"no load_header", [](ScriptedFamily& f) { f.record.load_header = nullptr; }, RAVLIN_ERR_NOT_IMPLEMENTED},
        {"header throws", [](ScriptedFamily& f) {
             // Exceptions must not cross the C interface. An ordinary one becomes a backend error
             // with its text in the log, while std::bad_alloc has its own status and message.
             f.record.load_header = [](ravlin::Loader&, const ravlin_model_load_params&, ravlin_model**) -> ravlin_status {
                 throw std::runtime_error("exploded");
             };
         }, RAVLIN_ERR_BACKEND},
        {"weights run out of memory", [](ScriptedFamily& f) {
             f.record.load_weights = [](ravlin::Loader&, const ravlin_model_load_params&, ravlin_model*) -> ravlin_status {
                 throw std::bad_alloc();
             };
         }, RAVLIN_ERR_OUT_OF_MEMORY},
        {"capabilities key of the wrong type", [](ScriptedFamily&) {}, RAVLIN_ERR_GGUF_LOAD},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh family per case takes over the name from the fixture's one, so hooks removed or
        // replaced by one case do not carry over to the next. Edits to the record after
        // construction still count.
        ScriptedFamily f("parakeet");
        cases[i].setup(f);
        ravlin_model* m = reinterpret_cast<ravlin_model*>(0x1);
        // With eight cases this is true only for i = 7. The key is then written as a u32 where a
        // boolean is expected.
        const bool bad_key = i + 1 == cases.size();
        EXPECT_EQ(load(path_with([&](GgufWriter& w) {
                      if (bad_key) w.set_u32("stt.capability.streaming", 1);
                  }),
                       &m),
                  cases[i].want)
            << cases[i].what;
        EXPECT_EQ(m, nullptr) << cases[i].what;
    }
    // Checked after the loop because the fixture's log collects the lines of all cases.
    EXPECT_TRUE(log.contains("ravlin_model_load_file: caught backend exception: exploded"));
    EXPECT_TRUE(log.contains("ravlin_model_load_file: out of memory"));
}

namespace {
// Returns a reference, so the value has to outlive the call and is static. The -1 is the negative
// size that the role check must catch.
const ravlin::TurnModelInfo& negative_info(const ravlin_model*) {
    static ravlin::TurnModelInfo i{0, 160, false, -1, 0.5};
    return i;
}
}  // namespace

// The loader compares the roles a model claims with the hooks and tables its family provides. Each
// rejected row breaks one rule and names the message expected for it; the rows without a reason
// must load.
TEST_F(ScriptedLoad, RoleChecks) {
    using ravlin::TurnOps;
    // The record stores pointers to these tables, so they are static. Each is complete except for
    // the flaw under test, which keeps an earlier rule from rejecting it with another message.
    static const TurnOps no_info = {nullptr, ScriptedFamily::k_turn_clip_ops.new_session, nullptr, nullptr, nullptr, nullptr};
    static const TurnOps negative = {negative_info, ScriptedFamily::k_turn_stream_ops.new_session, nullptr,
                                     ScriptedFamily::k_turn_stream_ops.reset, ScriptedFamily::k_turn_stream_ops.step, nullptr};
    static const TurnOps stream_without_step = {ScriptedFamily::k_turn_stream_ops.info,
                                                ScriptedFamily::k_turn_stream_ops.new_session, nullptr, nullptr, nullptr,
                                                nullptr};
    struct Case {
        const char* what;
        // The bits are 1 for ASR, 2 for diarization, 4 for language identification, 8 for VAD and
        // 16 for turn detection, so 32 is the first unknown one and 24 is VAD together with turn
        // detection.
        uint32_t roles;
        bool asr_hooks;
        const ravlin::DiarizeOps* diarize;
        const ravlin::VadOps* vad;
        const TurnOps* turn;
        ravlin::TurnModelInfo info;
        const char* reason;  // null: accepted
    };
    // A clip model has a positive length first and the streaming flag off; a streaming model has
    // length 0 and the flag on. bad_stream mixes the two, with a length of 100 and the flag on.
    const ravlin::TurnModelInfo clip{8000, 0, false, 0, 0.5}, stream{0, 160, true, 2, 0.5}, bad_stream{100, 160, true, 0, 0.5};
    const std::vector<Case> cases = {
        {"no role, no hooks", 0, false, nullptr, nullptr, nullptr, {}, "serves no role"},
        {"role 32", 32, true, nullptr, nullptr, nullptr, {}, "sets an unknown role bit"},
        {"asr without hooks", 1, false, nullptr, nullptr, nullptr, {}, "sets the ASR role without init_context / run hooks"},
        {"diarize without table", 2, false, nullptr, nullptr, nullptr, {}, "sets the DIARIZE role without a diarize ops table"},
        {"langid without table", 4, false, nullptr, nullptr, nullptr, {}, "sets the LANGID role without a langid ops table"},
        {"vad without table", 8, false, nullptr, nullptr, nullptr, {}, "sets the VAD role without a vad ops table"},
        {"turn without table", 16, false, nullptr, nullptr, nullptr, {}, "sets the TURN role without a turn ops table"},
        {"turn without info", 16, false, nullptr, nullptr, &no_info, {}, "sets the TURN role with a turn ops table missing info / new_session"},
        {"negative sizes", 16, false, nullptr, nullptr, &negative, {}, "reports negative turn sizes"},
        {"clip without score_clip", 16, false, nullptr, nullptr, &ScriptedFamily::k_turn_stream_ops, clip, "is a clip TURN model without score_clip"},
        {"stream without step", 16, false, nullptr, nullptr, &stream_without_step, stream, "is a streaming TURN model without step / reset"},
        {"stream with a clip length", 16, false, nullptr, nullptr, &ScriptedFamily::k_turn_stream_ops, bad_stream, "is a streaming TURN model with max_audio_samples > 0"},
        {"vad model", 8, false, nullptr, &ScriptedFamily::k_vad_ops, nullptr, {}, nullptr},
        {"clip turn model", 16, false, nullptr, nullptr, &ScriptedFamily::k_turn_clip_ops, clip, nullptr},
        {"vad and streaming turn", 24, false, nullptr, &ScriptedFamily::k_vad_ops, &ScriptedFamily::k_turn_stream_ops, stream, nullptr},
        {"diarizer", 2, false, &ScriptedFamily::k_diarize_ops, nullptr, nullptr, {}, nullptr},
    };
    for (const auto& c : cases) {
        ScriptedFamily f("orvik");
        f.script.roles = c.roles;
        f.script.turn_info = c.info;
        // The comma joins both assignments into the single statement that the if controls; a
        // semicolon there would clear run for every case.
        if (!c.asr_hooks) f.record.init_context = nullptr, f.record.run = nullptr;
        f.record.diarize_ops = c.diarize;
        f.record.vad_ops = c.vad;
        f.record.turn_ops = c.turn;
        GgufWriter w;
        w.set_str("general.architecture", "orvik");
        // Without this a message from an earlier case could satisfy the check of a later one.
        log.clear();
        ravlin_model* m = nullptr;
        const ravlin_status st = load(write_gguf(dir, "r.gguf", w), &m);
        if (!c.reason) {
            EXPECT_EQ(st, RAVLIN_OK) << c.what;
            // A model that sets its roles reports exactly those, with nothing added from the hooks
            // it happens to have.
            EXPECT_EQ(ravlin_model_roles(m), c.roles) << c.what;
            ravlin_model_free(m);
            continue;
        }
        EXPECT_EQ(st, RAVLIN_ERR_NOT_IMPLEMENTED) << c.what;
        EXPECT_EQ(m, nullptr);
        char want[256];
        // Rebuilds the whole line so that the roles are checked too. They are printed in
        // hexadecimal: 16 appears as 0x10 and 32 as 0x20.
        std::snprintf(want, sizeof want, "ravlin_model_load_file: arch 'orvik' %s (roles 0x%x)", c.reason, c.roles);
        EXPECT_TRUE(log.contains(want)) << c.what << ": " << want;
    }
}

// A model that only serves VAD loads normally, but its capabilities query gets a status of its
// own, so callers can tell a wrong kind of model from a bad argument.
TEST_F(ScriptedLoad, CapabilitiesOnlyForRecognitionModels) {
    ScriptedFamily f("silero_vad");
    f.record.init_context = nullptr;
    f.record.run = nullptr;
    f.record.vad_ops = &ScriptedFamily::k_vad_ops;
    f.script.roles = RAVLIN_ROLE_VAD;
    GgufWriter w;
    w.set_str("general.architecture", "silero_vad");
    ravlin_model* m = nullptr;
    ASSERT_EQ(load(write_gguf(dir, "vad.gguf", w), &m), RAVLIN_OK);
    ravlin_capabilities c;
    ravlin_capabilities_init(&c);
    EXPECT_EQ(ravlin_model_get_capabilities(m, &c), RAVLIN_ERR_ROLE_NOT_SERVED);
    ravlin_model_free(m);
}

TEST(ModelLanguages, AcceptsAndPairs) {
    ravlin_model m;
    EXPECT_TRUE(m.accepts_language("not-a-language"));  // empty list: anything
    EXPECT_TRUE(m.allows_translation_pair("", ""));
    m.set_languages({"en", "fr"});
    // Aliases are accepted as input but not listed: the count below stays 2 although "auto"
    // passes.
    m.set_language_aliases({"auto"});
    EXPECT_TRUE(m.accepts_language("fr"));
    EXPECT_TRUE(m.accepts_language("auto"));
    EXPECT_FALSE(m.accepts_language("FR"));
    EXPECT_FALSE(m.accepts_language(nullptr));
    EXPECT_EQ(m.caps.n_languages, 2);
    // Clearing the list must also null the pointer in caps, or it would go on pointing at the
    // storage of the old list.
    m.set_languages({});
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
    // A pair is written source>target and holds in that direction only. Once any pair is set, an
    // empty or null side is refused, unlike with the empty list above.
    m.set_translation_pairs({"en>fr"});
    EXPECT_TRUE(m.allows_translation_pair("en", "fr"));
    EXPECT_FALSE(m.allows_translation_pair("fr", "en"));
    EXPECT_FALSE(m.allows_translation_pair("", "fr"));
    EXPECT_FALSE(m.allows_translation_pair(nullptr, "fr"));
}

TEST(SharedKeys, CapabilitiesAndLanguageLists) {
    TempDir dir;
    GgufWriter w;
    w.set_bool("stt.capability.translate", true).set_bool("stt.capability.lang_detect", false);
    // Stored as an integer where a boolean is expected, so reading the capabilities must fail on
    // this key.
    w.set_i32("stt.capability.streaming", 1);
    w.set_arr_str("general.languages", {"en"}).set_arr_i32("stt.translation.target_languages", {1});
    w.set_arr_str("stt.translation.pairs", {"en>de"});
    const std::string p = write_gguf(dir, "k.gguf", w);
    // With no_alloc set and no tensor context asked for, only the file's metadata is read.
    gguf_init_params gp{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(p.c_str(), gp);
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    ravlin_capabilities c;
    ravlin_capabilities_init(&c);
    // Both start at 1 to tell a key that was applied from one that was not: the false key must
    // turn the first to 0, and the mistyped key must leave the second as it is.
    c.supports_lang_detect = 1;
    c.supports_streaming = 1;
    EXPECT_EQ(ravlin::read_capability_kv(ctx, c), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(c.supports_translate, 1);
    EXPECT_EQ(c.supports_lang_detect, 0);
    EXPECT_EQ(c.supports_streaming, 1);  // the family's setting stays
    ASSERT_EQ(log.lines().size(), 1u);  // the refusal says which key
    EXPECT_NE(log.lines()[0].second.find("\"stt.capability.streaming\" has wrong type"), std::string::npos);
    EXPECT_EQ(ravlin::read_capability_kv(nullptr, c), RAVLIN_ERR_INVALID_ARGUMENT);

    ravlin_model m;
    // The integer array for the target languages stops the reading. Languages read before it stay
    // in the model and the pairs stay empty, so after an error the model is partly filled.
    EXPECT_EQ(ravlin::read_languages_kv(ctx, m), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(m.languages(), std::vector<std::string>{"en"});  // read before the bad key
    EXPECT_TRUE(m.translation_pairs().empty());
    EXPECT_EQ(ravlin::read_languages_kv(nullptr, m), RAVLIN_ERR_INVALID_ARGUMENT);
    gguf_free(ctx);

    // A file with none of these keys is not an error. The language list stays empty, which means
    // any language is accepted.
    GgufWriter empty;
    empty.set_str("x", "y");
    const std::string p2 = write_gguf(dir, "e.gguf", empty);
    ctx = gguf_init_from_file(p2.c_str(), gp);
    ravlin_model m2;
    EXPECT_EQ(ravlin::read_languages_kv(ctx, m2), RAVLIN_OK);
    EXPECT_TRUE(m2.languages().empty());
    EXPECT_TRUE(m2.accepts_language("xx"));
    gguf_free(ctx);
}

// Every field starts at a value the call would not leave behind if it owned that field, so both an
// omitted write and one too many show up.
TEST(SharedKeys, FixedCapabilitiesChangeOnlyTheirFields) {
    ravlin_model m;
    m.caps.sample_rate = 8000;
    m.caps.supports_translate = 1;
    m.caps.supports_lang_detect = 1;
    m.caps.supports_streaming = 1;
    m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_WORD;
    m.caps.max_audio_ms = 7;
    m.features = uint64_t{1} << RAVLIN_FEATURE_PNC;
    ravlin::set_fixed_capabilities(m, RAVLIN_TIMESTAMPS_TOKEN, uint64_t{1} << RAVLIN_FEATURE_ITN);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_TOKEN);
    // The mask is added to, not replaced: the PNC bit set before the call remains beside the ITN
    // bit passed in, and bit 3 is expected as well.
    EXPECT_EQ(m.features, (uint64_t{1} << RAVLIN_FEATURE_PNC) | (uint64_t{1} << 3) | (uint64_t{1} << RAVLIN_FEATURE_ITN));
    // Language detection, streaming and the audio limit are not its to set.
    EXPECT_EQ(m.caps.supports_lang_detect, 1);
    EXPECT_EQ(m.caps.supports_streaming, 1);
    EXPECT_EQ(m.caps.max_audio_ms, 7);
}
