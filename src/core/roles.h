// Operation tables and session bases of the diarization, language-identification,
// voice-activity and end-of-turn roles.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/diarize.h"
#include "core/session.h"
#include "ravlin.h"

struct ravlin_diarize_params;
struct ravlin_diarize_session;
struct ravlin_langid_session;
struct ravlin_vad_session;
struct ravlin_turn_session;

namespace ravlin {

// ---- Diarization ----------------------------------------------------------
// Per-frame, per-speaker activity: value of frame f, speaker s at f * n_speakers + s.
struct DiarizeProbs {
    std::vector<float> probs;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

struct DiarizeOps {
    int32_t (*max_speakers)(const ravlin_model* model);
    ravlin_diarize_session* (*new_session)();
    ravlin_status (*run_validate)(const ravlin_diarize_params& params);
    ravlin_status (*run)(ravlin_diarize_session* s, const float* pcm, int n_samples,
                         const ravlin_diarize_params& params, DiarizeProbs& out);
    ravlin_status (*stream_begin)(ravlin_diarize_session* s, const ravlin_diarize_params& params);
    ravlin_status (*stream_feed)(ravlin_diarize_session* s, const float* pcm, int n_samples, DiarizeProbs& out);
    ravlin_status (*stream_flush)(ravlin_diarize_session* s, DiarizeProbs& out);
    void (*stream_reset)(ravlin_diarize_session* s);
};

// A family's diarize extension record `Ext` (the common header, then an int32
// `preset`) attached to `params`: its preset, 0 without one.
template <typename Ext>
int32_t diarize_ext_preset(const ravlin_diarize_params& params) {
    return params.ext ? static_cast<const Ext*>(params.ext)->preset : 0;
}

// The record's check: 14 or 1 as ravlin_ext_check gives them for `kind` and
// the record's size, 1 for a preset `preset_ok` refuses, else 0.
template <typename Ext>
ravlin_status validate_diarize_ext(const ravlin_diarize_params& params, uint32_t kind, bool (*preset_ok)(int32_t)) {
    if (const ravlin_status st = ravlin_ext_check(params.ext, kind, sizeof(Ext))) return st;
    return preset_ok(diarize_ext_preset<Ext>(params)) ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
}

// ---- Language identification ----------------------------------------------
struct LangidLabels {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::map<std::string, int32_t> index;  // every code and alias to its label index
};

struct LangidCandidateEntry {
    int32_t label_index = 0;
    float probability = 0.0f;
    float logit = 0.0f;
};

struct LangidOps {
    const LangidLabels& (*labels)(const ravlin_model* model);
    ravlin_langid_session* (*new_session)();
    ravlin_status (*run)(ravlin_langid_session* s, const float* pcm, int n_samples, std::vector<float>& logits);
};

// ---- Voice activity --------------------------------------------------------
struct VadSegmentEntry {
    int64_t start = 0;
    int64_t end = 0;  // exclusive
};

struct VadOps {
    int32_t (*frame_samples)(const ravlin_model* model);
    ravlin_vad_session* (*new_session)();
    void (*reset)(ravlin_vad_session* s);
    ravlin_status (*score)(ravlin_vad_session* s, const float* pcm, int n_frames, float* out);
    int32_t (*lookahead_frames)(const ravlin_model* model);  // optional
};

// ---- End of turn -------------------------------------------------------------
struct TurnModelInfo {
    int32_t max_audio_samples = 0;  // clip models: clip length; streaming models: 0
    int32_t frame_samples = 0;      // 0: clip model
    bool has_speech_probs = false;
    int32_t speech_lookahead_frames = 0;
    double threshold = 0.5;
};

struct TurnOps {
    const TurnModelInfo& (*info)(const ravlin_model* model);
    ravlin_turn_session* (*new_session)();
    ravlin_status (*score_clip)(ravlin_turn_session* s, const float* pcm, int64_t n_samples, float* out);
    void (*reset)(ravlin_turn_session* s);  // optional
    ravlin_status (*step)(ravlin_turn_session* s, const float* pcm, int n_frames, float* turn_out, float* speech_out);
    ravlin_status (*step_batch)(ravlin_turn_session* const* sessions, int n_sessions, int n_threads,
                                const float* const* frames, float* turn_out, float* speech_out);  // optional
};

}  // namespace ravlin

// ---- Role session bases -------------------------------------------------------
struct ravlin_diarize_session : ravlin::SessionCore {
    std::vector<ravlin::SpeakerSegmentEntry> segments;
    int64_t processed_ms = 0;
    bool stream_active = false;
    int64_t samples_fed = 0;
    ravlin::DiarizeSegmentBuilder builder;
};

struct ravlin_langid_session : ravlin::SessionCore {
    std::vector<ravlin::LangidCandidateEntry> candidates;
    float allowed_mass = 0.0f;
};

struct ravlin_vad_session : ravlin::SessionCore {
    std::vector<float> pending;
    int64_t frames_scored = 0;
    bool reset_pending = false;
    std::vector<float> probs;
    int64_t first_frame = 0;
    std::vector<ravlin::VadSegmentEntry> segments;
};

struct ravlin_turn_session : ravlin::SessionCore {
    std::vector<float> pending;
    int64_t frames_stepped = 0;
    bool reset_pending = false;
    float probability = 0.0f;
    bool ended = false;
    std::vector<float> turn_probs;
    int64_t first_frame = 0;
    std::vector<float> speech_probs;
    int64_t speech_first_frame = 0;
};
