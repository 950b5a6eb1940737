// Every family's debug dumps on a tiny model, one row per family and drive
// (a single run, a batch of two recordings, a stream fed in pieces): with
// dumping on, every dump the family writes is written (none rejected), the
// names a row lists are among them, and every graph dump holds its tensor's
// values as they were computed (the seam reads each marked tensor the moment
// the scheduler computes it; a dump of a tensor that was not marked or not
// computed is an error).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/silero_vad/net.h"
#include "audio_llm/session.h"
#include "causal_lm/causal_lm.h"
#include "core/seams/test_files.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/ecapa_fixture.h"
#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/orvik_fixture.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/silero_fixture.h"
#include "fixtures/smart_turn_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "fixtures/temp_model_file.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/voxtral_realtime_fixture.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "graph/build.h"
#include "ravlin.h"
#include "runtime/debug_dump.h"

namespace fx = ravlin::fixtures;
namespace dbg = ravlin::debug;

namespace {

// Picks which of the C session interfaces drives a model file. The role belongs to the row in
// families() and not to the file's contents, so one file can appear twice: "orvik" and "orvik
// (turn)" write the same model and differ only here.
enum class Role { recognize, diarize, langid, vad, turn };
// Not every role answers to every drive. diarize() and vad() have no batch branch, so a batch row
// for them would open and free a session without feeding it, and langid does one plain run
// whatever the drive. A new row has to use a pair that drive() acts on.
enum class Drive { run, batch, stream };

// A model file of one family.
struct Family {
    // The key family() looks up, also used in the temporary file's name. It has to be unique,
    // because the lookup stops at the first match.
    const char* name;
    Role role;
    // Kept as a callable and not as a finished file: each row of the test hands it to its own
    // TempModelFile, so rows share no model file.
    std::function<void(fx::GgufWriter&)> write;
};

// The table is a const function-local static, so it is built once, on first use, and never grows.
// That is what lets family() hand out plain pointers into it.
const std::vector<Family>& families() {
    using W = fx::GgufWriter;
    // A name in parentheses is a variant with its own geometry or role, and is a separate key:
    // "parakeet" and "parakeet (chunked)" are two entries that no prefix match connects.
    static const std::vector<Family> all = {
        // 24 text tokens, then the end: past the step-20 logits, without a long decode.
        {"whisper", Role::recognize,
         [](W& w) { fx::whisper_gguf_scripted(w, fx::WhisperGeometry::small(), fx::distinct_text_script(3, 24)); }},
        {"parakeet", Role::recognize, [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny()); }},
        // Chunked attention: the mask is an input too; streams are cache-aware.
        {"parakeet (chunked)", Role::recognize,
         [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny_cache_aware()); }},
        {"parakeet (buffered)", Role::recognize,
         [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny_buffered()); }},
        {"canary", Role::recognize, [](W& w) { fx::canary_gguf_model(w, fx::CanaryGeometry::tiny()); }},
        {"cohere", Role::recognize, [](W& w) { fx::cohere_gguf_model(w, fx::CohereGeometry::tiny()); }},
        {"cohere_v2", Role::recognize, [](W& w) { fx::cohere_v2_gguf_model(w, fx::CohereV2Geometry::tiny()); }},
        {"qwen3_asr", Role::recognize, [](W& w) { fx::qwen3_asr_gguf_model(w, fx::Qwen3AsrGeometry::tiny()); }},
        {"moss", Role::recognize, [](W& w) { fx::moss_gguf_model(w, fx::MossGeometry::tiny()); }},
        {"canary_qwen", Role::recognize, [](W& w) { fx::canary_qwen_gguf_model(w, fx::CanaryQwenGeometry::tiny()); }},
        {"voxtral", Role::recognize, [](W& w) { fx::voxtral_gguf_model(w, fx::VoxtralGeometry::tiny()); }},
        {"voxtral_realtime", Role::recognize,
         [](W& w) { fx::voxtral_realtime_gguf_model(w, fx::VoxtralRealtimeGeometry::tiny()); }},
        {"granite", Role::recognize, [](W& w) { fx::granite_gguf_model(w, fx::GraniteGeometry::tiny()); }},
        {"granite5_ctc", Role::recognize,
         [](W& w) { fx::granite5_ctc_gguf_model(w, fx::Granite5CtcGeometry::tiny()); }},
        {"granite_nar", Role::recognize, [](W& w) { fx::granite_nar_gguf_model(w, fx::GraniteNarGeometry::tiny()); }},
        {"moonshine", Role::recognize, [](W& w) { fx::moonshine_gguf_model(w, fx::MoonshineGeometry::tiny()); }},
        {"moonshine_streaming", Role::recognize,
         [](W& w) { fx::moonshine_streaming_gguf_model(w, fx::MoonshineStreamingGeometry::tiny()); }},
        {"sensevoice", Role::recognize, [](W& w) { fx::sensevoice_gguf_model(w, fx::SenseVoiceGeometry::tiny()); }},
        {"funasr_nano", Role::recognize, [](W& w) { fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny()); }},
        {"gigaam", Role::recognize, [](W& w) { fx::gigaam_gguf_model(w, fx::GigaamGeometry::tiny()); }},
        {"medasr", Role::recognize, [](W& w) { fx::medasr_gguf_model(w, fx::MedAsrGeometry::tiny()); }},
        {"sortformer", Role::diarize, [](W& w) { fx::sortformer_gguf_model(w, fx::SortformerGeometry::tiny()); }},
        {"nemotron3_diar", Role::diarize,
         [](W& w) { fx::nemotron3_diar_gguf_model(w, fx::Nemotron3DiarGeometry::tiny()); }},
        {"ecapa_tdnn", Role::langid, [](W& w) { fx::ecapa_gguf_model(w, fx::EcapaGeometry::tiny()); }},
        {"silero_vad", Role::vad,
         [](W& w) { ravlin::silero_vad::testing::write_gguf(w, ravlin::silero_vad::standard_hparams()); }},
        {"orvik", Role::vad, [](W& w) { fx::OrvikFixture{}.write(w); }},
        {"orvik (turn)", Role::turn, [](W& w) { fx::OrvikFixture{}.write(w); }},
        {"smart_turn", Role::turn, [](W& w) { fx::smart_turn_gguf_model(w, fx::SmartTurnGeometry::tiny()); }},
    };
    return all;
}

