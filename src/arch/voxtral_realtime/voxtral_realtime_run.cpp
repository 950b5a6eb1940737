// Voxtral Realtime offline run: the padded clip, the pad-token prompt, the
// draft count, the decoder cache size and the speculative bookkeeping.
#include <algorithm>
#include <cstddef>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/log.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral_realtime {

int64_t samples_per_token(const HParams& hp) {
    return int64_t{hp.frontend.hop_length} * hp.projector.audio_length_per_tok;
}

std::vector<float> padded_clip(const float* pcm, int64_t n, int64_t s, int32_t n_delay) {
    if (s < 1) return {};
    const int64_t audio = n > 0 ? (n + s - 1) / s * s : 0;
    const int64_t lead = k_left_pad_tokens * s;
    const int64_t tail = (int64_t{n_delay} + k_trailing_pad_tokens) * s;
    std::vector<float> out(static_cast<size_t>(lead + audio + std::max<int64_t>(tail, 0)), 0.0f);
    if (pcm && n > 0) std::copy(pcm, pcm + n, out.begin() + lead);
    return out;
}

std::vector<int32_t> prompt_ids(const RealtimeSpecials& specials, int32_t n_delay) {
    std::vector<int32_t> ids(1, specials.bos_id);
    ids.insert(ids.end(), static_cast<size_t>(std::max(specials.n_left_pad_tokens + n_delay, 0)),
               specials.streaming_pad_id);
    return ids;
}

int32_t resolve_k_drafts(const ravlin_run_params* params) {
    constexpr uint64_t k_min_size = offsetof(ravlin_run_params, spec_k_drafts) + sizeof(int32_t);
    if (!params || params->struct_size < k_min_size) return 1;
    const int32_t k = params->spec_k_drafts;
    if (k < 0) return 1;
    return std::min(k, k_max_drafts);
}

int32_t decoder_cache_positions(int32_t current, int32_t n_audio, int32_t k) {
    const int64_t needed = int64_t{n_audio} + std::max(k, 1);
    if (current >= needed) return current;
    int64_t n = k_first_decoder_positions;
    while (n < needed) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

int32_t batch_audio_tokens(int32_t mel_frames, int32_t ds, int32_t n_audio) {
    if (ds < 1) return 0;
    const int32_t t_enc = (mel_frames - 2) / 2 + 1;  // truncating, as the encoder's frames
    return std::min(t_enc / ds, n_audio);
}

int32_t batch_cache_positions(int32_t longest, int32_t max_positions) {
    int64_t n = 1024;
    while (n <= longest) n *= 2;
    if (max_positions > 0 && n > max_positions) n = max_positions;
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

int32_t batch_audio_row(int32_t position, int32_t n_rows) {
    if (position >= 0 && position < n_rows) return position;
    return std::max(n_rows - 1, 0);
}

std::string detok_generated(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    std::vector<int32_t> kept;
    kept.reserve(ids.size());
    for (int32_t id : ids)
        if (!tokenizer.is_control(id)) kept.push_back(id);
    return prompting::strip(tokenizer.decode(kept.data(), static_cast<int>(kept.size())));
}

Speculation::Speculation(const std::vector<int32_t>& prompt, int32_t first, int32_t n_audio, int32_t eos, int32_t k)
    : history_(prompt), generated_{first}, n_audio_(n_audio), eos_(eos), k_(k) {
    for (size_t i = 0; i < prompt.size(); ++i) last_index_[prompt[i]] = static_cast<int32_t>(i);
    history_.push_back(first);
    cur_pos_ = static_cast<int32_t>(prompt.size());
    done_ = first == eos_ || cur_pos_ >= n_audio_;
}

std::vector<int32_t> Speculation::drafts() const {
    std::vector<int32_t> out(static_cast<size_t>(k_), k_draft_fallback);
    const auto it = last_index_.find(last());
    if (it == last_index_.end()) return out;
    for (int32_t d = 0; d < k_; ++d) {
        const size_t at = static_cast<size_t>(it->second) + 1 + static_cast<size_t>(d);
        if (at < history_.size()) out[static_cast<size_t>(d)] = history_[at];
    }
    return out;
}

int32_t Speculation::commit(const std::vector<int32_t>& drafts, const std::vector<int32_t>& predicted) {
    if (done_) return 0;
    const int32_t last = this->last();
    const int64_t pos = cur_pos_;
    // Leading drafts the model agrees with, while the id after each still has an audio position.
    size_t accepted = 0;
    while (accepted < drafts.size() && accepted + 1 < predicted.size() && predicted[accepted] == drafts[accepted] &&
           pos + 2 + static_cast<int64_t>(accepted) <= n_audio_)
        ++accepted;
    int32_t committed = 0;
    bool eos_seen = false;
    for (size_t u = 0; u <= accepted && u < predicted.size(); ++u) {
        const int64_t index = pos + 1 + static_cast<int64_t>(u);
        if (index > n_audio_) break;
        if (predicted[u] == eos_) {
            eos_seen = true;
            break;
        }
        history_.push_back(predicted[u]);
        generated_.push_back(predicted[u]);
        last_index_[predicted[u]] = static_cast<int32_t>(index);
        ++committed;
    }
    last_index_[last] = cur_pos_;
    cur_pos_ = static_cast<int32_t>(history_.size()) - 1;
    done_ = eos_seen || cur_pos_ >= n_audio_;
    return committed;
}

ravlin_status run(ravlin_session*, const float*, int, const ravlin_run_params&) {
    log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime: decoding is not available yet; the model loads only");
    return RAVLIN_ERR_NOT_IMPLEMENTED;
}

}  // namespace ravlin::voxtral_realtime
