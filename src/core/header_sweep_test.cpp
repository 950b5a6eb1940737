// Every family's fixture in every hostile form: one header value, array entry
// or tensor changed per file. Each variant loads through the C interface in a
// child process of its own and, when it loads, runs every role of the model on
// a short clip; it must end in status 0 or in a refusal that logs an error
// line, within the CPU and memory budget, never in an abort, a signal or a
// hang. One test per fixture; each prints its table row and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/gguf_keys.h"
#include "core/seams/test_files.h"
#include "fixtures/family_fixtures.h"
#include "fixtures/gguf_variants.h"
#include "fixtures/model_sweep.h"

namespace fx = ravlin::fixtures;

namespace {

constexpr int k_parallel_children = 4;
constexpr double k_clip_seconds = 0.3;

struct SweepCase {
    const char* name;  // the test's name: the family, or the family and its variant
    std::function<void(fx::GgufWriter&)> write;
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

std::vector<SweepCase> sweep_cases() {
    std::vector<SweepCase> out;
    for (const fx::FamilyFixture& f : fx::family_fixtures()) out.push_back({f.name, f.write});
    return out;
}

// Fixtures whose sweep still finds faults, with what they are. They run and
// print like the others but skip instead of failing; whoever fixes a family
// removes its entry.
const std::map<std::string, const char*>& pending() {
    static const std::map<std::string, const char*> table = {
    };
    return table;
}

struct Failure {
    std::string variant;
    std::vector<std::string> problems;
    fx::ChildOutcome outcome;
};

void print_failure(const char* fixture, const Failure& f) {
    std::printf("  FAIL %s | %s\n", fixture, f.variant.c_str());
    for (const std::string& p : f.problems) std::printf("      %s\n", p.c_str());
    std::printf("      cpu %.2f s, rss +%.1f MB\n", f.outcome.cpu_seconds, f.outcome.rss_growth_mb);
    for (const std::string& e : f.outcome.errors) std::printf("      error: %s\n", e.c_str());
    if (f.outcome.errors.empty())
        for (const std::string& l : f.outcome.tail) std::printf("      log: %s\n", l.c_str());
}

// The keys a load of `path` declares, with the edges of their rules: each bound
// and one past it. The load runs here, before any child is forked; it computes nothing.
std::vector<fx::DeclaredSweepKey> declared_keys(const std::string& path) {
    std::vector<fx::DeclaredSweepKey> out;
    ravlin::KeyLog log;
    ravlin_model* m = nullptr;
    ravlin_log_set(nullptr, nullptr);
    if (ravlin_model_load_file(path.c_str(), nullptr, &m) == RAVLIN_OK) ravlin_model_free(m);
    for (const ravlin::DeclaredKey& k : log.declared()) {
        fx::DeclaredSweepKey d;
        d.name = k.key;
        switch (k.type) {
            case ravlin::KeyType::u32: d.type = GGUF_TYPE_UINT32; break;
            case ravlin::KeyType::i32: d.type = GGUF_TYPE_INT32; break;
            case ravlin::KeyType::token_id: d.type = k.bounds.lo < 0 ? GGUF_TYPE_INT32 : GGUF_TYPE_UINT32; break;
            case ravlin::KeyType::f32: d.type = GGUF_TYPE_FLOAT32; break;
            case ravlin::KeyType::boolean: d.type = GGUF_TYPE_BOOL; break;
            case ravlin::KeyType::string: d.type = GGUF_TYPE_STRING; break;
            case ravlin::KeyType::str_array: d.type = GGUF_TYPE_ARRAY, d.elem = GGUF_TYPE_STRING; break;
            case ravlin::KeyType::i32_array: d.type = GGUF_TYPE_ARRAY, d.elem = GGUF_TYPE_INT32; break;
            case ravlin::KeyType::f32_array: d.type = GGUF_TYPE_ARRAY, d.elem = GGUF_TYPE_FLOAT32; break;
            case ravlin::KeyType::f64: d.type = GGUF_TYPE_FLOAT64; break;
            case ravlin::KeyType::u32_array: d.type = GGUF_TYPE_ARRAY, d.elem = GGUF_TYPE_UINT32; break;
        }
        if (k.type == ravlin::KeyType::u32 || k.type == ravlin::KeyType::i32 || k.type == ravlin::KeyType::token_id)
            d.edge_ints = {k.bounds.lo - 1, k.bounds.lo, k.bounds.hi, k.bounds.hi + 1};
        if (k.type == ravlin::KeyType::f32 || k.type == ravlin::KeyType::f64) {
            const float lo = static_cast<float>(k.range.lo), hi = static_cast<float>(k.range.hi);
            d.edge_floats = {hi, std::nextafter(hi, std::numeric_limits<float>::infinity())};
            d.edge_floats.push_back(k.range.lo_open ? std::nextafter(lo, std::numeric_limits<float>::infinity())
                                                    : lo);
            if (!k.range.lo_open) d.edge_floats.push_back(std::nextafter(lo, -std::numeric_limits<float>::infinity()));
        }
        out.push_back(std::move(d));
    }
    return out;
}

class HeaderSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(HeaderSweep, EveryVariantEndsInAStatus) {
    if (ravlin::test_seams::k_sanitized)
        GTEST_SKIP() << "the children's address-space and CPU limits do not hold under a sanitizer";
    const SweepCase& c = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    ravlin::test_seams::TempDir dir;
    const std::string base_path = dir.file("base.gguf");
    {
        fx::GgufWriter w;
        c.write(w);
        w.write(base_path);
    }
    const fx::ModelFile base(base_path);
    std::vector<fx::SweepKey> keys = fx::sweep_keys(base.gguf());
    fx::add_declared_keys(keys, declared_keys(base_path));
    fx::SkippedTensorVariants skipped;
    std::vector<fx::Variant> variants;
    variants.push_back({});  // the fixture as it is: it must load and run
    variants.back().description = "the fixture itself";
    for (fx::Variant& v : base.key_variants(keys)) variants.push_back(std::move(v));
    for (fx::Variant& v : base.tensor_variants(&skipped)) variants.push_back(std::move(v));

