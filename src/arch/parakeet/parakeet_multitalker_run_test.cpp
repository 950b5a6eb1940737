// Multi-speaker runs of a Parakeet file with an embedded diarizer: a
// zero-weight diarizer whose speaker-head bias picks the active speakers, a
// random recognizer with speaker kernels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_test_support.h"
#include "fixtures/sortformer_fixture.h"

namespace {

namespace pk = ravlin::parakeet;
namespace fx = ravlin::fixtures;
using pk::testing::ModelPtr;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

// Tests declare the session after its model, so it is destroyed first, while the model still
// exists.
struct SessionDeleter {
    void operator()(ravlin_session* s) const { ravlin_session_free(s); }
};
using CSession = std::unique_ptr<ravlin_session, SessionDeleter>;

// A cache-aware multi-speaker file; the diarizer head bias is `bias` per speaker.
ModelPtr multitalker_model(const TempDir& dir, const std::vector<float>& bias, ravlin_status* status = nullptr,
                           bool background_kernel = true, const std::string& name = "mt.gguf") {
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny_cache_aware();
    g.normalize = "none";
    // Speaker inputs enter at layer 0. The background input is optional, so that a test can make a
    // speaker's pass independent of who else is active.
    g.spk_kernel_layers = {0};
    g.bg_spk_kernel = background_kernel;
    g.diarizer_embedded = true;
    fx::GgufWriter w;
    fx::parakeet_gguf_model(w, g);
    fx::SortformerGeometry d;
    d.encoder = fx::ParakeetGeometry::tiny();
    d.encoder.normalize = "none";
    fx::sortformer_keys(w, d);
    fx::ParakeetTensors enc;
    // With all weights zero the audio has no influence: the head bias alone sets the
    // probabilities, the same in every frame. A bias of 5 keeps a speaker active throughout, -5
    // never.
    enc.zero = true;
    // Has to match the prefix under which the file announces its diarizer;
    // EmbeddedTensorsNeedTheirPrefix covers a mismatch.
    enc.prefix = "sortformer.";
    fx::SortformerHeadTensors head;
    head.zero = true;
    head.values["diar.single_spk_head.bias"] = bias;
    fx::sortformer_gguf_tensors(w, d, enc, head);
    const std::string path = dir.file(name);
    w.write(path);
    return pk::testing::load_file(path, status);
}

// Every session gets the same single thread, so the tests that compare encoder output exactly
// compare runs of equal setup.
CSession session(ravlin_model* m) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_session* s = nullptr;
    EXPECT_EQ(ravlin_session_init(m, &sp, &s), RAVLIN_OK);
    return CSession(s);
}

ravlin_status run_diarized(ravlin_session* s, const std::vector<float>& audio) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.diarize = 2;
    return ravlin_run(s, audio.data(), static_cast<int>(audio.size()), &p);
}

// The unchecked downcast holds because every session in these tests comes from a Parakeet model.
pk::ParakeetSession& family(ravlin_session* s) { return *static_cast<pk::ParakeetSession*>(s); }

struct Seg {
    int32_t speaker;
    int64_t t0;
    std::string text;
};

std::vector<Seg> segments(ravlin_session* s) {
    std::vector<Seg> out;
    for (const auto& e : family(s).segments) out.push_back({e.speaker, e.t0_ms, e.text});
    return out;
}

