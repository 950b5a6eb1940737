// A random-weight Sortformer model through its diarize operations: a push
// stream of any slicing gives the whole recording's rows on the real graphs,
// and the offline debug dump of the one-pass encoder and head.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "core/diarize_test_support.h"
#include "core/seams/test_files.h"
#include "fixtures/sortformer_fixture.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace sf = ravlin::sortformer;
using ravlin::test_seams::TempDir;

namespace {

using ModelPtr = std::unique_ptr<ravlin_model, void (*)(ravlin_model*)>;
using SessionPtr = std::unique_ptr<ravlin_diarize_session, void (*)(ravlin_diarize_session*)>;

// Runs a random-weight model through the family's diarize operations and compares two routes to
// the same probabilities. One test feeds a recording in pieces of several sizes and expects
// exactly the rows of the whole run; the other compares the dumped one-pass result with the rows
// of a chunked run. load() writes and loads the model on the CPU, and session_of() opens a session
// on it. Both return owning pointers, and the tests declare the model first so that the session is
// destroyed before it.
ModelPtr load(const TempDir& dir, const fx::SortformerGeometry& g) {
    fx::GgufWriter w;
    fx::sortformer_gguf_model(w, g);
    w.write(dir.file("model.gguf"));
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.backend = RAVLIN_BACKEND_CPU;
    ravlin_model* model = nullptr;
    EXPECT_EQ(ravlin_model_load_file(dir.file("model.gguf").c_str(), &lp, &model), RAVLIN_OK);
    return ModelPtr(model, ravlin_model_free);
}

SessionPtr session_of(ravlin_model* model) {
    ravlin_diarize_session_params sp;
    ravlin_diarize_session_params_init(&sp);
    sp.n_threads = 2;
    ravlin_diarize_session* s = nullptr;
    EXPECT_EQ(ravlin_diarize_session_init(model, &sp, &s), RAVLIN_OK);
    return SessionPtr(s, ravlin_diarize_session_free);
}

// Reads a dump as raw floats in the machine's own byte order. A missing file gives an empty
// vector, which the size checks then report; trailing bytes short of a full float are ignored.
std::vector<float> read_f32(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<float> v(std::filesystem::exists(path) ? std::filesystem::file_size(path) / sizeof(float) : 0);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

}  // namespace

TEST(SortformerPushModel, StreamOfAnySlicingGivesTheRecordingsRowsOnRandomWeights) {
    // Small cache settings, so that frames move from the FIFO into the cache
    // and the cache is compressed within 4 s (50 frames of 80 ms); no
    // normalisation, so a stream's mel frames are the recording's.
    fx::SortformerGeometry g;
    g.max_speakers = 3;
    g.encoder.normalize = "none";
    // Six frames fill a chunk, six the FIFO and twelve the cache, so 50 frames overflow them all.
    g.chunk_len = 6;
    g.spkcache_len = 12;
    g.fifo_len = 6;
    g.spkcache_update_period = 6;
    TempDir dir;
    const ModelPtr model = load(dir, g);
    ASSERT_TRUE(model);
    const SessionPtr session = session_of(model.get());
    ravlin_diarize_session* s = session.get();
    const ravlin::DiarizeOps& ops = *sf::arch.diarize_ops;
    ravlin_diarize_params dp;
    ravlin_diarize_params_init(&dp);
    // 4 s of whole hops, then a last hop of half its samples.
    for (const int samples : {64000, 64080}) {
        const std::vector<float> pcm = ravlin::diarize_test::sweep(samples, 5, 150.0, 120.0);
        ravlin::DiarizeProbs whole;
        ASSERT_EQ(ops.run(s, pcm.data(), samples, dp, whole), RAVLIN_OK);
        ASSERT_EQ(whole.n_frames, samples == 64000 ? 50 : 51);
        // One hop, a size that never lines up with hops (1111 is 6.9 of them), one second, and
        // everything at once.
        for (const int piece : {160, 1111, 16000, samples}) {
            SCOPED_TRACE(testing::Message() << samples << " samples in pieces of " << piece);
            // All streams share the session with the whole run, so this call has to clear what the
            // previous one left.
            ASSERT_EQ(ops.stream_begin(s, dp), RAVLIN_OK);
            const std::vector<float> rows = ravlin::diarize_test::stream_in_pieces(
                pcm, piece, [&](const float* x, int n, ravlin::DiarizeProbs& out) { return ops.stream_feed(s, x, n, out); },
                [&](ravlin::DiarizeProbs& out) { return ops.stream_flush(s, out); }, [] {});
            // Proves that the cache was compressed in this stream; otherwise equal rows would say
            // nothing about that path.
            EXPECT_GT(static_cast<sf::SortformerSession*>(s)->scratch.state.compress_count, 0);
            // Exact equality, with no tolerance: slicing must not change a single bit of
            // arithmetic that shows in the rows.
            EXPECT_EQ(rows, whole.probs);
        }
    }
}

TEST(SortformerPushModel, OfflineDumpOfTheOnePassEncoderAndHead) {
    // 1 s is one chunk (13 frames of 80 ms, no cache yet), so the one-pass
    // probabilities are the rows the run hands out.
    TempDir dir;
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    // Set before the fresh process starts, so the variable is already in its environment.
    setenv("RAVLIN_DUMP_DIR", dumps.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        fx::SortformerGeometry g;
        g.encoder.normalize = "none";
        const ModelPtr model = load(dir, g);
        ASSERT_TRUE(model);
        const SessionPtr s = session_of(model.get());
        const std::vector<float> pcm = ravlin::diarize_test::sweep(16000, 2, 200.0, 50.0);
        ravlin_diarize_params dp;
        ravlin_diarize_params_init(&dp);
        ravlin::DiarizeProbs rows;
        // The run without the dump comes first; after the other one the file would exist and the
        // check for its absence would fail.
        for (const char* value : {static_cast<const char*>(nullptr), "1"}) {
            SCOPED_TRACE(value ? "dump asked" : "no dump");
            ravlin::block_test::ScopedEnv offline("RAVLIN_SORTFORMER_OFFLINE_DUMP", value);
            ASSERT_EQ(sf::arch.diarize_ops->run(s.get(), pcm.data(), int(pcm.size()), dp, rows), RAVLIN_OK);
            EXPECT_EQ(std::filesystem::exists(dumps + "/diar.preds_offline.f32"), value != nullptr);
        }
        ASSERT_EQ(rows.n_frames, 13);
        const std::vector<float> preds = read_f32(dumps + "/diar.preds_offline.f32");
        ASSERT_EQ(preds.size(), rows.probs.size());
        // The one-pass graph is not the chunk graph, so rounding may differ and a small tolerance
        // is allowed. rows holds the second run, the one that wrote the dump.
        for (size_t i = 0; i < preds.size(); ++i) EXPECT_NEAR(preds[i], rows.probs[i], 1e-4) << i;
        EXPECT_EQ(read_f32(dumps + "/enc.fastconformer.out.f32").size(), size_t(13) * g.encoder.d_model);
        EXPECT_EQ(read_f32(dumps + "/enc.encoder_proj.out.f32").size(), size_t(13) * g.tf_d_model);
        EXPECT_EQ(read_f32(dumps + "/enc.transformer.out.f32").size(), size_t(13) * g.tf_d_model);
        // The mel input has 100 frames for 1 s, before the encoder reduces them to 13.
        EXPECT_EQ(read_f32(dumps + "/enc.mel.in.f32").size(), size_t(100) * g.encoder.num_mels);
        testing::internal::GetCapturedStderr();
    });
    // The variable was set in the parent process, so it is removed here for the tests that follow.
    unsetenv("RAVLIN_DUMP_DIR");
}
