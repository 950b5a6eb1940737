// ravlin-cli end to end on generated Cohere ASR and Canary models whose
// decoders say a scripted text whatever the audio.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/canary_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

// The name labels the failure trace and is also the stem of the model and output files, so it must
// be unique among the cases. The writer fills a GGUF model whose decoder says the given text.
struct FamilyCase {
    const char* name;
    void (*write)(ravlin::fixtures::GgufWriter&);
    const char* text;
};

}  // namespace

TEST(EncdecCli, TranscribesWithEveryFamily) {
    const FamilyCase cases[] = {
        {"cohere", ravlin::fixtures::cohere_hello_world_model, "hello world"},
        {"canary", ravlin::fixtures::canary_the_cat_model, "the cat"},
    };
    test::TempDir dir;
    // One recording serves both families, because the scripted decoders do not depend on what they
    // hear.
    ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(1.5, 300.0));
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ravlin::fixtures::GgufWriter w;
        c.write(w);
        const std::string model = dir.file(std::string(c.name) + ".gguf");
        w.write(model);
        const std::string out = dir.file(std::string(c.name) + ".txt");
        const auto r = test::run_cli({"-m", model, "--threads", "2", "-o", out, dir.file("a.wav")});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("max audio:  400.0 s  (context 64 tok"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("text: ") + c.text), std::string::npos) << r.out;
        // The output file holds the bare text and one line feed, without the "text: " label that
        // stdout has.
        EXPECT_EQ(test::read_text(out), std::string(c.text) + "\n");
        // A batch of the same file twice, as JSON lines.
        const std::string list = dir.file("list.txt");
        test::write_text(list, dir.file("a.wav") + "\n" + dir.file("a.wav") + "\n");
        const auto b =
            test::run_cli({"-q", "-m", model, "--threads", "2", "--batch", list, "--batch-jsonl", "--batch-size", "2"});
        EXPECT_EQ(b.exit_code, 0) << b.err;
        size_t found = 0;
        // The position is reassigned inside the condition, and the increment moves it one past the
        // start of the last match. Without that step the search would find the same row forever.
        for (size_t at = 0; (at = b.out.find(std::string("\"text\":\"") + c.text + "\"", at)) != std::string::npos;
             ++at)
            ++found;
        // Exactly two: a dropped row for the repeated path gives 1, and a row printed twice gives
        // 3.
        EXPECT_EQ(found, 2u) << b.out;
    }
}

}  // namespace ravlin_cli

namespace ravlin_cli {

// With RAVLIN_DUMP_DIR set the single run writes the tensors the families name.
TEST(EncdecCli, DebugDumpsUnderTheFamilyNames) {
    // The file names are given without their extension; each one stands for a pair of files
    // checked at the end of the loop.
    struct Case {
        const char* name;
        void (*write)(ravlin::fixtures::GgufWriter&);
        const char* text;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"cohere",
         ravlin::fixtures::cohere_hello_world_model,
         "hello world",
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
          "enc_dec_proj.out", "dec.token_emb", "dec.pos_emb", "dec.embed_norm", "dec.block.0.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits"}},
        {"canary",
         ravlin::fixtures::canary_the_cat_model,
         "the cat",
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
          "dec.layer.0.self_attn.out", "dec.layer.0.cross_attn.out", "dec.layer.0.ffn.out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each family. Both lists share names such as enc.mel.in, so with a
        // common folder the dumps of the first family could satisfy the checks of the second.
        test::TempDir dir;
        ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(1.0, 300.0));
        ravlin::fixtures::GgufWriter w;
        c.write(w);
        w.write(dir.file("m.gguf"));
        const std::string dumps = dir.file("dumps");
        // Made before the run, so the program finds the dump folder already in place.
        std::filesystem::create_directories(dumps);
        // The second argument is put before the command as a shell variable assignment, which is
        // why the folder is quoted and the string ends in a space.
        const auto r = test::run_cli({"-m", dir.file("m.gguf"), "--threads", "2", dir.file("a.wav")},
                                     "RAVLIN_DUMP_DIR=" + shell_quote(dumps) + " ");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("text: ") + c.text), std::string::npos) << r.out;
        for (const std::string& f : c.files) {
            EXPECT_TRUE(std::filesystem::exists(dumps + "/" + f + ".f32")) << f;
            EXPECT_TRUE(std::filesystem::exists(dumps + "/" + f + ".json")) << f;
        }
    }
}

}  // namespace ravlin_cli

