/*
 * Checks decoder prompts as exact id lists, along with language lookup, prefix encoding and the
 * check before a run. Model loads a synthetic header and keeps the vocabulary it was made from, so
 * expected ids are looked up by piece and not written as numbers. record() builds run parameters,
 * and prompt_of() takes them through three steps: resolving inputs, encoding the prefix in the
 * target language, building the prompt. Several case tables hold references to models declared
 * earlier in the same test, so those must outlive the table. Logged messages are caught with
 * capture() and compared word for word.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "arch/canary/canary_prompt.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/canary_fixture.h"

namespace fx = ravlin::fixtures;
namespace ca = ravlin::canary;
using namespace ravlin::encdec::test;
using Ids = std::vector<int32_t>;

namespace {

const Family<fx::CanaryGeometry, ca::CanaryHParams> family{fx::canary_gguf_keys, ca::read_canary_hparams,
                                                          ca::read_canary_header};

fx::CanaryGeometry with(const std::function<void(fx::CanaryGeometry&)>& f) { return family.with(f); }

// A loaded header and the ids its vocabulary gives the pieces.
struct Model {
    // A failed load is recorded as a test failure but construction goes on, so later mismatches in
    // the same test may just follow from it. The vocabulary is taken from the geometry alone, so
    // an edit that moves ids does not show in it.
    explicit Model(const fx::CanaryGeometry& g, const Edit& edit = {})
        : cv(fx::canary_vocab(g)), h(family.header(g, edit)) {
        EXPECT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
    }
    int32_t id(const std::string& piece) const { return cv.vocab.id(piece); }
    // The id of a word piece inside a language's block.
    int32_t word(size_t lang, const std::string& w) const {
        // The bytes are the word mark U+2581 that starts a word piece. The search runs from the
        // block's offset up to offset plus size, so a piece of the same text in another block is
        // not found. A missing word gives -1, which then shows up in the expected list.
        const std::string piece = "\xE2\x96\x81" + w;
        for (int32_t i = cv.offsets[lang]; i < cv.offsets[lang] + cv.sizes[lang]; ++i)
            if (cv.vocab.pieces[static_cast<size_t>(i)] == piece) return i;
        return -1;
    }
    const ca::CanaryHParams& hp() const { return h->hp; }
    const ravlin::Tokenizer& tok() const { return h->tok; }

    fx::CanaryVocab cv;
    std::unique_ptr<Header<ca::CanaryHParams>> h;
};

// The record keeps the pointers it is given, so the strings must outlive it; the literals in the
// tables do. Init runs first to give the fields not set here their defaults.
ravlin_run_params record(int32_t task, const char* lang, const char* target = nullptr, int32_t pnc = 0,
                         const char* prefix = nullptr) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.task = task;
    p.language = lang;
    p.target_language = target;
    p.pnc = pnc;
    p.prefix = prefix;
    return p;
}

// The prompt a run builds: inputs resolved, the prefix encoded in the target language.
Ids prompt_of(const Model& m, const ravlin_run_params* p) {
    // Encodes with in.target, which resolve_prompt_inputs sets to the source when nothing is
    // translated, so one call serves both uses.
    ca::PromptInputs in;
    EXPECT_EQ(ca::resolve_prompt_inputs(m.hp(), p, in, false), RAVLIN_OK);
    Ids prefix;
    EXPECT_EQ(ca::encode_canary2_prefix(m.tok(), m.hp(), p ? p->prefix : nullptr, in.target.c_str(), prefix),
              RAVLIN_OK);
    return ca::build_prompt(m.tok(), m.hp(), in, prefix);
}

constexpr int32_t T = RAVLIN_TASK_TRANSCRIBE;
constexpr int32_t X = RAVLIN_TASK_TRANSLATE;

}  // namespace

TEST(CanaryPrompt, Canary2IdLists) {
    const Model m(fx::CanaryGeometry::tiny());
    const Model sp(with([](auto& g) { g.single_sp = true; }));
    const auto tail = [&](int32_t pnc) {
        return Ids{pnc, m.id("<|noitn|>"), m.id("<|notimestamp|>"), m.id("<|nodiarize|>")};
    };
    // Spells out the fixed part of a canary2 prompt without calling the builder: three control
    // ids, two languages and the four switches, nine in all.
    const auto head = [&](const char* src, const char* tgt, int32_t pnc) {
        Ids ids = {m.id("<|startofcontext|>"), m.id("<|startoftranscript|>"), m.id("<|emo:undefined|>"),
                   m.id(std::string("<|") + src + "|>"), m.id(std::string("<|") + tgt + "|>")};
        const Ids t = tail(pnc);
        ids.insert(ids.end(), t.begin(), t.end());
        return ids;
    };
    const int32_t pnc = m.id("<|pnc|>"), nopnc = m.id("<|nopnc|>");
    // Takes the first list by value, so the helper extends a copy and calls can be nested.
    const auto plus = [](Ids a, const Ids& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        const Model& model;
        std::function<ravlin_run_params()> params;  // null: no record
        Ids expected;
    };
    const auto none = std::function<ravlin_run_params()>{};
    const std::vector<Case> cases = {
        {"no record", m, none, head("en", "en", pnc)},
        {"no language", m, [] { return record(T, nullptr); }, head("en", "en", pnc)},
        {"German", m, [] { return record(T, "de"); }, head("de", "de", pnc)},
        {"punctuation off", m, [] { return record(T, "de", nullptr, 1); }, head("de", "de", nopnc)},
        {"punctuation on", m, [] { return record(T, "de", nullptr, 2); }, head("de", "de", pnc)},
        {"a target is ignored without translation", m, [] { return record(T, "en", "de"); }, head("en", "en", pnc)},
        {"translate English to German", m, [] { return record(X, "en", "de"); }, head("en", "de", pnc)},
        {"translate without a target", m, [] { return record(X, "fr"); }, head("fr", "fr", pnc)},
        {"prefix in the source language", m, [] { return record(T, "en", nullptr, 0, "the cat"); },
         plus(head("en", "en", pnc), {m.word(0, "the"), m.word(0, "cat")})},
        {"prefix in the translation target", m, [] { return record(X, "en", "de", 0, "der hund"); },
         plus(head("en", "de", pnc), {m.word(1, "der"), m.word(1, "hund")})},
        {"empty prefix", m, [] { return record(T, "en", nullptr, 0, ""); }, head("en", "en", pnc)},
        {"one vocabulary starts with the word mark", sp, none,
         plus({sp.id("\xE2\x96\x81")}, head("en", "en", pnc))},
        {"one vocabulary, prefix from anywhere", sp, [] { return record(T, "de", nullptr, 0, "cat der"); },
         plus(plus({sp.id("\xE2\x96\x81")}, head("de", "de", pnc)), {sp.word(0, "cat"), sp.word(1, "der")})},
    };
    for (const auto& c : cases) {
        if (c.params) {
            const ravlin_run_params p = c.params();
            EXPECT_EQ(prompt_of(c.model, &p), c.expected) << c.what;
        } else {
            EXPECT_EQ(prompt_of(c.model, nullptr), c.expected) << c.what;
        }
    }
    // Ties the counts used by validate_run to the lists above: 3 + 2 + 4 ids, and one more for the
    // leading word mark.
    EXPECT_EQ(ca::canary2_prompt_head(m.hp()), 9);
    EXPECT_EQ(ca::canary2_prompt_head(sp.hp()), 10);
}

TEST(CanaryPrompt, CanaryIdLists) {
    const Model m(with([](auto& g) { g.prompt_format = "canary"; }));
    const int32_t sot = m.id("<|startoftranscript|>"), asr = m.id("<|transcribe|>"), ast = m.id("<|translate|>");
    const int32_t pnc = m.id("<|pnc|>"), nopnc = m.id("<|nopnc|>");
    const int32_t en = m.id("<|en|>"), de = m.id("<|de|>"), fr = m.id("<|fr|>");
    struct Case {
        const char* what;
        ravlin_run_params p;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"transcribe", record(T, nullptr), {sot, en, asr, en, pnc}},
        {"transcribe German without punctuation", record(T, "de", nullptr, 1), {sot, de, asr, de, nopnc}},
        {"translate", record(X, "en", "fr"), {sot, en, ast, fr, pnc}},
        {"translate without a target", record(X, "de"), {sot, de, ast, de, pnc}},
        {"a prefix has no place here", record(T, "en", nullptr, 0, "the"), {sot, en, asr, en, pnc}},
    };
    for (const auto& c : cases) {
        ca::PromptInputs in;
        ASSERT_EQ(ca::resolve_prompt_inputs(m.hp(), &c.p, in, false), RAVLIN_OK) << c.what;
        EXPECT_EQ(ca::build_prompt(m.tok(), m.hp(), in, {}), c.expected) << c.what;
    }
    // Called directly, without resolve_prompt_inputs, to reach mixes a run record does not give,
    // such as task "asr" with two languages.
    EXPECT_EQ(ca::build_prompt_canary(m.hp(), en, en, "asr", true), (Ids{sot, en, asr, en, pnc}));
    // Another task name picks the translation token only for differing languages.
    EXPECT_EQ(ca::build_prompt_canary(m.hp(), en, de, "asr", true), (Ids{sot, en, ast, de, pnc}));
    EXPECT_EQ(ca::build_prompt_canary(m.hp(), en, en, "translate", false), (Ids{sot, en, ast, en, nopnc}));
}

// Removes one special key at a time and looks at whether a prompt still comes out. The pattern
// follows the builders: a missing translation token is replaced by the transcription token, the
// canary2 layout has no task token at all, and the other dropped ids leave a gap that empties the
// whole list.
TEST(CanaryPrompt, MissingIdsGiveNoPrompt) {
    struct Case {
        const char* what;
        fx::CanaryGeometry g;
        const char* dropped;  // special-token key removed from the file
        std::string task;
        bool same_languages;
        bool expect_empty;
    };
    const auto canary = with([](auto& g) { g.prompt_format = "canary"; });
    const std::vector<Case> cases = {
        {"no translation token: transcription token", canary, "stt.canary.special.translate_id", "translate", true,
         false},
        {"no transcription token", canary, "stt.canary.special.transcribe_id", "asr", true, true},
        {"no punctuation token", canary, "stt.canary.special.pnc_id", "asr", true, true},
        {"canary2 without start of context", {}, "stt.canary.special.startofcontext_id", "asr", true, true},
        {"canary2 without noitn", {}, "stt.canary.special.noitn_id", "asr", true, true},
        {"canary2 without nodiarize", {}, "stt.canary.special.nodiarize_id", "asr", true, true},
        {"canary2 needs no task token", {}, "stt.canary.special.transcribe_id", "asr", true, false},
    };
    for (const auto& c : cases) {
        // An optional special key that is gone loads as -1, so the header still reads without
        // error and the gap is first noticed by the builder.
        const Model m(c.g, drop(c.dropped));
        ca::PromptInputs in;
        // Inputs are filled by hand to skip language resolution. pnc keeps its default of true,
        // which is why a missing pnc_id matters here and nopnc is not asked for.
        in.task = c.task;
        in.source_id = m.id("<|en|>");
        in.target_id = c.same_languages ? in.source_id : m.id("<|de|>");
        EXPECT_EQ(ca::build_prompt(m.tok(), m.hp(), in, {}).empty(), c.expect_empty) << c.what;
    }
    // An unknown format builds nothing.
    Model m(fx::CanaryGeometry::tiny());
    // Changed after loading, because the reader refuses a file with this format.
    m.h->hp.prompt_format = "canary3";
    EXPECT_TRUE(ca::build_prompt(m.tok(), m.hp(), ca::PromptInputs{}, {}).empty());
}

// Runs resolve_prompt_inputs on a model without a pair list and on one that lists two pairs, both
// with tokens for en, de and fr. Language tokens are tested before the pair, so an unknown code is
// reported as such and not as a missing pair.
TEST(CanaryPrompt, LanguagesAndPairs) {
    const Model open(fx::CanaryGeometry::tiny());
    const Model paired(with([](auto& g) { g.translation_pairs = {"en>de", "de>en"}; }));
    struct Case {
        const char* what;
        const Model& m;
        ravlin_run_params p;
        bool log;
        ravlin_status status;
        // Empty when nothing should be logged, which is so on success and also for a refusal with
        // log off.
        const char* line;
    };
    const std::vector<Case> cases = {
        {"any pair without a list", open, record(X, "fr", "de"), true, RAVLIN_OK, ""},
        {"listed pair", paired, record(X, "en", "de"), true, RAVLIN_OK, ""},
        {"transcription needs no pair", paired, record(T, "fr"), true, RAVLIN_OK, ""},
        {"unlisted pair", paired, record(X, "en", "fr"), true, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'en>fr' is not advertised"},
        {"reversed pair", paired, record(X, "de", "fr"), true, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'de>fr' is not advertised"},
        {"source without a token", open, record(T, "es"), true, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'es' has no token id (model supports 3 langs)"},
        {"codes are case-sensitive", open, record(T, "EN"), true, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'EN' has no token id (model supports 3 langs)"},
        {"target without a token", open, record(X, "en", "it"), true, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'it' has no token id (model supports 3 langs)"},
        {"silent for batches", paired, record(X, "en", "fr"), false, RAVLIN_ERR_UNSUPPORTED_LANGUAGE, ""},
    };
    for (const auto& c : cases) {
        ca::PromptInputs in;
        const Outcome o = capture([&] { return ca::resolve_prompt_inputs(c.m.hp(), &c.p, in, c.log); });
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.error, c.line) << c.what;
    }

    EXPECT_EQ(ca::find_language_id(open.hp(), "de"), open.id("<|de|>"));
    EXPECT_EQ(ca::find_language_id(open.hp(), nullptr), -1);
    // "d" is a prefix of "de" and must not match.
    EXPECT_EQ(ca::find_language_id(open.hp(), "d"), -1);
    // With no list the codes are not looked at, so even null is allowed.
    EXPECT_TRUE(ca::translation_pair_allowed(open.hp(), nullptr, nullptr));
    EXPECT_TRUE(ca::translation_pair_allowed(paired.hp(), "de", "en"));
    EXPECT_FALSE(ca::translation_pair_allowed(paired.hp(), "", "de"));
    EXPECT_FALSE(ca::translation_pair_allowed(paired.hp(), "en", nullptr));
    // Joins to "en>>de", which is not in the list.
    EXPECT_FALSE(ca::translation_pair_allowed(paired.hp(), "en>", "de"));
}

TEST(CanaryPrompt, PrefixEncoding) {
    const Model m(fx::CanaryGeometry::tiny());
    const Model sp(with([](auto& g) { g.single_sp = true; }));
    // "en" listed twice: its last entry (the German block) wins.
    const Model twice(fx::CanaryGeometry::tiny(), [](fx::GgufWriter& w) {
        // All three lists get three entries, since lists of unequal length are dropped as a table.
        // The third entry gives "en" the German block, so "der" encodes to an id from that block
        // though the language says English.
        const fx::CanaryVocab cv = fx::canary_vocab(fx::CanaryGeometry::tiny());
        w.set_arr_str("stt.canary.tokenizer.lang_codes", {"en", "de", "en"});
        w.set_arr_i32("stt.canary.tokenizer.lang_offsets", {cv.offsets[0], cv.offsets[1], cv.offsets[1]});
        w.set_arr_i32("stt.canary.tokenizer.lang_sizes", {cv.sizes[0], cv.sizes[1], cv.sizes[1]});
    });
    // Shortening the sizes costs the whole table, so even "en" has no block left and a prefix in
    // it is refused.
    const Model dropped(fx::CanaryGeometry::tiny(), shorten("stt.canary.tokenizer.lang_sizes"));
    const int32_t unk = m.id("<unk>");
    struct Case {
        const char* what;
        const Model& model;
        const char* prefix;
        const char* lang;
        ravlin_status status;
        Ids ids;
        std::string line;
    };
    // An empty prefix succeeds with the unknown language "xx" because it returns before the table
    // is searched. A non-empty one meets the plain-text check first, then the language, then the
    // encoder, where a word outside the block comes out as the unknown piece and not as an error.
    const std::vector<Case> cases = {
        {"no prefix", m, nullptr, "en", RAVLIN_OK, {}, ""},
        {"empty prefix", m, "", "xx", RAVLIN_OK, {}, ""},
        {"English words", m, "the cat", "en", RAVLIN_OK, {m.word(0, "the"), m.word(0, "cat")}, ""},
        {"spaces squeezed", m, "  the   cat ", "en", RAVLIN_OK, {m.word(0, "the"), m.word(0, "cat")}, ""},
        {"German words stay in their block", m, "der hund", "de", RAVLIN_OK, {m.word(1, "der"), m.word(1, "hund")},
         ""},
        {"words of another block are unknown", m, "der", "en", RAVLIN_OK, {unk}, ""},
        {"one vocabulary", sp, "chat the", "de", RAVLIN_OK, {sp.word(2, "chat"), sp.word(0, "the")}, ""},
        {"last entry of a repeated code", twice, "der", "en", RAVLIN_OK, {twice.word(1, "der")}, ""},
        {"language outside the table", m, "the", "es", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, {},
         "canary run: no tokenizer for prefix language 'es'"},
        {"no table", dropped, "the", "en", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, {},
         "canary run: no tokenizer for prefix language 'en'"},
        {"control-token text", m, "the <|pnc|>", "en", RAVLIN_ERR_INVALID_ARGUMENT, {},
         "prefix contains the control token \"<|pnc|>\" (id " + std::to_string(m.id("<|pnc|>")) +
             "); control tokens are not accepted in prompting text"},
    };
    for (const auto& c : cases) {
        // A leftover id, so a case that expects an empty list proves out was cleared.
        Ids out = {99};
        const Outcome o =
            capture([&] { return ca::encode_canary2_prefix(c.model.tok(), c.model.hp(), c.prefix, c.lang, out); });
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.error, c.line) << c.what;
        // After a refusal the content of out is left open, so nothing is asserted about it.
        if (c.status == RAVLIN_OK) {
            EXPECT_EQ(out, c.ids) << c.what;
        }
    }
}

TEST(CanaryPrompt, RunValidation) {
    const Model m(fx::CanaryGeometry::tiny());  // decoder context 64
    const Model sp(with([](auto& g) { g.single_sp = true; }));
    const Model v1(with([](auto& g) { g.prompt_format = "canary"; }));
    struct Case {
        const char* what;
        const Model& model;
        ravlin_run_params p;
        int32_t n_ctx;
        ravlin_status status;
        const char* line;
    };
    // A canary2 prompt needs 9 tokens before the prefix. With n_ctx 10, "the" makes exactly 10 and
    // fits, while "the cat" makes 11 and does not; one shared vocabulary adds the word mark, so
    // "the" alone is already 11. With an n_ctx of 5 the first cases still pass, because without a
    // prefix to encode the size is not compared at all.
    const std::vector<Case> cases = {
        {"no prefix", m, record(T, "en"), 5, RAVLIN_OK, ""},
        {"empty prefix", m, record(T, "en", nullptr, 0, ""), 5, RAVLIN_OK, ""},
        {"other format", v1, record(T, "es", nullptr, 0, "anything"), 5, RAVLIN_OK, ""},
        {"ctx - 9 prefix ids fit", m, record(T, "en", nullptr, 0, "the"), 10, RAVLIN_OK, ""},
        {"one more does not", m, record(T, "en", nullptr, 0, "the cat"), 10, RAVLIN_ERR_INVALID_ARGUMENT,
         "canary run: a 11-token decoder prompt does not fit the 10-token decoder context; shorten the transcript "
         "prefix or raise ravlin_session_params.n_ctx"},
        {"one vocabulary needs ten", sp, record(T, "en", nullptr, 0, "the"), 10, RAVLIN_ERR_INVALID_ARGUMENT,
         "canary run: a 11-token decoder prompt does not fit the 10-token decoder context; shorten the transcript "
         "prefix or raise ravlin_session_params.n_ctx"},
        {"n_ctx 0 is the model's context", m, record(T, "en", nullptr, 0, "the cat"), 0, RAVLIN_OK, ""},
        {"n_ctx above the model's context", m, record(T, "en", nullptr, 0, "the cat"), 1000, RAVLIN_OK, ""},
        {"prefix language of a translation is the target", m, record(X, "en", "de", 0, "der"), 0, RAVLIN_OK, ""},
        {"prefix language outside the table", m, record(X, "en", "es", 0, "the"), 0, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: no tokenizer for prefix language 'es'"},
        {"no language means English", m, record(T, nullptr, nullptr, 0, "the"), 0, RAVLIN_OK, ""},
    };
    for (const auto& c : cases) {
        const Outcome o = capture([&] { return ca::validate_run(c.model.tok(), c.model.hp(), &c.p, c.n_ctx); });
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.error, c.line) << c.what;
    }
    // No record means no prefix, so even a context of one token is accepted.
    EXPECT_EQ(ca::validate_run(m.tok(), m.hp(), nullptr, 1), RAVLIN_OK);

    // A 64-position context holds a prefix of 55 ids and no more.
    std::string text;
    // Each "the " gives one id and the trailing space none: 55 plus the 9 tokens in front is 64,
    // exactly the context.
    for (int i = 0; i < 55; ++i) text += "the ";
    ravlin_run_params p = record(T, "en", nullptr, 0, text.c_str());
    EXPECT_EQ(ca::validate_run(m.tok(), m.hp(), &p, 0), RAVLIN_OK);
    text += "cat";
    // Appending may move the string's buffer, so the pointer in the record has to be taken again
    // before use. The text now gives 56 ids, 65 tokens in all, one too many.
    p.prefix = text.c_str();
    EXPECT_EQ(capture([&] { return ca::validate_run(m.tok(), m.hp(), &p, 0); }).status, RAVLIN_ERR_INVALID_ARGUMENT);
}
