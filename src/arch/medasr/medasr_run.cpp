// MedASR run work on the host: encoder frames, greedy CTC and the transcript.
#include "arch/medasr/medasr.h"
#include "decode/ctc_greedy.h"
#include "decode/ctc_result.h"

namespace ravlin::medasr {

int32_t encoder_frames(const MedAsrHParams& hp, int32_t n_mel_frames) {
    const int32_t k = hp.sub_kernel, s = hp.sub_stride;
    if (s < 1) return 0;
    const int32_t t1 = n_mel_frames < k ? 0 : (n_mel_frames - k) / s + 1;
    return t1 < k ? 0 : (t1 - k) / s + 1;
}

void decode_ctc_greedy(const float* logits, int32_t vocab_size, int32_t n_frames, int32_t blank_id,
                       std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
    static const int32_t k_never_emitted[] = {1, 2, 3};
    ids.clear();
    frames.clear();
    CtcGreedyParams params;
    params.blank_id = blank_id;
    params.suppressed = k_never_emitted;
    std::vector<CtcToken> tokens;
    ctc_greedy_decode(logits, n_frames, vocab_size, params, tokens);
    for (const CtcToken& t : tokens) {
        ids.push_back(t.id);
        frames.push_back(t.frame);
    }
}

void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames) {
    fill_frame_tokens(result, tokenizer, ids, frames, k_ms_per_frame);
}

}  // namespace ravlin::medasr
