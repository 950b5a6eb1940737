// ravlin-cli on generated Moonshine and Moonshine Streaming models: scripted
// decoders (their text follows from the weights by hand) transcribed in
// process and by the built program, and the streaming model driven in chunks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;
using test::run_main;

class MoonshineCli : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        fx::MoonshineGeometry g;
        g.max_positions = 8;
        write(dir_->file("hello.gguf"), [&](fx::GgufWriter& w) { fx::moonshine_gguf_scripted(w, g, 3); });
        write(dir_->file("silent.gguf"), [&](fx::GgufWriter& w) { fx::moonshine_gguf_scripted(w, {}, 2); });
        write(dir_->file("stream.gguf"), [&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, {}, 4); });
        fx::write_wav(dir_->file("a.wav"), fx::sine(0.5, 300.0));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static void write(const std::string& path, const std::function<void(fx::GgufWriter&)>& fill) {
        fx::GgufWriter w;
        fill(w);
        w.write(path);
    }
    static std::string file(const char* name) { return dir_->file(name); }
    static std::string repeated(const std::string& word, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
        return s;
    }
    static test::TempDir* dir_;
};
test::TempDir* MoonshineCli::dir_ = nullptr;

TEST_F(MoonshineCli, TranscribesInProcessAndAsTheBuiltProgram) {
    for (const bool built : {false, true}) {
        SCOPED_TRACE(built ? "built program" : "in process");
        auto go = [&](const char* model) {
            const std::vector<std::string> args = {"-q", "-m", file(model), "--threads", "2", file("a.wav")};
            return built ? run_cli(args) : run_main(args);
        };
        // The decoder says "hello" up to the position cap of 8: a truncated run.
        test::ProgramResult r = go("hello.gguf");
        EXPECT_NE(r.out.find("\ntext: " + repeated("hello", 8) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  max audio:  2.0 s"), std::string::npos) << r.out;
        EXPECT_EQ(r.exit_code, 1);
        // The end token first: an empty transcript.
        r = go("silent.gguf");
        EXPECT_NE(r.out.find("\nrun: ok\ntext: (empty)\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

TEST_F(MoonshineCli, StreamsTheStreamingModelInChunks) {
    const test::ProgramResult r =
        run_main({"-q", "-m", file("stream.gguf"), "--threads", "2", "--stream-chunk-ms", "100", file("a.wav")});
    // 0.5 s in five chunks of 100 ms; one frame of look-ahead stays pending. The
    // first partial decode comes with 14 stable frames (12 are 240 ms): 25 tokens.
    EXPECT_NE(r.out.find("stream: chunk=100 ms (1600 samples)\n"
                         "  feed[ 0]: input=100 ms buffered=20 ms\n"
                         "  feed[ 1]: input=200 ms buffered=20 ms\n"
                         "  feed[ 2]: input=300 ms buffered=20 ms  partial=\"" + repeated("world", 25) + "\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  finalize: status=ok revision=2 input=500 ms committed=500 ms\nrun: ok\n"), std::string::npos)
        << r.out;
    // 25 frames: a budget of 320 x 25 x 13 / 32000 + 24 = 27 tokens.
    EXPECT_NE(r.out.find("\ntext: " + repeated("world", 27) + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ravlin_cli
