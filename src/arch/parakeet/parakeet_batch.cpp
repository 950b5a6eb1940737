// The Parakeet batch slot: the utterances' features in parallel, one padded
// encoder pass for all of them, then each utterance decoded from its slice.
// Utterances that need long-form segmentation or are past the full-attention
// limit send the batch one by one through the single runs.
#include <algorithm>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_longform.h"
#include "base/log.h"
#include "core/run_batch.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet {
namespace {

// Without VAD in the model this is false for every length, so such utterances go to the single run
// however long they are.
bool needs_longform(const ParakeetModel& m, int n) {
    return m.hparams.has_vad && !longform::fits_one_segment(n, longform::longform_params(m.hparams));
}

// Expects feats, frames and n_samples to hold one entry per utterance, and T to be the largest
// entry of frames. The pass fills in p, and the decoding below reads its sizes and lengths from
// there.
ravlin_status run_batch_encode(ParakeetSession& s, ParakeetModel& m, const std::vector<std::vector<float>>& feats,
                               const std::vector<int32_t>& frames, const int* n_samples, int n_mels, int32_t T,
                               int64_t mel_us, const ravlin_run_params& params) {
    const ParakeetHParams& hp = m.hparams;
    const int n = static_cast<int>(feats.size());
    // Frame counts {300, 250} give T = 300 and turn masks on, because the second utterance carries
    // 50 padded frames. With {300, 300} nothing is padded, and only length_masking can ask for
    // masks.
    const bool masks = hp.length_masking || std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != T; });
    RAVLIN_TRY(pack_pad_channel_major(s.mel, feats, frames, n_mels, T));

    EncoderPass p;
    p.hp = &hp;
    p.frames = T;
    p.batch = n;
    p.with_masks = masks;
    p.per_utterance_window = true;
    p.who = "parakeet run_batch";
    if (masks) {
        for (int i = 0; i < n; ++i) p.stages.push_back(pre_encode_stage_lengths(hp, n_samples[i], frames[i]));
        p.mel_lengths = frames;
    }
    if (hp.has_prompt) RAVLIN_TRY(resolve_prompt_for(hp, params.language, "parakeet run_batch", p.prompt_id));
    RAVLIN_TRY(run_encoder_pass(s, m, p));

    // These are outputs of run_encoder_pass, so they can be read only after it. T_enc is the
    // padded length shared by the batch; the real length of utterance i is p.enc_lengths[i].
    const int32_t D = p.d_model, T_enc = p.frames_out;
    const char* dump_name = hp.has_prompt && p.build.prompted ? "dec.enc_out_prompted" : nullptr;
    if (dump_name && debug::enabled() && p.build.enc_final) {
        std::vector<float> pre(static_cast<size_t>(ggml_nelements(p.build.enc_final)));
        ggml_backend_tensor_get(p.build.enc_final, pre.data(), 0, ggml_nbytes(p.build.enc_final));
        char name[32];
        for (int i = 0; i < n; ++i) {
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
            const int64_t shape[2] = {p.enc_lengths[static_cast<size_t>(i)], D};
            // Slices lie T_enc frames apart, but only the real frames are dumped. With D = 1024
            // and T_enc = 38, utterance 2 starts at float 77,824.
            debug::dump_host_f32(name, pre.data() + static_cast<size_t>(i) * D * T_enc, shape[0] * D, shape, 2,
                                 "decoder.enc_out");
        }
    }
    const int64_t encode_us = s.encode_us;
    // The stride is the padded size D * T_enc, while each decode is given its own enc_lengths
    // entry, so padding frames are not decoded.
    return decode_batch_slices(&s, n, s.enc_out.data(), int64_t{D} * T_enc, encode_us, mel_us,
                               [&](int i, const float* slice) {
                                   return decode_and_populate(s, m, &params, slice,
                                                              p.enc_lengths[static_cast<size_t>(i)], D, i, dump_name);
                               });
}

}  // namespace

ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (n <= 0 || !n_samples || !samples || !s || !s->model || s->model->plan.backends.empty())
        return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& m = static_cast<ParakeetModel&>(*s->model);
    if (!m.frontend) return RAVLIN_ERR_INVALID_ARGUMENT;
    debug::init();

    const double limit = m.offline_variant ? offline_full_attention_max_seconds() : 120.0;
    bool serial = false;
    for (int i = 0; i < n && !serial; ++i) {
        // Null or empty inputs don't decide the route here. They make the feature step below
        // return false, which also ends in the serial path.
        if (!samples[i] || n_samples[i] < 1) continue;
        // One such utterance is enough to send the whole batch down the serial path, so the loop
        // stops at the first.
        serial = needs_longform(m, n_samples[i]) ||
                 offline_runs_windowed(m.hparams, m.offline_variant, n_samples[i], limit);
    }
    const auto one_shot = [&](const float* x, int count) {
        return run_one_shot_inner(*s, m, x, count, &params, nullptr);
    };
    if (serial)
        return run_batch_serial(s, samples, n_samples, n, [&](const float* x, int count) {
            return needs_longform(m, count) ? run_longform(*s, m, x, count, &params) : one_shot(x, count);
        });

    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0), mels(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    // Each index writes only its own elements of feats, frames and mels, which were sized
    // beforehand, so the workers need no lock.
    const bool ok = parallel_for_all(n, compute_threads(s->threads), [&](int i) {
        if (!samples[i] || n_samples[i] <= 0) return false;
        int nm = 0, f = 0;
        const size_t k = static_cast<size_t>(i);
        if (m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), feats[k], nm, f, 1) != 0 || f < 1)
            return false;
        // The call returns the new frame count and is handed the features too. It has to run
        // before frames[k] is stored, since T and the mask decision come from these counts.
        if (!m.hparams.length_masking) f = m.frontend->drop_nemo_padding_frame(feats[k], f, n_samples[i]);
        frames[k] = f;
        mels[k] = nm;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // If any utterance fails, all of them are redone singly, so one bad input doesn't cost the
    // others their result. Long-form needs no check here, as the loop above found none.
    if (!ok) return run_batch_serial(s, samples, n_samples, n, one_shot);
    // Safe to dereference because n > 0 was checked on entry, so neither vector is empty.
    const int32_t T = *std::max_element(frames.begin(), frames.end());
    const int n_mels = *std::max_element(mels.begin(), mels.end());
    return run_batch_encode(*s, m, feats, frames, n_samples, n_mels, T, mel_us, params);
}

}  // namespace ravlin::parakeet
