// Voxtral Realtime streaming arithmetic: when a pass is due, the mel frames it
// computes and hands on, and the slots of the encoder's KV ring.
#include <algorithm>

#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace ravlin::voxtral_realtime {

int32_t stream_sample_rate(const HParams& hp) { return hp.frontend.sample_rate < 2 ? 1 : hp.frontend.sample_rate; }

bool pass_due(int64_t pending, int32_t sample_rate, int32_t interval_ms) {
    return pending >= int64_t{sample_rate} * interval_ms / 1000;
}

StreamGeometry stream_geometry(const HParams& hp) {
    StreamGeometry g;
    g.samples_per_token = samples_per_token(hp);
    g.lead = k_left_pad_tokens * g.samples_per_token;
    g.hop = hp.frontend.hop_length;
    g.win_length = hp.frontend.win_length;
    g.ds = hp.projector.downsample_factor;
    return g;
}

MelWindow pass_mel_window(const StreamGeometry& g, int32_t mel_consumed, int64_t received, bool final,
                          int32_t delay) {
    MelWindow w;
    w.start_frame = std::max(mel_consumed, 4) - 4;
    w.begin = int64_t{w.start_frame} * g.hop;
    if (!final) {
        w.end = g.lead + received;
    } else {
        const int64_t s = g.samples_per_token;
        const int64_t audio = s > 0 ? (received + s - 1) / s * s : received;
        w.end = g.lead + audio + (int64_t{delay} + k_trailing_pad_tokens) * s;
    }
    return w;
}

int32_t usable_frames(const StreamGeometry& g, const MelWindow& w, int32_t n_frames, bool final) {
    const int64_t total = int64_t{w.start_frame} + n_frames;
    if (final || g.hop < 1) return static_cast<int32_t>(total);
    const int64_t q = (w.end - g.win_length) / g.hop;  // truncating, as the frames are counted
    const int64_t complete = q < 0 ? 0 : q + 1;
    return static_cast<int32_t>(std::min(total, complete));
}

int32_t final_token_cap(int32_t usable, int32_t ds) {
    if (ds < 1 || usable < 2) return 0;
    return (((usable - 2) >> 1) + 1) / ds;
}

int32_t embedder_frames(int32_t usable, int32_t mel_consumed, int32_t ds) {
    const int64_t unit = 2 * int64_t{ds};
    if (unit < 1) return 0;
    const int64_t n = int64_t{usable} - mel_consumed;
    return n <= 0 ? 0 : static_cast<int32_t>(n - n % unit);
}

int64_t samples_to_drop(const StreamGeometry& g, const MelWindow& w, int64_t dropped, int64_t retained) {
    return std::clamp<int64_t>(w.begin - g.lead - dropped, 0, std::max<int64_t>(retained, 0));
}

RingChunk EncoderRing::begin_chunk(int32_t n) {
    RingChunk c;
    if (fill_ + n > capacity_) {
        c.compact = true;
        c.keep = std::min(window_, fill_);
        c.compact_end = fill_;
        base_ += fill_ - c.keep;
        fill_ = c.keep;
    }
    c.write_slot = fill_;
    c.read_start = std::max(0, fill_ - window_ + 1);
    c.read_len = fill_ + n - c.read_start;
    c.fits = c.write_slot + n <= capacity_;
    return c;
}

void EncoderRing::end_chunk(int32_t n) { fill_ += n; }

}  // namespace ravlin::voxtral_realtime

namespace ravlin::voxtral_realtime {

void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t end) {
    (void)m;
    causal_lm::KvCache& c = s.enc_ring;
    if (!c.k || !c.v || keep <= 0 || end < keep || end > c.n_ctx) return;
    std::vector<uint8_t> rows;
    for (ggml_tensor* t : {c.k, c.v}) {
        const size_t row = static_cast<size_t>(c.width) * ggml_element_size(t);
        rows.resize(static_cast<size_t>(keep) * row);
        for (int l = 0; l < c.n_layers; ++l) {
            const size_t layer = static_cast<size_t>(l) * static_cast<size_t>(c.n_ctx) * row;
            ggml_backend_tensor_get(t, rows.data(), layer + static_cast<size_t>(end - keep) * row, rows.size());
            ggml_backend_tensor_set(t, rows.data(), layer, rows.size());
        }
    }
}

}  // namespace ravlin::voxtral_realtime
