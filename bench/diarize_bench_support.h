// The diarizer benchmark setup (Sortformer and Nemotron-3 at real sizes):
// their model writers, the test audio, the chunk schedules the stream
// settings give and the matrix-product work of a recording under one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar_model.h"
#include "arch/sortformer/sortformer.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/sortformer_fixture.h"

namespace ravlin::bench::diarize_setup {

namespace fx = ravlin::fixtures;
namespace n3 = ravlin::nemotron3_diar;
namespace sf = ravlin::sortformer;

enum Family : int { kSortformer = 0, kNemotron = 1 };

inline const fx::SortformerGeometry& sortformer_geometry() {
    static const fx::SortformerGeometry g = fx::SortformerGeometry::real();
    return g;
}
inline const fx::Nemotron3DiarGeometry& nemotron_geometry() {
    static const fx::Nemotron3DiarGeometry g = fx::Nemotron3DiarGeometry::real();
    return g;
}

// The models with random F16 matrices.
inline void write_sortformer(fx::GgufWriter& w) {
    fx::ParakeetTensors enc;
    enc.matrix_type = GGML_TYPE_F16;
    fx::SortformerHeadTensors head;
    head.matrix_type = GGML_TYPE_F16;
    fx::sortformer_gguf_model(w, sortformer_geometry(), enc, head);
}
inline void write_nemotron(fx::GgufWriter& w) {
    fx::Nemotron3DiarTensors t;
    t.matrix_type = GGML_TYPE_F16;
    fx::nemotron3_diar_gguf_model(w, nemotron_geometry(), t);
}

// A changing tone with a little noise.
inline std::vector<float> audio(double seconds) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    uint32_t r = 7;
    for (size_t i = 0; i < a.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        a[i] = 0.2f * std::sin(0.03f * static_cast<float>(i) + 1e-6f * static_cast<float>(i) * static_cast<float>(i % 5000)) +
               0.05f * (static_cast<float>(r >> 8) / 16777216.0f - 0.5f);
    }
    return a;
}

// Chunk settings of a stream, in encoder frames.
struct Schedule {
    int32_t chunk_len, lc, rc, fifo_len, spkcache_len, update_period;
};

inline Schedule schedule(int family, int32_t preset) {
    if (family == kSortformer) {
        const sf::SortformerStreamParams p = sf::resolve_stream_params(fx::sortformer_hparams_of(sortformer_geometry()),
                                                                       preset);
        return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
    }
    n3::Nemotron3DiarHParams hp = fx::nemotron3_diar_hparams_of(nemotron_geometry());
    const fx::Nemotron3DiarGeometry& g = nemotron_geometry();
    hp.chunk_len = g.chunk_len, hp.chunk_right_context = g.chunk_right_context, hp.fifo_len = g.fifo_len;
    hp.spkcache_len = g.spkcache_len, hp.spkcache_update_period = g.spkcache_update_period;
    const n3::StreamParams p = n3::resolve_stream_params(hp, preset);
    return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
}

// Matrix-product FLOPs of one step over n_prev cached and n_chunk chunk frames.
inline double step_flops(int family, double n_prev, double n_chunk) {
    const double T = n_prev + n_chunk;
    if (family == kSortformer) {
        const fx::SortformerGeometry& g = sortformer_geometry();
        const double d = g.encoder.d_model, f = g.encoder.d_ff, H = g.tf_d_model, F = g.tf_d_ff;
        // Both feed-forward modules, q/k/v/out and the position projection, the
        // pointwise convolutions; scores (content and position) and values.
        const double block = T * (2 * 2 * 2 * d * f + 5 * 2 * d * d + 3 * 2 * d * d) + 3 * 2 * T * T * d;
        const double tf = T * (4 * 2 * H * H + 2 * 2 * H * F) + 2 * 2 * T * T * H;
        const double front = n_chunk * 2.0 * g.encoder.subsampling_channels * (g.encoder.num_mels / 8) * d;
        return g.encoder.n_layers * block + g.tf_n_layers * tf + T * 2 * (d * H + H * H) + front;
    }
    const fx::Nemotron3DiarGeometry& g = nemotron_geometry();
    const double d = g.d_model, f = g.d_ff, h = g.head_d_model, U = g.upsample_factor;
    const double layer = T * 2 * (4 * d * d + 2 * d * f) + 2 * 2 * T * T * d;
    const double head = T * 2 * (d * h + 3 * h * h * U) + T * U * 2 * (h * h + h * g.max_speakers);
    return g.n_layers * layer + head + n_chunk * 2 * (g.num_mels * g.subsampling_factor) * d;
}

// Chunks and FLOPs of `seconds` of audio under `s`: the cache and FIFO fill as
// the streaming update moves frames.
struct Work {
    double chunks = 0, flops = 0;
};
inline Work work(int family, const Schedule& s, double seconds) {
    const int64_t frames = static_cast<int64_t>(std::ceil(seconds * 100.0 / 8.0));
    Work w;
    int64_t cache = 0, fifo = 0;
    for (int64_t at = 0; at < frames; at += s.chunk_len) {
        const int64_t core = std::min<int64_t>(s.chunk_len, frames - at);
        const int64_t left = std::min<int64_t>(at, s.lc), right = std::min<int64_t>(frames - at - core, s.rc);
        w.flops += step_flops(family, double(cache + fifo), double(core + left + right));
        w.chunks += 1;
        fifo += core;
        if (fifo > s.fifo_len) {
            const int64_t pop = std::min<int64_t>(std::max<int64_t>(s.update_period, fifo - s.fifo_len), fifo);
            fifo -= pop;
            cache = std::min<int64_t>(cache + pop, s.spkcache_len);
        }
    }
    return w;
}

}  // namespace ravlin::bench::diarize_setup
