// Damaged model files end in a status, never in an abort.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "ravlin.h"

using ravlin::test_seams::ScriptedFamily;
using ravlin::test_seams::TempDir;

// One small valid file is loaded as a baseline, then damaged in a few hundred ways, and each
// variant is loaded with no_mmap off and on. A crash ends the run; otherwise the status must be in
// the accepted set.
TEST(LoadFuzz, MutatedFilesEndInAStatus) {
    TempDir dir;
    ravlin_log_set(nullptr, nullptr);  // ggml's complaints are expected and not wanted here
    ScriptedFamily fam("sensevoice");
    fam.script.place_weights = true;
    ravlin::fixtures::GgufWriter w;
    w.set_str("general.architecture", "sensevoice").set_str("stt.variant", "small");
    w.set_arr_str("general.languages", {"en", "zh"}).set_bool("stt.capability.streaming", false);
    w.set_u32("stt.sensevoice.n_layers", 2).set_arr_f32("stt.frontend.window", {0.5f, 1.0f});
    w.add_tensor_f32("enc.w", {8, 4}, ravlin::fixtures::random_floats(32, 3));
    // The three tensors differ in storage type, so their byte sizes follow different rules. The 32
    // values of enc.q fill exactly one Q8_0 block.
    w.add_tensor_f32("enc.h", {16}, ravlin::fixtures::random_floats(16, 4), GGML_TYPE_F16);
    w.add_tensor_f32("enc.q", {32}, ravlin::fixtures::random_floats(32, 5), GGML_TYPE_Q8_0);
    const std::string good = dir.file("good.gguf");
    w.write(good);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    ravlin_model* m = nullptr;
    // The undamaged file has to load first, or the failures below would say nothing about the
    // mutations.
    ASSERT_EQ(ravlin_model_load_file(good.c_str(), nullptr, &m), RAVLIN_OK);
    ravlin_model_free(m);

    // Deterministic mutations: single bytes, 64-bit counts and lengths set to huge
    // values, and cuts at every 7th byte.
    uint64_t s = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        // A xorshift step. The state must never be zero, since zero maps to itself, and the fixed
        // seed yields the same variants on each run.
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    std::vector<std::string> variants;
    for (int i = 0; i < 400; ++i) {
        std::string v = bytes;
        const size_t pos = next() % v.size();
        switch (i % 4) {
            case 0: v[pos] = static_cast<char>(next()); break;
            case 1: v[pos] ^= 0x80; break;
            case 2: {
                // Setting bit 62 makes the value at least 2^62, whatever the generator returns.
                const uint64_t huge = next() | (1ull << 62);
                // With fewer than 8 bytes left after pos, the variant stays identical to the good
                // file.
                if (pos + 8 <= v.size()) v.replace(pos, 8, reinterpret_cast<const char*>(&huge), 8);
                break;
            }
            default: v[pos] = static_cast<char>(0xff); break;
        }
        variants.push_back(std::move(v));
    }
    // The first cut is 0, an empty file, and the full length is never reached.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) variants.push_back(bytes.substr(0, cut));
    int ok = 0, failed = 0;
    for (size_t i = 0; i < variants.size(); ++i) {
        const std::string p = dir.write("v.gguf", variants[i]);
        for (uint8_t no_mmap : {0, 1}) {
            ravlin_model_load_params lp;
            ravlin_model_load_params_init(&lp);
            lp.no_mmap = no_mmap;
            m = nullptr;
            const ravlin_status st = ravlin_model_load_file(p.c_str(), &lp, &m);
            if (st == RAVLIN_OK) {
                ++ok;
                ravlin_model_free(m);
            } else {
                ++failed;
                EXPECT_EQ(m, nullptr);
                EXPECT_TRUE(st == RAVLIN_ERR_GGUF_LOAD || st == RAVLIN_ERR_UNSUPPORTED_ARCH ||
                            st == RAVLIN_ERR_OUT_OF_MEMORY || st == RAVLIN_ERR_NOT_IMPLEMENTED)
                    << "variant " << i << " status " << st;
            }
        }
    }
    // Both outcomes must occur: the empty variant fails in sniff, and some damage has to leave a
    // loadable file.
    EXPECT_GT(failed, 0);
    EXPECT_GT(ok, 0);
}