    const fx::SweepLimits limits;
    std::vector<Failure> failures;
    bool baseline_ok = true;
    std::string baseline_steps;
    double cpu_max = 0.0, rss_max = 0.0;
    size_t out_of_memory = 0;
    fx::run_sweep_children(
        variants.size(), k_parallel_children, limits, k_clip_seconds,
        [&](size_t i) {
            const std::string path = dir.file("v" + std::to_string(i) + ".gguf");
            base.write(variants[i], path);
            return path;
        },
        [&](size_t i, const fx::ChildOutcome& o) {
            std::remove(dir.file("v" + std::to_string(i) + ".gguf").c_str());
            cpu_max = std::max(cpu_max, o.cpu_seconds);
            rss_max = std::max(rss_max, o.rss_growth_mb);
            for (const fx::SweepStep& s : o.steps)
                if (s.status == RAVLIN_ERR_OUT_OF_MEMORY) {
                    ++out_of_memory;
                    break;
                }
            std::vector<std::string> problems = fx::outcome_problems(o, limits);
            if (i == 0) {
                // The fixture must run every role to a result (random weights may repeat or run long).
                for (const fx::SweepStep& s : o.steps) {
                    baseline_steps += " " + s.name;
                    if (s.status != RAVLIN_OK && s.status != RAVLIN_ERR_OUTPUT_TRUNCATED &&
                        s.status != RAVLIN_ERR_OUTPUT_REPETITION)
                        problems.push_back(s.name + ": status " + std::to_string(s.status) + " on the fixture itself");
                }
                baseline_ok = problems.empty();
            }
            if (!problems.empty()) failures.push_back({variants[i].description, std::move(problems), o});
        });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf(
        "sweep %-22s keys %3zu  tensors %4zu  variants %5zu  skipped types %4zu dims %4zu  seconds %6.1f  "
        "failures %4zu  (max cpu %.2f s, max rss +%.1f MB, out of memory %zu)\n",
        c.name, keys.size(), base.n_tensors(), variants.size(), skipped.types, skipped.dims, seconds, failures.size(),
        cpu_max, rss_max, out_of_memory);
    std::printf("  calls per variant:%s\n", baseline_steps.c_str());
    for (const Failure& f : failures) print_failure(c.name, f);
    std::fflush(stdout);

    ASSERT_TRUE(baseline_ok) << c.name << ": the fixture itself does not run cleanly";
    const auto p = pending().find(c.name);
    if (p != pending().end()) {
        if (failures.empty()) FAIL() << c.name << " has no failure left: remove it from the pending table";
        GTEST_SKIP() << c.name << ": " << failures.size() << " failing variants pending (" << p->second << ")";
    }
    EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.size() << " of " << variants.size()
                                  << " variants failed (listed above)";
}

INSTANTIATE_TEST_SUITE_P(Families, HeaderSweep, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
