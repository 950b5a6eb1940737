/*
 * Drives the streaming C calls against a scripted model family and checks what a caller can read
 * back. A test puts texts or hooks into the rig's script, begins a stream, feeds the rig's audio
 * and reads the outcome through texts(), which returns the whole text, its committed beginning and
 * the tentative rest. Begin takes a stream from idle or failed to active; feed and finalize are
 * refused while it is idle, and a stream ends as finalized or failed until a reset returns it to
 * idle. The committed part comes either from agreement between successive texts or from the token
 * and word counts a family reports, and text policy 1 holds it back until finalize.
 */
#include "core/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/run_test_support.h"

using ravlin::test_seams::default_run_params;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RunRig;

namespace {

// With no arguments this yields the values 0 and 0, which begin accepts; the init call comes first
// because it fills in struct_size, which begin checks.
ravlin_stream_params stream_params(int32_t policy = 0, int32_t stable = 0) {
    ravlin_stream_params p;
    ravlin_stream_params_init(&p);
    p.text_policy = policy;
    p.stable_prefix = stable;
    return p;
}

// Owns copies of the strings, so a result can still be compared after later calls on the session
// have changed its text.
struct Texts {
    std::string text, committed, tentative;
    uint64_t prefix_len;
};

// Also checks on each read that the three lengths match the terminated strings, so the pointers
// must be readable even for empty text or a null session. EXPECT is used because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Texts texts(const ravlin_session* s) {
    ravlin_stream_text t;
    ravlin_stream_text_init(&t);
    EXPECT_EQ(ravlin_stream_get_text(s, &t), RAVLIN_OK);
    EXPECT_EQ(t.text_len, std::strlen(t.text));
    EXPECT_EQ(t.committed_len, std::strlen(t.committed));
    EXPECT_EQ(t.tentative_len, std::strlen(t.tentative));
    return {t.text, t.committed, t.tentative, t.committed_prefix_len};
}

// A streaming rig whose feeds publish the scripted texts one after another.
class StreamRig : public RunRig {
public:
    // The scripted values are in place before open() runs. Tests may still change the script, the
    // hooks or the opened model afterwards.
    explicit StreamRig(const char* name = "canary", std::vector<std::string> feeds = {}) : RunRig(name) {
        fam.script.caps.supports_streaming = 1;
        fam.script.stream_texts = std::move(feeds);
        open();
    }
    // Passes null run parameters, so a test that needs its own language, prompt or terms calls
    // ravlin_stream_begin directly.
    ravlin_status begin(int32_t policy = 0, int32_t stable = 0) {
        const ravlin_stream_params sp = stream_params(policy, stable);
        return ravlin_stream_begin(session, nullptr, &sp);
    }
    // Sends the same whole audio buffer on each call, which the stream counts as 100 ms of input.
    // The text that results comes from the script or a hook and not from the samples.
    ravlin_status feed(ravlin_stream_update* u = nullptr) {
        return ravlin_stream_feed(session, audio.data(), static_cast<int32_t>(audio.size()), u);
    }
};

}  // namespace

