// The encoder cases of the one-table benchmark: per family its generated model
// at real size (the setups of the family benchmarks), the clip, the encoder's
// matrix-product work and the shape of its main product.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/medasr/medasr.h"
#include "audio_llm_bench.h"
#include "core/session.h"
#include "fixtures/temp_model_file.h"
#include "funasr_nano_bench_support.h"
#include "gigaam_medasr_bench_support.h"
#include "granite5_ctc_bench_support.h"
#include "granite_bench_support.h"
#include "granite_nar_bench_support.h"
#include "moonshine_bench_support.h"
#include "moss_bench_support.h"
#include "parakeet_bench_support.h"
#include "qwen3_asr_bench_support.h"
#include "ravlin.h"
#include "sensevoice_bench_support.h"
#include "voxtral_bench_support.h"
#include "whisper_bench_support.h"

namespace ravlin::bench {

// A model file: its path, and the temporary file that goes with the case.
struct CaseModel {
    std::string path;
    std::shared_ptr<fixtures::TempModelFile> temp;
};

struct EncoderCase {
    std::string name;
    double seconds = 10.0;
    std::function<CaseModel()> model;
    std::function<std::vector<float>(double)> audio;
    // Encoder FLOP of the session's last run over `pcm`.
    std::function<double(ravlin_session*, const std::vector<float>&)> flop;
    std::array<int64_t, 3> f16_shape{};  // K, N, M of the main product
};

inline std::vector<float> sine_audio(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.086f * static_cast<float>(i));
    return pcm;
}
inline std::vector<float> speech(double seconds) { return speech_audio(seconds); }

template <typename Write>
std::function<CaseModel()> temp_model(const char* name, Write write) {
    return [name, write] {
        auto f = std::make_shared<fixtures::TempModelFile>(name, write);
        return CaseModel{f->path(), f};
    };
}
inline std::function<CaseModel()> file_model(const fixtures::TempModelFile& (*file)()) {
    return [file] { return CaseModel{file().path(), nullptr}; };
}

template <typename M>
const M& model_of(ravlin_session* s) {
    return dynamic_cast<const M&>(*s->model);
}

inline int64_t encoder_computes(ravlin_session* s) {
    return s->runner.clock.at(Stage::encoder, Phase::compute).count;
}

