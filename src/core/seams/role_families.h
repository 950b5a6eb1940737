// Test builds only: scripted diarization, language-identification,
// voice-activity and end-of-turn families with behaviour set per test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/roles.h"
#include "core/seams/test_family.h"
#include "ravlin.h"

namespace ravlin::test_seams {

// Scripted frame values: a frame's value is its first sample (its second for
// turn speech values). With a lookahead of L frames the k-th value since a reset
// belongs to frame k - L; the first L values are placeholders of -1.
struct RoleScript {
    // Voice activity.
    int32_t vad_frame = 4;
    int32_t vad_lookahead = 0;
    std::function<ravlin_status(ravlin_vad_session*, int n_frames)> vad_score_hook;  // before scoring
    bool vad_reset_throws = false;
    int vad_resets = 0;
    std::vector<int> vad_score_frames;  // frames of each score call

    // End of turn (the model description is `turn`).
    TurnModelInfo turn{0, 4, false, 0, 0.5};
    std::function<ravlin_status(ravlin_turn_session*, const float*, int64_t, float*)> clip_hook;
    std::function<ravlin_status(ravlin_turn_session*, int n_frames)> step_hook;  // before stepping
    bool turn_reset_throws = false;
    int turn_resets = 0;
    std::vector<int64_t> clip_lengths;
    std::vector<int> step_frames;           // frames of each step call
    std::vector<std::vector<const ravlin_turn_session*>> batch_calls;  // sessions of each batched step
    std::vector<int> batch_threads;
    std::vector<int> step_threads;          // session thread count seen by each step call

    // Language identification: given logits; the labels are built from these lists at load.
    std::vector<std::string> codes = {"en", "de", "fr"};
    std::vector<std::string> names = {"English", "German", "French"};
    std::vector<std::string> aliases;
    std::vector<float> logits = {3.0f, 2.0f, 1.0f};
    std::function<ravlin_status(ravlin_langid_session*, int n_samples, std::vector<float>&)> langid_hook;
    bool labels_throw = false;
    std::vector<int> langid_lengths;

    // Diarization: the run returns `run_block`; feed i returns feed_blocks[i]
    // (an empty block past the end); the flush returns `flush_block`.
    DiarizeProbs run_block;
    std::vector<DiarizeProbs> feed_blocks;
    DiarizeProbs flush_block;
    std::function<ravlin_status(ravlin_diarize_session*)> diarize_hook;  // before run, feed and flush
    std::function<ravlin_status(const ravlin_diarize_params&)> validate_hook;
    bool stream_reset_throws = false;
    int32_t max_speakers = 2;
    int validate_calls = 0;
    int run_calls = 0;
    int stream_begins = 0;
    int stream_resets = 0;
    std::vector<int> feed_lengths;
    std::vector<const void*> seen_ext;  // ext of the params each run or begin received
    std::vector<int32_t> seen_presets;  // preset of that extension, -1 without one
};

// A scripted family occupying `name` with the role tables of `roles`.
class RoleFamily {
public:
    RoleFamily(const char* name, uint32_t roles);
    ~RoleFamily();
    RoleFamily(const RoleFamily&) = delete;
    RoleFamily& operator=(const RoleFamily&) = delete;

    // Loads a model of this family from a generated file; null on failure.
    ravlin_model* load(bool metadata_only = false);

    static RoleFamily* of(const ravlin_model* model);

    ScriptedFamily family;
    RoleScript script;
    LangidLabels labels;

    // Tables with every slot filled, and variants missing optional slots.
    static const VadOps k_vad_ops;
    static const VadOps k_vad_ops_no_lookahead;
    static const TurnOps k_turn_clip_ops;
    static const TurnOps k_turn_stream_ops;
    static const TurnOps k_turn_stream_ops_no_batch;
    static const LangidOps k_langid_ops;
    static const DiarizeOps k_diarize_ops;
    static const DiarizeOps k_diarize_offline_ops;

private:
    std::string dir_;
};

// A block of `n_speakers` columns from frame-major values.
DiarizeProbs diarize_block(std::vector<float> probs, int32_t n_speakers, double frame_ms = 80.0);

}  // namespace ravlin::test_seams
