// Chunk geometry of the encoder and the decoder's audio injection; the graph
// builders join them here.
#include <algorithm>
#include <cstring>

#include "arch/moss/moss.h"
#include "audio_llm/decoder.h"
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
    audio_llm::build_injection(H, T_prompt, embeddings, audio_positions, rows, keep);
}

}  // namespace ravlin::moss
