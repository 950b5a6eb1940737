// The encoder cases of the one-table benchmark: per family its generated model
// at real size (the setups of the family benchmarks), the clip, the encoder's
// matrix-product work and the shape of its main product.
#pragma once

#include <array>
#include <cmath>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/medasr/medasr.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/granite/granite.h"
#include "arch/orvik/orvik.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_llm_bench.h"
#include "canary_qwen_bench_support.h"
#include "cohere_bench_support.h"
#include "cohere_v2_bench_support.h"
#include "diarize_bench_support.h"
#include "ecapa_bench_support.h"
#include "core/session.h"
#include "fixtures/temp_model_file.h"
#include "funasr_nano_bench_support.h"
#include "gigaam_medasr_bench_support.h"
#include "granite5_ctc_bench_support.h"
#include "granite_bench_support.h"
#include "granite_nar_bench_support.h"
#include "moonshine_bench_support.h"
#include "moss_bench_support.h"
#include "orvik_bench_support.h"
#include "parakeet_bench_support.h"
#include "qwen3_asr_bench_support.h"
#include "ravlin.h"
#include "sensevoice_bench_support.h"
#include "voxtral_bench_support.h"
#include "voxtral_realtime_bench_support.h"
#include "whisper_bench_support.h"

namespace ravlin::bench {

// A model file: its path, and the temporary file that goes with the case.
struct CaseModel {
    std::string path;
    // Shared ownership, so the file object lives as long as some copy of this struct does. Null
    // where the file is owned elsewhere, as in file_model(). Keep the CaseModel while its path is
    // in use.
    std::shared_ptr<fixtures::TempModelFile> temp;
};

// The session kind a case runs through, and its call.
enum class SessionKind {
    recognition,     // ravlin_run
    langid,          // ravlin_langid_run
    diarize,         // ravlin_diarize_run
    diarize_stream,  // ravlin_diarize_stream_begin, feeds of 100 ms, flush
    turn_stream,     // ravlin_turn_stream_feed of the whole clip
};

// One row of the benchmark table. Model and audio are stored as functions, so building the table
// writes no file and makes no samples; that cost falls on the cases that are really run.
struct EncoderCase {
    std::string name;
    // Clip length handed to audio. The third number of f16_shape belongs to this length in many
    // cases, so change the two together.
    double seconds = 10.0;
    std::function<CaseModel()> model;
    // The same model with Q8_0 and with Q5_0 matrices, for the encoders whose
    // time is matrix products (empty elsewhere).
    std::function<CaseModel()> q8_model, q5_model;
    // Takes seconds and returns samples at 16 kHz.
    std::function<std::vector<float>(double)> audio;
    // Encoder FLOP of the session's last run over `pcm`; empty: the products
    // of the encoder's graphs, counted while they compute.
    std::function<double(ravlin::SessionCore*, const std::vector<float>&)> flop;
    std::array<int64_t, 3> f16_shape{};  // K, N, M of the main product
    SessionKind kind = SessionKind::recognition;
    int32_t preset = 0;  // stream preset of a diarizer (its extension record)
    // Recognition runs stop once a stage after the encoder begins; with this
    // they stop once the session has timed its encoder (families without a
    // stage clock).
    bool stop_on_encode_time = false;
    // The scheduler the encoder computes on, when not the session's runner's.
    std::function<ggml_backend_sched_t(ravlin::SessionCore*)> sched;
};

// A steady tone: 0.086 radians per sample at 16 kHz is about 219 Hz.
inline std::vector<float> sine_audio(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.086f * static_cast<float>(i));
    return pcm;
}
inline std::vector<float> speech(double seconds) { return speech_audio(seconds); }

