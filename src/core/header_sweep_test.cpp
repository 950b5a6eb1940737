// Every family's fixture in every hostile form: one header value, array entry
// or tensor changed per file. Each variant loads through the C interface in a
// child process of its own and, when it loads, runs every role of the model on
// a short clip; it must end in status 0 or in a refusal that logs an error
// line, within the CPU and memory budget, never in an abort, a signal or a
// hang. One test per fixture; each prints its table row and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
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

// Both tests below build a list of variants from the fixtures, pass it to run_sweep_children with
// these two settings and judge each ChildOutcome as it comes back. The sweep derives its variants
// from the fixture's keys and tensors and accepts any orderly ending. The examples name single
// values by hand and demand a refusal at load that names the key or tensor.
constexpr int k_parallel_children = 4;
constexpr double k_clip_seconds = 0.3;

struct SweepCase {
    const char* name;  // the test's name: the family, or the family and its variant
    std::function<void(fx::GgufWriter&)> write;
};
// GoogleTest calls this overload to print the parameter; without it the struct would be shown as
// raw bytes.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

// Used both to instantiate the sweep and to look up writers for the examples. Only the pointer to
// the name is copied, so the fixture's text has to outlive the cases.
std::vector<SweepCase> sweep_cases() {
    std::vector<SweepCase> out;
    for (const fx::FamilyFixture& f : fx::family_fixtures()) out.push_back({f.name, f.write});
    return out;
}

// Fixtures whose sweep still finds faults, with what they are. They run and
// print like the others but skip instead of failing; whoever fixes a family
// removes its entry.
const std::map<std::string, const char*>& pending() {
    // Keyed by SweepCase::name; the text ends up in the skip message. With an empty table every
    // failing variant fails its test.
    static const std::map<std::string, const char*> table = {};
    return table;
}

// Holds a copy of the outcome, because the callback only receives a reference and the failures are
// printed after all children have ended.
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
    // The tail of the log is printed only for a child that left no error line, where it is the
    // best clue to how far the child got.
    if (f.outcome.errors.empty())
        for (const std::string& l : f.outcome.tail) std::printf("      log: %s\n", l.c_str());
}

