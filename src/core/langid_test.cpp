/*
 * Tests the label table builder and the masked softmax directly, then the C interface on a model
 * whose labels, logits and failures come from a script. The fixture loads that model and opens a
 * session for each test; its helpers start a run and read back the result the session stores. That
 * result outlives a refused call but not a failed run, so the order of runs within a test matters.
 * Captured log lines show which check refused, where several share a status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/langid.h"
#include "core/seams/role_families.h"
#include "core/seams/test_files.h"
#include "ravlin.h"

using ravlin::LangidLabels;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RoleFamily;

// The first case builds and each other one must be refused. The expected text starts with "t", the
// family name passed to the builder, and quotes the offending entry or the counts.
TEST(LangidLabels, BuildAndRefuse) {
    LogCapture log;
    struct Case {
        const char* what;
        std::vector<std::string> codes, names, aliases;
        const char* message;  // null: builds
    };
    const Case cases[] = {
        {"codes, names and an alias", {"en", "de"}, {"English", "German"}, {"eng=en"}, nullptr},
        {"alias with nothing before =", {"en", "de"}, {"English", "German"}, {"=en"},
         "t: label table: malformed alias (want alias=code) '=en'"},
        {"alias with nothing after =", {"en", "de"}, {"English", "German"}, {"eng="},
         "t: label table: malformed alias (want alias=code) 'eng='"},
        {"alias without =", {"en", "de"}, {"English", "German"}, {"eng"},
         "t: label table: malformed alias (want alias=code) 'eng'"},
        {"alias naming an alias", {"en", "de"}, {"English", "German"}, {"eng=en", "e=eng"},
         "t: label table: alias names an unknown code 'e=eng'"},
        {"alias naming nothing", {"en"}, {"English"}, {"x=fr"}, "t: label table: alias names an unknown code 'x=fr'"},
        {"alias equal to a code", {"en", "de"}, {"English", "German"}, {"de=en"},
         "t: label table: alias collides with a code or another alias 'de=en'"},
        {"alias repeated", {"en", "de"}, {"English", "German"}, {"x=en", "x=de"},
         "t: label table: alias collides with a code or another alias 'x=de'"},
        {"repeated code", {"en", "en"}, {"English", "Again"}, {}, "t: label table: duplicate code 'en'"},
        {"empty code", {"en", ""}, {"English", "None"}, {}, "t: label table: empty code at index '1'"},
        {"three codes, two names", {"a", "b", "c"}, {"A", "B"}, {}, "t: label table: 3 codes vs 2 names"},
        {"no codes", {}, {}, {}, "t: label table: 0 codes vs 0 names"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a message from an earlier one cannot satisfy a later check.
        log.clear();
        LangidLabels out;
        // A marker: a successful build must replace it and a refusal must leave it there.
        out.codes = {"kept"};
        const ravlin_status st = ravlin::build_langid_labels(c.codes, c.names, c.aliases, "t", out);
        if (!c.message) {
            ASSERT_EQ(st, RAVLIN_OK) << c.what;
            EXPECT_EQ(out.codes, c.codes);
            EXPECT_EQ(out.names, c.names);
            // These keys and positions fit the one case that builds: "eng" shares label 0 with
            // "en". Another building case would need its own expectations.
            EXPECT_EQ(out.index.at("eng"), 0);
            EXPECT_EQ(out.index.at("de"), 1);
            continue;
        }
        EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD) << c.what;
        EXPECT_EQ(out.codes, std::vector<std::string>{"kept"}) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << c.message;
    }
}

TEST(LangidSoftmax, MaskedAndEmpty) {
    // Starts with one element, so an empty result shows that old contents are dropped.
    std::vector<float> out{1.0f};
    ravlin::masked_softmax({}, nullptr, out);
    EXPECT_TRUE(out.empty());
    ravlin::masked_softmax({0.0f, 0.0f}, nullptr, out);
    // Both terms are exp(0) = 1 and the sum is 2, so the halves are exact and can be compared with
    // equality.
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f}));
    // The maximum is taken over the masked-in logits only: no underflow to 0/0.
    const std::vector<bool> mask = {false, true, true};
    ravlin::masked_softmax({1000.0f, -1000.0f, -1000.0f}, &mask, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 0.5f}));
    // The terms are 1 and 1/3 over a sum of 4/3, giving 3/4 and 1/4 only up to rounding.
    ravlin::masked_softmax({std::log(3.0f), 0.0f}, nullptr, out);
    EXPECT_NEAR(out[0], 0.75f, 1e-6f);
    EXPECT_NEAR(out[1], 0.25f, 1e-6f);
}

namespace {

// A loaded model with four labels and an open session. The scores come from the script, so a
// second of silence will do as audio.
struct LangidFixture : ::testing::Test {
    RoleFamily fam{"ecapa_tdnn", RAVLIN_ROLE_LANGUAGE_ID};
    // Both handles start null, because TearDown runs even when an assertion in SetUp fails before
    // they are set.
    ravlin_model* model = nullptr;
    ravlin_langid_session* s = nullptr;
    std::vector<float> pcm = std::vector<float>(16000, 0.0f);

    void SetUp() override {
        fam.script.codes = {"en", "de", "fr", "es"};
        fam.script.names = {"English", "German", "French", "Spanish"};
        fam.script.aliases = {"eng=en", "deu=de"};
        // "de" leads, "fr" and "es" tie and "en" trails, so a single run shows both the ranking
        // and the tie rule.
        fam.script.logits = {1.0f, 3.0f, 2.0f, 2.0f};
        model = fam.load();
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(ravlin_langid_session_init(model, nullptr, &s), RAVLIN_OK);
    }
    void TearDown() override {
        // The session refers to its model, so it goes first.
        ravlin_langid_session_free(s);
        ravlin_model_free(model);
    }
    // An empty list is passed as null with count 0, meaning no restriction, and a negative `n`
    // means the whole buffer. Mismatched pointer and count cannot be expressed here; tests of
    // those fill the params themselves.
    ravlin_status run(std::vector<const char*> allowed, int n = -1) {
        ravlin_langid_params p;
        ravlin_langid_params_init(&p);
        p.allowed = allowed.empty() ? nullptr : allowed.data();
        p.n_allowed = static_cast<int32_t>(allowed.size());
        return ravlin_langid_run(s, pcm.data(), n < 0 ? int(pcm.size()) : n, &p);
    }
    // Reads the stored result without running anything. The check is EXPECT because a fatal ASSERT
    // cannot be used in a function that returns a value.
    ravlin_langid_result result() {
        ravlin_langid_result r;
        ravlin_langid_result_init(&r);
        EXPECT_EQ(ravlin_langid_get_result(s, &r), RAVLIN_OK);
        return r;
    }
    // The codes of all candidates in the order the session ranks them, copied out of the model's
    // table.
    std::vector<std::string> order() {
        std::vector<std::string> codes;
        for (int i = 0; i < result().n_candidates; ++i) {
            ravlin_langid_candidate c;
            ravlin_langid_candidate_init(&c);
            EXPECT_EQ(ravlin_langid_get_candidate(s, i, &c), RAVLIN_OK);
            codes.emplace_back(c.code);
        }
        return codes;
    }
};

}  // namespace

TEST_F(LangidFixture, RanksCandidatesWithTiesInLabelOrder) {
    ASSERT_EQ(run({}), RAVLIN_OK);
    // Labels 2 and 3 share the logit 2.0, so "fr" comes before "es" by position alone.
    EXPECT_EQ(order(), (std::vector<std::string>{"de", "fr", "es", "en"}));
    const auto r = result();
    EXPECT_EQ(r.n_candidates, 4);
    // Exact, because a run that leaves no label out sets the mass to 1 instead of summing.
    EXPECT_EQ(r.allowed_mass, 1.0f);
    ravlin_langid_candidate c;
    ravlin_langid_candidate_init(&c);
    ASSERT_EQ(ravlin_langid_get_candidate(s, 0, &c), RAVLIN_OK);
    EXPECT_EQ(c.label_index, 1);
    EXPECT_STREQ(c.name, "German");
    EXPECT_FLOAT_EQ(c.logit, 3.0f);
    // z is about 37.58, so "de" gets 20.09 / 37.58, roughly 0.53.
    const double z = std::exp(1.0) + std::exp(3.0) + 2 * std::exp(2.0);
    EXPECT_NEAR(c.probability, std::exp(3.0) / z, 1e-6);
    // Past the end: a zeroed record and status 1.
    for (int bad : {-1, 4}) {
        ravlin_langid_candidate z;
        // Filled with a nonzero pattern so that zeros afterwards can only come from the call.
        // struct_size has to be put back, or the size check would refuse the record before it is
        // written.
        std::memset(&z, 0x5a, sizeof z);
        z.struct_size = sizeof z;
        EXPECT_EQ(ravlin_langid_get_candidate(s, bad, &z), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(z.label_index, 0);
        EXPECT_EQ(z.code, nullptr);
        EXPECT_EQ(z.name, nullptr);
        EXPECT_EQ(z.probability, 0.0f);
        EXPECT_EQ(z.struct_size, sizeof z);
    }
    // Index 0 is valid here, so the refusal comes from the size alone.
    c.struct_size = 39;
    EXPECT_EQ(ravlin_langid_get_candidate(s, 0, &c), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_langid_get_candidate(s, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_timings t;
    ravlin_timings_init(&t);
    ASSERT_EQ(ravlin_langid_get_timings(s, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 3.0f);
    EXPECT_FLOAT_EQ(t.encode_ms, 4.0f);
}

TEST_F(LangidFixture, AllowedListRestrictsAndRenormalises) {
    ASSERT_EQ(run({"fr"}), RAVLIN_OK);
    EXPECT_EQ(order(), std::vector<std::string>{"fr"});
    ravlin_langid_candidate c;
    ravlin_langid_candidate_init(&c);
    ASSERT_EQ(ravlin_langid_get_candidate(s, 0, &c), RAVLIN_OK);
    // A lone allowed label is its own maximum: exp(0) = 1 over a sum of 1, with no rounding.
    EXPECT_EQ(c.probability, 1.0f);
    const double z = std::exp(1.0) + std::exp(3.0) + 2 * std::exp(2.0);
    // The mass is still measured against all four labels: 7.39 / 37.58, about 0.197.
    EXPECT_NEAR(result().allowed_mass, std::exp(2.0) / z, 1e-6);
    // A code and its alias, and a repeat, count once.
    ASSERT_EQ(run({"en", "eng", "deu", "en"}), RAVLIN_OK);
    // Four entries select two labels, ranked by score and not by their order in the list.
    EXPECT_EQ(order(), (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(result().n_candidates, 2);
}

// The steps build on each other: the recorded lengths near the end count the runs that reached the
// family, and one check reads the result of an earlier run.
TEST_F(LangidFixture, RunRefusals) {
    LogCapture log;
    EXPECT_EQ(run({"EN"}), RAVLIN_ERR_UNSUPPORTED_LANGUAGE);  // case-sensitive
    EXPECT_TRUE(log.contains("ravlin_langid_run: unknown language 'EN'"));
    EXPECT_EQ(run({"en", nullptr}), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_langid_params p;
    ravlin_langid_params_init(&p);
    EXPECT_EQ(p.struct_size, 24u);
    // The list pointer is still null here; the reverse mismatch, a list with count 0, follows.
    p.n_allowed = 2;  // no list
    EXPECT_EQ(ravlin_langid_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    const char* one[] = {"en"};
    p.allowed = one;
    p.n_allowed = 0;
    EXPECT_EQ(ravlin_langid_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    // Makes pointer and count agree, so that only struct_size decides the next two calls.
    p.n_allowed = 1;
    p.struct_size = 19;
    EXPECT_EQ(ravlin_langid_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_STRUCT_SIZE);
    p.struct_size = 20;
    // The first call here to reach the family. Its one candidate, "en", is the result found
    // further down after the refusals.
    EXPECT_EQ(ravlin_langid_run(s, pcm.data(), 16000, &p), RAVLIN_OK);
    // Length: 7999 too short (after the list checks), 8000 accepted, 60 s scored on 30 s.
    EXPECT_EQ(run({"xx"}, 7999), RAVLIN_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(run({}, 7999), RAVLIN_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(result().n_candidates, 1);  // a refusal before the run keeps the last result
    EXPECT_EQ(run({}, 8000), RAVLIN_OK);
    // 60 s at 16 kHz, which run() now passes whole.
    pcm.assign(960000, 0.0f);
    EXPECT_EQ(run({}), RAVLIN_OK);
    // Three entries for three accepted runs: no refused call reached the family, and the 960000
    // samples arrived cut to 480000.
    EXPECT_EQ(fam.script.langid_lengths, (std::vector<int>{16000, 8000, 480000}));
    pcm[100] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(run({}), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_langid_run(nullptr, pcm.data(), 8000, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_langid_run(s, nullptr, 8000, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_langid_run(s, pcm.data(), 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Each case fails after the old result has been cleared: by the family's own status, a wrong logit
// count, a NaN, or an exception.
TEST_F(LangidFixture, FamilyFailuresLeaveAnEmptyResult) {
    LogCapture log;
    struct Case {
        const char* what;
        std::vector<float> logits;
        // What the scripted family returns; `want` is what the caller must see. They differ where
        // the family reports success but its output is unusable.
        ravlin_status status;
        bool do_throw;
        ravlin_status want;
        const char* message;
    };
    const Case cases[] = {
        {"aborted", {}, RAVLIN_ERR_ABORTED, false, RAVLIN_ERR_ABORTED, nullptr},
        {"too few logits", {1.0f, 2.0f}, RAVLIN_OK, false, RAVLIN_ERR_BACKEND, "ravlin_langid_run: 2 logits for 4 labels"},
        {"non-finite logit", {1.0f, std::nanf(""), 0.0f, 0.0f}, RAVLIN_OK, false, RAVLIN_ERR_BACKEND,
         "ravlin_langid_run: non-finite logit"},
        {"thrown", {}, RAVLIN_OK, true, RAVLIN_ERR_BACKEND, "ravlin_langid_run: caught backend exception: bad graph"},
    };
    for (const Case& c : cases) {
        // A good run first, so that there is a result to lose; otherwise an empty one would prove
        // nothing.
        ASSERT_EQ(run({}), RAVLIN_OK);
        // Holds `c` by reference, which is sound because the hook is removed before the iteration
        // ends.
        fam.script.langid_hook = [&c](ravlin_langid_session*, int, std::vector<float>& out) -> ravlin_status {
            if (c.do_throw) throw std::runtime_error("bad graph");
            out = c.logits;
            return c.status;
        };
        EXPECT_EQ(run({}), c.want) << c.what;
        EXPECT_EQ(result().n_candidates, 0) << c.what;
        EXPECT_EQ(result().allowed_mass, 0.0f) << c.what;
        // The log is not cleared between cases; the expected messages all differ, so none can pass
        // for another.
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
        // Without this the good run that opens the next case would fail through the old hook.
        fam.script.langid_hook = nullptr;
    }
}

TEST_F(LangidFixture, LabelQueriesAndInfo) {
    EXPECT_STREQ(ravlin_langid_label_code(model, 2), "fr");
    EXPECT_STREQ(ravlin_langid_label_name(model, 3), "Spanish");
    EXPECT_EQ(ravlin_langid_label_code(model, 4), nullptr);
    EXPECT_EQ(ravlin_langid_label_name(model, -1), nullptr);
    EXPECT_EQ(ravlin_langid_label_code(nullptr, 0), nullptr);
    // An alias answers with the label of its code, here "de" at 1.
    EXPECT_EQ(ravlin_langid_label_index(model, "deu"), 1);
    EXPECT_EQ(ravlin_langid_label_index(model, "es"), 3);
    // Differs from "es" only in case and so is unknown.
    EXPECT_EQ(ravlin_langid_label_index(model, "Es"), -1);
    EXPECT_EQ(ravlin_langid_label_index(model, nullptr), -1);
    EXPECT_EQ(ravlin_langid_label_index(nullptr, "en"), -1);
    ravlin_langid_info info;
    ravlin_langid_info_init(&info);
    ASSERT_EQ(ravlin_langid_get_info(model, &info), RAVLIN_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.n_labels, 4);
    // The limits of 8000 and 480000 samples, in milliseconds.
    EXPECT_EQ(info.min_audio_ms, 500);
    EXPECT_EQ(info.max_audio_ms, 30000);
    info.struct_size = 23;
    EXPECT_EQ(ravlin_langid_get_info(model, &info), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_langid_get_info(nullptr, &info), RAVLIN_ERR_INVALID_ARGUMENT);
    // A table that throws: -1 with the error logged.
    LogCapture log;
    // Switched on after loading, so the queries throw while the model itself is already up.
    fam.script.labels_throw = true;
    EXPECT_EQ(ravlin_langid_label_index(model, "en"), -1);
    EXPECT_TRUE(log.contains("ravlin_langid_label_index: caught backend exception: label table unavailable"));
    // struct_size was set to 23 above; left so, the call would stop at the size check and never
    // read the labels.
    ravlin_langid_info_init(&info);
    EXPECT_EQ(ravlin_langid_get_info(model, &info), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_langid_get_info: caught backend exception: label table unavailable"));
    // A run reads the labels before it scores, so it fails in the same way.
    EXPECT_EQ(run({}), RAVLIN_ERR_BACKEND);
    fam.script.labels_throw = false;
}

// Opens sessions on a model of another role, on one that serves this role, and on one loaded with
// the flag set.
TEST(LangidSession, InitChecks) {
    RoleFamily vad("orvik", RAVLIN_ROLE_VAD);
    ravlin_model* m = vad.load();
    ASSERT_NE(m, nullptr);
    // A non-null marker, never dereferenced: finding null afterwards proves that the refused init
    // wrote the output.
    ravlin_langid_session* s = reinterpret_cast<ravlin_langid_session*>(0x1);
    EXPECT_EQ(ravlin_langid_session_init(m, nullptr, &s), RAVLIN_ERR_ROLE_NOT_SERVED);
    EXPECT_EQ(s, nullptr);
    // Label queries have no status to return, so a model without the role gives the same null and
    // -1 as an unknown label.
    EXPECT_EQ(ravlin_langid_label_code(m, 0), nullptr);
    EXPECT_EQ(ravlin_langid_label_index(m, "en"), -1);
    ravlin_model_free(m);
    RoleFamily fam("ecapa_tdnn", RAVLIN_ROLE_LANGUAGE_ID);
    m = fam.load();
    ASSERT_NE(m, nullptr);
    ravlin_langid_session_params sp;
    ravlin_langid_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(ravlin_langid_session_init(m, &sp, &s), RAVLIN_OK);
    // Reads the session's own field to see that the requested thread count arrived.
    EXPECT_EQ(s->threads, 2);
    ravlin_langid_session_free(s);
    ravlin_model_free(m);
    m = fam.load(true);
    ASSERT_NE(m, nullptr);
    // This model loads and names the right role, yet the refusal is an invalid argument, not the
    // unserved-role status seen above.
    EXPECT_EQ(ravlin_langid_session_init(m, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_model_free(m);
}
