// The Voxtral Realtime benchmark setup: the mini 4b scale, its model and the
// encoder's matrix-multiply work.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "fixtures/voxtral_fixture.h"

namespace ravlin::bench::voxtral_realtime_setup {

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;

// Matrix-multiply work of the encoder over n_audio tokens: convolutions,
// blocks (each frame attends to at most `window` frames), projector.
inline double encoder_flops(const vr::HParams& hp, double n_audio) {
    const double D = hp.encoder.d_model, F = hp.encoder.ffn_dim, M = hp.encoder.num_mel_bins;
    const double ds = hp.projector.downsample_factor, H = hp.decoder.hidden_size;
    const double T = n_audio * ds, W = hp.encoder.sliding_window;
    const double keys = T <= W ? (T + 1) / 2 : W - (W * W - W) / (2 * T);  // mean keys per frame
    const double conv = 2.0 * 3 * M * D * 2 * T + 2.0 * 3 * D * D * T;
    const double blocks = hp.encoder.n_layers * (2.0 * T * (4 * D * D + 3 * D * F) + 4.0 * T * keys * D);
    return conv + blocks + 2.0 * n_audio * (D * ds * H + H * H);
}

// The mini 4b model with every matrix of `matrix_type`; `dec_layers` > 0
// shortens the decoder (the encoder alone is timed).
inline void write_model(fx::GgufWriter& w, ggml_type matrix_type, int32_t dec_layers = 0) {
    fx::VoxtralRealtimeTensors t;
    t.matrix_type = matrix_type;
    fx::VoxtralRealtimeGeometry g = fx::VoxtralRealtimeGeometry::mini_4b();
    if (dec_layers > 0) g.dec_layers = dec_layers;
    fx::voxtral_realtime_gguf_model(w, g, t);
}

}  // namespace ravlin::bench::voxtral_realtime_setup