inline std::vector<EncoderCase> encoder_cases() {
    std::vector<EncoderCase> v;
    const auto add = [&](std::string name, std::function<CaseModel()> model,
                         std::function<std::vector<float>(double)> audio,
                         std::function<double(ravlin_session*, const std::vector<float>&)> flop,
                         std::array<int64_t, 3> shape) {
        EncoderCase c;
        c.name = std::move(name);
        c.model = std::move(model);
        c.audio = std::move(audio);
        c.flop = std::move(flop);
        c.f16_shape = shape;
        v.push_back(std::move(c));
    };

    // Whisper-style blocks: one window of every source position.
    add("whisper_base", [] { return CaseModel{whisper_model_path(true), nullptr}; }, sine_audio,
        [](ravlin_session* s, const std::vector<float>&) {
            return static_cast<double>(encoder_computes(s)) *
                   whisper_window_flops(model_of<whisper::WhisperModel>(s).hparams);
        },
        {512, 2048, 1500});
    add("moss", temp_model("ravlin_encoders_moss.gguf", moss_setup::write_model), speech,
        [](ravlin_session* s, const std::vector<float>& pcm) {
            return moss_setup::encoder_flops(model_of<moss::MossModel>(s).hparams, static_cast<int32_t>(pcm.size()));
        },
        {1280, 5120, 1500});
    add("voxtral", temp_model("ravlin_encoders_voxtral.gguf", voxtral_setup::write_model), speech,
        [](ravlin_session* s, const std::vector<float>& pcm) {
            const voxtral::VoxtralHParams& hp = model_of<voxtral::VoxtralModel>(s).hparams;
            const double windows = voxtral::window_count(static_cast<int64_t>(pcm.size()), voxtral::window_geometry(hp).samples);
            return windows * voxtral_setup::window_flops(hp);
        },
        {1280, 5120, 1500});
    add("qwen3_asr", temp_model("ravlin_encoders_qwen3_asr.gguf", qwen3_asr_setup::write_model), speech,
        [](ravlin_session* s, const std::vector<float>& pcm) {
            return qwen3_asr_setup::encoder_flops(model_of<qwen3_asr::QwenAsrModel>(s).hparams,
                                                  static_cast<int32_t>(pcm.size() / 160) + 1);
        },
        {896, 3584, 130});
    add("funasr_nano", temp_model("ravlin_encoders_funasr_nano.gguf", funasr_nano_setup::write_model), speech,
        [](ravlin_session* s, const std::vector<float>&) {
            const funasr_nano::FunAsrNanoHParams& hp = model_of<funasr_nano::FunAsrNanoModel>(s).hparams;
            const auto& fs = dynamic_cast<const funasr_nano::FunAsrNanoSession&>(*s);
            return funasr_nano_setup::encoder_flops(hp, static_cast<double>(fs.feats.size() / hp.enc.d_input));
        },
        {512, 2048, 170});
    add("sensevoice_small", file_model(sensevoice_setup::model_file), sine_audio,
        [](ravlin_session* s, const std::vector<float>& pcm) {
            const sensevoice::SenseVoiceHParams& hp = model_of<sensevoice::SenseVoiceModel>(s).hp;
            const int n_frames = static_cast<int>((pcm.size() - hp.fe.win_length) / hp.fe.hop_length + 1);
            const double L = (n_frames + hp.fe.lfr_n - 1) / hp.fe.lfr_n + sensevoice::k_prefix_frames;
            return sensevoice_setup::encoder_flop(hp, L);
        },
        {512, 2048, 170});
    add("parakeet", [] {
            auto g = fixtures::ParakeetGeometry::real();
            auto f = std::make_shared<fixtures::TempModelFile>("ravlin_encoders_parakeet.gguf",
                                                               [&](fixtures::GgufWriter& w) { write_parakeet(w, g); });
            return CaseModel{f->path(), f};
        },
        [](double s) { return parakeet_audio(s, 1); },
        [](ravlin_session*, const std::vector<float>& pcm) {
            int64_t T = static_cast<int64_t>(pcm.size() / 160);  // feature frames, then three stride-2 stages
            for (int k = 0; k < 3; ++k) T = (T - 1) / 2 + 1;
            return parakeet_encoder_flops(fixtures::ParakeetGeometry::real(), static_cast<double>(T));
        },
        {1024, 4096, 125});
    add("granite5_ctc", temp_model("ravlin_encoders_granite5_ctc.gguf", granite5_ctc_setup::write_model), speech,
        [](ravlin_session* s, const std::vector<float>&) {
            const granite5_ctc::Granite5CtcHParams& hp = model_of<granite5_ctc::Granite5CtcModel>(s).hp;
            const auto& gs = dynamic_cast<const granite5_ctc::Granite5CtcSession&>(*s);
            return granite5_ctc_setup::encoder_flops(hp, static_cast<int32_t>(gs.features.size() / hp.input_dim));
        },
        {1024, 4096, 500});
    add("granite_nar", temp_model("ravlin_encoders_granite_nar.gguf", granite_nar_setup::write_model), speech,
        [](ravlin_session* s, const std::vector<float>&) {
            const auto& gs = dynamic_cast<const granite_nar::GraniteNarSession&>(*s);
            return granite_encoder_flops_of(model_of<granite_nar::GraniteNarModel>(s).hp.encoder, gs.n_frames);
        },
        {1024, 4096, 500});
    const auto gigaam = [](double (*flop_of)(const gigaam::GigaamHParams&, int)) {
        return [flop_of](ravlin_session* s, const std::vector<float>& pcm) {
            return gigaam_medasr_setup::gigaam_run_flop(model_of<gigaam::GigaamModel>(s).hp, pcm.size(), flop_of);
        };
    };
    add("gigaam_conformer", file_model(gigaam_medasr_setup::gigaam_file), sine_audio,
        gigaam(gigaam_medasr_setup::encoder_flop), {768, 3072, 250});
    add("gigaam_zapformer", file_model(gigaam_medasr_setup::zapformer_file), sine_audio,
        gigaam(gigaam_medasr_setup::zapformer_flop), {768, 3072, 250});
    add("medasr", file_model(gigaam_medasr_setup::medasr_file), sine_audio,
        [](ravlin_session* s, const std::vector<float>& pcm) {
            const medasr::MedAsrHParams& hp = model_of<medasr::MedAsrModel>(s).hp;
            return gigaam_medasr_setup::medasr_flop(hp, static_cast<int>((pcm.size() - hp.win_length) / hp.hop_length + 1));
        },
        {512, 2048, 250});

    const auto moonshine = [&](const char* name, MoonshineFamily f, MoonshineSize z, std::array<int64_t, 3> shape) {
        add(name, [f, z] { return CaseModel{moonshine_model_path(f, z), nullptr}; }, sine_audio,
            [](ravlin_session* s, const std::vector<float>& pcm) {
                return moonshine_encoder_flops(s->model, static_cast<int64_t>(pcm.size()));
            },
            shape);
    };
    // Width by feed-forward width over the 10 s clip's frames.
    moonshine("moonshine_288", MoonshineFamily::moonshine, MoonshineSize::small, {288, 1152, 416});
    moonshine("moonshine_416", MoonshineFamily::moonshine, MoonshineSize::medium, {416, 1664, 416});
    moonshine("moonshine_streaming_288", MoonshineFamily::streaming, MoonshineSize::small, {288, 1152, 500});
    moonshine("moonshine_streaming_416", MoonshineFamily::streaming, MoonshineSize::medium, {416, 1664, 500});
    return v;
}

}  // namespace ravlin::bench