// Compares whole strings and gives null for an unknown name, so a misspelled row has to be caught
// by the caller before it uses the pointer. Both tests assert on it.
const Family* family(const std::string& name) {
    for (const Family& f : families())
        if (name == f.name) return &f;
    return nullptr;
}

// One row: a family, a drive, the dumps it must write, and the environment switches it runs under.
struct DumpCase {
    // Must equal a Family::name in full, variant included, as in "parakeet (buffered)".
    const char* family;
    Drive drive;
    // A lower bound and not the full list: dumps beyond these are accepted, though they still have
    // to be free of errors. Names are file names with any prefix included, such as
    // "stream.chunk.0.enc_out".
    std::vector<const char*> names;
    // The default lets most rows stop after the names. The pairs hold bare pointers, which is fine
    // for the string literals used below but would dangle for temporary strings.
    std::vector<std::pair<const char*, const char*>> env = {};
    // Tells apart rows that share family and drive, such as the three "cohere_v2" runs, in traces
    // and in the printed line. Empty means no suffix.
    const char* label = "";
};

// ---- drives through the C interface ------------------------------------------------

// The two recordings of a batch, of different lengths (a ragged batch).
const std::vector<float>& first_clip() {
    // Static, so the data pointers taken from it stay valid through a whole batch or stream, and
    // each drive hears the same samples.
    static const std::vector<float> pcm = fx::sine(1.0, 300.0);
    return pcm;
}
// Has to stay the shorter of the two: turn() uses its length to bound the reads from both clips.
const std::vector<float>& second_clip() {
    static const std::vector<float> pcm = fx::sine(0.7, 440.0);
    return pcm;
}

// A stream: the first clip in pieces of 0.25 s.
constexpr size_t k_piece = 4000;