namespace ravlin_cli {
namespace {

// Ids of the Cohere fixture vocabulary.
constexpr int32_t kCohereEos = 1, kCohereHello = 16;

// A Cohere model whose decoder answers `token` at every position.
void constant_cohere(ravlin::fixtures::GgufWriter& w, int32_t token, int32_t max_seq_len) {
    // The same token at each position means that end of stream comes at once or not at all. With
    // the hello token, decoding can therefore end only by the repetition check or by running out
    // of context.
    ravlin::fixtures::CohereGeometry g;
    g.max_seq_len = max_seq_len;
    ravlin::fixtures::cohere_gguf_model(
        w, g, GGML_TYPE_F32, 1, ravlin::fixtures::constant_decoder(ravlin::fixtures::cohere_decoder_script(), token));
}

}  // namespace

// The decode loop's stops as ravlin-cli reports them: the run line, the text
// kept for a stopped decode, the exit code.
TEST(EncdecCli, RunStopsOfACohereModel) {
    // The context size is kept as text because it goes to --n-ctx unchanged. The run line is
    // matched as a substring, so most cases leave out its line feed and whatever follows the
    // status.
    struct Case {
        const char* name;
        int32_t token, max_seq_len;
        const char* n_ctx;
        int exit_code;
        const char* run_line;
        const char* text_line;   // null: no text line
        const char* error_line;  // on stderr, when not null
    };
    // The decoder prompt takes 10 tokens, as the last message says. A context of 11 leaves room
    // for one more, so a single hello is kept and the run counts as truncated; 9 cannot hold the
    // prompt and is refused. Repetition and truncation exit with 1 here, unlike in a batch, where
    // BatchReporter does not count them as failures.
    const Case cases[] = {
        {"end of stream first", kCohereEos, 64, "0", 0, "run: ok\n", "text: (empty)\n", nullptr},
        {"repetition", kCohereHello, 128, "0", 1, "run: output repetition", "text: hello\n", nullptr},
        {"context of prompt + 1", kCohereHello, 64, "11", 1, "run: output truncated", "text: hello\n", nullptr},
        {"context below the prompt", kCohereHello, 64, "9", 1, "run: invalid argument", nullptr,
         "[error] cohere run: ravlin_session_params.n_ctx 9 leaves no room for the 10-token decoder prompt\n"},
    };
    test::TempDir dir;
    ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(1.0, 300.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ravlin::fixtures::GgufWriter w;
        constant_cohere(w, c.token, c.max_seq_len);
        // Token and context size together keep the names apart: m1_0, m16_0, m16_11 and m16_9.
        const std::string model = dir.file(std::string("m") + std::to_string(c.token) + "_" + c.n_ctx + ".gguf");
        w.write(model);
        const auto r = test::run_cli({"-m", model, "--threads", "2", "--n-ctx", c.n_ctx, dir.file("a.wav")});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.run_line), std::string::npos) << r.out;
        // The expected text ends in a line feed, so the repetition case passes only if the
        // repeated words were cut down to one hello. A refused run must print no text line at all,
        // not even an empty one.
        if (c.text_line)
            EXPECT_NE(r.out.find(c.text_line), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out.find("text:"), std::string::npos) << r.out;
        if (c.error_line) {
            EXPECT_NE(r.err.find(c.error_line), std::string::npos) << r.err;
        }
    }
}

}  // namespace ravlin_cli
