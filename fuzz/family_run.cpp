// A model file loaded and then run, in-process on one thread, over a short clip:
// every role the model has (recognition as a run and, where the model streams, as a
// stream; diarization, language identification, voice activity, end of turn). A file
// refused at load or a run that ends in a status is fine; anything else is a finding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "input_file.h"
#include "quiet_log.h"
#include "ravlin.h"

namespace {

// 0.5 s at 16 kHz: two tones and a little deterministic noise, speech-like enough to
// take the families past their silence paths. Roles take its first 0.3 s, or what
// they need at least.
constexpr int k_clip_samples = 4800;
// Built on the first call and kept for the process, so every input meets the same samples and the
// pointers the roles take from it stay valid.
const std::vector<float>& clip() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(8000);
        uint32_t r = 12345;
        for (size_t i = 0; i < s.size(); ++i) {
            // Unsigned arithmetic wraps by definition, and the start value is fixed, so the noise
            // repeats exactly from run to run.
            r = r * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / 16000.0;
            // r >> 8 leaves 24 bits, so the quotient lies in [0, 1) and the noise within 0.025 of
            // zero. With tone peaks of 0.3 and 0.2, no sample goes beyond 0.525 in size.
            s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t) +
                                      0.05 * (static_cast<double>(r >> 8) / (1 << 24) - 0.5));
        }
        return s;
    }();
    return samples;
}

// One session serves both the whole run and the stream; the stream is tried even when the run
// ended in a status.
void recognize(ravlin_model* model) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_session* s = nullptr;
    if (ravlin_session_init(model, &sp, &s) != RAVLIN_OK) return;
    const float* pcm = clip().data();
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    if (ravlin_run(s, pcm, k_clip_samples, &rp) == RAVLIN_OK) {
        (void)ravlin_full_text(s);
        // A successful run vouches for its own counts: an index below n that is refused counts as
        // a finding, unlike a refused run.
        for (int32_t i = 0, n = ravlin_n_segments(s); i < n; ++i) {
            ravlin_segment seg;
            ravlin_segment_init(&seg);
            if (ravlin_get_segment(s, i, &seg) != RAVLIN_OK) __builtin_trap();
        }
        for (int32_t i = 0, n = ravlin_n_words(s); i < n; ++i) {
            ravlin_word w;
            ravlin_word_init(&w);
            if (ravlin_get_word(s, i, &w) != RAVLIN_OK) __builtin_trap();
        }
    }
    ravlin_capabilities caps;
    ravlin_capabilities_init(&caps);
    // The order of the conditions matters: a stream is begun only on a model that reports
    // streaming, so others skip this block without an error.
    if (ravlin_model_get_capabilities(model, &caps) == RAVLIN_OK && caps.supports_streaming &&
        ravlin_stream_begin(s, &rp, nullptr) == RAVLIN_OK) {
        ravlin_stream_update u;
        ravlin_stream_update_init(&u);
        // Two feeds of 2400 samples, so that the second one continues a stream already under way.
        const int half = k_clip_samples / 2;
        if (ravlin_stream_feed(s, pcm, half, &u) == RAVLIN_OK &&
            ravlin_stream_feed(s, pcm + half, k_clip_samples - half, &u) == RAVLIN_OK &&
            ravlin_stream_finalize(s, &u) == RAVLIN_OK) {
            ravlin_stream_text t;
            ravlin_stream_text_init(&t);
            (void)ravlin_stream_get_text(s, &t);
        }
    }
    ravlin_session_free(s);
}

// Same pattern as recognition: a refused session or run is accepted, but after a good run each
// counted segment must be readable.
void diarize(ravlin_model* model) {
    ravlin_diarize_session_params sp;
    ravlin_diarize_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_diarize_session* s = nullptr;
    if (ravlin_diarize_session_init(model, &sp, &s) != RAVLIN_OK) return;
    if (ravlin_diarize_run(s, clip().data(), k_clip_samples, nullptr) == RAVLIN_OK) {
        for (int i = 0, n = ravlin_diarize_n_segments(s); i < n; ++i) {
            ravlin_speaker_segment seg;
            ravlin_speaker_segment_init(&seg);
            if (ravlin_diarize_get_segment(s, i, &seg) != RAVLIN_OK) __builtin_trap();
        }
    }
    ravlin_diarize_session_free(s);
}