// Both types are deduced from the two function pointers, so naming a role's params_init and init
// is enough to get the right session type. The result is null when init failed; that failure is
// already recorded here, so callers just return. The caller frees the session.
template <typename SessionParams, typename Session>
Session* open_session(ravlin_model* model, void (*params_init)(SessionParams*),
                      ravlin_status (*init)(ravlin_model*, const SessionParams*, Session**)) {
    SessionParams sp;
    // The defaults go in first; in the other order they could overwrite the thread count.
    params_init(&sp);
    sp.n_threads = 2;
    Session* s = nullptr;
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    // Control goes on to the return, and s is still null if init never set it.
    EXPECT_EQ(init(model, &sp, &s), RAVLIN_OK);
    return s;
}

// One run over the whole first clip with default parameters. As the status is dropped, a run that
// stops early shows up later instead, as a missing name in expect_sound() or as an empty capture.
template <typename Params, typename Session>
void run_one(Session* s, void (*params_init)(Params*),
             ravlin_status (*run)(Session*, const float*, int, const Params*)) {
    Params p;
    params_init(&p);
    const std::vector<float>& pcm = first_clip();
    run(s, pcm.data(), static_cast<int>(pcm.size()), &p);  // the status is not the point here
}

// Feeds the first clip in pieces through `feed`.
template <typename Feed>
void feed_pieces(Feed feed) {
    const std::vector<float>& pcm = first_clip();
    // The last piece is cut to what is left, so nothing is read past the end. A clip of 10000
    // samples would go out as 4000, 4000 and 2000.
    for (size_t at = 0; at < pcm.size(); at += k_piece)
        feed(pcm.data() + at, static_cast<int>(std::min(k_piece, pcm.size() - at)));
}

// The drives are separate ifs on one session, so exactly one of them runs before the session is
// freed. The model is only borrowed; the test frees it after drive() returns.
void recognize(ravlin_model* m, Drive drive) {
    ravlin_session* s = open_session(m, ravlin_session_params_init, ravlin_session_init);
    if (!s) return;
    if (drive == Drive::run) run_one(s, ravlin_run_params_init, ravlin_run);
    if (drive == Drive::batch) {
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        // pcm and n are parallel arrays: entry i of one belongs to entry i of the other, and the 2
        // passed below is the length of both.
        const float* pcm[2] = {first_clip().data(), second_clip().data()};
        const int n[2] = {static_cast<int>(first_clip().size()), static_cast<int>(second_clip().size())};
        // Unlike the single run, batches and streams do have their status checked.
        EXPECT_EQ(ravlin_run_batch(s, pcm, n, 2, &p), RAVLIN_OK);
    }
    if (drive == Drive::stream) {
        ravlin_stream_params sp;
        ravlin_stream_params_init(&sp);
        // A failed begin is recorded but does not stop the feeding, so one broken stream can
        // report a failure for each of its pieces.
        EXPECT_EQ(ravlin_stream_begin(s, nullptr, &sp), RAVLIN_OK);
        feed_pieces([&](const float* pcm, int n) { EXPECT_EQ(ravlin_stream_feed(s, pcm, n, nullptr), RAVLIN_OK); });
        // Finalize ends the stream before reset drops its state. Dumps made while finalizing count
        // towards the row like those made while feeding.
        EXPECT_EQ(ravlin_stream_finalize(s, nullptr), RAVLIN_OK);
        ravlin_stream_reset(s);
    }
    ravlin_session_free(s);
}

// Same shape as recognize(), but with no batch branch, and the stream takes the same parameter
// type as the run. Its stream ends with a flush and not a finalize.
void diarize(ravlin_model* m, Drive drive) {
    ravlin_diarize_session* s = open_session(m, ravlin_diarize_session_params_init, ravlin_diarize_session_init);
    if (!s) return;
    if (drive == Drive::run) run_one(s, ravlin_diarize_params_init, ravlin_diarize_run);
    if (drive == Drive::stream) {
        ravlin_diarize_params p;
        ravlin_diarize_params_init(&p);
        EXPECT_EQ(ravlin_diarize_stream_begin(s, &p), RAVLIN_OK);
        feed_pieces([&](const float* pcm, int n) { EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm, n), RAVLIN_OK); });
        EXPECT_EQ(ravlin_diarize_stream_flush(s), RAVLIN_OK);
        ravlin_diarize_stream_reset(s);
    }
    ravlin_diarize_session_free(s);
}

