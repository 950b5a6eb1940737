// The encoder cases of the one-table benchmark: per family its generated model
// at real size (the setups of the family benchmarks), the clip, the encoder's
// matrix-product work and the shape of its main product.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "moonshine_bench_support.h"
#include "ravlin.h"

namespace ravlin::bench {

struct EncoderCase {
    std::string name;
    double seconds = 10.0;
    std::function<std::string()> model_path;  // written on first call
    std::function<std::vector<float>(double)> audio;
    std::function<double(ravlin_model*, const std::vector<float>&)> flop;  // encoder FLOP of one run
    std::array<int64_t, 3> f16_shape{};                                    // K, N, M of the main product
    std::function<void(ravlin_run_params&)> run_params;                    // optional
};

inline std::vector<float> sine_audio(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.086f * static_cast<float>(i));
    return pcm;
}

inline std::vector<EncoderCase> encoder_cases() {
    std::vector<EncoderCase> v;
    const auto moonshine = [&](const char* name, MoonshineFamily f, MoonshineSize z, std::array<int64_t, 3> shape) {
        EncoderCase c;
        c.name = name;
        c.model_path = [f, z] { return moonshine_model_path(f, z); };
        c.audio = sine_audio;
        c.flop = [](ravlin_model* m, const std::vector<float>& pcm) {
            return moonshine_encoder_flops(m, static_cast<int64_t>(pcm.size()));
        };
        c.f16_shape = shape;
        v.push_back(c);
    };
    // Width by feed-forward width over the 10 s clip's frames.
    moonshine("moonshine_288", MoonshineFamily::moonshine, MoonshineSize::small, {288, 1152, 416});
    moonshine("moonshine_416", MoonshineFamily::moonshine, MoonshineSize::medium, {416, 1664, 416});
    moonshine("moonshine_streaming_288", MoonshineFamily::streaming, MoonshineSize::small, {288, 1152, 500});
    moonshine("moonshine_streaming_416", MoonshineFamily::streaming, MoonshineSize::medium, {416, 1664, 500});
    return v;
}

}  // namespace ravlin::bench
