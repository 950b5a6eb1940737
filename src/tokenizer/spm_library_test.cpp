// SentencePiece vocabularies trained with spm_train at test time: the engine's
// ids against spm_encode's, and the differences the engine keeps on purpose.
// The SentencePiece tools are a test dependency: without them these tests fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/spm_fixture.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

using ravlin::Tokenizer;
using ravlin::fixtures::GgufWriter;
using ravlin::fixtures::SpmModel;
using ravlin::fixtures::SpmTraining;
using Ids = std::vector<int32_t>;

namespace {

const std::string k_mark = "\xE2\x96\x81";

using SpmDir = ravlin::test_seams::TempDir;

struct Trained {
    SpmModel model;
    Tokenizer tok;
};

Trained train(const SpmDir& dir, const std::string& name, const SpmTraining& t) {
    Trained out;
    out.model = ravlin::fixtures::spm_train_model(dir.path().string(), name, t);
    GgufWriter w;
    ravlin::fixtures::write_spm_keys(w, out.model);
    if (ravlin::test::load_via_file(w, out.tok) != RAVLIN_OK) throw std::runtime_error("trained vocabulary did not load");
    return out;
}

Ids engine(const Tokenizer& tok, const std::string& text, bool squeeze) {
    Ids ids = {-7};
    EXPECT_EQ(tok.encode_sentencepiece_bpe(text, ids, 0, -1, squeeze), RAVLIN_OK) << testing::PrintToString(text);
    return ids;
}

// Hand-picked texts, then fresh prose of the training language.
std::vector<std::string> texts() {
    std::vector<std::string> t = {
        "Hello world",
        "hello world",
        "The quick brown fox jumps over the lazy dog.",
        "caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xC3\xBC" "ber a\xC3\xA7\xC3\xA3o ni\xC3\xB1o",
        "\xC3\x89t\xC3\xA9 \xC3\x80 \xC3\x87" "a",
        "0 12 345 6789 2026 3.14159 1,000,000",
        "Hello, world! (yes?) a-b; c:d \"quoted\" 'single' [x] {y} 50% #1 @home",
        "...!?;:,.",
        "\xE6\x9D\xB1\xE4\xBA\xAC \xE5\x8C\x97\xE4\xBA\xAC\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C",
        "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xAF\x86\xE5\x88\xAB\xE6\xA8\xA1\xE5\x9E\x8B",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",  // CJK not in the corpus
        "a\xF0\x9F\x98\x80" "b \xF0\x9F\x98\x80",
        "party \xF0\x9F\x8E\x89\xF0\x9F\x8E\x89 time \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
        "\xCE\xB1\xCE\xB2\xCE\xB3 \xCE\xB4",
        "  lots   of    spaces  ",
        " x",
        "x ",
        "a  b",
        "tab\there\t",
        "   ",
        "",
        "a",
        "A",
        "\xEF\xAC\x81ne \xEF\xAC\x80",          // ligatures
        "\xEF\xBC\xA8\xEF\xBD\x85llo\xEF\xBC\x81",  // fullwidth letters and mark
        "wait\xE2\x80\xA6 ok",                    // ellipsis
        "a\xC2\xA0" "b\xE3\x80\x80" "c",          // no-break and ideographic spaces
        "zyzyzyzyzyzyzyzyzyzyzyzyzyzyzy",
        "qqqqqqqqqqqqqqqqqqqqqq",
        "Theworldisonewordhere",
    };
    const std::string prose = ravlin::fixtures::spm_corpus(200, 99);
    for (size_t at = 0; at < prose.size();) {
        const size_t end = prose.find('\n', at);
        t.push_back(prose.substr(at, end - at));
        at = end + 1;
    }
    return t;
}

}  // namespace

