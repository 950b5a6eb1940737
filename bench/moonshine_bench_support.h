// What the Moonshine benchmarks share: the generated models at real sizes
// (width 288 with 6 + 6 layers, width 416 with 8 + 8; random F16 weights) and
// the encoder's matrix-product and attention work.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/temp_model_file.h"

namespace ravlin::bench {

// Both enums also pick the slot in the path cache below through comparisons with streaming and
// medium, so a further enumerator would share the slot of an existing one.
enum class MoonshineFamily { moonshine, streaming };
enum class MoonshineSize { small, medium };

// The model file of `f` at `z` in the temporary directory, written on first use.
inline const std::string& moonshine_model_path(MoonshineFamily f, MoonshineSize z) {
    namespace fx = ravlin::fixtures;
    // One cache for the whole program; an empty string marks a model not yet written.
    static std::string paths[2][2];
    // The comparisons become 0 or 1, so streaming at medium size is paths[1][1].
    std::string& p = paths[f == MoonshineFamily::streaming][z == MoonshineSize::medium];
    if (p.empty()) {
        const std::string name = std::string("ravlin_bench_") +
                                 (f == MoonshineFamily::moonshine ? "moonshine_" : "moonshine_streaming_") +
                                 (z == MoonshineSize::small ? "288" : "416") + ".gguf";
        // The callback fills the writer with the geometry matching f and z.
        p = fx::process_model_file(name.c_str(), [f, z](fx::GgufWriter& w) {
            if (f == MoonshineFamily::moonshine)
                fx::moonshine_gguf_model(
                    w, z == MoonshineSize::small ? fx::MoonshineGeometry::small() : fx::MoonshineGeometry::medium(),
                    GGML_TYPE_F16);
            else
                fx::moonshine_streaming_gguf_model(w,
                                                   z == MoonshineSize::small ? fx::MoonshineStreamingGeometry::small()
                                                                             : fx::MoonshineStreamingGeometry::medium(),
                                                   GGML_TYPE_F16);
        });
    }
    // Refers to the static entry, so callers may hold it without copying.
    return p;
}

// Matrix-multiply and attention work of the encoder of `model` over n samples.
inline double moonshine_encoder_flops(ravlin_model* model, int64_t n) {
    namespace ms = ravlin::moonshine;
    namespace mss = ravlin::moonshine_streaming;
    // Per block: four d x d projections, two t x t attention products and two feed-forward
    // products, at 2 FLOP per multiply-add. With t = 100, d = 288, f = 1152 that is about 0.21
    // GFLOP.
    const auto layers = [](double t, double d, double f, double blocks) {
        return blocks * (4 * 2 * t * d * d + 2 * 2 * t * t * d + 2 * 2 * t * d * f);
    };
    // The cast picks the family; a model that fails it is taken as streaming.
    if (auto* m = dynamic_cast<ms::MoonshineModel*>(model)) {
        const ms::MoonshineHParams& hp = m->hparams;
        double flops = 0, len = static_cast<double>(n), c_in = 1;
        for (size_t i = 0; i < hp.conv_channels.size(); ++i) {
            // Output length without padding: 16000 samples, kernel 127, stride 64 give 249.
            len = std::floor((len - hp.conv_kernel_sizes[i]) / hp.conv_strides[i]) + 1;
            flops += 2 * len * hp.conv_kernel_sizes[i] * c_in * hp.conv_channels[i];
            // This layer's output channels feed the next; the first reads one audio channel.
            c_in = hp.conv_channels[i];
        }
        return flops + layers(ms::encoder_t_enc(hp, n), hp.enc_d_model, hp.enc_ffn_dim, hp.enc_n_layers);
    }
    const mss::MoonshineStreamingHParams& hp = static_cast<mss::MoonshineStreamingModel*>(model)->hparams;
    // Integer division drops an incomplete last frame, while halving rounds up: 201 frames give t1
    // = 101.
    const double e = hp.enc_d_model, frames = static_cast<double>(n / hp.frame_len), t1 = std::ceil(frames / 2);
    const double t = mss::encoder_t_enc(hp, n);
    // A projection per frame, then two convolutions of width 5, e to 2e over t1 and 2e to e over
    // t.
    const double embed = 2 * frames * hp.frame_len * e + 2 * t1 * 5 * e * 2 * e + 2 * t * 5 * 2 * e * e;
    return embed + layers(t, e, hp.enc_ffn_dim, hp.enc_n_layers);
}

}  // namespace ravlin::bench
