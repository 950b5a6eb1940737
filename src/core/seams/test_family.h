// Test builds only: scripted family records that stand in for real families,
// and an override of the GPU-kind decision.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"
#include "core/session.h"
#include "ravlin.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::test_seams {

// What a scripted family does; tests change it between calls.
struct Script {
    // Header phase.
    ravlin_status header_status = RAVLIN_OK;
    bool header_returns_model = true;
    uint32_t roles = 0;
    std::string default_variant = "test-default";
    ravlin_capabilities caps{sizeof(ravlin_capabilities), 16000, 0, nullptr, RAVLIN_TIMESTAMPS_SEGMENT, 0, 0, 0, 0, 0, 0, nullptr};
    uint64_t features = 0;
    bool read_common_keys = true;  // the shared capability and language keys from the file
    std::vector<std::string> aliases;
    // Weight phase.
    ravlin_status weights_status = RAVLIN_OK;
    bool place_weights = false;  // build a backend plan and place the file's tensors
    // Sessions and runs.
    ravlin_status init_status = RAVLIN_OK;
    ravlin_status run_status = RAVLIN_OK;
    std::string text = "scripted text";
    std::vector<ravlin_session::SegmentEntry> segments;
    std::vector<ravlin_session::WordEntry> words;
    std::vector<ravlin_session::TokenEntry> tokens;
    std::string detected_language;
    bool truncated = false;
    bool repetition = false;
    std::vector<uint32_t> accepted_ext[3];  // tags accepted per slot
    std::shared_ptr<Tokenizer> tokenizer;  // the model's tokenizer (none when null)
    // Optional replacements of the scripted operations.
    std::function<ravlin_status(ravlin_session*, const float*, int, const ravlin_run_params&)> run_hook;
    std::function<ravlin_status(ravlin_session*, const ravlin_run_params&)> run_validate_hook;
    std::function<ravlin_status(ravlin_session*, const ravlin_run_params&, const ravlin_stream_params&)>
        stream_validate_hook;
    std::function<ravlin_status(ravlin_session*, const ravlin_run_params&, const ravlin_stream_params&)>
        stream_begin_hook;
    std::function<ravlin_status(ravlin_session*, const float*, int, ravlin_stream_update*)> stream_feed_hook;
    std::function<ravlin_status(ravlin_session*, ravlin_stream_update*)> stream_finalize_hook;
    std::function<void(ravlin_session*)> stream_reset_hook;
    // Scripted stream: feed i publishes stream_texts[min(i, last)]; finalize
    // publishes stream_final (the last feed's text when empty).
    std::vector<std::string> stream_texts;
    std::string stream_final;
    // Role tables.
    int32_t vad_frame_samples = 512;
    float vad_prob = 0.75f;
    TurnModelInfo turn_info;
    float turn_prob = 0.9f;
    std::vector<std::string> langid_codes = {"en", "de"};
    std::vector<float> langid_logits = {2.0f, 1.0f};
    int32_t diarize_speakers = 2;
    std::vector<float> diarize_probs;  // frame-major
    double diarize_frame_ms = 80.0;
};

// Counts of calls the scripted operations received.
struct Calls {
    int load_header = 0;
    int load_weights = 0;
    int init_context = 0;
    int run = 0;
    int run_batch = 0;
    int run_validate = 0;
    int stream_begin = 0;
    int stream_feed = 0;
    int stream_finalize = 0;
    int stream_reset = 0;
    int vad_score = 0;
    int turn_score = 0;
};

class ScriptedModel : public ravlin_model {
public:
    ~ScriptedModel() override;
    Tokenizer* tokenizer() override { return tok.get(); }
    std::shared_ptr<Tokenizer> tok;
    ggml_context* weight_ctx = nullptr;
    gguf_context* weight_gguf = nullptr;
    TurnModelInfo turn_info;
    LangidLabels labels;
};

struct ScriptedSession : ravlin_session {
    int scratch_released = 0;
    int stream_feeds = 0;         // feeds of the current scripted stream
    int64_t stream_samples = 0;   // samples received by the current scripted stream
    void on_scratch_released() override { ++scratch_released; }
};
struct ScriptedVadSession : ravlin_vad_session {};
struct ScriptedTurnSession : ravlin_turn_session {};
struct ScriptedLangidSession : ravlin_langid_session {};
struct ScriptedDiarizeSession : ravlin_diarize_session {};

// Occupies one of the family names for its lifetime (restoring what was there
// before). Its record starts with every recognition slot filled; tests may
// null slots or attach the role tables below.
class ScriptedFamily {
public:
    explicit ScriptedFamily(const char* name);
    ~ScriptedFamily();
    ScriptedFamily(const ScriptedFamily&) = delete;
    ScriptedFamily& operator=(const ScriptedFamily&) = delete;

    Arch record{};
    Script script;
    Calls calls;

    // Role tables with every slot filled, for attaching to `record`.
    static const VadOps k_vad_ops;
    static const TurnOps k_turn_clip_ops;
    static const TurnOps k_turn_stream_ops;
    static const LangidOps k_langid_ops;
    static const DiarizeOps k_diarize_ops;

    static ScriptedFamily* of(const ravlin_model* model);

private:
    std::string name_;
    const Arch* previous_ = nullptr;
};

// -1 (default): GPU kind means a GPU or integrated-GPU device; 0: never; 1: always.
// Applies to every GPU-kind test of the library (kinds, backends, devices).
void set_gpu_kind_override(int mode);

// Forces the GPU-kind answer for its lifetime.
struct ScopedGpuKind {
    explicit ScopedGpuKind(int mode) { set_gpu_kind_override(mode); }
    ~ScopedGpuKind() { set_gpu_kind_override(-1); }
    ScopedGpuKind(const ScopedGpuKind&) = delete;
    ScopedGpuKind& operator=(const ScopedGpuKind&) = delete;
};

}  // namespace ravlin::test_seams
