// ravlin_tokenize on the vocabulary kinds the families load: SentencePiece
// vocabularies encode as the families encode plain text; byte-level ones as before.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/run_test_support.h"
#include "core/seams/test_files.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/spm_fixture.h"
#include "prompting/test_vocab.h"
#include "ravlin.h"

using namespace ravlin;
using namespace ravlin::fixtures;
using Ids = std::vector<int32_t>;

namespace {

const std::string k_mark = "\xE2\x96\x81";

// The model in `w`, loaded from a file; its ids for `text`.
struct Loaded {
    explicit Loaded(const GgufWriter& w) {
        path = dir.file("model.gguf");
        w.write(path);
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &model), RAVLIN_OK);
    }
    ~Loaded() { ravlin_model_free(model); }
    Ids tokenize(const std::string& text) const {
        const int32_t n = ravlin_tokenize(model, text.c_str(), nullptr, 0);
        if (n == INT32_MIN) return {INT32_MIN};
        Ids ids(static_cast<size_t>(-n));
        EXPECT_EQ(ravlin_tokenize(model, text.c_str(), ids.data(), ids.size()), -n);
        return ids;
    }

    test_seams::TempDir dir;
    std::string path;
    ravlin_model* model = nullptr;
};

}  // namespace

// Cohere and Canary fixtures decode their transcripts to these ids; tokenizing
// the transcript gives them back (whole vocabulary, spaces squeezed).
TEST(Tokenize, EncoderDecoderModelsGiveTheirTranscriptIds) {
    {
        GgufWriter w;
        cohere_hello_world_model(w);
        const Loaded m(w);
        const CohereGeometry g;
        const SpVocab v = cohere_vocab(g);
        const Ids want = {v.id(k_mark + "hello"), v.id(k_mark + "world")};
        EXPECT_EQ(m.tokenize("hello world"), want);
        EXPECT_EQ(m.tokenize("  hello \t world "), want);
        EXPECT_EQ(m.tokenize("hello qx"), (Ids{v.id(k_mark + "hello"), v.id(k_mark), v.id("<unk>")}));
    }
    {
        GgufWriter w;
        canary_the_cat_model(w);
        const Loaded m(w);
        const CanaryGeometry g;
        const SpVocab v = canary_vocab(g).vocab;
        const Ids want = {v.id(k_mark + "the"), v.id(k_mark + "cat")};
        EXPECT_EQ(m.tokenize("the cat"), want);
        EXPECT_EQ(m.tokenize(" the  cat  "), want);
        // Every language's pieces are in reach, as in a model with one vocabulary.
        EXPECT_EQ(m.tokenize("der hund"), (Ids{v.id(k_mark + "der"), v.id(k_mark + "hund")}));
        EXPECT_EQ(m.tokenize(""), Ids{});
    }
}

// A Parakeet model carrying a vocabulary trained by spm_train gives the
// SentencePiece library's ids, for BPE and unigram models alike.
TEST(Tokenize, ParakeetWithATrainedVocabularyGivesTheLibrarysIds) {
    const test_seams::TempDir dir;
    const std::vector<std::string> texts = {"Hello world", "hello world", "  Hello,   world!  ", "caf\xC3\xA9 2026",
                                            "\xE6\x9D\xB1\xE4\xBA\xAC\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x8E\x89"};
    for (const std::string type : {"bpe", "unigram"}) {
        SpmTraining t;
        t.model_type = type;
        const SpmModel spm = spm_train_model(dir.path().string(), type, t);
        ParakeetGeometry g = ParakeetGeometry::tiny();
        g.vocab = static_cast<int32_t>(spm.pieces.size()) + 1;
        GgufWriter w;
        parakeet_gguf_model(w, g);
        write_spm_keys(w, spm);
        const Loaded m(w);
        ASSERT_NE(m.model, nullptr);
        const std::vector<Ids> library = spm_encode_ids(spm, texts);
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(m.tokenize(texts[i]), library[i]) << type << ": " << testing::PrintToString(texts[i]);
    }
}

// GPT-2 and raw-byte vocabularies keep the byte-level encoder.
TEST(Tokenize, ByteLevelVocabulariesKeepTheirIds) {
    test_seams::RunRig gpt2;
    gpt2.fam.script.tokenizer = test::TestVocab::make();
    ASSERT_EQ(ravlin_model_load_file(gpt2.path().c_str(), nullptr, &gpt2.model), RAVLIN_OK);
    int32_t ids[8];
    ASSERT_EQ(ravlin_tokenize(gpt2.model, "hi  qz", ids, 8), 5);
    EXPECT_EQ(Ids(ids, ids + 5), (Ids{'h', 'i', ' ', ' ', 256}));  // no squeezing

    test_seams::RunRig raw;
    raw.fam.script.tokenizer = std::make_shared<Tokenizer>();
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
    pieces.push_back("ab");
    ASSERT_EQ(raw.fam.script.tokenizer->load_decode_only_raw_bytes(pieces, {}), RAVLIN_OK);
    ASSERT_EQ(ravlin_model_load_file(raw.path().c_str(), nullptr, &raw.model), RAVLIN_OK);
    ASSERT_EQ(ravlin_tokenize(raw.model, " ab  b", ids, 8), 5);
    EXPECT_EQ(Ids(ids, ids + 5), (Ids{' ', 256, ' ', ' ', 'b'}));
}
