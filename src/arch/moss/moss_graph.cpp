// Chunk geometry of the encoder and the decoder's audio injection; the graph
// builders join them here.
#include <algorithm>
#include <cstring>

#include "arch/moss/moss.h"
#include "frontend/mel.h"

namespace ravlin::moss {

int32_t whisper_enc_len(int32_t n_mel_frames) { return n_mel_frames / 2; }

int32_t audio_token_length(int32_t n_samples, const MossHParams& hp) {
    const int64_t span = int64_t{2} * hp.frontend.hop_length * hp.audio_merge_size;
    if (span <= 0 || n_samples <= 0) return 0;
    return static_cast<int32_t>((n_samples - 1) / span + 1);
}

int32_t chunk_samples(const MossHParams& hp) {
    return hp.frontend.n_samples > 0 ? hp.frontend.n_samples : 30 * hp.frontend.sample_rate;
}

std::vector<ChunkPlan> plan_chunks(int32_t n_samples, const MossHParams& hp) {
    std::vector<ChunkPlan> out;
    const int32_t chunk = chunk_samples(hp);
    if (chunk < 1) return out;
    for (int64_t s = 0; s < n_samples; s += chunk) {
        ChunkPlan c;
        c.start = static_cast<int32_t>(s);
        c.real = static_cast<int32_t>(std::min<int64_t>(n_samples - s, chunk));
        c.tokens = audio_token_length(c.real, hp);
        c.keep = c.tokens * hp.audio_merge_size;
        out.push_back(c);
    }
    return out;
}

int32_t chunk_mel_frames(const MelFrontend& fe, std::vector<float>& mel, int32_t n_frames, int32_t chunk) {
    return fe.drop_nemo_padding_frame(mel, n_frames, static_cast<uint64_t>(std::max(chunk, 0)));
}

void build_injection(int32_t H, int32_t T_prompt, const std::vector<float>& embeddings,
                     const std::vector<int32_t>& audio_positions, std::vector<float>& rows, std::vector<float>& keep) {
    const size_t h = static_cast<size_t>(std::max(H, 0)), T = static_cast<size_t>(std::max(T_prompt, 0));
    rows.assign(h * T, 0.0f);
    keep.assign(T, 1.0f);
    for (size_t i = 0; i < audio_positions.size(); ++i) {
        const int32_t p = audio_positions[i];
        if (p < 0 || static_cast<size_t>(p) >= T || (i + 1) * h > embeddings.size()) continue;
        std::memcpy(rows.data() + static_cast<size_t>(p) * h, embeddings.data() + i * h, h * sizeof(float));
        keep[static_cast<size_t>(p)] = 0.0f;
    }
}

}  // namespace ravlin::moss