TEST(ParakeetMultitalker, ActiveSpeakersGetOneSegmentEach) {
    TempDir dir;
    ravlin_status st = RAVLIN_OK;
    // Columns 1 and 3 are active, which the result reports as speakers 2 and 4 since its ids start
    // at 1.
    ModelPtr m = multitalker_model(dir, {-5, 5, -5, 5}, &st);
    ASSERT_EQ(st, RAVLIN_OK);
    ASSERT_TRUE(m);
    const std::vector<float> audio = pk::testing::test_audio(1.5);

    // The session's own stream state survives the run.
    CSession s = session(m.get());
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    // A finished stream leaves caches, a decoder position and tokens in the session. The
    // multi-speaker run swaps these out for each chunk and has to hand them back.
    ASSERT_EQ(ravlin_stream_begin(s.get(), nullptr, &sp), RAVLIN_OK);
    ASSERT_EQ(ravlin_stream_feed(s.get(), audio.data(), 8000, nullptr), RAVLIN_OK);
    ASSERT_EQ(ravlin_stream_finalize(s.get(), nullptr), RAVLIN_OK);
    pk::ParakeetSession& f = family(s.get());
    const auto* buffer = f.caches.cache_buffer;
    const int32_t channel_len = f.caches.channel_len;
    const int64_t frame_offset = f.decoder.frame_offset;
    const std::vector<pk::TdtToken> own = f.raw_tokens;
    // With an offset of 0 the comparison at the end could not tell a preserved state from a reset
    // one.
    ASSERT_GT(frame_offset, 0);

    ASSERT_EQ(run_diarized(s.get(), audio), RAVLIN_OK);
    const std::vector<Seg> segs = segments(s.get());
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].speaker, 2);
    EXPECT_EQ(segs[1].speaker, 4);
    EXPECT_LE(segs[0].t0, segs[1].t0);
    ASSERT_FALSE(segs[0].text.empty());
    EXPECT_EQ(std::string(ravlin_full_text(s.get())), segs[0].text + " " + segs[1].text);
    // Speaker segments from the probabilities, numbered like the segments.
    const auto& spk = f.speaker_segments;
    ASSERT_EQ(spk.size(), 2u);
    // 2 + 4, in whichever order the two come.
    EXPECT_EQ(spk[0].speaker + spk[1].speaker, 6);
    // The bias makes both speakers active from the first frame on.
    for (const auto& e : spk) EXPECT_EQ(e.t0_ms, 0);

    // The same pointer, not merely equal contents: the buffer was swapped away and back, not
    // allocated anew.
    EXPECT_EQ(f.caches.cache_buffer, buffer);
    EXPECT_EQ(f.caches.channel_len, channel_len);
    EXPECT_EQ(f.decoder.frame_offset, frame_offset);
    ASSERT_EQ(f.raw_tokens.size(), own.size());
    for (size_t i = 0; i < own.size(); ++i) EXPECT_EQ(f.raw_tokens[i].id, own[i].id);
}

TEST(ParakeetMultitalker, EachSpeakerStreamsBehindItsOwnCaches) {
    // Without a background kernel speaker 4 sees the same inputs whether
    // speaker 2 is active too or not: its last chunk's frames must agree (a
    // graph kept for one speaker's caches never serves the other's chunk).
    TempDir dir;
    // With a background kernel, speaker 2 would be part of speaker 4's background input and the
    // two runs would rightly differ.
    ModelPtr both = multitalker_model(dir, {-5, 5, -5, 5}, nullptr, false, "both.gguf");
    ModelPtr one = multitalker_model(dir, {-5, -5, -5, 5}, nullptr, false, "one.gguf");
    ASSERT_TRUE(both && one);
    const std::vector<float> audio = pk::testing::test_audio(1.5);
    CSession a = session(both.get()), b = session(one.get());
    ASSERT_EQ(run_diarized(a.get(), audio), RAVLIN_OK);
    ASSERT_EQ(run_diarized(b.get(), audio), RAVLIN_OK);
    ASSERT_EQ(segments(a.get()).size(), 2u);
    ASSERT_EQ(segments(b.get()).size(), 1u);
    // Two empty vectors would also compare equal, so this gives the next check its meaning.
    ASSERT_FALSE(family(b.get()).enc_out.empty());
    // enc_out keeps the frames of the last chunk decoded. Speakers run in ascending order within a
    // chunk, so in both sessions these belong to speaker 4.
    EXPECT_EQ(family(a.get()).enc_out, family(b.get()).enc_out);
    // The same speaker sits at index 1 where two are active and at index 0 where it is alone.
    EXPECT_EQ(segments(a.get())[1].text, segments(b.get())[0].text);

    // The offline passes of such a model too.
    setenv("RAVLIN_MULTITALKER_OFFLINE", "1", 1);
    ASSERT_EQ(run_diarized(a.get(), audio), RAVLIN_OK);
    ASSERT_EQ(run_diarized(b.get(), audio), RAVLIN_OK);
    unsetenv("RAVLIN_MULTITALKER_OFFLINE");
    ASSERT_EQ(segments(a.get()).size(), 2u);
    ASSERT_EQ(segments(b.get()).size(), 1u);
    EXPECT_EQ(segments(a.get())[1].text, segments(b.get())[0].text);
}

