// Every header value a family reads goes through the declared key reader: a
// load and a short run of each fixture read no key outside it, and a value at
// either end of a declared rule loads and runs, or is refused with its line,
// within the budget of the hostile-header sweep.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/gguf_keys.h"
#include "core/seams/test_files.h"
#include "fixtures/family_fixtures.h"
#include "fixtures/gguf_variants.h"
#include "fixtures/model_sweep.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

using Fixture = fx::FamilyFixture;

const std::vector<Fixture>& fixtures_of_the_families() { return fx::family_fixtures(); }

// Opens a session of one role, runs it once (status 0 expected) and frees it.
template <typename Session, typename Params, typename Run>
void run_role(ravlin_model* m, ravlin_status (*init)(ravlin_model*, const Params*, Session**),
              void (*free_session)(Session*), Run run) {
    Session* s = nullptr;
    // A failed ASSERT returns from this helper only. The run and the free are then skipped, and
    // the caller goes on to the next role.
    ASSERT_EQ(init(m, nullptr, &s), RAVLIN_OK);
    EXPECT_EQ(run(s), RAVLIN_OK);
    free_session(s);
}

// Runs each role of the model on `clip` once.
void run_once(ravlin_model* m, const std::vector<float>& clip) {
    const int n = static_cast<int>(clip.size());
    if (ravlin_model_roles(m) & RAVLIN_ROLE_RECOGNITION) {
        ravlin_session* s = nullptr;
        ASSERT_EQ(ravlin_session_init(m, nullptr, &s), RAVLIN_OK);
        const ravlin_status st = ravlin_run(s, clip.data(), n, nullptr);
        // A decode that stops at the cap or on repetition has still read its keys and run to an
        // end, so both statuses count as a run here.
        EXPECT_TRUE(st == RAVLIN_OK || st == RAVLIN_ERR_OUTPUT_TRUNCATED || st == RAVLIN_ERR_OUTPUT_REPETITION) << st;
        ravlin_session_free(s);
    }
    const uint32_t roles = ravlin_model_roles(m);
    if (roles & RAVLIN_ROLE_DIARIZATION)
        run_role(m, ravlin_diarize_session_init, ravlin_diarize_session_free,
                 [&](ravlin_diarize_session* s) { return ravlin_diarize_run(s, clip.data(), n, nullptr); });
    if (roles & RAVLIN_ROLE_LANGUAGE_ID) {
        // 8000 samples are 0.5 s at 16 kHz. The clip of 4800 samples that the test below passes in
        // is only 0.3 s, so this role gets its own.
        const std::vector<float> half_second(8000, 0.05f);  // the shortest clip the role takes
        run_role(m, ravlin_langid_session_init, ravlin_langid_session_free, [&](ravlin_langid_session* s) {
            return ravlin_langid_run(s, half_second.data(), static_cast<int>(half_second.size()), nullptr);
        });
    }
    if (roles & RAVLIN_ROLE_VAD)
        run_role(m, ravlin_vad_session_init, ravlin_vad_session_free,
                 [&](ravlin_vad_session* s) { return ravlin_vad_run(s, clip.data(), n, nullptr); });
    if (roles & RAVLIN_ROLE_TURN)
        run_role(m, ravlin_turn_session_init, ravlin_turn_session_free,
                 [&](ravlin_turn_session* s) { return ravlin_turn_run(s, clip.data(), n, nullptr); });
}

// The fixture's file in `dir`.
std::string written(const ravlin::test_seams::TempDir& dir, const Fixture& f) {
    fx::GgufWriter w;
    f.write(w);
    const std::string path = dir.file(std::string(f.name) + ".gguf");
    w.write(path);
    return path;
}

// The declared reads of loading the file at `path` (each key once, as first read).
std::vector<ravlin::DeclaredKey> declared_keys(const std::string& path) {
    // The log must exist before the load starts, since the header keys are read during the load.
    ravlin::KeyLog log;
    ravlin_model* m = nullptr;
    EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_OK);
    ravlin_model_free(m);
    std::vector<ravlin::DeclaredKey> keys;
    for (const ravlin::DeclaredKey& k : log.declared()) {
        // One key may be read several times, and the first read wins, so each key gives one set of
        // variants. The scan is quadratic, which is fine for header-sized lists and keeps the
        // order of reading.
        bool seen = false;
        for (const ravlin::DeclaredKey& o : keys) seen = seen || o.key == k.key;
        // Keys that the file lacks are dropped: there is no stored value to move to a bound.
        if (!seen && k.present) keys.push_back(k);
    }
    return keys;
}

