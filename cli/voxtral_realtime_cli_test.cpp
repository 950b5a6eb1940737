// ravlin-cli on a generated Voxtral Realtime model: whole files greedy and
// with drafts, and a batch, all giving the crafted decoder's text.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/voxtral_realtime_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

// Uses sine tones as input, since the crafted decoder answers "Hi world" to either clip and the
// sound itself does not matter.
TEST(VoxtralRealtimeCli, TranscribesFilesAndBatches) {
    test::TempDir dir;
    const std::string model = dir.file("voxtral_realtime.gguf"), one = dir.file("one.wav"), two = dir.file("two.wav");
    {
        const fx::VoxtralRealtimeGeometry g = fx::voxtral_realtime_successor_geometry();
        fx::GgufWriter w;
        fx::voxtral_realtime_gguf_model(w, g, fx::voxtral_realtime_answering(g, "Hi world"));
        w.write(model);
    }
    fx::write_wav(one, fx::sine(0.5, 300.0));
    fx::write_wav(two, fx::sine(1.2, 500.0));
    // The number of drafts may change how the text is reached but not the text itself, so one
    // expectation serves all three values.
    for (const char* k : {"0", "1", "8"}) {
        SCOPED_TRACE(k);
        const test::ProgramResult r = run_cli({"-q", "--threads", "2", "-m", model, "--spec-k-drafts", k, two});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\nrun: ok\ntext: Hi world\n"), std::string::npos) << r.out;
    }
    const std::string list = dir.file("list.txt");
    // The clips last 0.5 and 1.2 seconds, so a batch of size two gets inputs of unequal length.
    test::write_text(list, one + "\n" + two + "\n");
    const test::ProgramResult r =
        run_cli({"-q", "--threads", "2", "-m", model, "--batch", list, "--batch-size", "2", "--batch-jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The match stops after the text field, so the order of the two records and the fields after
    // the text are left open.
    for (const std::string& f : {one, two})
        EXPECT_NE(r.out.find("{\"file\":\"" + f + "\",\"text\":\"Hi world\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ravlin_cli