void vad(ravlin_model* m, Drive drive) {
    ravlin_vad_session* s = open_session(m, ravlin_vad_session_params_init, ravlin_vad_session_init);
    if (!s) return;
    if (drive == Drive::run) run_one(s, ravlin_vad_params_init, ravlin_vad_run);
    if (drive == Drive::stream) {
        // There is no begin call in this interface: the first feed opens the stream, and flush and
        // then reset close it.
        feed_pieces([&](const float* pcm, int n) { EXPECT_EQ(ravlin_vad_stream_feed(s, pcm, n), RAVLIN_OK); });
        EXPECT_EQ(ravlin_vad_stream_flush(s), RAVLIN_OK);
        ravlin_vad_stream_reset(s);
    }
    ravlin_vad_session_free(s);
}

void turn(ravlin_model* m, Drive drive) {
    // Two sessions are opened for every drive, though s[1] is used only by the batch. Both sit in
    // one array because the batch call takes the sessions as an array.
    ravlin_turn_session* s[2] = {open_session(m, ravlin_turn_session_params_init, ravlin_turn_session_init),
                                 open_session(m, ravlin_turn_session_params_init, ravlin_turn_session_init)};
    // No early return here: if just one of the two sessions opened, control still has to reach the
    // loop at the end that releases it.
    if (s[0] && s[1]) {
        if (drive == Drive::run) run_one(s[0], ravlin_turn_params_init, ravlin_turn_run);
        if (drive == Drive::stream) {
            feed_pieces([&](const float* pcm, int n) { EXPECT_EQ(ravlin_turn_stream_feed(s[0], pcm, n), RAVLIN_OK); });
            EXPECT_EQ(ravlin_turn_stream_flush(s[0]), RAVLIN_OK);
        }
        if (drive == Drive::batch) {
            // Two streams stepped together, piece by piece.
            const std::vector<float>& a = first_clip();
            const std::vector<float>& b = second_clip();
            // Bounded by the shorter clip, so that a.data() + at stays inside the longer one too.
            // At 16 kHz the 0.7 s clip has 11200 samples, which gives steps of 4000, 4000 and
            // 3200; the rest of the first clip is not fed.
            for (size_t at = 0; at < b.size(); at += k_piece) {
                const int n = static_cast<int>(std::min(k_piece, b.size() - at));
                const float* pcm[2] = {a.data() + at, b.data() + at};
                // Both streams advance by the same count in each step. The difference in length
                // between the clips plays no part in this batch.
                const int counts[2] = {n, n};
                EXPECT_EQ(ravlin_turn_stream_feed_batch(s, pcm, counts, 2), RAVLIN_OK);
            }
            // s[1] has been fed only in this branch, so it is reset here, while s[0] is reset
            // below for each of the drives.
            ravlin_turn_stream_reset(s[1]);
        }
        ravlin_turn_stream_reset(s[0]);
    }
    for (ravlin_turn_session* x : s) ravlin_turn_session_free(x);
}

// There is no default case, so a compiler that warns about unhandled enum values points here when
// a Role is added. The returns hand on void calls, which C++ allows in a void function.
void drive(ravlin_model* m, Role role, Drive d) {
    switch (role) {
        case Role::recognize: return recognize(m, d);
        case Role::diarize: return diarize(m, d);
        // d is ignored: language identification is driven as a single run only.
        case Role::langid: {
            ravlin_langid_session* s = open_session(m, ravlin_langid_session_params_init, ravlin_langid_session_init);
            if (s) run_one(s, ravlin_langid_params_init, ravlin_langid_run);
            return ravlin_langid_session_free(s);
        }
        case Role::vad: return vad(m, d);
        case Role::turn: return turn(m, d);
    }
}

