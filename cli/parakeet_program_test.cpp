// ravlin-cli end to end on generated Parakeet models. The models have zero
// weights and chosen output biases, so the text follows by hand: every frame
// scores token 3 ("c") highest, and a TDT model's duration 2, so one second
// (13 encoder frames) gives "c" on every second frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/parakeet_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

// Writes a zero-weight model for `head` and returns its path. The file is named after the head
// alone, so a second model with the same head in the same directory replaces the first. The
// geometry needs more than three vocabulary entries and, for "tdt", at least three durations,
// because the biases below are set by fixed index.
std::string write_model(const test::TempDir& dir, const std::string& head, fx::ParakeetGeometry g = {}) {
    g.head = head;
    // Only TDT scores durations. Clearing them also sizes the bias vector below to the vocabulary
    // alone for the other heads.
    if (head != "tdt") g.durations.clear();
    std::vector<float> bias(static_cast<size_t>(g.vocab) + g.durations.size(), 0.0f);
    bias[3] = 2.0f;
    // Duration scores follow the vocabulary scores in the same vector, so vocab + 2 is the third
    // duration entry, the one that advances two frames.
    if (head == "tdt") bias[static_cast<size_t>(g.vocab) + 2] = 1.0f;
    fx::ParakeetTensors t;
    t.zero = true;
    // CTC has an output layer of its own, while RNN-T and TDT both take their scores from the
    // joint network.
    t.values[head == "ctc" ? "head.ctc.bias" : "joint.out.bias"] = bias;
    fx::GgufWriter w;
    fx::parakeet_gguf_model(w, g, t);
    const std::string path = dir.file(head + ".gguf");
    w.write(path);
    return path;
}

std::string write_audio(const test::TempDir& dir, const std::string& name, double seconds) {
    const std::string path = dir.file(name);
    fx::write_wav(path, fx::sine(seconds, 300.0));
    return path;
}

// Builds the expected transcript: 3 gives "c c c", and 0 gives an empty string. The space goes
// before every "c" but the first, so there is none at either end.
std::string repeat_c(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " c" : "c";
    return s;
}

