/*
 * Checks the prompt builder, the run check and the context arithmetic against tables of cases. A
 * Request collects options through chained setters, params_of turns it into run parameters that
 * point back into it, and build passes these to build_granite_affixes while capturing the log. The
 * model comes from header(), made from a fixture geometry in which a case changes only what it
 * needs. Expected prompts are written as plain text and encoded with that same model's tokenizer,
 * so the tests hold no token ids. The budget, capacity and context functions take plain numbers
 * and are called directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arch/granite/granite_prompt.h"
#include "arch/granite/granite_test_support.h"
#include "core/seams/test_files.h"

namespace fx = ravlin::fixtures;
namespace gr = ravlin::granite;
using gr::test::header;
using gr::test::ids_of;
using gr::test::with;
using ravlin::RecognitionResult;

namespace {

const char* const k_plus = "granite-speech-4.1-2b-plus";
const char* const k_2b = "granite-speech-4.1-2b";
// Expected for the default fixture and for the 2b variant; only the plus variant swaps it for the
// text below.
const std::string k_system = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
// The dates in it are fixed prompt text, so the expected ids do not change with the day the test
// runs.
const std::string k_plus_system =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
// Has no leading blank: the plain plus case adds one itself, and the plus sentence with keywords
// starts with a capital letter, so that one is spelled out in its case.
const std::string k_generic = "can you transcribe the speech into a written format?";
// The leading blank belongs to the expected sentence, as it does in k_saa_instruction; losing it
// would change the ids.
const std::string k_words =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";

// Stops right after the user role is opened, because the audio positions come next and the task
// sentence follows them.
std::string role_prefix(const std::string& system) {
    return "<|start_of_role|>system<|end_of_role|>" + system + "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>";
}
// Ends with the assistant role open and no end marker. Text appended to it therefore becomes the
// start of the answer, which is how the transcript prefix case builds its expectation.
std::string role_suffix(const std::string& sentence) {
    return sentence + "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";
}

// The defaults describe plain transcription. Strings are held as bare pointers, which the cases
// fill with literals; the setters return the object itself, so a chain on a temporary is copied
// when it initialises a table entry.
struct Request {
    int32_t task = RAVLIN_TASK_TRANSCRIBE;
    const char* target = nullptr;
    int32_t timestamps = RAVLIN_TIMESTAMPS_AUTO;
    // Default is a third state beside on and off: the generic case stays plain on the same model
    // that gives speaker attribution once the switch is on.
    int32_t diarize = RAVLIN_SWITCH_DEFAULT;
    std::vector<const char*> terms;
    const char* prefix = nullptr;

    // Called without an argument it leaves the target null, which gives the case of a translation
    // with no target; an empty string is a separate case.
    Request& translate(const char* to = nullptr) {
        task = RAVLIN_TASK_TRANSLATE;
        target = to;
        return *this;
    }
    Request& times(int32_t kind) {
        timestamps = kind;
        return *this;
    }
    Request& speakers(int32_t sw = RAVLIN_SWITCH_ON) {
        diarize = sw;
        return *this;
    }
    // An empty string in the list is kept here and counted in n_vocabulary; leaving it out of the
    // prompt is the builder's work.
    Request& vocabulary(std::vector<const char*> list) {
        terms = std::move(list);
        return *this;
    }
    Request& continuing(const char* text) {
        prefix = text;
        return *this;
    }
};

// Run parameters that point into `r`, which must outlive them.
ravlin_run_params params_of(const Request& r) {
    // Initialised first, then overwritten, so fields that no request sets keep the library's
    // defaults.
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.task = r.task;
    p.target_language = r.target;
    p.timestamps = r.timestamps;
    p.diarize = r.diarize;
    // The data pointer of an empty vector is unspecified, so an empty list is passed as null
    // together with a count of 0.
    p.vocabulary = r.terms.empty() ? nullptr : r.terms.data();
    p.n_vocabulary = static_cast<int32_t>(r.terms.size());
    p.prefix = r.prefix;
    return p;
}

struct Built {
    ravlin_status status = RAVLIN_OK;
    std::vector<int32_t> prefix, suffix;
    // A token count cannot be negative, so a -1 left after the call shows that the builder did not
    // write to it.
    int32_t fitted = -1;
    std::vector<std::pair<int, std::string>> log;
};

// Affixes of the request; a null request builds them without run parameters.
Built build(const gr::GraniteModel& m, const Request* r, int32_t budget = 1000) {
    // Must be declared before p and live as long, since p points into whichever request was
    // chosen.
    const Request none;
    const ravlin_run_params p = params_of(r ? *r : none);
    Built b;
    // Has to exist before the call to catch its messages; the lines are copied into the result
    // before the capture ends.
    ravlin::test_seams::LogCapture log;
    b.status = gr::build_granite_affixes(m, r ? &p : nullptr, budget, b.prefix, b.suffix, &b.fitted);
    b.log = log.lines();
    return b;
}
// Lets a test pass a temporary request: it lives until the call returns, and the result holds no
// pointer into it.
Built build(const gr::GraniteModel& m, const Request& r, int32_t budget = 1000) { return build(m, &r, budget); }

}  // namespace

// Every task on every variant, in both layouts: the ids are the chat pieces
// and the encoding of exactly the expected texts.
TEST(GranitePrompt, AffixesForEveryTaskVariantAndLayout) {
    struct Case {
        const char* what;
        fx::GraniteGeometry g;
        Request r;
        std::string prefix, suffix;
        int32_t fitted;  // -1: left untouched
        // Comes last and has a default, so the other cases can leave it out.
        bool no_params = false;
    };
    const auto variant = [](const char* v) { return with([v](auto& g) { g.variant = v; }); };
    // Clears the chat template first and then applies the change, so a case can combine the plain
    // layout with, say, another variant.
    const auto plain = [](auto change) {
        return with([change](auto& g) {
            g.chat_template.clear();
            change(g);
        });
    };
    // Shared by the default and the plus case: unlike the transcription sentence, the translation
    // sentence gets no leading blank on plus.
    const std::string tr_de = "translate the speech to German.";
    // The fitted counts follow the text: " Keywords: alpha" is 16 characters and 16 tokens here,
    // and ", beta" brings it to 22. The empty term between alpha and beta leaves no separator
    // behind. The role layout needs both a template with the role piece and a vocabulary with the
    // role pieces; when either is missing, the plain layout is expected, which has no system text
    // even on plus.
    const std::vector<Case> cases = {
        {"generic transcription", {}, {}, role_prefix(k_system), role_suffix(k_generic), -1},
        {"no run parameters are plain transcription too", {}, {}, role_prefix(k_system), role_suffix(k_generic), -1, true},
        {"plus variant", variant(k_plus), {}, role_prefix(k_plus_system), role_suffix(" " + k_generic), -1},
        {"2b variant", variant(k_2b), {}, role_prefix(k_system),
         role_suffix("transcribe the speech with proper punctuation and capitalization."), -1},
        {"translation, code in any case", {}, Request().translate("Deu"), role_prefix(k_system),
         role_suffix(tr_de), -1},
        {"translation on plus", variant(k_plus), Request().translate("zh-CN"), role_prefix(k_plus_system),
         role_suffix("translate the speech to Mandarin."), -1},
        {"word timestamps", {}, Request().times(RAVLIN_TIMESTAMPS_WORD), role_prefix(k_system), role_suffix(k_words),
         -1},
        {"word timestamps on a model without them are plain", with([](auto& g) { g.word_timestamps = false; }),
         Request().times(RAVLIN_TIMESTAMPS_WORD), role_prefix(k_system), role_suffix(k_generic), -1},
        {"speaker attribution", {}, Request().speakers(), role_prefix(k_system),
         role_suffix(gr::k_saa_instruction), -1},
        {"speaker attribution on a model without it is plain",
         with([](auto& g) { g.speaker_diarization = false; }), Request().speakers(), role_prefix(k_system),
         role_suffix(k_generic), -1},
        {"keywords on plus", variant(k_plus), Request().vocabulary({"alpha", "beta"}), role_prefix(k_plus_system),
         role_suffix(" Can you transcribe the speech into a written format? Keywords: alpha, beta"), 22},
        {"keywords, generic", {}, Request().vocabulary({"alpha", "", "beta"}), role_prefix(k_system),
         role_suffix(k_generic + " Keywords: alpha, beta"), 22},
        {"keywords with translation on 2b", variant(k_2b), Request().translate("fr").vocabulary({"alpha"}),
         role_prefix(k_system), role_suffix("translate the speech to French. Keywords: alpha"), 16},
        {"keywords dropped with translation elsewhere", variant(k_plus),
         Request().translate("de").vocabulary({"alpha"}), role_prefix(k_plus_system), role_suffix(tr_de), -1},
        {"keywords dropped with word timestamps", {}, Request().times(RAVLIN_TIMESTAMPS_WORD).vocabulary({"alpha"}),
         role_prefix(k_system), role_suffix(k_words), -1},
        {"keywords dropped with speaker attribution", {}, Request().speakers().vocabulary({"alpha"}),
         role_prefix(k_system), role_suffix(gr::k_saa_instruction), -1},
        {"transcript prefix", {}, Request().continuing("Hello there"), role_prefix(k_system),
         role_suffix(k_generic) + "Hello there", -1},
        {"plain layout without a template", plain([](auto&) {}), {}, "USER: ", k_generic + "\n ASSISTANT:", -1},
        {"plain layout, template without the role piece",
         with([](auto& g) { g.chat_template = "{{ messages }} and more than seventeen characters"; }), {}, "USER: ",
         k_generic + "\n ASSISTANT:", -1},
        {"plain layout without role pieces", with([](auto& g) { g.role_pieces = false; }), {}, "USER: ",
         k_generic + "\n ASSISTANT:", -1},
        {"plain layout, plus variant with keywords", plain([](auto& g) { g.variant = k_plus; }),
         Request().vocabulary({"alpha", "beta"}), "USER: ",
         " Can you transcribe the speech into a written format? Keywords: alpha, beta\n ASSISTANT:", 22},
        {"plain layout, translation", plain([](auto&) {}), Request().translate("en"), "USER: ",
         "translate the speech to English.\n ASSISTANT:", -1},
        {"plain layout carries the transcript prefix", plain([](auto&) {}), Request().continuing("Hi"), "USER: ",
         k_generic + "\n ASSISTANT:Hi", -1},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g);
        // Stops the test at once, since the ids below are meaningless if the fixture model did not
        // load.
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.what << ": " << h->outcome.error;
        const Built b = build(h->model, c.no_params ? nullptr : &c.r);
        ASSERT_EQ(b.status, RAVLIN_OK) << c.what;
        // Encoded per case with the case's own tokenizer, because the geometries differ in which
        // control pieces they have.
        EXPECT_EQ(b.prefix, ids_of(h->model.tok, c.prefix)) << c.what;
        EXPECT_EQ(b.suffix, ids_of(h->model.tok, c.suffix)) << c.what;
        EXPECT_EQ(b.fitted, c.fitted) << c.what;
    }
}

// Dropping keywords is no failure: the status stays OK and a single warning gives the number of
// terms passed in. Translation has its own wording, while word timestamps and speaker attribution
// share one.
TEST(GranitePrompt, DroppedKeywordsAreNamedInAWarning) {
    struct Case {
        fx::GraniteGeometry g;
        Request r;
        const char* warning;
    };
    const Case cases[] = {
        {with([](auto& g) { g.variant = k_plus; }), Request().translate("de").vocabulary({"a", "b"}),
         "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"},
        {{}, Request().times(RAVLIN_TIMESTAMPS_WORD).vocabulary({"a"}),
         "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); "
         "ignoring 1 term(s)"},
        {{}, Request().speakers().vocabulary({"a", "b", "c"}),
         "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); "
         "ignoring 3 term(s)"},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g);
        const Built b = build(h->model, c.r);
        EXPECT_EQ(b.status, RAVLIN_OK);
        // An assertion rather than an expectation, because the next lines read the first entry.
        ASSERT_EQ(b.log.size(), 1u) << c.warning;
        EXPECT_EQ(b.log[0].first, RAVLIN_LOG_WARN);
        EXPECT_EQ(b.log[0].second, c.warning);
    }
}

// Terms are fitted whole and in order. With a budget of 20, alpha takes 16 tokens with its label
// and fits, but alpha and beta together need 22, so beta is left out.
TEST(GranitePrompt, KeywordsFitTheBudget) {
    const auto h = header({});
    // " Keywords: alpha" is 16 characters; the second term needs 7 more.
    const Built one = build(h->model, Request().vocabulary({"alpha", "beta"}), 20);
    ASSERT_EQ(one.status, RAVLIN_OK);
    EXPECT_EQ(one.suffix, ids_of(h->model.tok, role_suffix(k_generic + " Keywords: alpha")));
    EXPECT_EQ(one.fitted, 16);
    // A budget of 5 cannot hold even the first term, so the label disappears too and the sentence
    // is the plain one. The count then stays at -1 instead of becoming 0.
    const Built none = build(h->model, Request().vocabulary({"alpha"}), 5);
    ASSERT_EQ(none.status, RAVLIN_OK);
    EXPECT_EQ(none.suffix, ids_of(h->model.tok, role_suffix(k_generic)));
    EXPECT_EQ(none.fitted, -1);
}

// The builder makes these checks itself and does not rely on run_validate having run. The two can
// answer differently: speakers with word timestamps is an invalid argument here but an unsupported
// timestamp kind there.
TEST(GranitePrompt, RequestsThePromptCannotCarry) {
    struct Case {
        const char* what;
        Request r;
        const char* message;
    };
    const Case cases[] = {
        {"translation without a target", Request().translate(), "granite: translate task requires --target-language"},
        {"translation with an empty target", Request().translate(""),
         "granite: translate task requires --target-language"},
        {"a target that is not offered", Request().translate("NL"), "granite: target_language 'NL' is not advertised"},
        {"speakers and word timestamps", Request().times(RAVLIN_TIMESTAMPS_WORD).speakers(),
         "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
        {"a prefix with word timestamps", Request().times(RAVLIN_TIMESTAMPS_WORD).continuing("so"),
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
        {"a prefix with translation", Request().translate("de").continuing("so"),
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
    };
    // The default model offers word timestamps, speaker attribution and translation, so each
    // refusal comes from the request and not from a missing feature.
    const auto h = header({});
    for (const Case& c : cases) {
        const Built b = build(h->model, c.r);
        EXPECT_EQ(b.status, RAVLIN_ERR_INVALID_ARGUMENT) << c.what;
        ASSERT_FALSE(b.log.empty()) << c.what;
        // Looks at the last line, so other messages may come before the error.
        EXPECT_EQ(b.log.back().first, RAVLIN_LOG_ERROR) << c.what;
        EXPECT_EQ(b.log.back().second, c.message) << c.what;
    }
    // A prefix holding a control piece's text is refused by the plain-text check.
    const Built control = build(h->model, Request().continuing("x <|pad|>"));
    EXPECT_EQ(control.status, RAVLIN_ERR_INVALID_ARGUMENT);
    // Only the presence of a message is checked, as its wording is not the prompt builder's own.
    EXPECT_FALSE(control.log.empty());
}

// Two-letter codes, both three-letter forms (deu and ger) and English names are accepted in any
// case. Every Chinese code offered maps to Mandarin, but zh-tw is refused, and so is a language's
// name for itself, such as deutsch.
TEST(GranitePrompt, TranslationTargets) {
    const std::pair<const char*, const char*> cases[] = {
        {"de", "German"},    {"DE", "German"},     {"Deu", "German"},       {"ger", "German"},
        {"fre", "French"},   {"french", "French"}, {"spa", "Spanish"},      {"PT", "Portuguese"},
        {"jpn", "Japanese"}, {"ita", "Italian"},   {"zh", "Mandarin"},      {"cmn", "Mandarin"},
        {"Chinese", "Mandarin"}, {"eng", "English"}, {"nl", nullptr},       {"", nullptr},
        {"zh-tw", nullptr},  {"deutsch", nullptr},
    };
    for (const auto& [code, name] : cases) {
        const char* got = gr::translation_language_name(code);
        // EXPECT_STREQ compares the characters, not the addresses, and also fails on an unexpected
        // null.
        if (name)
            EXPECT_STREQ(got, name) << code;
        else
            EXPECT_EQ(got, nullptr) << code;
    }
}

// The last field tells whether the transcript prefix message must appear, which separates that
// refusal from the others with the same status. On a model without speaker attribution the diarize
// switch has no effect, so a prefix beside it passes.
TEST(GranitePrompt, RunValidation) {
    struct Case {
        const char* what;
        bool diarization_model;
        Request r;
        ravlin_status status;
        bool message;
    };
    const Case cases[] = {
        {"plain", true, {}, RAVLIN_OK, false},
        {"prefix", true, Request().continuing("so"), RAVLIN_OK, false},
        {"prefix with word timestamps", true, Request().times(RAVLIN_TIMESTAMPS_WORD).continuing("so"),
         RAVLIN_ERR_INVALID_ARGUMENT, true},
        {"prefix with speakers", true, Request().speakers().continuing("so"), RAVLIN_ERR_INVALID_ARGUMENT,
         true},
        {"prefix with diarize on a model without it", false, Request().speakers().continuing("so"), RAVLIN_OK,
         false},
        {"speakers with translation", true, Request().translate("de").speakers(),
         RAVLIN_ERR_INVALID_ARGUMENT, false},
        {"speakers with segment times", true, Request().times(RAVLIN_TIMESTAMPS_SEGMENT).speakers(),
         RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS, false},
        {"speakers with word times", true, Request().times(RAVLIN_TIMESTAMPS_WORD).speakers(),
         RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS, false},
        {"speakers with token times", true, Request().times(RAVLIN_TIMESTAMPS_TOKEN).speakers(),
         RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS, false},
        {"speakers with no or automatic times", true, Request().times(RAVLIN_TIMESTAMPS_NONE).speakers(),
         RAVLIN_OK, false},
        {"diarize off", true, Request().times(RAVLIN_TIMESTAMPS_SEGMENT).speakers(RAVLIN_SWITCH_OFF), RAVLIN_OK,
         false},
    };
    for (const Case& c : cases) {
        const auto h = header(with([&](auto& g) { g.speaker_diarization = c.diarization_model; }));
        ravlin_session s;
        s.model = &h->model;
        const ravlin_run_params p = params_of(c.r);
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(gr::run_validate(&s, p), c.status) << c.what;
        EXPECT_EQ(log.contains("granite: a transcript prefix is supported in plain transcription only"), c.message)
            << c.what;
        // The session only borrows the model owned by h, so the pointer is taken back before the
        // session is destroyed. The checks above are expectations, so this line is reached even
        // when one fails.
        s.model = nullptr;
    }
    // Without a model there is nothing to check against: the same prefix with word timestamps that
    // is refused above passes here, and so does a null session.
    ravlin_session bare;
    EXPECT_EQ(gr::run_validate(&bare, params_of(Request().continuing("x").times(RAVLIN_TIMESTAMPS_WORD))), RAVLIN_OK);
    EXPECT_EQ(gr::run_validate(nullptr, params_of({})), RAVLIN_OK);
}

TEST(GranitePrompt, OutputBudget) {
    const auto timed = header({});  // 100 ms per audio position
    // A window size of 0 still loads but leaves the duration of an audio position unknown, so the
    // estimate falls back to one token per position.
    const auto untimed = header(with([](auto& g) { g.window_size = 0; }));
    const auto wordless = header(with([](auto& g) { g.word_timestamps = false; }));
    ASSERT_EQ(untimed->outcome.status, RAVLIN_OK);
    // The temporary requests are gone after these two statements; the parameters do not point into
    // them, as no terms, target or prefix were set.
    const ravlin_run_params plain = params_of({});
    const ravlin_run_params words = params_of(Request().times(RAVLIN_TIMESTAMPS_WORD));
    struct Case {
        const gr::GraniteModel* m;
        const ravlin_run_params* p;
        int32_t n_audio, tokens;
    };
    // Word timestamps triple the estimate, 12 to 36 for one second, or 10 to 30 without a known
    // duration. In the last case 2000000000 positions of 100 ms would need 2400000000 tokens,
    // which is held at the largest 32-bit value instead of wrapping.
    const Case cases[] = {
        {&timed->model, &plain, 0, 0},       {&timed->model, &plain, -4, 0},
        {&timed->model, &plain, 10, 12},     // one second: 12 tokens
        {&timed->model, &plain, 7, 8},       // 0.7 s: 8.4 truncated
        {&timed->model, nullptr, 10, 12},    {&timed->model, &words, 10, 36},
        {&untimed->model, &plain, 10, 10},   {&untimed->model, &words, 10, 30},
        {&wordless->model, &words, 10, 12},  // the model gives no word times
        {&timed->model, &plain, 2000000000, 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gr::granite_predicted_tokens(*c.m, c.p, c.n_audio), c.tokens) << c.n_audio;
}

TEST(GranitePrompt, RunContextArithmetic) {
    ravlin::test_seams::LogCapture log;
    // C = T_prompt + 255 leaves no room; + 256 runs.
    EXPECT_EQ(gr::check_output_room(90, 45, 90 + 45 + 255), RAVLIN_ERR_AUDIO_TOO_LONG);
    // Guards the read of the first line and shows that a refusal logs exactly once.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second,
              "granite run: input too long — 90 audio + 45 prompt tokens leave no room for output within the "
              "390-token context (need 391). Shorten the audio (see ravlin_capabilities.max_audio_ms), split it "
              "into segments, or shorten the transcript prefix.");
    EXPECT_EQ(gr::check_output_room(90, 45, 90 + 45 + 256), RAVLIN_OK);
    // Without this the first line would still be the single run's message, and the batch check
    // would compare against it.
    log.clear();
    // 300 - 135 leaves 165 positions, below the 256 needed. The batch wording names the utterance
    // and drops the advice about the transcript prefix.
    EXPECT_EQ(gr::check_output_room(90, 45, 300, 2), RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(log.lines().at(0).second,
              "granite run_batch: utterance 2 input too long — 90 audio + 45 prompt tokens leave no room for output "
              "within the 300-token context (need 391). Shorten the audio (see ravlin_capabilities.max_audio_ms) or "
              "split it.");

    struct Budget {
        int32_t predicted, C, T_prompt, budget;
    };
    // In order: 12 is raised to 256; 900 fits and is kept; 900 is cut to 1000 - 200 = 800; the
    // room of 200 wins over the minimum of 256; and a prompt longer than the context gives 0, not
    // -100.
    for (const Budget& b : {Budget{12, 4096, 200, 256}, Budget{900, 4096, 200, 900}, Budget{900, 1000, 200, 800},
                            Budget{12, 400, 200, 200}, Budget{12, 100, 200, 0}})
        EXPECT_EQ(gr::output_budget(b.predicted, b.C, b.T_prompt), b.budget) << b.predicted << "/" << b.C;

    struct Capacity {
        int32_t C, T_prompt, budget, rows;
    };
    // 200 + 256 = 456 rounds up to 512, while 256 is already a multiple and stays; one position
    // more needs 512. The limit C applies before the rounding, so 1000 becomes 1024 and the cache
    // may have more rows than C.
    for (const Capacity& c : {Capacity{4096, 200, 256, 512}, Capacity{4096, 0, 256, 256}, Capacity{4096, 1, 256, 512},
                              Capacity{1000, 700, 300, 1024}, Capacity{4096, 3900, 196, 4096}})
        EXPECT_EQ(gr::kv_capacity(c.C, c.T_prompt, c.budget), c.rows) << c.T_prompt << "+" << c.budget;

    struct Batch {
        int32_t C;
        int64_t needed;
        int32_t rows;
    };
    // Sizes double from 1024, so 1025 needs 2048 and 3000 needs 4096. Here C applies last, unlike
    // in kv_capacity: 2048 is cut to 1500, and even the smallest size is cut to 800. With 5000
    // needed and C at 4096 the result is smaller than the need, so fitting the prompt has to be
    // checked separately.
    for (const Batch& b : {Batch{4096, 1024, 1024}, Batch{4096, 1025, 2048}, Batch{4096, 3000, 4096},
                           Batch{1500, 1025, 1500}, Batch{800, 300, 800}, Batch{4096, 5000, 4096}})
        EXPECT_EQ(gr::batch_kv_capacity(b.C, b.needed), b.rows) << b.C << "/" << b.needed;

    const auto h = header({});
    // A session cap of 0 means no cap, so the model's own 4096 applies. A cap can lower that
    // limit, as 1000 does, but 5000 cannot raise it.
    EXPECT_EQ(gr::granite_context_limit(h->model.hparams, 0), 4096);
    EXPECT_EQ(gr::granite_context_limit(h->model.hparams, 1000), 1000);
    EXPECT_EQ(gr::granite_context_limit(h->model.hparams, 5000), 4096);
}