// Environment switches for the scope of one row.
class ScopedEnv {
public:
    // The 1 makes setenv replace a value inherited from the shell, so a row runs under its own
    // switches. The object has to be built before the model is loaded and outlive its session, or
    // code that reads a switch at either point would miss it.
    explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& vars) : vars_(vars) {
        for (const auto& [k, v] : vars_) setenv(k, v, 1);
    }
    // Leaves the variables unset, whatever they held before, so that one row's switch, such as a
    // light dump level, does not carry over into the next row.
    ~ScopedEnv() {
        for (const auto& [k, v] : vars_) unsetenv(k);
    }
    // A copy would unset the variables when it died, while the original's scope was still running.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Its own copy of the list, so the destructor does not depend on the caller's vector. The
    // characters themselves are still borrowed.
    std::vector<std::pair<const char*, const char*>> vars_;
};

// Every dump written, none refused, every graph dump checked against its tensor as computed.
void expect_sound(const dbg::test::Capture& cap, const std::vector<const char*>& names) {
    // ADD_FAILURE does not stop the test, so one pass reports all the errors of a row. Rejected
    // names, unmarked or uncomputed tensors and stale values arrive here as ready-made text.
    for (const std::string& e : cap.errors) ADD_FAILURE() << e;
    for (const char* name : names) EXPECT_TRUE(cap.has(name)) << "missing dump " << name;
}