// Starts each case from valid parameters, spoils one thing and expects a refusal that leaves the
// stream idle and the family's begin uncalled. One session serves the whole list, so a refusal
// that left something behind would disturb the cases after it.
TEST(Stream, BeginChecksChangeNothing) {
    LogCapture log;
    StreamRig rig;
    // One tag is registered for the stream slot and another for the run slot, so the test can tell
    // an unknown size from a tag that is known but offered in the wrong slot.
    rig.fam.script.accepted_ext[RAVLIN_EXT_SLOT_STREAM] = {RAVLIN_EXT_TAG('P', 'K', 'S', 'T')};
    rig.fam.script.accepted_ext[RAVLIN_EXT_SLOT_RUN] = {RAVLIN_EXT_TAG('W', 'H', 'R', 'N')};
    rig.model->caps.supports_streaming = 1;
    rig.model->set_languages({"en"});
    ravlin_session* s = rig.session;
    // The tag is the accepted one, so only the size of 12, below the 16 bytes of a header, can
    // cause the refusal. The next header is the reverse: a good size with the other slot's tag.
    const ravlin_ext_header tiny{12, RAVLIN_EXT_TAG('P', 'K', 'S', 'T'), 0};
    const ravlin_ext_header run_slot_tag{16, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), 0};
    struct Case {
        const char* name;
        // Gets both parameter records; cases that need to alter the model or the family reach them
        // by capturing the rig.
        std::function<void(ravlin_run_params&, ravlin_stream_params&)> edit;
        ravlin_status want;
    };
    const std::vector<Case> cases = {
        {"run params below 68", [](auto& p, auto&) { p.struct_size = 60; }, RAVLIN_ERR_STRUCT_SIZE},
        {"stream params below 16", [](auto&, auto& sp) { sp.struct_size = 8; }, RAVLIN_ERR_STRUCT_SIZE},
        {"text policy 3", [](auto&, auto& sp) { sp.text_policy = 3; }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"negative text policy", [](auto&, auto& sp) { sp.text_policy = -1; }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"stable prefix 33", [](auto&, auto& sp) { sp.stable_prefix = 33; }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"unlisted language", [](auto& p, auto&) { p.language = "de"; }, RAVLIN_ERR_UNSUPPORTED_LANGUAGE},
        {"translation", [&](auto& p, auto&) {
             // The model is given the capability first, so its absence cannot be what refuses the
             // task. The instruction and prefix cases switch on their feature for the same reason.
             rig.model->caps.supports_translate = 1;
             p.task = RAVLIN_TASK_TRANSLATE;
         }, RAVLIN_ERR_UNSUPPORTED_TASK},
        {"instruction", [&](auto& p, auto&) {
             rig.model->features = ravlin::test_seams::feature(RAVLIN_FEATURE_INSTRUCT);
             p.task = RAVLIN_TASK_INSTRUCT;
             p.prompt = "do it";
         }, RAVLIN_ERR_UNSUPPORTED_TASK},
        {"prefix", [&](auto& p, auto&) {
             rig.model->features = ravlin::test_seams::feature(RAVLIN_FEATURE_TRANSCRIPT_PREFIX);
             p.prefix = "so far";
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"extension below 16", [&](auto&, auto& sp) { sp.ext = &tiny; }, RAVLIN_ERR_STRUCT_SIZE},
        {"tag of the run slot", [&](auto&, auto& sp) { sp.ext = &run_slot_tag; }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"family validation", [&](auto&, auto&) {
             // Family validation runs before the family's begin: its error is returned as it is,
             // the state stays idle and the begin count stays 0.
             rig.fam.script.stream_validate_hook = [](ravlin_session*, const ravlin_run_params&,
                                                      const ravlin_stream_params&) { return RAVLIN_ERR_AUDIO_TOO_LONG; };
         }, RAVLIN_ERR_AUDIO_TOO_LONG},
        {"no streaming support", [&](auto&, auto&) { rig.model->caps.supports_streaming = 0; },
         RAVLIN_ERR_NOT_IMPLEMENTED},
        {"no feed operation", [&](auto&, auto&) { rig.fam.record.stream_feed = nullptr; }, RAVLIN_ERR_NOT_IMPLEMENTED},
    };
    // A copy of the family's operation table, needed because one case removes stream_feed from it.
    const ravlin::Arch record = rig.fam.record;
    for (const auto& c : cases) {
        ravlin_run_params p = default_run_params();
        ravlin_stream_params sp = stream_params();
        c.edit(p, sp);
        EXPECT_EQ(ravlin_stream_begin(s, &p, &sp), c.want) << c.name;
        EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_IDLE) << c.name;
        EXPECT_EQ(rig.fam.calls.stream_begin, 0) << c.name;
        // Undoes the model and family edits before the next case; without this a removed operation
        // or a leftover hook would decide the later results.
        rig.model->caps.supports_streaming = 1;
        rig.model->features = 0;
        rig.fam.record = record;
        rig.fam.script.stream_validate_hook = nullptr;
    }
    EXPECT_TRUE(log.contains("ravlin_stream_begin: a transcript prefix is not accepted for streaming"));
    EXPECT_TRUE(log.contains("ravlin_stream_begin: the canary model does not stream")) << "no streaming support";
    EXPECT_EQ(ravlin_stream_begin(nullptr, nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);

    // A 16-byte stream record ignores the policy fields beyond it.
    ravlin_stream_params sp16 = stream_params(7, 99);
    // The policy fields sit at offsets 16 and 20, outside a 16-byte record. The values 7 and 99
    // would be refused in a full record, so success here shows that they were not read, and the
    // policy in force is 0.
    sp16.struct_size = 16;
    ASSERT_EQ(ravlin_stream_begin(s, nullptr, &sp16), RAVLIN_OK);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_ACTIVE);
    EXPECT_EQ(s->stream.text_policy, 0);
    EXPECT_EQ(ravlin_stream_begin(s, nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);  // already active
    // Runs and batches are refused while the stream runs.
    EXPECT_EQ(ravlin_run(s, rig.audio.data(), 100, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // The batch call takes an array of clip pointers, so the address of this one pointer serves as
    // a batch of one.
    const float* one = rig.audio.data();
    const int n = 100;
    EXPECT_EQ(ravlin_run_batch(s, &one, &n, 1, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // Both refusals came before the family was asked to run anything.
    EXPECT_EQ(rig.fam.calls.run, 0);
}

// The caller may change or free its strings once begin has returned, while the family goes on
// reading them during the stream. The test therefore overwrites the caller's strings after begin
// and reads through the pointers the family was given.
TEST(Stream, BeginHandsTheFamilySessionOwnedInputs) {
    StreamRig rig;
    rig.model->features = ravlin::test_seams::feature(RAVLIN_FEATURE_VOCABULARY) |
                          ravlin::test_seams::feature(RAVLIN_FEATURE_CONTEXT_PROMPT);
    ravlin_run_params seen{};
    rig.fam.script.stream_begin_hook = [&](ravlin_session*, const ravlin_run_params& p, const ravlin_stream_params&) {
        // Copies the record but not the strings behind it, so the checks below read the very
        // memory the family would read later.
        seen = p;
        return RAVLIN_OK;
    };
    std::string language = "en";
    std::string prompt = "the context";
    std::string t1 = "alpha";
    std::string t3 = "gamma";
    // The empty middle term is dropped on the way: three terms go in, and the family sees two,
    // with "gamma" moved to index 1.
    const char* terms[] = {t1.c_str(), "", t3.c_str()};
    const ravlin_ext_header run_ext{16, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), 0};
    ravlin_run_params p = default_run_params();
    p.language = language.c_str();
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = prompt.c_str();
    p.ext = &run_ext;
    ASSERT_EQ(ravlin_stream_begin(rig.session, &p, nullptr), RAVLIN_OK);
    // Overwriting "en" with two other characters would show up in seen.language if begin had
    // passed on the caller's pointer.
    language.assign("xx");
    prompt.assign("changed later");
    t1.assign("zzzzz");
    EXPECT_STREQ(seen.language, "en");
    EXPECT_NE(seen.language, language.c_str());
    EXPECT_EQ(seen.target_language, nullptr);
    EXPECT_STREQ(seen.prompt, "the context");
    // Must stop the test on a wrong count, since the next lines index the array.
    ASSERT_EQ(seen.n_vocabulary, 2);
    EXPECT_STREQ(seen.vocabulary[0], "alpha");
    EXPECT_STREQ(seen.vocabulary[1], "gamma");
    // The caller's extension header is not handed on; the family's record has null here although
    // p.ext was set.
    EXPECT_EQ(seen.ext, nullptr);
    EXPECT_EQ(seen.prefix, nullptr);
}

// With a stable prefix of N, the committed text is what the last N texts have in common at their
// start; 0 means three texts. In the first case "hello wor", "hello world th" and "hello world
// this" share "hello wor", and the next feed drops the oldest text, so the shared part grows to
// "hello world th".
TEST(Stream, AgreementRuleCommitsTheCommonBeginning) {
    struct Feed {
        std::string text;
        std::string committed;
        std::string tentative;
    };
    struct Case {
        const char* name;
        int32_t stable;
        std::vector<Feed> feeds;
    };
    // Both characters are two bytes and share the first one, 0xC3. The texts "café x" and "cafè y"
    // therefore agree for four bytes, one of them half a character, and the commit is cut back to
    // "caf".
    const std::string e_acute = "\xC3\xA9";
    const std::string e_grave = "\xC3\xA8";
    const std::vector<Case> cases = {
        {"three agreeing texts by default", 0,
         {{"hello wor", "", "hello wor"},
          {"hello world th", "", "hello world th"},
          {"hello world this", "hello wor", "ld this"},
          {"hello world this is", "hello world th", "is is"}}},
        {"commit at once", 1, {{"a", "a", ""}, {"a b", "a b", ""}, {"a b c", "a b c", ""}}},
        {"a contradiction commits nothing more", 2,
         {{"one two", "", "one two"},
          {"one two three", "one two", " three"},
          {"one too three", "one two", " three"},
          {"one too three four", "one two", " three four"}}},
        {"a character across the boundary stays tentative", 2,
         {{"caf" + e_acute + " x", "", "caf" + e_acute + " x"}, {"caf" + e_grave + " y", "caf", e_grave + " y"}}},
    };
    // Each case gets its own rig, so no agreement history carries over. In the contradiction case
    // the later texts agree on "one too three", but "one two" is already committed; the commit
    // stays there and the tentative part is simply the new text from byte 7 on.
    for (const auto& c : cases) {
        std::vector<std::string> feeds;
        for (const auto& f : c.feeds) feeds.push_back(f.text);
        StreamRig rig("canary", feeds);
        ASSERT_EQ(rig.begin(0, c.stable), RAVLIN_OK);
        std::string committed_before;
        for (size_t i = 0; i < c.feeds.size(); ++i) {
            ASSERT_EQ(rig.feed(), RAVLIN_OK);
            const Texts t = texts(rig.session);
            EXPECT_EQ(t.text, c.feeds[i].text) << c.name << " feed " << i;
            EXPECT_EQ(t.committed, c.feeds[i].committed) << c.name << " feed " << i;
            EXPECT_EQ(t.tentative, c.feeds[i].tentative) << c.name << " feed " << i;
            // Compares the start of the new committed text with the whole of the previous one, so
            // it fails on a changed byte and also when the text has become shorter.
            EXPECT_EQ(t.committed.compare(0, committed_before.size(), committed_before), 0)
                << c.name << ": the committed text only grows";
            committed_before = t.committed;
        }
    }
}

// Under policy 1 nothing counts as committed before finalize, even when the family says otherwise.
TEST(Stream, HoldPolicyCommitsAtTheEnd) {
    StreamRig rig("parakeet", {"one", "one two"});
    rig.fam.script.stream_feed_hook = [](ravlin_session* s, const float*, int, ravlin_stream_update* u) {
        // The first feed finds no text and gives "one"; the second gives "one two".
        s->text = s->text.empty() ? "one" : "one two";
        s->stream.has_text = 1;
        // The family claims 5 words and 300 ms as committed. The loop below expects both to read 0
        // under this policy.
        s->stream.committed_words = 5;
        if (u) u->committed_ms = 300;
        return RAVLIN_OK;
    };
    ASSERT_EQ(rig.begin(1), RAVLIN_OK);
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(rig.feed(&u), RAVLIN_OK);
        EXPECT_EQ(u.committed_ms, 0);
        EXPECT_EQ(ravlin_stream_n_committed_words(rig.session), 0);
        EXPECT_EQ(texts(rig.session).committed, "");
    }
    EXPECT_EQ(texts(rig.session).tentative, "one two");
    // Finalizing commits everything at once: the 7 bytes of "one two" move from tentative to
    // committed, which is why committed_changed is 1.
    ASSERT_EQ(ravlin_stream_finalize(rig.session, &u), RAVLIN_OK);
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(u.committed_changed, 1);
    const Texts t = texts(rig.session);
    EXPECT_EQ(t.committed, "one two");
    EXPECT_EQ(t.tentative, "");
    EXPECT_EQ(t.prefix_len, 7u);
    EXPECT_EQ(ravlin_stream_get_state(rig.session), RAVLIN_STREAM_FINALIZED);
}

// A stable prefix of 1 commits "the cat sat" right away, and the final text then contradicts it
// from the first byte. Growth of the committed text is thus a rule for feeds, not for finalize,
// where the final text replaces it.
TEST(Stream, FinalTextIsReadableInFullAfterARevision) {
    StreamRig rig("canary", {"the cat", "the cat sat"});
    rig.fam.script.stream_final = "a cat sat down";
    ASSERT_EQ(rig.begin(0, 1), RAVLIN_OK);
    ASSERT_EQ(rig.feed(), RAVLIN_OK);
    ASSERT_EQ(rig.feed(), RAVLIN_OK);
    EXPECT_EQ(texts(rig.session).committed, "the cat sat");
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    ASSERT_EQ(ravlin_stream_finalize(rig.session, &u), RAVLIN_OK);
    const Texts t = texts(rig.session);
    EXPECT_EQ(t.committed + t.tentative, "a cat sat down");
    EXPECT_EQ(t.text, "a cat sat down");
    // The committed prefix spans the complete final text, 14 bytes, and does not stop at the 11
    // bytes committed earlier.
    EXPECT_EQ(t.prefix_len, t.text.size());
    EXPECT_EQ(u.committed_changed, 1);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_STREQ(ravlin_full_text(rig.session), "a cat sat down");
}

// These families report how many tokens or words are settled, and the stream turns that count into
// bytes of the text. Joined committed tokens are matched against the text's start: " hello" gives
// "hello" when the text has no leading blank, and "hello world" against "hello there" gives only
// the shared "hello ". Words commit the text only when all of them are settled, so 2 of 2 commits
// it and 1 of 2 commits nothing.
TEST(Stream, EntryRuleCommitsMatchingBytes) {
    struct Case {
        const char* family;
        std::string text;
        std::vector<std::string> tokens;
        int32_t tokens_committed, words_committed, n_words;
        std::string committed;
    };
    const std::vector<Case> cases = {
        {"parakeet", "hello world", {" hello", " world"}, 1, 0, 0, "hello"},  // leading blank the text lacks
        {"parakeet", " hello world", {" hello", " world"}, 1, 0, 0, " hello"},
        {"moonshine_streaming", "hello there", {"hello", " world"}, 2, 0, 0, "hello "},  // common beginning
        {"parakeet", "hello", {"hello", " more"}, 2, 0, 0, "hello"},  // covers all of the text
        {"parakeet", "abc", {}, 3, 0, 0, ""},                          // no tokens
        {"parakeet", "all words", {}, 0, 2, 2, "all words"},           // every word committed
        {"parakeet", "not all", {}, 0, 1, 2, ""},
    };
    for (const auto& c : cases) {
        StreamRig rig(c.family);
        // Sets the text, tokens, words and both counts directly, so a case can contain
        // combinations such as three committed tokens with an empty token list.
        rig.fam.script.stream_feed_hook = [&](ravlin_session* s, const float*, int, ravlin_stream_update*) {
            s->text = c.text;
            s->stream.has_text = 1;
            s->tokens.clear();
            for (const auto& t : c.tokens) s->tokens.push_back({1, t, 1.0f, 0, 0, 0, -1});
            s->words.assign(static_cast<size_t>(c.n_words), {});
            s->stream.committed_tokens = c.tokens_committed;
            s->stream.committed_words = c.words_committed;
            return RAVLIN_OK;
        };
        ASSERT_EQ(rig.begin(), RAVLIN_OK);
        ASSERT_EQ(rig.feed(), RAVLIN_OK);
        EXPECT_EQ(texts(rig.session).committed, c.committed) << c.family << " / " << c.text;
        // The count is reported as the family set it, even where the matched bytes cover less or
        // no tokens exist.
        EXPECT_EQ(ravlin_stream_n_committed_tokens(rig.session), c.tokens_committed);
    }
    // A null architecture is accepted and gives 0.
    EXPECT_EQ(ravlin::stream_stable_prefix_impl_for_arch(nullptr), 0);
}

// The revision moves when something a reader can see has changed. The feeds "a", "a", "a b" give
// revisions 1, 1 and 2, because the second feed leaves both the text and its split as they were.
TEST(Stream, RevisionsAndUpdateRecords) {
    StreamRig rig("canary", {"a", "a", "a b"});
    ASSERT_EQ(rig.begin(), RAVLIN_OK);
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    ASSERT_EQ(rig.feed(&u), RAVLIN_OK);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.tentative_changed, 1);
    EXPECT_EQ(u.committed_changed, 0);
    // One feed of the rig's audio amounts to 100 ms.
    EXPECT_EQ(u.input_ms, 100);
    ASSERT_EQ(rig.feed(&u), RAVLIN_OK);  // nothing observable changed
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.tentative_changed, 0);
    ASSERT_EQ(rig.feed(&u), RAVLIN_OK);  // the third agreeing text commits "a"
    EXPECT_EQ(u.revision, 2);
    EXPECT_EQ(u.committed_changed, 1);
    EXPECT_EQ(ravlin_stream_revision(rig.session), 2);

    // A family that advances the revision itself: it moves once.
    rig.fam.script.stream_feed_hook = [](ravlin_session* s, const float*, int, ravlin_stream_update*) {
        // The text stays "a b" here, yet the update reports a change because the family moved the
        // revision. It goes from 2 to 3, not to 4.
        ++s->stream.revision;
        return RAVLIN_OK;
    };
    ASSERT_EQ(rig.feed(&u), RAVLIN_OK);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 3);
    rig.fam.script.stream_feed_hook = nullptr;

    // A 40-byte record is accepted and gets no change flags; 39 bytes are refused.
    unsigned char raw[48];
    // The fill pattern makes stray writes visible: bytes 40 and 41 are where the two change flags
    // of a full record lie, and they must keep 0xEE when the caller announces only 40 bytes.
    std::memset(raw, 0xEE, sizeof raw);
    auto* small = reinterpret_cast<ravlin_stream_update*>(raw);
    small->struct_size = 40;
    // A new text is needed so that text_changed, which lies inside the 40 bytes, has something to
    // report.
    rig.fam.script.stream_texts = {"a b c d"};
    ASSERT_EQ(rig.feed(small), RAVLIN_OK);
    EXPECT_EQ(small->text_changed, 1);
    EXPECT_EQ(raw[40], 0xEE);
    EXPECT_EQ(raw[41], 0xEE);
    small->struct_size = 39;
    EXPECT_EQ(rig.feed(small), RAVLIN_ERR_STRUCT_SIZE);
    ravlin_stream_text t;
    // One byte short of the full 64. The other fields are never set, as the call refuses the
    // record by its size.
    t.struct_size = 63;
    EXPECT_EQ(ravlin_stream_get_text(rig.session, &t), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_stream_get_text(rig.session, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Refused input is not a stream failure: the state stays active, the family's feed is not called,
// and the caller can go on with good audio.
TEST(Stream, FeedAndFinalizeChecks) {
    StreamRig rig("canary", {"x"});
    ravlin_session* s = rig.session;
    EXPECT_EQ(rig.feed(), RAVLIN_ERR_INVALID_ARGUMENT);  // not active
    EXPECT_EQ(ravlin_stream_finalize(s, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(rig.begin(), RAVLIN_OK);
    std::vector<float> bad(10, 0.0f);
    // A single NaN among ten samples refuses the whole feed.
    bad[3] = NAN;
    EXPECT_EQ(ravlin_stream_feed(s, bad.data(), 10, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_stream_feed(s, nullptr, 10, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // Zero samples are refused even with a valid pointer.
    EXPECT_EQ(ravlin_stream_feed(s, bad.data(), 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_stream_feed(nullptr, bad.data(), 1, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_stream_finalize(nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_ACTIVE);
    EXPECT_EQ(rig.fam.calls.stream_feed, 0);
    // The getters accept a null session and return 0.
    EXPECT_EQ(ravlin_stream_get_state(nullptr), 0);
    EXPECT_EQ(ravlin_stream_revision(nullptr), 0);
    EXPECT_EQ(ravlin_stream_last_status(nullptr), 0);
}

// Walks one session through failures in feed, finalize, begin and reset. An error or exception in
// one of the first three leaves the stream failed; a reset ends idle whatever the family does.
TEST(Stream, FailuresLeaveAFailedStreamThatBeginOrResetRecovers) {
    LogCapture log;
    StreamRig rig("canary", {"x"});
    ravlin_session* s = rig.session;
    ASSERT_EQ(rig.begin(), RAVLIN_OK);
    rig.fam.script.stream_feed_hook = [](ravlin_session*, const float*, int, ravlin_stream_update*) {
        return RAVLIN_ERR_AUDIO_TOO_LONG;
    };
    EXPECT_EQ(rig.feed(), RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_FAILED);
    // The refusal of this second feed does not replace the stored status, which keeps the error
    // that broke the stream.
    EXPECT_EQ(rig.feed(), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_stream_last_status(s), RAVLIN_ERR_AUDIO_TOO_LONG);

    ASSERT_EQ(rig.begin(), RAVLIN_OK);  // a failed stream may begin again
    // A successful begin clears the old status, as reset does further down.
    EXPECT_EQ(ravlin_stream_last_status(s), 0);
    // The return type must be written out, because a lambda that only throws would be deduced to
    // return void and would not fit the hook.
    rig.fam.script.stream_feed_hook = [](ravlin_session*, const float*, int, ravlin_stream_update*) -> ravlin_status {
        throw std::runtime_error("decoder broke");
    };
    // An exception does not reach the caller: it becomes a backend error, with its message in the
    // log. The bad_alloc thrown further down maps to the out-of-memory status instead.
    EXPECT_EQ(rig.feed(), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_stream_feed: caught backend exception: decoder broke"));
    EXPECT_EQ(ravlin_stream_last_status(s), RAVLIN_ERR_BACKEND);
    ravlin_stream_reset(s);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_IDLE);
    EXPECT_EQ(ravlin_stream_last_status(s), 0);

    // Finalize marks the update final even when the family fails.
    rig.fam.script.stream_feed_hook = nullptr;
    ASSERT_EQ(rig.begin(), RAVLIN_OK);
    rig.fam.script.stream_finalize_hook = [](ravlin_session*, ravlin_stream_update*) -> ravlin_status {
        throw std::bad_alloc();
    };
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    EXPECT_EQ(ravlin_stream_finalize(s, &u), RAVLIN_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_FAILED);
    EXPECT_TRUE(log.contains("ravlin_stream_finalize: out of memory"));

    // A failing family begin fails the stream.
    rig.fam.script.stream_begin_hook = [](ravlin_session*, const ravlin_run_params&, const ravlin_stream_params&) {
        return RAVLIN_ERR_BACKEND;
    };
    EXPECT_EQ(rig.begin(), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_FAILED);
    EXPECT_EQ(ravlin_stream_last_status(s), RAVLIN_ERR_BACKEND);

    // A reset whose family hook throws still returns the session to idle.
    rig.fam.script.stream_reset_hook = [](ravlin_session*) { throw std::runtime_error("stuck"); };
    // Reset returns no status, so the log is where the exception shows. The null call after it
    // must simply do nothing.
    ravlin_stream_reset(s);
    ravlin_stream_reset(nullptr);
    EXPECT_EQ(ravlin_stream_get_state(s), RAVLIN_STREAM_IDLE);
    EXPECT_TRUE(log.contains("ravlin_stream_reset: caught backend exception during teardown: stuck"));
}

TEST(Stream, TextsAreEmptyBeforeTextAfterResetAndAfterARun) {
    StreamRig rig("canary", {"spoken words"});
    const auto empty = [](const ravlin_session* s, const char* when) {
        const Texts t = texts(s);
        // Joining the three strings checks them together, since the sum is empty only if each part
        // is.
        EXPECT_EQ(t.text + t.committed + t.tentative, "") << when;
        EXPECT_EQ(t.prefix_len, 0u) << when;
    };
    empty(nullptr, "null session");
    empty(rig.session, "before any text");
    ASSERT_EQ(rig.begin(0, 1), RAVLIN_OK);
    ASSERT_EQ(rig.feed(), RAVLIN_OK);
    EXPECT_STREQ(ravlin_full_text(rig.session), "spoken words");
    EXPECT_EQ(texts(rig.session).committed, "spoken words");
    ravlin_stream_reset(rig.session);
    empty(rig.session, "after a reset");
    // A reset puts the revision back to 0 together with the texts.
    EXPECT_EQ(ravlin_stream_revision(rig.session), 0);

    ASSERT_EQ(rig.begin(0, 1), RAVLIN_OK);
    ASSERT_EQ(rig.feed(), RAVLIN_OK);
    ASSERT_EQ(ravlin_stream_finalize(rig.session, nullptr), RAVLIN_OK);
    // Finalizing changed neither the text nor the commit, which was complete after the feed, so
    // the revision stays at 1.
    EXPECT_EQ(ravlin_stream_revision(rig.session), 1);
    // A run is accepted once the stream is finalized. It clears the stream's texts and returns the
    // state to idle, while ravlin_full_text now gives the run's own transcript.
    ASSERT_EQ(ravlin_run(rig.session, rig.audio.data(), 100, nullptr), RAVLIN_OK);
    empty(rig.session, "after a run");
    EXPECT_EQ(ravlin_stream_get_state(rig.session), RAVLIN_STREAM_IDLE);
    EXPECT_STREQ(ravlin_full_text(rig.session), "scripted text");
}

// Callers allocate these records and state their size, so sizes and offsets are part of the binary
// interface. A moved field would break callers that were built earlier.
TEST(Stream, RecordLayoutsAndDefaults) {
    EXPECT_EQ(sizeof(ravlin_stream_params), ravlin_abi_struct_size(5));
    EXPECT_EQ(sizeof(ravlin_stream_update), ravlin_abi_struct_size(9));
    EXPECT_EQ(sizeof(ravlin_stream_text), ravlin_abi_struct_size(10));
    EXPECT_EQ(offsetof(ravlin_stream_params, text_policy), 16u);
    EXPECT_EQ(offsetof(ravlin_stream_params, stable_prefix), 20u);
    EXPECT_EQ(offsetof(ravlin_stream_update, committed_changed), 40u);
    EXPECT_EQ(offsetof(ravlin_stream_update, tentative_changed), 41u);
    EXPECT_EQ(offsetof(ravlin_stream_text, committed_prefix_len), 56u);
    unsigned char raw[64];
    std::memset(raw, 0xAB, sizeof raw);
    ravlin_stream_update_init(reinterpret_cast<ravlin_stream_update*>(raw));
    EXPECT_EQ(reinterpret_cast<ravlin_stream_update*>(raw)->struct_size, 48u);
    // Starts at byte 8, behind the bytes that hold struct_size. Byte 48, checked next, must keep
    // its pattern, which shows that init writes no further than the record.
    for (size_t i = 8; i < 48; ++i) EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(raw[48], 0xAB);
    // The init calls accept null and do nothing.
    ravlin_stream_params_init(nullptr);
    ravlin_stream_update_init(nullptr);
    ravlin_stream_text_init(nullptr);
    const ravlin_stream_params sp = stream_params();
    EXPECT_EQ(sp.struct_size, 24u);
    EXPECT_EQ(sp.ext, nullptr);
    ravlin_stream_text t;
    ravlin_stream_text_init(&t);
    EXPECT_EQ(t.struct_size, 64u);
}