// The key of `k` set to each end of its rule, as the file stores the key.
void variants_at_the_bounds(const gguf_context* file, const ravlin::DeclaredKey& k,
                            std::vector<fx::Variant>& out) {
    const int64_t id = gguf_find_key(file, k.key.c_str());
    if (id < 0) return;
    // An edit keeps the type the file already uses, so a variant tests the value and not a type
    // mismatch.
    const gguf_type stored = gguf_get_kv_type(file, id);
    const auto add = [&](const std::string& what, std::function<void(gguf_context*)> edit) {
        fx::Variant v;
        v.target = k.key;
        v.description = k.key + " = " + what + " (" + ravlin::describe(k) + ")";
        v.edit = std::move(edit);
        out.push_back(std::move(v));
    };
    // The edits run long after this function has returned, when k may be gone, so the lambdas hold
    // their own copies of the key and the value.
    const std::string key = k.key;
    if ((k.type == ravlin::KeyType::f32 && stored == GGUF_TYPE_FLOAT32) ||
        (k.type == ravlin::KeyType::f64 && stored == GGUF_TYPE_FLOAT64)) {
        // The upper end is always tried. The lower end is tried only when it belongs to the range:
        // with an open lower end of 0, the value 0 itself breaks the rule.
        std::vector<double> ends{k.range.hi};
        if (!k.range.lo_open) ends.push_back(k.range.lo);
        for (double e : ends) {
            if (stored == GGUF_TYPE_FLOAT64) {
                add(std::to_string(e), [key, e](gguf_context* g) { gguf_set_val_f64(g, key.c_str(), e); });
                continue;
            }
            // Narrowed before it is described, so the text is made from the float that is stored
            // and not from the double in the rule.
            const float v = static_cast<float>(e);
            add(std::to_string(v), [key, v](gguf_context* g) { gguf_set_val_f32(g, key.c_str(), v); });
        }
        return;
    }
    // Other rule types have no numeric ends to try. A float rule whose key is stored in the other
    // float width also leaves here without variants.
    if (k.type != ravlin::KeyType::u32 && k.type != ravlin::KeyType::i32 && k.type != ravlin::KeyType::token_id)
        return;
    // An end that the stored type cannot hold is skipped. Bounds of -1 and 100 on a uint32 key
    // give one variant, 100; on an int32 key they give two.
    for (int64_t e : {k.bounds.lo, k.bounds.hi}) {
        if (stored == GGUF_TYPE_UINT32 && e >= 0 && e <= std::numeric_limits<uint32_t>::max()) {
            const auto v = static_cast<uint32_t>(e);
            add(std::to_string(v), [key, v](gguf_context* g) { gguf_set_val_u32(g, key.c_str(), v); });
        } else if (stored == GGUF_TYPE_INT32 && e >= std::numeric_limits<int32_t>::min() &&
                   e <= std::numeric_limits<int32_t>::max()) {
            const auto v = static_cast<int32_t>(e);
            add(std::to_string(v), [key, v](gguf_context* g) { gguf_set_val_i32(g, key.c_str(), v); });
        }
    }
}

}  // namespace

TEST(DeclaredKeys, LoadsAndRunsReadNoKeyWithoutARule) {
    ravlin::test_seams::TempDir dir;
    const std::vector<float> clip(4800, 0.05f);
    for (const Fixture& f : fixtures_of_the_families()) {
        SCOPED_TRACE(f.name);
        const std::string path = written(dir, f);
        // One log per fixture, alive across load, run and free, so a key read late, during a run,
        // is caught as well as one read by the loader.
        ravlin::KeyLog log;
        ravlin_model* m = nullptr;
        ASSERT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_OK);
        run_once(m, clip);
        ravlin_model_free(m);
        // Each key is reported on its own, so one pass shows the whole list for a family.
        for (const std::string& key : log.undeclared()) ADD_FAILURE() << "read without a rule: " << key;
    }
}

TEST(DeclaredKeys, ValuesAtTheBoundsRunWithinTheBudget) {
    if (ravlin::test_seams::k_sanitized)
        GTEST_SKIP() << "the children's address-space and CPU limits do not hold under a sanitizer";
    ravlin::test_seams::TempDir dir;
    const fx::SweepLimits limits;
    for (const Fixture& f : fixtures_of_the_families()) {
        SCOPED_TRACE(f.name);
        const std::string path = written(dir, f);
        const fx::ModelFile base(path);
        std::vector<fx::Variant> variants;
        // The rules come from a real load of the unedited fixture, so the sweep follows what the
        // family reads and needs no list kept by hand.
        for (const ravlin::DeclaredKey& k : declared_keys(path)) variants_at_the_bounds(base.gguf(), k, variants);
        // Without this check, a fixture that yields no variants would pass the sweep without
        // testing anything.
        ASSERT_FALSE(variants.empty());
        const auto variant_path = [&](size_t i) {
            return dir.file(std::string(f.name) + "_v" + std::to_string(i) + ".gguf");
        };
        size_t failed = 0;
        fx::run_sweep_children(
            variants.size(), 4, limits, 0.3,
            [&](size_t i) {
                // The index is part of the file name, so variants that exist at the same time do
                // not overwrite each other.
                base.write(variants[i], variant_path(i));
                return variant_path(i);
            },
            [&](size_t i, const fx::ChildOutcome& o) {
                // Removed as soon as the outcome is in, which keeps a long sweep from filling the
                // temporary directory.
                std::remove(variant_path(i).c_str());
                for (const std::string& p : fx::outcome_problems(o, limits)) {
                    ADD_FAILURE() << variants[i].description << ": " << p;
                    // This counts problems, not variants: one child with two problems adds two.
                    ++failed;
                }
            });
        std::printf("bounds %-22s variants %4zu  failures %zu\n", f.name, variants.size(), failed);
    }
}