// The keys a load of `path` declares, with the edges of their rules: each bound
// and one past it. The load runs here, before any child is forked; it computes nothing.
std::vector<fx::DeclaredSweepKey> declared_keys(const std::string& path) {
    std::vector<fx::DeclaredSweepKey> out;
    // Must exist before the load below, since it records the reads made during its lifetime.
    ravlin::KeyLog log;
    ravlin_model* m = nullptr;
    ravlin_log_set(nullptr, nullptr);
    // The result is not reported here: whatever keys the load declared are used, even if it ended
    // in a refusal. A fixture that does not load is caught later, as variant 0 of the sweep. The
    // model is of no use beyond this and is freed at once.
    if (ravlin_model_load_file(path.c_str(), nullptr, &m) == RAVLIN_OK) ravlin_model_free(m);
    for (const ravlin::DeclaredKey& k : log.declared()) {
        fx::DeclaredSweepKey d;
        d.name = k.key;
        // The sweep needs a concrete stored type for each declared one. Array types set two
        // fields, the array type itself and its element type.
        switch (k.type) {
            case ravlin::KeyType::u32: d.type = GGUF_TYPE_UINT32; break;
            case ravlin::KeyType::i32: d.type = GGUF_TYPE_INT32; break;
            // A token id may be stored signed or unsigned, so the lower bound decides: a rule such
            // as [-1, 100] needs a signed type to hold its -1, while one starting at 0 is written
            // as u32.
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
        // A rule of [1, 64] gives 0, 1, 64 and 65: two values to accept and two to refuse.
        // Booleans, strings and arrays get no edges.
        if (k.type == ravlin::KeyType::u32 || k.type == ravlin::KeyType::i32 || k.type == ravlin::KeyType::token_id)
            d.edge_ints = {k.bounds.lo - 1, k.bounds.lo, k.bounds.hi, k.bounds.hi + 1};
        if (k.type == ravlin::KeyType::f32 || k.type == ravlin::KeyType::f64) {
            // The range is kept in double, but the steps are taken in float. One double step past
            // 1.0 would round back to 1.0 when stored as f32 and would no longer lie outside the
            // range.
            const float lo = static_cast<float>(k.range.lo), hi = static_cast<float>(k.range.hi);
            d.edge_floats = {hi, std::nextafter(hi, std::numeric_limits<float>::infinity())};
            // An open lower end is not itself allowed, so the smallest float above it is used: for
            // (0, 1] that is about 1.4e-45. A closed end is used as it stands.
            d.edge_floats.push_back(k.range.lo_open ? std::nextafter(lo, std::numeric_limits<float>::infinity()) : lo);
            // With a closed end the value just below is added, so [0, 1] gives 1, about 1.0000001,
            // 0 and about -1.4e-45.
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
        // The writer lives only in this block. From here on the fixture is read back from disk, so
        // the file must be written before ModelFile and declared_keys open it.
        fx::GgufWriter w;
        c.write(w);
        w.write(base_path);
    }
    const fx::ModelFile base(base_path);
    std::vector<fx::SweepKey> keys = fx::sweep_keys(base.gguf());
    // The header yields the keys the fixture stores. The declared ones add the edges of their
    // rules and may also include optional keys that the fixture leaves out.
    fx::add_declared_keys(keys, declared_keys(base_path));
    fx::SkippedTensorVariants skipped;
    std::vector<fx::Variant> variants;
    // Must stay the first entry: the outcome callback takes index 0 for the baseline and holds it
    // to a stricter rule.
    variants.push_back({});  // the fixture as it is: it must load and run
    variants.back().description = "the fixture itself";
    for (fx::Variant& v : base.key_variants(keys)) variants.push_back(std::move(v));
    // `skipped` collects the counts of type and dimension variants that were left out, so the
    // printed row shows them beside those that ran.
    for (fx::Variant& v : base.tensor_variants(&skipped)) variants.push_back(std::move(v));

    const fx::SweepLimits limits;
    std::vector<Failure> failures;
    bool baseline_ok = true;
    std::string baseline_steps;
    double cpu_max = 0.0, rss_max = 0.0;
    size_t out_of_memory = 0;
    // The two callbacks share the index: the first turns it into a file for the child, the second
    // receives what that child did. Both look into `variants`, so the list must not change while
    // this runs.
    fx::run_sweep_children(
        variants.size(), k_parallel_children, limits, k_clip_seconds,
        [&](size_t i) {
            // Writing the file here, not in a loop beforehand, lets the outcome callback delete it
            // as soon as its result is in.
            const std::string path = dir.file("v" + std::to_string(i) + ".gguf");
            base.write(variants[i], path);
            return path;
        },
        [&](size_t i, const fx::ChildOutcome& o) {
            // The name has to be built exactly as in the callback above, or the variant files pile
            // up in the directory.
            std::remove(dir.file("v" + std::to_string(i) + ".gguf").c_str());
            cpu_max = std::max(cpu_max, o.cpu_seconds);
            rss_max = std::max(rss_max, o.rss_growth_mb);
            // The break counts a variant once, however many of its steps ran out of memory. This
            // feeds the printed row only; whether the outcome is a problem is decided by
            // outcome_problems.
            for (const fx::SweepStep& s : o.steps)
                if (s.status == RAVLIN_ERR_OUT_OF_MEMORY) {
                    ++out_of_memory;
                    break;
                }
            std::vector<std::string> problems = fx::outcome_problems(o, limits);
            // A changed file may end in a refusal, but the unchanged one may not: any step with a
            // status other than OK, truncated or repeated output becomes a problem. This catches a
            // broken fixture, whose variants would all be refused and would seem to pass.
            if (i == 0) {
                // The fixture must run every role to a result (random weights may repeat or run long).
                for (const fx::SweepStep& s : o.steps) {
                    baseline_steps += " " + s.name;
                    if (s.status != RAVLIN_OK && s.status != RAVLIN_ERR_OUTPUT_TRUNCATED &&
                        s.status != RAVLIN_ERR_OUTPUT_REPETITION)
                        problems.push_back(s.name + ": status " + std::to_string(s.status) + " on the fixture itself");
                }
                // Has to be set before `problems` is moved into the failure list below. It covers
                // the findings of outcome_problems as well as the statuses added here.
                baseline_ok = problems.empty();
            }
            if (!problems.empty()) failures.push_back({variants[i].description, std::move(problems), o});
        });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Printed ahead of the checks, since ASSERT_TRUE, FAIL and GTEST_SKIP all return from the test
    // and would otherwise hide the row and the list of failures.
    std::printf(
        "sweep %-22s keys %3zu  tensors %4zu  variants %5zu  skipped types %4zu dims %4zu  seconds %6.1f  "
        "failures %4zu  (max cpu %.2f s, max rss +%.1f MB, out of memory %zu)\n",
        c.name, keys.size(), base.n_tensors(), variants.size(), skipped.types, skipped.dims, seconds, failures.size(),
        cpu_max, rss_max, out_of_memory);
    std::printf("  calls per variant:%s\n", baseline_steps.c_str());
    for (const Failure& f : failures) print_failure(c.name, f);
    // Later tests fork again, and a child inherits whatever still sits in the stdio buffer and
    // could print it a second time.
    std::fflush(stdout);

    // Checked before the pending table, so an entry there cannot hide a fixture that does not run
    // by itself.
    ASSERT_TRUE(baseline_ok) << c.name << ": the fixture itself does not run cleanly";
    const auto p = pending().find(c.name);
    if (p != pending().end()) {
        // A listed family without failures fails on purpose, so that a stale entry cannot go on
        // masking new faults.
        if (failures.empty()) FAIL() << c.name << " has no failure left: remove it from the pending table";
        GTEST_SKIP() << c.name << ": " << failures.size() << " failing variants pending (" << p->second << ")";
    }
    EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.size() << " of " << variants.size()
                                  << " variants failed (listed above)";
}

// The last argument makes the fixture's name the test's suffix. GoogleTest requires such names to
// be unique and to consist of letters, digits and underscores, which therefore holds for fixture
// names too.
INSTANTIATE_TEST_SUITE_P(Families, HeaderSweep, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// Values seen to abort, hang or fail without a word before the header rules
// existed: each must now be refused at load, with an error line that names
// the key (or the tensor), within the sweep's budget.
struct Example {
    const char* fixture;
    const char* key;  // the end of the key's name (after a dot), or of the tensor's
    // u32 and f32 write `value`, plus adds it to the stored number, copy takes the number of
    // another key, str writes `text`, and tensor_type changes a tensor instead of a key. For u32,
    // plus and copy the key keeps its stored type, so a key stored as i32 stays i32; f32 always
    // writes a float.
    enum class Set : uint8_t { u32, f32, str, plus, copy, tensor_type } set;
    // A double holds every 32-bit integer exactly and NaN as well, so one field serves all the
    // numeric kinds.
    double value = 0;            // u32, f32, plus (added to the stored value)
    const char* text = nullptr;  // str: the text; copy: the end of the key whose value it takes
    // The default is the end marker of the enum, not a usable type, so each tensor_type row has to
    // give its own.
    ggml_type type = GGML_TYPE_COUNT;
};

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
// Each is exact in a double. In a float, 4294967295 would round up to 4294967296 and no longer fit
// a u32.
constexpr double k_2_27 = 134217728.0, k_2_26 = 67108864.0, k_2_31_minus_1 = 2147483647.0,
                 k_2_32_minus_1 = 4294967295.0;

const std::vector<Example>& examples() {
    using S = Example::Set;
    // Must be static: the test keeps pointers to these rows until the last child has ended. In
    // copy and str rows the 0 only fills `value` so that `text` can follow; copying d_model into
    // n_heads, for instance, leaves a head width of 1.
    static const std::vector<Example> list = {
        // floats never checked
        {"nemotron3_diar", "encoder.layer_norm_eps", S::f32, -1},
        {"nemotron3_diar", "encoder.layer_norm_eps", S::f32, k_nan},
        {"gigaam_zapformer", "out_norm.eps", S::f32, k_nan},
        {"medasr", "encoder.layer_norm_eps", S::f32, -1},
        {"moss", "decoder.rms_norm_eps", S::f32, k_nan},
        {"funasr_nano", "adaptor.layer_norm_eps", S::f32, -1},
        {"granite", "projector.layer_norm_eps", S::f32, k_nan},
        {"granite_nar", "projector.layernorm_eps", S::f32, -1},
        {"granite_nar", "rms_norm_eps", S::f32, k_nan},
        {"moonshine_streaming", "cmvn_eps", S::f32, k_nan},
        {"moonshine_streaming", "partial_rotary_factor", S::f32, 1e-38},
        // zero and degenerate geometry
        {"nemotron3_diar", "encoder.n_layers", S::u32, 0},
        {"gigaam", "encoder.n_layers", S::u32, 0},
        {"medasr", "encoder.n_layers", S::u32, 0},
        {"nemotron3_diar", "encoder.n_heads", S::copy, 0, "encoder.d_model"},
        {"gigaam", "encoder.n_heads", S::copy, 0, "encoder.d_model"},
        {"medasr", "encoder.n_heads", S::copy, 0, "encoder.hidden"},
        {"moonshine", "encoder.n_heads", S::copy, 0, "encoder.d_model"},
        {"parakeet_cache_aware", "encoder.conv_context_left", S::plus, 1},
        // sizes that drive work before any check
        {"whisper", "stt.frontend.n_samples", S::u32, k_2_27},
        {"moss", "stt.frontend.n_samples", S::u32, k_2_31_minus_1},
        {"voxtral", "stt.frontend.n_samples", S::u32, k_2_27},
        {"voxtral", "decoder.max_position_embeddings", S::u32, k_2_26},
        {"voxtral_realtime", "projector.audio_length_per_tok", S::u32, 4096},
        {"voxtral_realtime", "time.default_num_delay_tokens", S::u32, 65536},
        {"sortformer", "encoder.n_layers", S::u32, k_2_31_minus_1},
        // tensor types the binder let through
        {"funasr_nano", "token_embd.weight", S::tensor_type, 0, nullptr, GGML_TYPE_I32},
        {"qwen3_asr", "token_embd.weight", S::tensor_type, 0, nullptr, GGML_TYPE_I32},
        // refusals that said nothing or blamed the audio
        {"canary_qwen", "decoder.max_position_embeddings", S::u32, 0},
        {"voxtral", "decoder.max_position_embeddings", S::u32, 0},
        {"granite", "max_position_embeddings", S::u32, 0},
        {"funasr_nano", "max_position_embeddings", S::u32, 0},
        {"nemotron3_diar", "stream.chunk_len", S::u32, 0},
        {"sortformer", "stt.frontend.hop_length", S::u32, 65536},
        {"ecapa_tdnn", "stt.frontend.hop_length", S::u32, 65536},
        {"parakeet", "tokenizer.ggml.model", S::str, 0, "sweep-unknown-model"},
        {"whisper", "stt.frontend.win_length", S::u32, k_2_32_minus_1},
        {"whisper", "transcribe_token_id", S::u32, k_2_32_minus_1},
    };
    return list;
}

// The one key or tensor of `names` that ends in `end` after a dot (or is it).
std::string one_ending_in(const std::vector<std::string>& names, const std::string& end, std::string* why) {
    // The dot keeps a match on whole name parts: "encoder.n_layers" matches "x.encoder.n_layers"
    // but not "x.subencoder.n_layers". The size test comes first because the subtractions after it
    // would wrap around for a name shorter than `end`.
    std::vector<std::string> hits;
    for (const std::string& n : names)
        if (n == end || (n.size() > end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0 &&
                         n[n.size() - end.size() - 1] == '.'))
            hits.push_back(n);
    // Two hits are as bad as none, since the example could then change the wrong key. In both
    // cases the result is empty and `why` holds the reason; on success `why` is left untouched.
    if (hits.size() == 1) return hits[0];
    *why = std::to_string(hits.size()) + " names end in " + end;
    // With no hit all names are listed, to help find the right ending; with several, only those
    // that clash.
    for (const std::string& h : hits.empty() ? names : hits) *why += " " + h;
    return {};
}

// Integers pass through a 64-bit type because converting a double straight to a 32-bit type is
// undefined when the value does not fit. This way 4294967295 written to an i32 key becomes -1.
// Stored types other than i32 and f32 are written as u32, and for those `v` must not be negative.
void set_number(gguf_context* g, const std::string& key, gguf_type stored, double v) {
    if (stored == GGUF_TYPE_INT32)
        gguf_set_val_i32(g, key.c_str(), static_cast<int32_t>(static_cast<int64_t>(v)));
    else if (stored == GGUF_TYPE_FLOAT32)
        gguf_set_val_f32(g, key.c_str(), static_cast<float>(v));
    else
        gguf_set_val_u32(g, key.c_str(), static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The getter has to match the stored type, so the type is looked up first. The default case takes
// the key to be u32, which the plus and copy rows must respect.
double number_of(const gguf_context* g, int64_t id) {
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_INT32: return gguf_get_val_i32(g, id);
        case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(g, id);
        default: return gguf_get_val_u32(g, id);
    }
}

TEST(HeaderExamples, EachIsRefusedAtLoadNamingItsKey) {
    if (ravlin::test_seams::k_sanitized)
        GTEST_SKIP() << "the children's address-space and CPU limits do not hold under a sanitizer";
    ravlin::test_seams::TempDir dir;
    std::map<std::string, std::function<void(fx::GgufWriter&)>> writers;
    for (const SweepCase& c : sweep_cases()) writers[c.name] = c.write;

    std::vector<fx::Variant> variants;
    // Runs parallel to `variants`: of[i] is the row behind variants[i]. A row that is given up
    // leaves the loop before either list grows, so the two stay in step.
    std::vector<const Example*> of;  // the example of each variant
    std::vector<std::string> bases;
    for (const Example& e : examples()) {
        SCOPED_TRACE(std::string(e.fixture) + " " + e.key);
        const std::string base_path = dir.file(std::string(e.fixture) + ".gguf");
        // Several rows share a fixture, so its base file is written only for the first of them.
        if (std::find(bases.begin(), bases.end(), base_path) == bases.end()) {
            // Without this check, writers[...] would insert an empty function for an unknown name,
            // and calling it would throw.
            ASSERT_TRUE(writers.count(e.fixture)) << "no fixture named " << e.fixture;
            fx::GgufWriter w;
            writers[e.fixture](w);
            w.write(base_path);
            bases.push_back(base_path);
        }
        const fx::ModelFile base(base_path);
        const gguf_context* g = base.gguf();
        std::vector<std::string> all;
        // The names searched are those of tensors or of keys, depending on what the row changes.
        if (e.set == Example::Set::tensor_type)
            for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) all.emplace_back(gguf_get_tensor_name(g, i));
        else
            for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) all.emplace_back(gguf_get_key(g, i));
        std::string why;
        const std::string name = one_ending_in(all, e.key, &why);
        if (name.empty()) {
            // Reports the row and goes on, so one renamed key does not keep the other examples
            // from running.
            ADD_FAILURE() << why;
            continue;
        }
        fx::Variant v;
        v.target = name;
        if (e.set == Example::Set::tensor_type) {
            v.kind = fx::Variant::Kind::tensor_type;
            v.type = e.type;
            v.description = name + " stored as " + ggml_type_name(e.type);
        } else {
            const int64_t id = gguf_find_key(g, name.c_str());
            // The stored type is kept for integer rows so that the load is tested on the value and
            // does not refuse the key merely for its type.
            const gguf_type stored = gguf_get_kv_type(g, id);
            double value = e.value;
            if (e.set == Example::Set::plus) value = number_of(g, id) + e.value;
            if (e.set == Example::Set::copy) {
                const std::string from = one_ending_in(all, e.text, &why);
                if (from.empty()) {
                    ADD_FAILURE() << why;
                    continue;
                }
                value = number_of(g, gguf_find_key(g, from.c_str()));
            }
            if (e.set == Example::Set::str) {
                const std::string text = e.text;
                v.description = name + " = " + text;
                // Name and text are captured by value: the variant stays in the list after this
                // iteration's locals are gone.
                v.edit = [name, text](gguf_context* c) { gguf_set_val_str(c, name.c_str(), text.c_str()); };
            } else {
                char buf[48];
                // %g keeps 1e-38 and nan readable, where %.0f would print the first as 0. Integers
                // need %.0f, since %g would shorten 4294967295 to 4.29497e+09.
                if (e.set == Example::Set::f32)
                    std::snprintf(buf, sizeof buf, "%g", value);
                else
                    std::snprintf(buf, sizeof buf, "%.0f", value);
                v.description = name + " = " + buf;
                const gguf_type as = e.set == Example::Set::f32 ? GGUF_TYPE_FLOAT32 : stored;
                v.edit = [name, as, value](gguf_context* c) { set_number(c, name, as, value); };
            }
        }
        // The number is the index the variant is about to get, and the outcome callback relies on
        // that match. The write must also come before the push, which moves `v` away.
        base.write(v, dir.file("example" + std::to_string(variants.size()) + ".gguf"));
        variants.push_back(std::move(v));
        of.push_back(&e);
    }

    const fx::SweepLimits limits;
    // All files exist by now, so the first callback only rebuilds the name from the index.
    fx::run_sweep_children(
        variants.size(), k_parallel_children, limits, k_clip_seconds,
        [&](size_t i) { return dir.file("example" + std::to_string(i) + ".gguf"); },
        [&](size_t i, const fx::ChildOutcome& o) {
            const Example& e = *of[i];
            const std::string& what = variants[i].description;
            // The line names the key's last part ("n_heads" in "head width 1 (... n_heads 32)").
            const std::string key(e.key);
            // For a key the last part is enough: "encoder.n_heads" is looked for as "n_heads", and
            // a name without a dot as a whole. A tensor keeps its full ending, because "weight"
            // alone would fit many tensors.
            const std::string needle = e.set == Example::Set::tensor_type
                                           ? key
                                           : key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
            for (const std::string& p : fx::outcome_problems(o, limits)) ADD_FAILURE() << what << ": " << p;
            // A child without steps, one whose first step is not the load, and one that loaded all
            // count as not refused. The empty test has to come first, and the return keeps the
            // printf below from indexing an empty list.
            if (o.steps.empty() || o.steps[0].name != "load" || o.steps[0].status == RAVLIN_OK) {
                ADD_FAILURE() << what << ": loads";
                return;
            }
            bool named = false;
            // One matching line among the errors is enough; it need not be the last, which is the
            // one printed.
            for (const std::string& line : o.errors) named = named || line.find(needle) != std::string::npos;
            EXPECT_TRUE(named) << what << ": no error line names " << needle
                               << "; last: " << (o.errors.empty() ? std::string("none") : o.errors.back());
            std::printf("example %-60s status %2d  cpu %.2f s  rss +%5.1f MB  %s\n", what.c_str(), o.steps[0].status,
                        o.cpu_seconds, o.rss_growth_mb, o.errors.empty() ? "" : o.errors.back().c_str());
        });
}

}  // namespace
