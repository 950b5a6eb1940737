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
        EXPECT_EQ(test::read_text(out), std::string(c.text) + "\n");
        // A batch of the same file twice, as JSON lines.
        const std::string list = dir.file("list.txt");
        test::write_text(list, dir.file("a.wav") + "\n" + dir.file("a.wav") + "\n");
        const auto b = test::run_cli({"-q", "-m", model, "--threads", "2", "--batch", list, "--batch-jsonl", "--batch-size", "2"});
        EXPECT_EQ(b.exit_code, 0) << b.err;
        size_t found = 0;
        for (size_t at = 0; (at = b.out.find(std::string("\"text\":\"") + c.text + "\"", at)) != std::string::npos; ++at)
            ++found;
        EXPECT_EQ(found, 2u) << b.out;
    }
}

}  // namespace ravlin_cli

namespace ravlin_cli {

// With RAVLIN_DUMP_DIR set the single run writes the tensors the families name.
TEST(EncdecCli, DebugDumpsUnderTheFamilyNames) {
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
        test::TempDir dir;
        ravlin::fixtures::write_wav(dir.file("a.wav"), ravlin::fixtures::sine(1.0, 300.0));
        ravlin::fixtures::GgufWriter w;
        c.write(w);
        w.write(dir.file("m.gguf"));
        const std::string dumps = dir.file("dumps");
        std::filesystem::create_directories(dumps);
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