// Unigram and BPE models, with and without whitespace squeezing: every text
// encodes to the library's ids. The BPE vocabularies take the merge path (the
// same ids with the scores dropped); unigram ones are cut by score, which the
// merges get wrong on many texts.
TEST(SentencePieceLibrary, TrainedVocabulariesGiveTheLibrarysIds) {
    const SpmDir dir;
    const std::vector<std::string> table = texts();
    struct Case {
        std::string type;
        bool squeeze;
    };
    for (const Case& c : std::vector<Case>{{"unigram", true}, {"unigram", false}, {"bpe", true}, {"bpe", false}}) {
        SpmTraining t;
        t.model_type = c.type;
        t.remove_extra_whitespaces = c.squeeze;
        const std::string name = c.type + (c.squeeze ? "_squeezed" : "_spaced");
        const Trained tr = train(dir, name, t);
        ASSERT_EQ(tr.model.model_type, c.type);
        ASSERT_EQ(tr.tok.cuts_by_score(), c.type == "unigram") << name;
        ASSERT_GE(tr.tok.pieces.size(), 900u) << name;

        Tokenizer merged = tr.tok;  // the same pieces without scores: the merge path
        merged.scores.clear();
        ASSERT_FALSE(merged.cuts_by_score());

        const std::vector<Ids> library = ravlin::fixtures::spm_encode_ids(tr.model, table);
        size_t agree = 0, merges_agree = 0;
        for (size_t i = 0; i < table.size(); ++i) {
            const Ids ids = engine(tr.tok, table[i], c.squeeze);
            const Ids by_merges = engine(merged, table[i], c.squeeze);
            EXPECT_EQ(ids, library[i]) << name << ": " << testing::PrintToString(table[i]);
            if (c.type == "bpe") {
                EXPECT_EQ(ids, by_merges) << name << ": " << testing::PrintToString(table[i]);
            }
            agree += ids == library[i];
            merges_agree += by_merges == library[i];
        }
        std::printf("%s: %zu of %zu texts agree with the library (merging by id: %zu)\n", name.c_str(), agree,
                    table.size(), merges_agree);
        if (c.type == "unigram") {
            EXPECT_LT(merges_agree, table.size()) << "the table no longer tells the cuts apart";
        }
    }
}

// What the engine does on purpose unlike the library: no byte fallback (an
// unknown character is the unknown piece) and its own short normalisation
// table instead of NFKC.
TEST(SentencePieceLibrary, DifferencesFromTheLibrary) {
    const SpmDir dir;
    for (const std::string type : {"unigram", "bpe"}) {
        SpmTraining t;
        t.model_type = type;
        t.byte_fallback = true;
        const Trained tr = train(dir, type + "_bytes", t);
        const int32_t unk = tr.model.unk_id;
        const int32_t mark = tr.model.id(k_mark);
        ASSERT_GE(unk, 0);
        ASSERT_GE(mark, 0);
        ASSERT_GE(tr.model.id("<0xF0>"), 0) << "the model has byte pieces";
        struct Case {
            const char* what;
            std::string text;
            Ids ids;  // the engine's
        };
        const std::vector<Case> cases = {
            {"emoji not in the vocabulary: no byte pieces", "\xF0\x9F\x8E\x89", {mark, unk}},
            {"two unknown characters: one unknown id", "\xF0\x9F\x8E\x89\xCE\xB1", {mark, unk}},
            {"circled digit: no NFKC", "\xE2\x91\xA0", {mark, unk}},
            {"superscript two: no NFKC", "\xC2\xB2", {mark, unk}},
            {"long s t ligature: outside the ligature table", "\xEF\xAC\x85", {mark, unk}},
            {"decomposed accent: no composition", "e\xCC\x81", engine(tr.tok, "e", true)},
        };
        const std::vector<Ids> library = ravlin::fixtures::spm_encode_ids(tr.model, [&] {
            std::vector<std::string> v;
            for (const Case& c : cases) v.push_back(c.text);
            return v;
        }());
        for (size_t i = 0; i < cases.size(); ++i) {
            Ids want = cases[i].ids;
            if (i + 1 == cases.size()) want.push_back(unk);
            EXPECT_EQ(engine(tr.tok, cases[i].text, true), want) << type << ": " << cases[i].what;
            EXPECT_NE(library[i], want) << type << ": " << cases[i].what << " is no longer a difference";
        }
    }
}
