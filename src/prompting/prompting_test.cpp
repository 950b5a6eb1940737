/*
 * Tests the prompting helpers with a small vocabulary in which text encodes byte by byte apart
 * from one merge, so expected ids come from strings and budgets can be counted in characters.
 * Captured log lines are compared along with statuses and outputs, which makes the message wording
 * part of what is tested. The table-driven tests give each case an empty capture, so a case sees
 * only its own messages.
 */
#include "prompting/prompting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompting/test_vocab.h"

using ravlin::prompting::FittedPrompt;
using ravlin::prompting::TermsFormat;
using ravlin::test::LogCapture;
using ravlin::test::TestVocab;
using Ids = std::vector<int32_t>;

namespace {

// The leading space counts towards a budget: a first term "aa" costs 3 tokens, not 2.
const TermsFormat k_list{" ", ", ", ""};

// Holds for text without the "qz" merge, where a byte's id is its value. Reading through unsigned
// char keeps bytes from 0x80 up from turning into negative ids.
Ids bytes_of(const std::string& s) {
    Ids out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

}  // namespace

TEST(Prompting, TermsStripJoinAndRendering) {
    const char* vocab[] = {"alpha", nullptr, "", "beta", "gamma"};
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    EXPECT_TRUE(ravlin::prompting::terms(nullptr).empty());
    // Freshly initialised parameters carry no vocabulary.
    EXPECT_TRUE(ravlin::prompting::terms(&p).empty());
    p.vocabulary = vocab;
    p.n_vocabulary = 4;  // gamma lies beyond the count
    // Four entries are read; the null and the empty one are dropped, which leaves two.
    EXPECT_EQ(ravlin::prompting::terms(&p), (std::vector<std::string>{"alpha", "beta"}));
    // The pointer is still set, so the count alone must make the result empty.
    p.n_vocabulary = -2;
    EXPECT_TRUE(ravlin::prompting::terms(&p).empty());

    EXPECT_EQ(ravlin::prompting::strip(" \t\n\v\f\r"), "");
    // Only the ends are trimmed; the space between a and b stays.
    EXPECT_EQ(ravlin::prompting::strip("\t a b \r\n"), "a b");
    EXPECT_EQ(ravlin::prompting::join({}, ", "), "");
    EXPECT_EQ(ravlin::prompting::join({"a", "b", "c"}, "+"), "a+b+c");

    const std::vector<std::string> ab = {"alpha", "beta"};
    EXPECT_EQ(ravlin::prompting::render_terms(ab, k_list, 2), " alpha, beta");
    EXPECT_EQ(ravlin::prompting::render_terms(ab, k_list, 0), "");
    // k is 3 but the list is empty, so it is clamped to 0 and not even the brackets appear.
    EXPECT_EQ(ravlin::prompting::render_terms({}, TermsFormat{"<", ",", ">"}, 3), "");
    EXPECT_EQ(ravlin::prompting::render_terms(ab, TermsFormat{"<", ",", ">"}, 1), "<alpha>");
}

TEST(Prompting, ControlTokensAreRefused) {
    const auto tok = TestVocab::make();
    LogCapture log;
    struct Case {
        std::string text;
        ravlin_status want;
        // It is -1 for accepted text, where it is not read.
        int32_t id;  // id named by the refusal
    };
    // The 48-byte and 49-byte barred texts are both pieces of the vocabulary, so the pair pins the
    // lookup limit. "<|notapiece|>" shows that barred form alone is not refused, and the last case
    // has no closing byte at all.
    const std::vector<Case> cases = {
        {"", RAVLIN_OK, -1},
        {"plain words", RAVLIN_OK, -1},
        {"say <|startoftranscript|> now", RAVLIN_ERR_INVALID_ARGUMENT, TestVocab::k_barred},  // barred, not control
        {"a [laugh] b", RAVLIN_OK, -1},                                                       // ordinary bracketed piece
        {"<|notapiece|>", RAVLIN_OK, -1},
        {"x<ctl>", RAVLIN_ERR_INVALID_ARGUMENT, TestVocab::k_control},
        {"<s> start", RAVLIN_ERR_INVALID_ARGUMENT, TestVocab::k_bos},
        {"end</s>", RAVLIN_ERR_INVALID_ARGUMENT, TestVocab::k_eos},
        {"<<ctl>", RAVLIN_ERR_INVALID_ARGUMENT, TestVocab::k_control},  // a candidate inside an earlier one
        {TestVocab::barred(48), RAVLIN_ERR_INVALID_ARGUMENT, TestVocab::k_barred48},
        {TestVocab::barred(49), RAVLIN_OK, -1},  // too long to be looked up
        {"<" + std::string(200, 'a'), RAVLIN_OK, -1},
    };
    for (const auto& c : cases) {
        // One capture serves the whole table, so it is emptied for the count of one line to hold
        // per case.
        log.lines.clear();
        EXPECT_EQ(ravlin::prompting::check_plain_text(*tok, c.text, "prompt"), c.want) << c.text;
        if (c.want == RAVLIN_OK) {
            EXPECT_TRUE(log.lines.empty()) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, because lines[0] is read next and must exist.
        ASSERT_EQ(log.lines.size(), 1u) << c.text;
        EXPECT_EQ(log.lines[0].first, RAVLIN_LOG_ERROR);
        // The spelling is taken from the vocabulary by id, which ties the id and the quoted text
        // of the message together.
        const std::string piece = tok->token(c.id);
        EXPECT_EQ(log.lines[0].second, "prompt contains the control token \"" + piece + "\" (id " +
                                           std::to_string(c.id) +
                                           "); control tokens are not accepted in prompting text");
    }
}

TEST(Prompting, EncodePlain) {
    const auto tok = TestVocab::make();
    LogCapture log;
    // Starts non-empty, so encoding the empty text has to clear it.
    Ids out = {99};
    EXPECT_EQ(ravlin::prompting::encode_plain(*tok, "", out, "prompt"), RAVLIN_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ravlin::prompting::encode_plain(*tok, "hi qz", out, "prompt"), RAVLIN_OK);
    // Five bytes give four ids: q and z merge into 256, the first id after the single-byte pieces.
    EXPECT_EQ(out, (Ids{'h', 'i', ' ', 256}));
    // A text of barred form that is no piece is ordinary text.
    EXPECT_EQ(ravlin::prompting::encode_plain(*tok, "<|no|>", out, "prompt"), RAVLIN_OK);
    EXPECT_EQ(out, bytes_of("<|no|>"));
    // A known value shows that a refused text does not touch the output.
    out = {7};
    EXPECT_EQ(ravlin::prompting::encode_plain(*tok, "<ctl>", out, "prefix"), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, Ids{7});
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, "prefix contains the control token \"<ctl>\""), 1u);
    // 0xC3 opens a two-byte UTF-8 sequence that is never completed. The exception passes through
    // encode_plain instead of becoming a status.
    EXPECT_THROW(ravlin::prompting::encode_plain(*tok, "bad\xC3", out, "prompt"), std::invalid_argument);
}