// Wraps a writer as a deferred model maker; each call of the result writes a new temporary file
// and hands over its ownership. The name is kept as a bare pointer, so it has to be a string
// literal or otherwise outlive the case.
template <typename Write>
std::function<CaseModel()> temp_model(const char* name, Write write) {
    return [name, write] {
        auto f = std::make_shared<fixtures::TempModelFile>(name, write);
        return CaseModel{f->path(), f};
    };
}
// For models that live in a function's static object. The function is called only when the case
// asks for its model, and the CaseModel owns nothing because the static object outlasts it.
inline std::function<CaseModel()> file_model(const fixtures::TempModelFile& (*file)()) {
    return [file] { return CaseModel{file().path(), nullptr}; };
}

// The session's model as its concrete type. A case paired with the wrong family ends in
// std::bad_cast here and never reads another type's parameters. The reference is borrowed from the
// session, whose model must be set.
template <typename M>
const M& model_of(const ravlin::SessionCore* s) {
    return dynamic_cast<const M&>(*s->model);
}

// How often the encoder's graph was computed according to the session's stage clock. It stands for
// the number of windows in a run only if the clock covers just that run.
inline int64_t encoder_computes(const ravlin::SessionCore* s) {
    return s->runner.clock.at(Stage::encoder, Phase::compute).count;
}

