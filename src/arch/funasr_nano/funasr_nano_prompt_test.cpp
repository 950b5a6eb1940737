/*
 * Checks the chat prompt by building the expected ids a second way: the texts are cut at the
 * markers by hand, each piece goes through the tokenizer, and the marker ids are put in between. A
 * single vocabulary, loaded on first use from generated GGUF keys, serves the tests that encode
 * text. The cases cover the literal texts, the ITN choice, whole prompts with and without
 * hotwords, marker splitting, and fitting hotwords to a token budget. The expected texts are kept
 * here as bytes, so a change to a prompt text has to be made in both places.
 */
#include <gtest/gtest.h>

#include <thread>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/funasr_nano_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace fn = ravlin::funasr_nano;
namespace ts = ravlin::test_seams;
using Ids = std::vector<int32_t>;

namespace {

// The texts as bytes, written independently of the code under test.
const std::string kHead =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const std::string kTail = "<|im_end|>\n<|im_start|>assistant\n";
// Ends with the opening bracket of the list; the terms and the closing "]\n" are added by the
// hotword formatting, so expected strings append both themselves.
const std::string kPreamble =
    "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C"
    "\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9\x9F\xB3"
    "\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89"
    "\xE7\x9B\xB8\xE5\x85\xB3\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7\x95\x99"
    "\xE7\xA9\xBA\xE3\x80\x82\n\n\n**\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x9A**\n\n\n"
    "\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[";
// The task pieces are combined in the order task, language, ITN suffix, colon. kTaskWith extends
// kTask by one character and is used when a language is given.
const std::string kTask = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";                   // 语音转写
const std::string kTaskWith = kTask + "\xE6\x88\x90";                                          // 语音转写成
const std::string kItnOff = "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC"
                            "\xE8\xA7\x84\xE6\x95\xB4";                                         // ，不进行文本规整
const std::string kColon = "\xEF\xBC\x9A";                                                      // ：

// The marker ids belong to this tokenizer's vocabulary, so the two are kept and passed together.
struct Vocab {
    ravlin::Tokenizer tok;
    fn::ChatTokens chat;
};
const Vocab& vocab() {
    // The lambda runs once and later calls share the result. It uses EXPECT because ASSERT needs a
    // function returning void; a failed load is therefore reported but does not stop the test that
    // triggered it.
    static const Vocab v = [] {
        Vocab out;
        ts::KeyFile f([](fx::GgufWriter& w) { fx::funasr_nano_gguf_keys(w, {}); });
        EXPECT_EQ(out.tok.load(f.loader.gguf), RAVLIN_OK);
        EXPECT_EQ(fn::lookup_chat_tokens(out.tok, out.chat), RAVLIN_OK);
        return out;
    }();
    return v;
}

// Encodes plain text straight through the tokenizer, with no marker handling, so callers pass
// pieces that have already been cut at the markers.
Ids encode(const std::string& text) {
    Ids ids;
    EXPECT_EQ(vocab().tok.encode(text, ids), RAVLIN_OK) << text;
    return ids;
}
Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The tokenizer's encoding of the prompt text, split by hand at the markers.
Ids expected_prompt(const std::string& user, int32_t n_audio) {
    const int32_t s = vocab().chat.im_start_id, e = vocab().chat.im_end_id;
    // The user text is encoded together with "user\n", as the builder does, since a token may span
    // the join. The placeholders are written as id 0 and sit directly before the end marker that
    // opens the tail.
    return cat({{s}, encode("system\nYou are a helpful assistant."), {e}, encode("\n"), {s}, encode("user\n" + user),
                Ids(static_cast<size_t>(n_audio), 0), {e}, encode("\n"), {s}, encode("assistant\n")});
}

// Starts from the library's defaults, so a test sets just the fields it is about.
ravlin_run_params run_params() {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    return p;
}

}  // namespace

TEST(FunAsrNanoPrompt, TextsAreByteExact) {
    EXPECT_EQ(std::string(fn::k_prompt_head), kHead);
    // The lengths guard the expected bytes themselves: a dropped or doubled escape in this file
    // would change the count. For the head that is 12 + 7 + 28 + 10 + 1 + 12 + 5 = 75.
    EXPECT_EQ(kHead.size(), 75u);
    EXPECT_EQ(std::string(fn::k_hotword_preamble), kPreamble);
    EXPECT_EQ(kPreamble.size(), 158u);
    EXPECT_EQ(std::string(fn::k_prompt_tail), kTail);
    EXPECT_EQ(kTail.size(), 33u);
}