void identify_language(ravlin_model* model) {
    ravlin_langid_session_params sp;
    ravlin_langid_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_langid_session* s = nullptr;
    if (ravlin_langid_session_init(model, &sp, &s) != RAVLIN_OK) return;
    ravlin_langid_info info;
    ravlin_langid_info_init(&info);
    int n = k_clip_samples;
    // 16 samples make a millisecond at 16 kHz. A minimum of 100 ms gives 1600 and is raised to
    // 4800, 400 ms gives 6400 and is kept, 1000 ms gives 16000 and is cut to the clip's 8000.
    if (ravlin_langid_get_info(model, &info) == RAVLIN_OK)
        n = std::clamp(info.min_audio_ms * 16, n, static_cast<int>(clip().size()));
    if (ravlin_langid_run(s, clip().data(), n, nullptr) == RAVLIN_OK) {
        ravlin_langid_result r;
        ravlin_langid_result_init(&r);
        (void)ravlin_langid_get_result(s, &r);
        ravlin_langid_candidate c;
        ravlin_langid_candidate_init(&c);
        (void)ravlin_langid_get_candidate(s, 0, &c);
    }
    ravlin_langid_session_free(s);
}

void detect_voice(ravlin_model* model) {
    ravlin_vad_session_params sp;
    ravlin_vad_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_vad_session* s = nullptr;
    if (ravlin_vad_session_init(model, &sp, &s) != RAVLIN_OK) return;
    const float* pcm = clip().data();
    if (ravlin_vad_run(s, pcm, k_clip_samples, nullptr) == RAVLIN_OK) {
        ravlin_vad_result r;
        ravlin_vad_result_init(&r);
        (void)ravlin_vad_get_result(s, &r);
        (void)ravlin_vad_probs(s);
    }
    // The session has just been used for the whole clip, so it is reset before the same samples
    // are fed to it as a stream. This happens whether or not the run succeeded.
    ravlin_vad_stream_reset(s);
    if (ravlin_vad_stream_feed(s, pcm, k_clip_samples) == RAVLIN_OK)
        (void)ravlin_vad_stream_flush(s);
    ravlin_vad_session_free(s);
}

void detect_turn(ravlin_model* model) {
    ravlin_turn_session_params sp;
    ravlin_turn_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_turn_session* s = nullptr;
    if (ravlin_turn_session_init(model, &sp, &s) != RAVLIN_OK) return;
    if (ravlin_turn_run(s, clip().data(), k_clip_samples, nullptr) == RAVLIN_OK) {
        ravlin_turn_result r;
        ravlin_turn_result_init(&r);
        (void)ravlin_turn_get_result(s, &r);
    }
    ravlin_turn_session_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so one path serves the whole process; each write replaces the previous input, and
    // the destructor removes the file at exit.
    static ravlin_fuzz::InputFile file("model");
    const std::string& path = file.write(data, size);
    ravlin_model* model = nullptr;
    if (ravlin_model_load_file(path.c_str(), nullptr, &model) != RAVLIN_OK) return 0;
    // The roles are bits and a model may have several, hence separate tests and no else: one with
    // recognition and voice activity goes through both.
    const uint32_t roles = ravlin_model_roles(model);
    if (roles & RAVLIN_ROLE_RECOGNITION) recognize(model);
    if (roles & RAVLIN_ROLE_DIARIZATION) diarize(model);
    if (roles & RAVLIN_ROLE_LANGUAGE_ID) identify_language(model);
    if (roles & RAVLIN_ROLE_VAD) detect_voice(model);
    if (roles & RAVLIN_ROLE_TURN) detect_turn(model);
    // The model goes last: each helper has freed its own session by the time it returns.
    ravlin_model_free(model);
    return 0;
}
