// Encoder chunk geometry and packing; the graph builders join them here.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/qwen3_asr/qwen3_asr.h"

namespace ravlin::qwen3_asr {

int32_t aftercnn_len(int32_t n) {
    const int32_t a = (n + 1) / 2, b = (a + 1) / 2;
    return (b + 1) / 2;
}

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * hp.encoder.n_window;
    if (n_mel_frames < 1 || hp.encoder.n_window < 1) return t;
    t.n_chunks = (n_mel_frames + t.chunk_frames - 1) / t.chunk_frames;
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    t.per_chunk_aftercnn = aftercnn_len(t.chunk_frames);
    t.last_chunk_aftercnn = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
    t.total_tokens = (t.n_chunks - 1) * t.per_chunk_aftercnn + t.last_chunk_aftercnn;
    return t;
}

namespace {

// The chunks of one utterance from `dst` on (zeroed by the caller).
void pack_into(const float* mel, int32_t n_mels, int32_t n_mel_frames, const EncoderTiming& t, float* dst) {
    const size_t F = static_cast<size_t>(t.chunk_frames);
    for (int32_t c = 0; c < t.n_chunks; ++c) {
        const size_t len = static_cast<size_t>(c == t.n_chunks - 1 ? t.last_chunk_frames : t.chunk_frames);
        for (int32_t b = 0; b < n_mels; ++b)
            std::memcpy(dst + (static_cast<size_t>(c) * n_mels + b) * F,
                        mel + static_cast<size_t>(b) * n_mel_frames + static_cast<size_t>(c) * F, len * sizeof(float));
    }
}

}  // namespace

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_mel_frames, const EncoderTiming& timing,
                     std::vector<float>& out) {
    out.assign(static_cast<size_t>(timing.n_chunks) * timing.chunk_frames * n_mels, 0.0f);
    pack_into(mel, n_mels, n_mel_frames, timing, out.data());
}

void pack_mel_chunks_batched(const std::vector<BatchMel>& rows, int32_t n_mels, int32_t max_chunks,
                             std::vector<float>& out) {
    const int32_t chunk_frames = rows.empty() ? 0 : rows.front().timing.chunk_frames;
    const size_t slot = static_cast<size_t>(chunk_frames) * n_mels;
    out.assign(rows.size() * static_cast<size_t>(max_chunks) * slot, 0.0f);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].mel && rows[i].timing.n_chunks <= max_chunks)
            pack_into(rows[i].mel, n_mels, rows[i].n_mel_frames, rows[i].timing,
                      out.data() + i * static_cast<size_t>(max_chunks) * slot);
}

std::vector<ChunkRange> subsample_groups(int32_t n_chunks) {
    std::vector<ChunkRange> out;
    int32_t first = 0;
    for (; first + k_subsample_group <= n_chunks; first += k_subsample_group) out.push_back({first, k_subsample_group});
    if (first < n_chunks) out.push_back({first, n_chunks - first});
    return out;
}

std::vector<ChunkRange> conv_sub_batches(int32_t n_chunks) {
    std::vector<ChunkRange> out;
    for (int32_t first = 0; first < n_chunks; first += k_conv_sub_batch)
        out.push_back({first, std::min(k_conv_sub_batch, n_chunks - first)});
    return out;
}

int32_t subsample_graph_nodes(int32_t n_chunks) {
    return (n_chunks + k_conv_sub_batch - 1) / k_conv_sub_batch * 48 + 64;
}

std::vector<float> build_sinusoid_pe(int32_t width, int32_t count, double max_period) {
    std::vector<float> table(count > 0 && width > 0 ? static_cast<size_t>(count) * width : 0, 0.0f);
    if (width <= 0 || width % 2 != 0 || count <= 0) return table;
    const int32_t half = width / 2;
    // With one frequency the increment is undefined (0 / 0); that frequency is 1.
    const double step = half > 1 ? -std::log(max_period) / (half - 1) : 0.0;
    for (int32_t p = 0; p < count; ++p) {
        float* row = table.data() + static_cast<size_t>(p) * width;
        for (int32_t j = 0; j < half; ++j) {
            const double angle = p * std::exp(j * step);
            row[j] = static_cast<float>(std::sin(angle));
            row[half + j] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

}  // namespace ravlin::qwen3_asr