// Returned by value. The loop in the test keeps the temporary alive until it ends, so its
// references to rows stay valid. Rows with switches take all five fields, the others stop at the
// names. Some families come up again under a switch because it selects another set of dumps:
// "sortformer" lists only "diar.probs" by default and six names for the offline forward.
std::vector<DumpCase> dump_cases() {
    return {
        // ---- single runs
        {"whisper", Drive::run, {"enc.mel.in", "enc.block.0.out", "dec.token_emb", "dec.logits_raw.gen20"}},
        {"parakeet", Drive::run, {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "dec.enc_out"}},
        {"parakeet (chunked)", Drive::run, {"enc.pos_emb", "enc.attn.chunked_mask"}},
        {"canary", Drive::run, {"enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out"}},
        {"cohere", Drive::run, {"enc.pre_encode.out", "enc.block.0.out"}},
        {"cohere_v2",
         Drive::run,
         {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.ff1.norm", "enc.final", "enc_dec_proj.out", "dec.enc_out",
          "dec.token_emb", "dec.logits_raw.gen8"}},
        {"cohere_v2",
         Drive::run,
         {"enc.final", "ctc.logits", "enc.block.0.out", "dec.enc_out"},
         {{"RAVLIN_COHERE_V2_DUMP_LEVEL", "light"}},
         "light"},
        {"cohere_v2",
         Drive::run,
         {"dec.token_emb", "dec.block.0.out", "dec.out_before_head"},
         {{"RAVLIN_COHERE_V2_DUMP_LEVEL", "decoder"}},
         "decoder"},
        {"qwen3_asr", Drive::run, {"enc.subsample.out", "enc.ln_post.out", "dec.block.0.out"}},
        {"moss", Drive::run, {"enc.mel.in", "enc.ln_post.out", "enc.adaptor.out"}},
        {"canary_qwen", Drive::run, {"enc.mel.in", "enc.pre_encode.out", "dec.block.0.out"}},
        {"voxtral", Drive::run, {"enc.out", "proj.out"}},
        {"voxtral_realtime", Drive::run, {"enc.mel.in", "enc.out", "proj.out", "dec.token_emb"}},
        {"granite",
         Drive::run,
         {"enc.mel.in", "enc.input_linear.out", "enc.block.0.out", "enc.out", "proj.qformer.out", "proj.out",
          "dec.token_emb", "dec.audio_injected"}},
        {"granite5_ctc", Drive::run, {"mel.in", "enc.out", "dec.ctc_logits"}},
        {"granite_nar", Drive::run, {"enc.mel.in", "enc.ctc_logits", "proj.out", "dec.flat_embeds", "dec.text_logits"}},
        {"moonshine",
         Drive::run,
         {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.final", "dec.token_emb", "dec.logits_raw.gen20"}},
        {"moonshine_streaming", Drive::run, {"enc.embedder.conv1.out"}},
        {"sensevoice", Drive::run, {"frontend.in", "enc.embed.out", "ctc.log_probs"}},
        {"funasr_nano", Drive::run, {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "dec.token_emb"}},
        {"gigaam",
         Drive::run,
         {"frontend.mel.out", "enc.mel.in", "enc.subsample.out", "enc.block.0.out", "enc.out", "dec.enc_out"}},
        {"medasr",
         Drive::run,
         {"mel.in", "enc.subsampling.out", "enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
          "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.out_norm.out", "enc.ctc_logits",
          "dec.enc_out"}},
        {"sortformer", Drive::run, {"diar.probs"}},
        {"sortformer",
         Drive::run,
         {"enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out", "diar.preds_offline",
          "diar.probs"},
         {{"RAVLIN_SORTFORMER_OFFLINE_DUMP", "1"}},
         "offline forward"},
        {"nemotron3_diar", Drive::run, {"enc.mel.in", "diar.probs"}},
        {"ecapa_tdnn", Drive::run, {"fe.mel", "enc.blk.0.out", "enc.asp.attn_logits"}},
        {"silero_vad", Drive::run, {"fe.stft_mag", "enc.0.out"}},
        {"orvik", Drive::run, {"fe.mel", "trunk.0.out", "head.vad.logit", "orvik.speech"}},
        {"smart_turn", Drive::run, {"fe.window", "enc.mel.in", "head.prob"}},

        // ---- batches of two recordings
        {"whisper", Drive::batch, {"dec.logits_raw.gen20"}},
        {"parakeet", Drive::batch, {"dec.enc_out.b0", "dec.enc_out.b1"}},
        {"canary", Drive::batch, {"enc.block.0.out"}},
        {"cohere", Drive::batch, {"enc.block.0.out"}},
        {"cohere_v2", Drive::batch, {"dec.enc_out.b0", "dec.enc_out.b1"}},
        {"qwen3_asr", Drive::batch, {"dec.block.0.out"}},
        {"moss", Drive::batch, {"enc.adaptor.out"}},
        {"canary_qwen", Drive::batch, {"dec.block.0.out"}},
        {"voxtral", Drive::batch, {"proj.out"}},
        {"voxtral_realtime", Drive::batch, {"proj.out"}},
        {"granite", Drive::batch, {"dec.block.0.out"}},
        {"granite5_ctc", Drive::batch, {"dec.ctc_logits.b0", "dec.ctc_logits.b1"}},
        {"granite_nar", Drive::batch, {"dec.text_logits"}},
        {"moonshine", Drive::batch, {"dec.logits_raw.gen20"}},
        {"moonshine_streaming", Drive::batch, {"enc.embedder.conv1.out"}},
        {"sensevoice", Drive::batch, {"ctc.log_probs.b0", "ctc.log_probs.b1"}},
        {"funasr_nano", Drive::batch, {"dec.token_emb"}},
        {"gigaam", Drive::batch, {"dec.enc_out.b0", "dec.enc_out.b1"}},
        {"medasr", Drive::batch, {"dec.enc_out.b0", "dec.enc_out.b1"}},
        {"orvik (turn)", Drive::batch, {"head.turn.logits", "orvik.turn"}},

        // ---- streams
        {"parakeet (chunked)",
         Drive::stream,
         {"stream.chunk.0.mel_in", "stream.chunk.0.cache_lc_in_0", "stream.chunk.0.enc_out",
          "stream.chunk.0.cache_lc_out_0", "stream.chunk.0.channel_len"}},
        {"parakeet (buffered)",
         Drive::stream,
         {"stream.chunk.0.audio_in", "stream.chunk.0.enc.mel.in", "stream.chunk.0.enc.pre_encode.out",
          "stream.chunk.0.enc.block.0.ff1", "stream.chunk.0.enc.block.0.attn", "stream.chunk.0.enc.block.0.conv",
          "stream.chunk.0.enc.block.0.ff2", "stream.chunk.0.enc.block.0.out", "stream.chunk.0.enc.block.1.out",
          "stream.chunk.0.enc.final", "stream.chunk.0.enc_out"}},
        {"voxtral_realtime", Drive::stream, {"proj.out"}},
        {"moonshine_streaming",
         Drive::stream,
         {"dec.token_emb", "dec.embed_sum", "dec.logits_raw", "dec.logits_raw.gen20"}},
        {"sortformer", Drive::stream, {"diar.probs"}},
        {"nemotron3_diar", Drive::stream, {"diar.probs"}},
        {"nemotron3_diar",
         Drive::stream,
         {"enc.pre_encode.out", "enc.embed_norm.out", "enc.layers.0.out", "enc.final_norm.out", "diar.encoder_proj.out",
          "diar.subpixel_conv.out", "diar.upsample.out", "diar.logits", "diar.probs"},
         {{"RAVLIN_NEMOTRON3_DIAR_ENCODER_DUMP", "1"}},
         "encoder"},
        {"silero_vad", Drive::stream, {"fe.stft_mag", "enc.0.out"}},
        {"orvik", Drive::stream, {"fe.mel", "trunk.0.out", "head.vad.logit", "orvik.speech"}},
        {"orvik (turn)", Drive::stream, {"head.turn.logits", "orvik.turn"}},
    };
}

// Used only in a row's title. Anything that is neither run nor batch reads as "stream", so a new
// Drive needs its own arm.
const char* drive_name(Drive d) { return d == Drive::run ? "run" : d == Drive::batch ? "batch" : "stream"; }

}  // namespace

// Each row builds its whole world anew: model file, directory, environment and capture. Failed
// expectations let the remaining rows run, while a failed ASSERT ends the whole test, rows not yet
// reached included.
TEST(DebugDumpFamilies, EveryDumpHoldsItsTensor) {
    for (const DumpCase& c : dump_cases()) {
        // *c.label looks at the first character, which is the terminator for an empty label, so no
        // trailing space is added. Examples are "cohere_v2 run light" and "canary batch".
        const std::string row = std::string(c.family) + " " + drive_name(c.drive) + (*c.label ? " " : "") + c.label;
        SCOPED_TRACE(row);
        const Family* f = family(c.family);
        ASSERT_NE(f, nullptr);
        // Spaces and parentheses of a variant stay in the file name, as in "dumps_parakeet
        // (chunked).gguf".
        const fx::TempModelFile file((std::string("dumps_") + f->name + ".gguf").c_str(), f->write);
        // Names such as "diar.probs" recur across rows, so a shared directory would let one row
        // overwrite another's files.
        ravlin::test_seams::TempDir dir;
        const ScopedEnv env(c.env);
        // Keeps the messages of the dump code out of the test log. gtest allows one stderr capture
        // at a time, so each has to be closed before the next row opens its own.
        testing::internal::CaptureStderr();
        {
            // Comes before the load, so that the model is loaded and run with dumping already on.
            // The inner braces end its scope, and with it dumping, before the next row.
            dbg::test::ScopedDumps dumps(dir.path().string());
            ravlin_model* model = nullptr;
            ASSERT_EQ(ravlin_model_load_file(file.path().c_str(), nullptr, &model), RAVLIN_OK);
            drive(model, f->role, c.drive);
            // The records own their strings and hold no tensor pointers, so the capture can still
            // be read once the model is gone.
            ravlin_model_free(model);
            const dbg::test::Capture& cap = dumps.capture();
            // Catches a row whose drive did nothing at all, even if it listed no names.
            EXPECT_FALSE(cap.dumps.empty());
            expect_sound(cap, c.names);
            int checked = 0;
            // Printed and not asserted, since dumps of host arrays have no graph tensor behind
            // them. A graph dump that could not be checked has already failed the row through the
            // errors.
            for (const auto& r : cap.dumps) checked += r.checked ? 1 : 0;
            std::printf("%s: %zu dumps, %d checked against the graph\n", row.c_str(), cap.dumps.size(), checked);
        }
        // The text is thrown away; the call is needed to end the capture.
        testing::internal::GetCapturedStderr();
    }
}

// The batched causal-LM step loop computes one prebuilt step graph step after
// step and allocates it itself when the caller has not: a dump after the loop
// holds the last step's logits as the scheduler computed them.
TEST(DebugDumpFamilies, TheBatchedStepLoopIsSeen) {
    namespace al = ravlin::audio_llm;
    namespace lm = ravlin::causal_lm;
    const Family* f = family("qwen3_asr");
    ASSERT_NE(f, nullptr);
    const fx::TempModelFile file("dumps_step_loop.gguf", f->write);
    ravlin::test_seams::TempDir dir;
    testing::internal::CaptureStderr();
    {
        dbg::test::ScopedDumps dumps(dir.path().string());
        ravlin_model* model = nullptr;
        ASSERT_EQ(ravlin_model_load_file(file.path().c_str(), nullptr, &model), RAVLIN_OK);
        ravlin_session* session = open_session(model, ravlin_session_params_init, ravlin_session_init);
        ASSERT_NE(session, nullptr);
        // An unchecked downcast from the C handle to the type behind it. It holds because the file
        // loaded above is a qwen3_asr model; another family here could make this cast, or the
        // model cast below, undefined behaviour.
        auto& s = static_cast<al::Session&>(*session);
        const al::Decoder d =
            ravlin::qwen3_asr::decoder_of(static_cast<const ravlin::qwen3_asr::QwenAsrModel&>(*model));
        // The cache, the step graph and the loop all take these two values and have to agree on
        // them, so they are named once and passed to each.
        const int B = 2, n_kv = 8;
        ASSERT_TRUE(lm::kv_init_batched(s.kv_batched, model->plan.primary, n_kv, d.keys->n_kv_heads, d.keys->head_dim,
                                        d.keys->n_layers, B, GGML_TYPE_F32));
        // Has to come before s.runner.sched is read for the loop, which needs a scheduler that
        // exists.
        ASSERT_EQ(al::ensure_scheduler(s, "qwen3_asr run"), RAVLIN_OK);
        ggml_context* ctx = s.runner.begin(d.table->bstep_nodes);
        ASSERT_NE(ctx, nullptr);
        // The graph goes to the loop straight from the builder, with no allocation in between,
        // because the path where the loop does that itself is the one under test.
        const al::StepGraph g = al::build_step_graph_batched(ctx, d, s.kv_batched, n_kv, B, true);
        ASSERT_TRUE(g.graph && g.logits);
        // Filled by position, so the order has to follow the fields of StepBatchedIO.
        const lm::StepBatchedIO io{g.ids, g.positions, g.kv_idx, g.mask, g.argmax, g.graph};
        lm::StepBatchedState state;
        // One entry per sequence, so each of these vectors has B = 2 elements. Both sequences are
        // active and start with nothing in the cache, from different tokens.
        state.active = {1, 1};
        state.last_token = {1, 2};
        state.n_past = {0, 0};
        std::vector<std::vector<int32_t>> tokens;
        ASSERT_EQ(lm::run_batched_step_loop(&s, s.runner.sched, io, B, n_kv, -1, 3, state, tokens, nullptr, nullptr),
                  RAVLIN_OK);
        // Nothing else may be computed on this scheduler between the loop and this dump, or the
        // memory of the logits could be reused and the comparison would report a stale value.
        ravlin::graph::dump_named({g.logits}, "decoder.step");
        // The expected name is read from the tensor itself, so the test does not break when the
        // builder renames its logits.
        expect_sound(dumps.capture(), {ggml_get_name(g.logits)});
        // One record means that the loop wrote no dumps of its own. It is an ASSERT because the
        // next line indexes the first element.
        ASSERT_EQ(dumps.capture().dumps.size(), 1u);
        EXPECT_TRUE(dumps.capture().dumps[0].checked);
        // Released in reverse order of creation: the cache was set up on the model's primary
        // backend, so it goes while session and model still exist, and the model goes last.
        s.kv_batched.free();
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    testing::internal::GetCapturedStderr();
}