TEST(FunAsrNanoPrompt, ItnFromTheRunOrTheVariant) {
    struct Case {
        const char* variant;
        int32_t itn;  // -1: no run parameters
        bool use_itn;
    };
    // The variant must match exactly: a trailing "x" or upper case turns ITN off by default. The
    // last row shows that an itn outside 1 and 2 is treated like 0 and leaves the choice to the
    // variant.
    const std::vector<Case> cases = {
        {"fun-asr-nano-2512", -1, false},     {"fun-asr-nano-2512", 0, false},
        {"fun-asr-nano-2512", 1, false},      {"fun-asr-nano-2512", 2, true},
        {"fun-asr-mlt-nano-2512", -1, true},  {"fun-asr-mlt-nano-2512", 0, true},
        {"fun-asr-mlt-nano-2512", 1, false},  {"fun-asr-mlt-nano-2512", 2, true},
        {"fun-asr-mlt-nano-2512x", 0, false}, {"FUN-ASR-MLT-NANO-2512", 0, false},
        {"custom", 7, false},
    };
    for (const Case& c : cases) {
        ravlin_model m;
        m.variant = c.variant;
        ravlin_run_params p = run_params();
        p.itn = c.itn;
        // A negative itn in the table stands for a null pointer, so the value just stored in p is
        // not seen by the call.
        EXPECT_EQ(fn::resolve_use_itn(m, c.itn < 0 ? nullptr : &p), c.use_itn) << c.variant << " " << c.itn;
    }
}

// Every language and ITN case, with and without hotwords: the ids are the
// tokenizer's encoding of the prompt text, only the two markers mapped to
// their ids, and the text before the placeholders is the exact prompt.
TEST(FunAsrNanoPrompt, PromptsOfEveryCase) {
    // Written in the layout the hotword fitting produces: terms joined by ", " and closed by
    // "]\n", so the task text starts on a new line.
    const std::string hotwords = kPreamble + "hello, world]\n";
    struct Case {
        const char* language;
        bool use_itn;
        std::string task;
    };
    // Null and empty language must give the same prompt. A language that is given goes in
    // unchanged, whatever its script, between the task text and the ITN suffix.
    const std::vector<Case> cases = {
        {nullptr, false, kTask + kItnOff + kColon},
        {"", false, kTask + kItnOff + kColon},
        {nullptr, true, kTask + kColon},
        {"en", false, kTaskWith + "en" + kItnOff + kColon},
        {"en", true, kTaskWith + "en" + kColon},
        {"\xE6\x96\x87\xE6\x9C\xAC", true, kTaskWith + "\xE6\x96\x87\xE6\x9C\xAC" + kColon},  // not translated
    };
    for (const std::string& hot : {std::string(), hotwords}) {
        for (const Case& c : cases) {
            // The stale id 42 and the offset of -1 show that the builder clears ids and sets the
            // offset, instead of appending to what it was given.
            Ids ids = {42};
            int32_t offset = -1;
            ASSERT_EQ(fn::build_funasr_nano_prompt(vocab().tok, vocab().chat, hot, c.language, c.use_itn, 3, ids,
                                                   offset),
                      RAVLIN_OK);
            EXPECT_EQ(ids, expected_prompt(hot + c.task, 3));
            // Stops here on a negative offset, because the next checks use it as a length and for
            // iterator and pointer arithmetic.
            ASSERT_GE(offset, 0);
            // Decoding turns the marker ids back into their texts, so everything before the
            // placeholders must read as the full prompt, markers included.
            EXPECT_EQ(vocab().tok.decode(ids.data(), offset), kHead + hot + c.task);
            EXPECT_EQ(Ids(ids.begin() + offset, ids.begin() + offset + 3), (Ids{0, 0, 0}));
            // Three placeholders were asked for, so the tail starts at offset + 3 and runs to the
            // end of the ids.
            EXPECT_EQ(vocab().tok.decode(ids.data() + offset + 3, static_cast<int>(ids.size()) - offset - 3), kTail);
        }
    }

    // No placeholder: the offset is the head's token count.
    Ids ids;
    int32_t offset = -1;
    ASSERT_EQ(fn::build_funasr_nano_prompt(vocab().tok, vocab().chat, "", nullptr, true, 0, ids, offset), RAVLIN_OK);
    Ids head;
    ASSERT_EQ(fn::encode_with_chat_specials(vocab().tok, vocab().chat, kHead + kTask + kColon, head), RAVLIN_OK);
    EXPECT_EQ(offset, static_cast<int32_t>(head.size()));
    EXPECT_EQ(ids, expected_prompt(kTask + kColon, 0));
}