// Counts occurrences, overlapping ones included, since each search resumes one character after the
// last match: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One second gives 13 encoder frames. TDT emits on frames 0, 2, 4, 6, 8, 10 and 12, which makes 7;
// RNN-T gives 13 * 10 = 130; CTC merges 13 equal frames into 1.
TEST(ParakeetProgram, TranscribesWithEveryHead) {
    test::TempDir dir;
    const std::string wav = write_audio(dir, "one.wav", 1.0);
    // RNN-T emits its ten symbols per frame; CTC collapses the repeats.
    const std::pair<const char*, int> cases[] = {{"tdt", 7}, {"rnnt", 130}, {"ctc", 1}};
    for (const auto& [head, n] : cases) {
        SCOPED_TRACE(head);
        const auto r = run_cli({"-m", write_model(dir, head), wav, "--threads", "2"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The line feeds on both sides pin the whole text line, so one "c" too many fails as
        // surely as one too few.
        EXPECT_NE(r.out.find("\ntext: " + repeat_c(n) + "\n"), std::string::npos) << r.out;
    }
}

TEST(ParakeetProgram, TimestampKinds) {
    test::TempDir dir;
    const std::string model = write_model(dir, "tdt"), wav = write_audio(dir, "one.wav", 1.0);
    struct Case {
        const char* kind;
        bool segments, words, tokens;
    };
    // Each finer kind keeps the coarser lists: "word" prints segments too, and "token" prints all
    // three.
    const Case cases[] = {{"none", false, false, false},
                          {"segment", true, false, false},
                          {"word", true, true, false},
                          {"token", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto r = run_cli({"-m", model, wav, "--threads", "2", "--timestamps", c.kind});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\ntext: c c c c c c c\n"), std::string::npos) << r.out;
        // Comparing the search result with the flag checks both that a wanted list is there and
        // that an unwanted one is absent. The last token starts on frame 12 and lasts 2, so the
        // segment ends at 14 * 80 ms = 1.12 s, past the end of the audio. The first word covers
        // two frames, 0.16 s.
        EXPECT_EQ(r.out.find("segments: 1\n  [   0.00 ->    1.12] c c c c c c c\n") != std::string::npos, c.segments)
            << r.out;
        EXPECT_EQ(r.out.find("words: 7\n  [   0.00 ->    0.16] c\n") != std::string::npos, c.words) << r.out;
        EXPECT_EQ(r.out.find("tokens: 7\n") != std::string::npos, c.tokens) << r.out;
    }
}

// Three repeats use the same term list, so the warning must appear once, not three times. The
// unusable term is skipped and the run still succeeds.
TEST(ParakeetProgram, VocabularyWarningsOncePerTermList) {
    test::TempDir dir;
    const std::string model = write_model(dir, "tdt"), wav = write_audio(dir, "one.wav", 1.0);
    const auto r = run_cli({"-m", model, wav, "--threads", "2", "--repeat", "3", "--vocabulary", "b,x\xE2\x82\xAC"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, "parakeet: vocabulary term 'x\xE2\x82\xAC' has characters the model cannot write; skipped"),
              1u)
        << r.err;
}

TEST(ParakeetProgram, LanguageOutsideThePromptDictionary) {
    test::TempDir dir;
    fx::ParakeetGeometry g;
    // Only "en" and "de" have a prompt index here, so "de" runs and "fr" must be refused.
    g.num_prompts = 4, g.prompt_locales = {"en", "de"}, g.prompt_indices = {0, 1};
    const std::string model = write_model(dir, "tdt", g), wav = write_audio(dir, "one.wav", 1.0);
    auto r = run_cli({"-m", model, wav, "--threads", "2", "-l", "de"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\ntext: c c c c c c c\n"), std::string::npos) << r.out;
    r = run_cli({"-m", model, wav, "--threads", "2", "-l", "fr"});
    EXPECT_NE(r.exit_code, 0);
    // The refusal shows in both streams: the detail naming the language on stderr, the run status
    // on stdout.
    EXPECT_NE(r.err.find("parakeet run: language \"fr\" not in prompt dictionary"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nrun: unsupported language\n"), std::string::npos) << r.out;
}

TEST(ParakeetProgram, BatchGivesEachFileTheSerialText) {
    test::TempDir dir;
    const std::string model = write_model(dir, "tdt");
    // Each length gives a different number of "c", so a text assigned to the wrong file would
    // show. For example, 0.6 s makes 8 encoder frames, and one symbol on every second frame gives
    // 4.
    const std::vector<std::pair<double, int>> files = {{1.0, 7}, {0.6, 4}, {1.7, 11}, {0.3, 2}};
    std::string list, want;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string wav = write_audio(dir, std::string("f").append(n).append(".wav"), files[i].first);
        list += wav + "\n";
        // The serial run comes first and must match the hand-worked count, so the batch is
        // compared with a text already checked.
        const auto single = run_cli({"-m", model, wav, "--threads", "2"});
        ASSERT_EQ(single.exit_code, 0) << single.err;
        ASSERT_NE(single.out.find("\ntext: " + repeat_c(files[i].second) + "\n"), std::string::npos) << single.out;
        want.append("[").append(std::to_string(i + 1)).append("/4] ");
        want += wav + "\n  text: " + repeat_c(files[i].second) + "\n";
    }
    test::write_text(dir.file("list.txt"), list);
    const auto r = run_cli({"-m", model, "--batch", dir.file("list.txt"), "--batch-size", "4", "--threads", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Searching for the four entries as one string also checks that they come out in list order
    // with nothing between them.
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

// Order matters here: both streaming models use the "rnnt" head and so share one file path. Every
// run of the cache-aware model must come before the buffered model is written.
TEST(ParakeetProgram, StreamsCacheAwareAndBufferedModels) {
    test::TempDir dir;
    const std::string wav = write_audio(dir, "one.wav", 1.0);
    // Cache-aware chunks of 16 new mel frames give 3, then 2 encoder frames
    // each; the last chunk of the 101 frames of 1 s gives 1: 14 frames, ten
    // RNN-T symbols each.
    const std::string ca = write_model(dir, "rnnt", fx::ParakeetGeometry::tiny_cache_aware());
    auto r = run_cli({"-m", ca, wav, "--threads", "2", "--stream-chunk-ms", "100"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Six full chunks and a rest of 5 mel frames give 3 + 5 * 2 + 1 = 14 encoder frames, one more
    // than the 13 of a whole-file run.
    EXPECT_NE(r.out.find("\ntext: " + repeat_c(140) + "\n"), std::string::npos) << r.out;

    // A right context of 5 is not on the model's menu and must stop the run; 0 is on it, so the
    // next run succeeds.
    r = run_cli({"-m", ca, wav, "--threads", "2", "--stream-chunk-ms", "100", "--stream-att-right", "5"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 0 \n"),
              std::string::npos)
        << r.err;
    r = run_cli({"-m", ca, wav, "--threads", "2", "--stream-chunk-ms", "100", "--stream-att-right", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // Buffered windows of 2 encoder frames: 1 s is 12.5 frames of 80 ms.
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny_buffered();
    const std::string bf = write_model(dir, "rnnt", g);
    r = run_cli({"-m", bf, wav, "--threads", "2", "--stream-chunk-ms", "100"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the start of the text is checked, not the number of symbols.
    EXPECT_NE(r.out.find("\ntext: c c c"), std::string::npos) << r.out;
    // Only the chunk size is given, so the message shows -1 for the left and right context.
    r = run_cli({"-m", bf, wav, "--threads", "2", "--stream-chunk-ms", "100", "--stream-buf-chunk-ms", "100"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("parakeet buffered: requested (L, C, R)_ms = (-1, 100, -1) is invalid."), std::string::npos)
        << r.err;
    r = run_cli({"-m", write_model(dir, "tdt"), wav, "--threads", "2", "--stream-chunk-ms", "100"});
    EXPECT_EQ(r.exit_code, 1) << "a model that does not stream";
}

}  // namespace
}  // namespace ravlin_cli
