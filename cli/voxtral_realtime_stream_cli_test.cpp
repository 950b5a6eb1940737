// ravlin-cli streaming a generated Voxtral Realtime model: the chunk size and
// the delay from the command line, the text of the crafted decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/voxtral_realtime_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;
using test::run_main;

TEST(VoxtralRealtimeCli, StreamsInChunksWithTheChosenDelay) {
    test::TempDir dir;
    const std::string model = dir.file("voxtral_realtime.gguf"), wav = dir.file("a.wav");
    {
        const fx::VoxtralRealtimeGeometry g = fx::voxtral_realtime_successor_geometry();
        fx::GgufWriter w;
        fx::voxtral_realtime_gguf_model(w, g, fx::voxtral_realtime_answering(g, "Hi"));
        w.write(model);
    }
    fx::write_wav(wav, fx::sine(1.5, 300.0));
    // The default interval of one second: the first pass, after a second of
    // audio, holds 44 tokens, enough for the delay-6 prompt of 39.
    const test::ProgramResult r =
        run_main({"-q", "-m", model, "--threads", "2", "--stream-chunk-ms", "500", "--stream-voxtral-delay", "6", wav});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("stream: chunk=500 ms (8000 samples)\n"
                         "stream: voxtral num_delay_tokens=6\n"
                         "  feed[ 0]: input=500 ms buffered=0 ms\n"
                         "  feed[ 1]: input=1000 ms buffered=0 ms  partial=\"Hi\"\n"
                         "  feed[ 2]: input=1500 ms buffered=0 ms\n"
                         "  finalize: status=ok revision=2 input=1500 ms committed=1500 ms\n"
                         "run: ok\ntext: Hi\n"),
              std::string::npos)
        << r.out;
    // A delay the model was not trained for is refused by the built program.
    const test::ProgramResult bad =
        run_cli({"-q", "-m", model, "--threads", "2", "--stream-chunk-ms", "500", "--stream-voxtral-delay", "16", wav});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.out.find("stream: voxtral num_delay_tokens=16\nrun: invalid argument\n"), std::string::npos)
        << bad.out;
    EXPECT_EQ(bad.err, "stream_begin: invalid argument\n");
}

}  // namespace
}  // namespace ravlin_cli