TEST(ParakeetMultitalker, EnvironmentSelectsTheOtherPaths) {
    TempDir dir;
    ModelPtr m = multitalker_model(dir, {-5, 5, -5, 5});
    ASSERT_TRUE(m);
    const std::vector<float> audio = pk::testing::test_audio(1.5);
    CSession s = session(m.get());
    ASSERT_EQ(run_diarized(s.get(), audio), RAVLIN_OK);
    // A copy, because each further run overwrites the session's frames.
    const std::vector<float> kernel_frames = family(s.get()).enc_out;
    const int64_t builds = family(s.get()).stream_graph_builds;
    EXPECT_GT(builds, 0) << "streaming passes by default";

    setenv("RAVLIN_MULTITALKER_MODE", "masked", 1);
    ASSERT_EQ(run_diarized(s.get(), audio), RAVLIN_OK);
    EXPECT_NE(family(s.get()).enc_out, kernel_frames) << "masked features, no speaker inputs";
    EXPECT_EQ(segments(s.get()).size(), 2u);
    setenv("RAVLIN_MULTITALKER_MODE", "Masked", 1);
    ASSERT_EQ(run_diarized(s.get(), audio), RAVLIN_OK);
    EXPECT_EQ(family(s.get()).enc_out, kernel_frames) << "only the exact word selects masking";
    unsetenv("RAVLIN_MULTITALKER_MODE");

    setenv("RAVLIN_MULTITALKER_OFFLINE", "", 1);
    // The counter runs on over the session's life, so the value just before the offline run is the
    // one to compare with.
    const int64_t before = family(s.get()).stream_graph_builds;
    ASSERT_EQ(run_diarized(s.get(), audio), RAVLIN_OK);
    unsetenv("RAVLIN_MULTITALKER_OFFLINE");
    EXPECT_EQ(family(s.get()).stream_graph_builds, before) << "offline passes build no streaming graph";
    const std::vector<Seg> segs = segments(s.get());
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].speaker, 2);
    EXPECT_EQ(segs[1].speaker, 4);
}

TEST(ParakeetMultitalker, NoActiveSpeakerGivesAnEmptyResult) {
    TempDir dir;
    // No column gets above 0.5, so the run ends after the diarizer without a decoding pass.
    ModelPtr m = multitalker_model(dir, {-5, -5, -5, -5});
    ASSERT_TRUE(m);
    CSession s = session(m.get());
    ASSERT_EQ(run_diarized(s.get(), pk::testing::test_audio(1.0)), RAVLIN_OK);
    // Present but empty: a caller can tell silence from a run that never happened.
    EXPECT_TRUE(family(s.get()).has_result);
    EXPECT_EQ(family(s.get()).returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(ravlin_n_segments(s.get()), 0);
    EXPECT_STREQ(ravlin_full_text(s.get()), "");
}

TEST(ParakeetMultitalker, EmbeddedTensorsNeedTheirPrefix) {
    TempDir dir;
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny_cache_aware();
    g.diarizer_embedded = true;
    fx::GgufWriter w;
    fx::parakeet_gguf_model(w, g);
    fx::SortformerGeometry d;
    fx::sortformer_keys(w, d);
    fx::ParakeetTensors enc;
    enc.prefix = "diarizer.";  // not the prefix the file names
    fx::sortformer_gguf_tensors(w, d, enc);
    w.write(dir.file("bad.gguf"));
    // Has to exist before the load, whose error line it collects.
    LogCapture log;
    ravlin_status st = RAVLIN_OK;
    const ModelPtr m = pk::testing::load_file(dir.file("bad.gguf"), &st);
    EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD);
    // The line gives the full name that was looked up, which shows the search used the announced
    // prefix and not the one the tensors were written with.
    EXPECT_TRUE(log.contains("sortformer: missing conformer tensor sortformer.enc.pre_encode.conv.0.weight"));
}

}  // namespace
