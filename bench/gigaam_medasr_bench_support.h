// The GigaAM and MedASR benchmark setup: the models and the encoder work.
#pragma once

#include <cmath>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "arch/medasr/medasr.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/temp_model_file.h"

namespace ravlin::bench::gigaam_medasr_setup {

namespace fx = ravlin::fixtures;
namespace gg = ravlin::gigaam;
using ModelFile = fx::TempModelFile;

// Matrix-multiply work of the encoder over T mel frames in one pass.
inline double encoder_flop(const gg::GigaamHParams& hp, int T) {
    const double d = hp.d_model, f = hp.d_ff, M = hp.num_mels, Ks = hp.subs_kernel_size, K = hp.conv_kernel;
    // The divisions are on integers and round down before the conversion to double: T = 3001 gives
    // T1 = 1501 and Te = 751.
    const double T1 = (T - 1) / 2 + 1, Te = (T - 1) / 4 + 1;
    double flop = 2 * Ks * M * d * T1 + 2 * Ks * d * d * Te;
    // Work per output frame: two feed-forwards, four d x d attention projections, scores and
    // weighted sum over Te frames, then the convolution module. The Te term makes attention
    // quadratic once multiplied by Te below.
    const double block = 2 * (2 * 2 * d * f) + 4 * 2 * d * d + 2 * 2 * Te * d + 2 * d * 2 * d + 2 * d * d + 2 * K * d;
    flop += hp.n_layers * block * Te;
    return flop;
}

// The model is generated on the first call, and later benchmarks reuse the same file.
inline const ModelFile& gigaam_file() {
    static const ModelFile f("ravlin_bench_gigaam.gguf", [](fx::GgufWriter& w) {
        fx::GigaamWeightsSpec o;
        o.matrix_type = GGML_TYPE_F16;
        fx::gigaam_gguf_model(w, fx::GigaamGeometry::conformer(), o);
    });
    return f;
}

inline const ModelFile& zapformer_file() {
    static const ModelFile f("ravlin_bench_gigaam_zapformer.gguf", [](fx::GgufWriter& w) {
        fx::GigaamWeightsSpec o;
        o.matrix_type = GGML_TYPE_F16;
        fx::gigaam_gguf_model(w, fx::GigaamGeometry::zapformer(), o);
    });
    return f;
}

// Matrix-multiply work of the Zapformer over T mel frames in one pass: the
// front-end convolutions, the stage projections and layers (rotations included).
inline double zapformer_flop(const gg::GigaamHParams& hp, int T) {
    const double M = hp.num_mels, d = hp.d_model, Te = (T - 1) / 4 + 1;
    const double C0 = hp.frontend_channels[0], C1 = hp.frontend_channels[1], C2 = hp.frontend_channels[2];
    // Mel bins left after the strided convolutions, in integer steps: 64 bins give 31, then 15.
    const double Fp = ((hp.num_mels - 1) / 2 - 1) / 2;
    double flop = 2 * 9 * C0 * M * T + 2 * 9 * C0 * C1 * (M / 2) * (T / 2.0) + 2 * 9 * C1 * C2 * Fp * Te;
    flop += 2 * 2 * C2 * 3 * C2 * Fp * Te + 2 * C2 * Fp * d * Te;
    // Rounds the frames up to a multiple of L, so a stage whose downsampling divides L gets a
    // whole Ts: Te = 751 with L = 4 becomes 752.
    const double L = hp.max_stage_downsampling, Tp = std::ceil(Te / L) * L;
    for (const gg::ZapformerStageHParams& st : hp.stages) {
        const double S = st.downsampling, D = st.dim, Ts = Tp / S, X = st.ff_mult * D;
        const double Q = st.qdim, V = st.vdim, H = st.heads;
        flop += 2 * 2 * S * d * D * Ts;
        // The last term is the rotation of 2 * H vectors by Q x Q matrices; Q = 64 and H = 12 cost
        // 196,608 operations per frame.
        double layer = 2 * 2 * D * X + 2 * D * 2 * Q * H + 2 * D * 3 * V * H + 2 * V * H * D + 2 * Q * Q * 2 * H;
        layer += 2 * Ts * Q * H + 2 * Ts * V * H;
        // A stage with conv_kernel 0 has neither the convolution module nor the second
        // feed-forward, so both are counted here.
        if (st.conv_kernel > 0) layer += 2 * D * 2 * D + 2 * D * D + 2 * 2 * D * X + 2 * st.conv_kernel * D;
        flop += st.layers * layer * Ts;
    }
    return flop;
}

inline const ModelFile& medasr_file() {
    static const ModelFile f("ravlin_bench_medasr.gguf", [](fx::GgufWriter& w) {
        fx::MedAsrWeightsSpec o;
        o.matrix_type = GGML_TYPE_F16;
        fx::medasr_gguf_model(w, fx::MedAsrGeometry::published(), o);
    });
    return f;
}

// Unlike encoder_flop, this includes the output projection to the vocabulary, the last term of the
// return.
inline double medasr_flop(const ravlin::medasr::MedAsrHParams& hp, int T) {
    const double h = hp.hidden, I = hp.intermediate, K = hp.conv_kernel, SK = hp.sub_kernel;
    // The first convolution is unpadded, so T must be at least sub_kernel: T = 100 with a kernel
    // of 5 gives 48 frames.
    const double T1 = (T - hp.sub_kernel) / 2 + 1, Te = ravlin::medasr::encoder_frames(hp, T);
    double flop = 2 * hp.num_mel_bins * h * T + 2 * SK * h * h * T1 + 2 * SK * h * hp.sub_channels * Te +
                  2 * hp.sub_channels * h * Te;
    const double block = 2 * (2 * 2 * h * I) + 4 * 2 * h * h + 2 * 2 * Te * h + 2 * h * 2 * h + 2 * h * h + 2 * K * h;
    return flop + hp.n_layers * block * Te + 2 * h * hp.vocab_size * Te;
}

// The encoder work of a run over `n` samples: `flop_of` for each encoder
// window (one pass over the mel frames when there is one window).
inline double gigaam_run_flop(const gg::GigaamHParams& hp, size_t n, double (*flop_of)(const gg::GigaamHParams&, int)) {
    // Needs n >= win_length, since the subtraction is unsigned.
    const int T_mel = static_cast<int>((n - hp.win_length) / hp.hop_length + 1);
    const int L = hp.encoder_type == gg::k_encoder_zapformer ? hp.max_stage_downsampling : 1;
    double flop = 0;
    const std::vector<gg::EncoderWindow> windows = gg::encoder_windows(T_mel, L);
    // No windows means one pass over the whole input. Otherwise the work is summed per window,
    // because attention cost grows with the square of each window's length and one total frame
    // count would overstate it.
    if (windows.empty()) flop = flop_of(hp, T_mel);
    for (const gg::EncoderWindow& w : windows) flop += flop_of(hp, w.mel_frames);
    return flop;
}

}  // namespace ravlin::bench::gigaam_medasr_setup