TEST(Prompting, FitTermsAndContextIntoABudget) {
    const auto tok = TestVocab::make();
    // Each byte is one token: " aa, bb, cc" is 11 tokens; the k-term prefixes are 3, 7 and 11.
    const std::vector<std::string> terms = {"aa", "bb", "cc"};
    const std::string context = "0123456789";  // 10 tokens
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::string context;
        int32_t budget;
        size_t kept;
        std::string terms_text;
        std::string context_kept;
        std::string log;  // expected warning, empty for none
    };
    // Budget 21 is exactly 11 + 10, the largest total without a cut. Budget 15 leaves 15 - 11 = 4
    // tokens for the context, hence "6789". With 8, the search tries one term (3 tokens), then two
    // (7), and keeps two; the spare token is not given to the context. With 5, two terms fail and
    // one is kept.
    const std::vector<Case> cases = {
        {"all fits", terms, context, 100, 3, " aa, bb, cc", context, ""},
        {"exactly fits", terms, context, 21, 3, " aa, bb, cc", context, ""},
        {"context cut", terms, context, 15, 3, " aa, bb, cc", "6789",
         "fit: kept the last 4 of 10 context tokens (prompt budget: 15 tokens)"},
        {"terms too long", terms, context, 8, 2, " aa, bb", "",
         "fit: dropped 1 of 3 vocabulary terms; kept the last 0 of 10 context tokens (prompt budget: 8 tokens)"},
        {"terms too long, no context", terms, "", 5, 1, " aa", "",
         "fit: dropped 2 of 3 vocabulary terms (prompt budget: 5 tokens)"},
        {"single term too long", {"longterm"}, "", 4, 0, "", "",
         "fit: dropped 1 of 1 vocabulary terms (prompt budget: 4 tokens)"},
        {"no first term fits", terms, "", 2, 0, "", "",
         "fit: dropped 3 of 3 vocabulary terms (prompt budget: 2 tokens)"},
        {"zero budget", terms, context, 0, 0, "", "",
         "fit: dropped 3 of 3 vocabulary terms; kept the last 0 of 10 context tokens (prompt budget: 0 tokens)"},
        {"negative budget is zero", {}, context, -5, 0, "", "",
         "fit: kept the last 0 of 10 context tokens (prompt budget: 0 tokens)"},
        {"nothing at all", {}, "", 0, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FittedPrompt out;
        // A stale count that the call must overwrite, also when no term is kept.
        out.n_terms_kept = 77;
        ASSERT_EQ(ravlin::prompting::fit_terms_and_context(*tok, c.terms, k_list, c.context, c.budget, "fit", out),
                  RAVLIN_OK)
            << c.name;
        EXPECT_EQ(out.n_terms_kept, c.kept) << c.name;
        EXPECT_EQ(out.terms_text, c.terms_text) << c.name;
        // The ids must be those of the reported text, so the two outputs cannot drift apart.
        EXPECT_EQ(out.term_tokens, bytes_of(c.terms_text)) << c.name;
        EXPECT_EQ(out.context_tokens, bytes_of(c.context_kept)) << c.name;
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines.empty()) << c.name;
        } else {
            // When terms and context are both cut, a single warning reports both.
            ASSERT_EQ(log.lines.size(), 1u) << c.name;
            EXPECT_EQ(log.lines[0].first, RAVLIN_LOG_WARN) << c.name;
            EXPECT_EQ(log.lines[0].second, c.log) << c.name;
        }
    }
}

TEST(Prompting, FitRefusesControlTokens) {
    const auto tok = TestVocab::make();
    LogCapture log;
    FittedPrompt out;
    // The budget of 100 is ample, so the refusal comes from the text and not from its length. The
    // bad term is found inside the rendered list " ok, <ctl>".
    EXPECT_EQ(ravlin::prompting::fit_terms_and_context(*tok, {"ok", "<ctl>"}, k_list, "", 100, "fit", out),
              RAVLIN_ERR_INVALID_ARGUMENT);
    // The refusal is labelled "vocabulary", not with the caller's "fit", which is used in the
    // budget warning.
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, "vocabulary contains the control token \"<ctl>\""), 1u);
    // Here the terms pass and the context is refused, under the label "prompt".
    EXPECT_EQ(ravlin::prompting::fit_terms_and_context(*tok, {"ok"}, k_list, "a <s>", 100, "fit", out),
              RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, "prompt contains the control token \"<s>\""), 1u);
}