// Builds the whole table afresh on each call. Rows are added through the local helper and then
// adjusted through the reference it returns, for the fields the helper does not take.
inline std::vector<EncoderCase> encoder_cases() {
    std::vector<EncoderCase> v;
    // The returned reference points into the vector and dies with the next add, which may move the
    // rows. Whatever a case sets beyond these five values has to be set before another case is
    // added.
    const auto add = [&](std::string name, std::function<CaseModel()> model,
                         std::function<std::vector<float>(double)> audio,
                         std::function<double(ravlin::SessionCore*, const std::vector<float>&)> flop,
                         std::array<int64_t, 3> shape) -> EncoderCase& {
        // Fields not passed in keep their defaults: a 10 s clip, a recognition run and no
        // quantized variants.
        EncoderCase c;
        c.name = std::move(name);
        c.model = std::move(model);
        c.audio = std::move(audio);
        c.flop = std::move(flop);
        c.f16_shape = shape;
        v.push_back(std::move(c));
        return v.back();
    };

    // Whisper-style blocks: one window of every source position.
    add("whisper_base", [] { return CaseModel{whisper_model_path(true), nullptr}; }, sine_audio,
        [](ravlin::SessionCore* s, const std::vector<float>&) {
            // Work goes by windows, not by clip length: a run that computed two windows counts
            // twice the work of one.
            return static_cast<double>(encoder_computes(s)) *
                   whisper_window_flops(model_of<whisper::WhisperModel>(s).hparams);
        },
        {512, 2048, 1500})
        .q8_model = [] { return CaseModel{whisper_model_path(true, GGML_TYPE_Q8_0), nullptr}; };
    // The last row is still the Whisper one, as nothing was added since. The same pattern attaches
    // the Q5_0 file to the Qwen3 and Parakeet rows below.
    v.back().q5_model = [] { return CaseModel{whisper_model_path(true, GGML_TYPE_Q5_0), nullptr}; };
    add("moss", temp_model("ravlin_encoders_moss.gguf", moss_setup::write_model), speech,
        [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            return moss_setup::encoder_flops(model_of<moss::MossModel>(s).hparams, static_cast<int32_t>(pcm.size()));
        },
        {1280, 5120, 1500});
    add("voxtral", temp_model("ravlin_encoders_voxtral.gguf", voxtral_setup::write_model), speech,
        [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            const voxtral::VoxtralHParams& hp = model_of<voxtral::VoxtralModel>(s).hparams;
            // The window count follows from the sample count and the model's own window geometry,
            // then multiplies the work of one window.
            const double windows = voxtral::window_count(static_cast<int64_t>(pcm.size()), voxtral::window_geometry(hp).samples);
            return windows * voxtral_setup::window_flops(hp);
        },
        {1280, 5120, 1500});
    add("qwen3_asr", temp_model("ravlin_encoders_qwen3_asr.gguf", qwen3_asr_setup::write_model), speech,
        [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            // One frame per 160 samples plus one, in whole numbers: 10 s gives 160000 / 160 + 1 =
            // 1001.
            return qwen3_asr_setup::encoder_flops(model_of<qwen3_asr::QwenAsrModel>(s).hparams,
                                                  static_cast<int32_t>(pcm.size() / 160) + 1);
        },
        {896, 3584, 130})
        .q8_model = temp_model("ravlin_encoders_qwen3_asr_q8_0.gguf",
                               [](fixtures::GgufWriter& w) { qwen3_asr_setup::write_model_of(w, GGML_TYPE_Q8_0); });
    v.back().q5_model = temp_model("ravlin_encoders_qwen3_asr_q5_0.gguf",
                                   [](fixtures::GgufWriter& w) { qwen3_asr_setup::write_model_of(w, GGML_TYPE_Q5_0); });
    add("funasr_nano", temp_model("ravlin_encoders_funasr_nano.gguf", funasr_nano_setup::write_model), speech,
        [](ravlin::SessionCore* s, const std::vector<float>&) {
            const funasr_nano::FunAsrNanoHParams& hp = model_of<funasr_nano::FunAsrNanoModel>(s).hparams;
            const auto& fs = dynamic_cast<const funasr_nano::FunAsrNanoSession&>(*s);
            // The frame count is read from the features the session still holds, so a run must
            // have come first. The flat size divided by the values per frame gives the rows.
            return funasr_nano_setup::encoder_flops(hp, static_cast<double>(fs.feats.size() / hp.enc.d_input));
        },
        {512, 2048, 170});
    add("sensevoice_small", file_model(sensevoice_setup::model_file), sine_audio,
        [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            const sensevoice::SenseVoiceHParams& hp = model_of<sensevoice::SenseVoiceModel>(s).hp;
            // Counts whole windows only, so the clip must hold at least win_length samples; a
            // shorter one would make the subtraction wrap. With a window of 400 and a hop of 160,
            // for example, 10 s gives 159600 / 160 + 1 = 998.
            const int n_frames = static_cast<int>((pcm.size() - hp.fe.win_length) / hp.fe.hop_length + 1);
            // Stacking lfr_n frames into one rounds up, so 998 frames in sixes give 167 rows. The
            // prefix frames are added after that because they enter the encoder as rows of their
            // own.
            const double L = (n_frames + hp.fe.lfr_n - 1) / hp.fe.lfr_n + sensevoice::k_prefix_frames;
            return sensevoice_setup::encoder_flop(hp, L);
        },
        {512, 2048, 170});
    // Same idea as temp_model() with the matrix type as a second parameter, so the F16, Q8_0 and
    // Q5_0 files come from one writer and differ in type alone.
    const auto parakeet_model = [](const char* name, int32_t type) {
        return [name, type] {
            auto f = std::make_shared<fixtures::TempModelFile>(name, [&](fixtures::GgufWriter& w) {
                write_parakeet(w, fixtures::ParakeetGeometry::real(), type);
            });
            return CaseModel{f->path(), f};
        };
    };
    add("parakeet", parakeet_model("ravlin_encoders_parakeet.gguf", GGML_TYPE_F16),
        [](double s) { return parakeet_audio(s, 1); },
        [](ravlin::SessionCore*, const std::vector<float>& pcm) {
            int64_t T = static_cast<int64_t>(pcm.size() / 160);  // feature frames, then three stride-2 stages
            // Each pass halves the length and rounds up. For 10 s the 1000 frames become 500, 250
            // and 125, the last being the row count in the shape below.
            for (int k = 0; k < 3; ++k) T = (T - 1) / 2 + 1;
            return parakeet_encoder_flops(fixtures::ParakeetGeometry::real(), static_cast<double>(T));
        },
        {1024, 4096, 125})
        .q8_model = parakeet_model("ravlin_encoders_parakeet_q8_0.gguf", GGML_TYPE_Q8_0);
    v.back().q5_model = parakeet_model("ravlin_encoders_parakeet_q5_0.gguf", GGML_TYPE_Q5_0);
    add("granite5_ctc", temp_model("ravlin_encoders_granite5_ctc.gguf", granite5_ctc_setup::write_model), speech,
        [](ravlin::SessionCore* s, const std::vector<float>&) {
            const granite5_ctc::Granite5CtcHParams& hp = model_of<granite5_ctc::Granite5CtcModel>(s).hp;
            const auto& gs = dynamic_cast<const granite5_ctc::Granite5CtcSession&>(*s);
            // As with Fun-ASR, the rows come from what the last run left in the session, so this
            // is meaningful only after a run.
            return granite5_ctc_setup::encoder_flops(hp, static_cast<int32_t>(gs.features.size() / hp.input_dim));
        },
        {1024, 4096, 500});
    add("granite_nar", temp_model("ravlin_encoders_granite_nar.gguf", granite_nar_setup::write_model), speech,
        [](ravlin::SessionCore* s, const std::vector<float>&) {
            const auto& gs = dynamic_cast<const granite_nar::GraniteNarSession&>(*s);
            return granite_encoder_flops_of(model_of<granite_nar::GraniteNarModel>(s).hp.encoder, gs.n_frames);
        },
        {1024, 4096, 500});
    // Turns a work formula into a flop callback. The two GigaAM encoders share the model type and
    // the surrounding count and differ only in the formula, which is captured by value and so
    // survives this function.
    const auto gigaam = [](double (*flop_of)(const gigaam::GigaamHParams&, int)) {
        return [flop_of](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            return gigaam_medasr_setup::gigaam_run_flop(model_of<gigaam::GigaamModel>(s).hp, pcm.size(), flop_of);
        };
    };
    add("gigaam_conformer", file_model(gigaam_medasr_setup::gigaam_file), sine_audio,
        gigaam(gigaam_medasr_setup::encoder_flop), {768, 3072, 250});
    add("gigaam_zapformer", file_model(gigaam_medasr_setup::zapformer_file), sine_audio,
        gigaam(gigaam_medasr_setup::zapformer_flop), {768, 3072, 250});
    add("medasr", file_model(gigaam_medasr_setup::medasr_file), sine_audio,
        [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            const medasr::MedAsrHParams& hp = model_of<medasr::MedAsrModel>(s).hp;
            // Whole windows again, with the same lower bound on the clip: it must be at least
            // win_length samples long.
            return gigaam_medasr_setup::medasr_flop(hp, static_cast<int>((pcm.size() - hp.win_length) / hp.hop_length + 1));
        },
        {512, 2048, 250});

    // Adds one row per family and size. Those two are captured by value, since the model is made
    // long after this helper is gone.
    const auto moonshine = [&](const char* name, MoonshineFamily f, MoonshineSize z, std::array<int64_t, 3> shape) {
        add(name, [f, z] { return CaseModel{moonshine_model_path(f, z), nullptr}; }, sine_audio,
            [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
                // Sizes are taken from the loaded model, so one formula serves all four rows.
                return moonshine_encoder_flops(s->model, static_cast<int64_t>(pcm.size()));
            },
            shape);
    };
    // Width by feed-forward width over the 10 s clip's frames.
    moonshine("moonshine_288", MoonshineFamily::moonshine, MoonshineSize::small, {288, 1152, 416});
    moonshine("moonshine_416", MoonshineFamily::moonshine, MoonshineSize::medium, {416, 1664, 416});
    moonshine("moonshine_streaming_288", MoonshineFamily::streaming, MoonshineSize::small, {288, 1152, 500});
    moonshine("moonshine_streaming_416", MoonshineFamily::streaming, MoonshineSize::medium, {416, 1664, 500});

    // Attention encoder-decoders and audio-language models (their decoders
    // shortened to two layers: the encoder alone is timed).
    add("cohere_v2", temp_model("ravlin_encoders_cohere_v2.gguf", cohere_v2_setup::write_model), speech, {},
        {1024, 4096, 376}).seconds = 30.0;
    add("cohere_canary", temp_model("ravlin_encoders_cohere.gguf", cohere_setup::write_model), speech,
        [](ravlin::SessionCore*, const std::vector<float>& pcm) {
            // The clip is 30 s here, so this is 480000 / 160 + 1 = 3001 mel frames. The encoder's
            // own frame count is derived from it and passed along, because layers before and after
            // subsampling work on different lengths.
            const int n = static_cast<int>(pcm.size() / 160) + 1;
            return cohere_setup::encoder_flops(n, cohere_setup::encoder_frames(n));
        },
        {1024, 4096, 376}).seconds = 30.0;
    add("canary_qwen", temp_model("ravlin_encoders_canary_qwen.gguf", [](fixtures::GgufWriter& w) {
            // The 2 is the shortened decoder depth. It makes the file smaller and leaves the
            // encoder being timed as it is.
            canary_qwen_setup::write_model(w, 2);
        }), speech,
        [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
            // No extra frame is added for this family: 30 s counts as 3000.
            return canary_qwen_setup::encoder_flops(model_of<canary_qwen::CanaryQwenModel>(s).hparams,
                                                    static_cast<int32_t>(pcm.size() / 160));
        },
        {1024, 4096, 376}).seconds = 30.0;
    // The reference stays valid through the assignments below because no other row is added
    // between them.
    EncoderCase& granite = add("granite", temp_model("ravlin_encoders_granite.gguf", [](fixtures::GgufWriter& w) {
            granite_setup::write_model(w, 2);
        }), speech,
        [](ravlin::SessionCore* s, const std::vector<float>&) {
            const granite::GraniteHParams& hp = model_of<granite::GraniteModel>(s).hparams;
            const auto& gs = dynamic_cast<const granite::GraniteSession&>(*s);
            // Divided as floating point, unlike the integer row counts of the neighbouring cases;
            // the work formula takes the frame count as a double.
            return granite_encoder_flops_of(hp.encoder, static_cast<double>(gs.features.size()) / hp.encoder.input_dim);
        },
        {1024, 4096, 500});
    granite.seconds = 30.0;
    // Rows that do not fill the blocks (the CTC bypass) are left as quantizing tools leave them.
    granite.q8_model = temp_model("ravlin_encoders_granite_q8_0.gguf", [](fixtures::GgufWriter& w) {
        // Row fitting is switched on for the writer before the tensors are written, and only for
        // the quantized files; the F16 file above needs no such step.
        granite_setup::write_model(w.fit_rows(), 2, GGML_TYPE_Q8_0);
    });
    granite.q5_model = temp_model("ravlin_encoders_granite_q5_0.gguf", [](fixtures::GgufWriter& w) {
        granite_setup::write_model(w.fit_rows(), 2, GGML_TYPE_Q5_0);
    });
    EncoderCase& vr = add("voxtral_realtime", temp_model("ravlin_encoders_voxtral_realtime.gguf", [](fixtures::GgufWriter& w) {
            voxtral_realtime_setup::write_model(w, GGML_TYPE_F16, 2);
        }), speech,
        [](ravlin::SessionCore* s, const std::vector<float>&) {
            const voxtral_realtime::HParams& hp = model_of<voxtral_realtime::Model>(s).hparams;
            const auto& vs = dynamic_cast<const voxtral_realtime::Session&>(*s);
            // Mel frames held by the session after a run, from the flat buffer size over the bins
            // per frame. The work formula wants audio tokens, so the frames are first converted
            // with the model's downsampling factor.
            const int32_t frames = static_cast<int32_t>(vs.mel.size() / static_cast<size_t>(hp.encoder.num_mel_bins));
            return voxtral_realtime_setup::encoder_flops(
                hp, voxtral_realtime::batch_audio_tokens(frames, hp.projector.downsample_factor, INT32_MAX));
        },
        {1280, 5120, 1500});
    vr.seconds = 30.0;
    vr.stop_on_encode_time = true;

    // Role sessions: language identification, diarization, end of turn.
    for (const double seconds : {3.0, 30.0}) {
        // One model at two clip lengths, told apart by name. model_file() has a parameter with a
        // default, so its address does not fit file_model() and a lambda calls it instead.
        EncoderCase& c = add(seconds < 10 ? "ecapa_tdnn_3s" : "ecapa_tdnn_30s",
                             [] { return CaseModel{ecapa_setup::model_file().path(), nullptr}; },
                             [](double s) { return fixtures::random_floats(static_cast<size_t>(s * 16000), 7, 0.3f); },
                             [](ravlin::SessionCore*, const std::vector<float>& pcm) {
                                 // Uses the fixed published geometry and the clip's length, so
                                 // nothing is read from the session.
                                 return ecapa_setup::clip_flops(fixtures::EcapaGeometry::real(),
                                                                ecapa_setup::frames_of(static_cast<int64_t>(pcm.size())));
                             },
                             {1024, 1024, static_cast<int64_t>(seconds * 100) + 1});
        // Has to agree with the length used for the shape above: 3 s gives 301 frames and 30 s
        // gives 3001, the same as frames_of() returns for 48000 and 480000 samples.
        c.seconds = seconds;
        c.kind = SessionKind::langid;
    }
    // Preset 0 runs the whole clip through the offline call, preset 1 feeds it as a stream. The
    // callback copies the preset because the loop variable no longer exists when the work is
    // computed.
    for (const int32_t preset : {0, 1}) {
        EncoderCase& c = add(preset == 0 ? "sortformer" : "sortformer_stream_1",
                             temp_model("ravlin_encoders_sortformer.gguf", diarize_setup::write_sortformer),
                             diarize_setup::audio,
                             [preset](ravlin::SessionCore*, const std::vector<float>& pcm) {
                                 namespace ds = diarize_setup;
                                 // The work depends on how the preset cuts the audio into chunks,
                                 // so the schedule is worked out first and then applied to the
                                 // clip's length in seconds.
                                 return ds::work(ds::kSortformer, ds::schedule(ds::kSortformer, preset),
                                                 static_cast<double>(pcm.size()) / 16000.0)
                                     .flops;
                             },
                             {512, 2048, 512});
        c.seconds = 120.0;
        c.kind = preset == 0 ? SessionKind::diarize : SessionKind::diarize_stream;
        c.preset = preset;
    }
    // One stream stepped in graphs of 64 frames.
    EncoderCase& ov = add("orvik", temp_model("ravlin_encoders_orvik.gguf", orvik_setup::write_model),
                          [](double s) { return fixtures::random_floats(static_cast<size_t>(s * 16000), 3, 0.1f); },
                          [](ravlin::SessionCore* s, const std::vector<float>& pcm) {
                              const orvik::Model& m = model_of<orvik::Model>(s);
                              // Whole frames only: the integer division drops samples at the end
                              // that do not fill a frame.
                              return orvik_setup::flops_per_frame(m) *
                                     static_cast<double>(pcm.size() / static_cast<size_t>(m.hparams.frame_samples));
                          },
                          {256, 768, orvik::k_max_step_frames});
    // 6.4 s is 102400 samples. The clip is fed in one call, and the encoder still works through it
    // in steps of at most k_max_step_frames.
    ov.seconds = 6.4;
    ov.kind = SessionKind::turn_stream;
    // The turn session computes in the runner inside its stream's graph, so the session's general
    // runner would be the wrong one to observe. The cast throws if the case is run with another
    // kind of session.
    ov.sched = [](ravlin::SessionCore* s) { return dynamic_cast<orvik::TurnSession&>(*s).stream.graph.runner.sched; };
    return v;
}

}  // namespace ravlin::bench