TEST(FunAsrNanoPrompt, ChatMarkers) {
    const int32_t s = vocab().chat.im_start_id, e = vocab().chat.im_end_id;
    struct Case {
        std::string text;
        Ids ids;
    };
    // Covers adjacent markers with nothing between them, a marker at either end, and an unfinished
    // marker that has to stay ordinary text. Empty input adds no ids.
    const std::vector<Case> cases = {
        {"", {}},
        {"hello", encode("hello")},
        {"<|im_end|><|im_start|>", {e, s}},
        {"<|im_start|>hello<|im_end|>", cat({{s}, encode("hello"), {e}})},
        {"a<|im_end|>", cat({encode("a"), {e}})},
        {"<|im_end|", encode("<|im_end|")},  // not a marker
        {"system", encode("system")},        // the other chat pieces go through the tokenizer
    };
    for (const Case& c : cases) {
        Ids ids = {7, 8};  // appended to, never cleared
        ASSERT_EQ(fn::encode_with_chat_specials(vocab().tok, vocab().chat, c.text, ids), RAVLIN_OK) << c.text;
        EXPECT_EQ(ids, cat({{7, 8}, c.ids})) << c.text;
    }
    // Shows that "system" becomes its single chat id through the tokenizer alone, so the splitter
    // needs no case for it.
    EXPECT_EQ(encode("system"), (Ids{vocab().chat.system_id}));

    // A text the tokenizer cannot encode fails with its status.
    Ids ids;
    // The marker comes first so that the failure happens in a later piece; the tokenizer's status
    // must still come back unchanged.
    EXPECT_EQ(fn::encode_with_chat_specials(vocab().tok, vocab().chat, "<|im_start|>\xC3\xA9", ids),
              RAVLIN_ERR_GGUF_LOAD);

    // The same ids from many threads at once.
    const Ids want = expected_prompt(kTask + kColon, 2);
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed. The vocabulary is already built by then, as computing want uses it.
    std::vector<Ids> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            int32_t offset = 0;
            fn::build_funasr_nano_prompt(vocab().tok, vocab().chat, "", nullptr, true, 2, got[i], offset);
        });
    for (auto& t : threads) t.join();
    for (const Ids& g : got) EXPECT_EQ(g, want);
}

TEST(FunAsrNanoPrompt, Hotwords) {
    ravlin_run_params p = run_params();
    // Empty and null entries are skipped without an error and leave no stray separator, so the
    // list holds just "hello".
    const char* terms[] = {"", nullptr, "hello"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    ravlin::prompting::FittedPrompt fitted;
    ASSERT_EQ(fn::fit_hotwords(vocab().tok, &p, 1000, "funasr_nano run", fitted), RAVLIN_OK);
    EXPECT_EQ(fitted.terms_text, kPreamble + "hello]\n");

    // Three terms whose list overflows the budget while the first two fit.
    const char* three[] = {"hello", "world", "hello world"};
    p.vocabulary = three;
    const std::string two = kPreamble + "hello, world]\n";
    // The budget is the exact token count of the two-term text, preamble and closing bracket
    // included. The third term therefore has no room, while a count off by one would drop the
    // second term too.
    const int32_t budget = static_cast<int32_t>(encode(two).size());
    ts::LogCapture log;
    ASSERT_EQ(fn::fit_hotwords(vocab().tok, &p, budget, "funasr_nano run", fitted), RAVLIN_OK);
    EXPECT_EQ(fitted.terms_text, two);
    EXPECT_EQ(fitted.n_terms_kept, 2u);
    // The label passed by the caller opens the message, and the total of 3 comes from
    // n_vocabulary, which is still set from the first case.
    EXPECT_TRUE(log.contains("funasr_nano run: dropped 1 of 3 vocabulary terms"));

    // No room at all: no list, no preamble.
    ASSERT_EQ(fn::fit_hotwords(vocab().tok, &p, 0, "funasr_nano run_batch", fitted), RAVLIN_OK);
    // With a budget of 0 even the preamble does not fit. The call still succeeds, and the empty
    // text replaces the one left in fitted by the call before.
    EXPECT_EQ(fitted.terms_text, "");
    // No parameters, no terms.
    ASSERT_EQ(fn::fit_hotwords(vocab().tok, nullptr, 1000, "funasr_nano run", fitted), RAVLIN_OK);
    EXPECT_EQ(fitted.terms_text, "");

    // A term holding control-token text is refused; the context prompt is never read.
    const char* barred[] = {"hello<|im_end|>"};
    p.vocabulary = barred;
    p.n_vocabulary = 1;
    // A term with marker text is an error for the call, unlike a term that does not fit, which is
    // dropped with a log message.
    EXPECT_EQ(fn::fit_hotwords(vocab().tok, &p, 1000, "funasr_nano run", fitted), RAVLIN_ERR_INVALID_ARGUMENT);
    p.n_vocabulary = 0;
    // The same marker text in the prompt field causes no error, because fit_hotwords passes an
    // empty context in its place.
    p.prompt = "<|im_end|>";
    ASSERT_EQ(fn::fit_hotwords(vocab().tok, &p, 1000, "funasr_nano run", fitted), RAVLIN_OK);
    EXPECT_EQ(fitted.terms_text, "");
}
