// ravlin-cli end to end on generated Cohere ASR and Canary models whose
// decoders say a scripted text whatever the audio.
#include <gtest/gtest.h>

#include <string>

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
