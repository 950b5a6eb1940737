// The Whisper run extension record, chunk traces and run validation.
#include <cstring>

#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_prompt.h"
#include "base/boundary.h"
#include "base/log.h"

namespace ravlin::whisper {

// Stops at the first failed check. The extension record is checked first because the last check
// casts it to the Whisper type.
ravlin_status whisper_run_validate(ravlin_session* session, const ravlin_run_params& params) {
    if (ravlin_status st = ravlin_ext_check(params.ext, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), sizeof(ravlin_whisper_run_ext));
        st != RAVLIN_OK)
        return st;
    if (params.prefix && *params.prefix) {
        if (params.timestamps == RAVLIN_TIMESTAMPS_SEGMENT) {
            log_msg(RAVLIN_LOG_ERROR,
                    "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        // The static_cast below is unchecked, so the architecture has to match first. Without a
        // prefix the session is not looked at.
        if (!session || !session->model || session->model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
        const auto& model = static_cast<const WhisperModel&>(*session->model);
        std::vector<int32_t> ids;
        if (ravlin_status st = whisper_prefix_ids(model, params.prefix, ids); st != RAVLIN_OK) return st;
        const int limit = model.hparams.max_target_positions / 2;
        // The prefix must stay below half the target positions: with 448 positions the limit is
        // 224, so 223 ids pass and 224 are refused.
        if (static_cast<int>(ids.size()) >= limit) {
            log_msg(RAVLIN_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                    limit - 1);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    // A null or empty prompt counts as not given, and so does a vocabulary without entries.
    const bool generic = (params.n_vocabulary > 0 && params.vocabulary) || (params.prompt && *params.prompt);
    if (generic && params.ext) {
        const auto* ext = static_cast<const ravlin_whisper_run_ext*>(params.ext);
        const bool ids = ext->prompt_tokens && ext->n_prompt_tokens != 0;
        // Only the first character is tested, so a prompt of blanks counts as given.
        const bool text = ext->initial_prompt && *ext->initial_prompt;
        if (ids || text) {
            log_msg(RAVLIN_LOG_ERROR,
                    "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                    "initial_prompt/prompt_tokens");
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::whisper

namespace {

// Returns null for a null session, a session without a model, another architecture or another
// session type; the two getters below treat null as having no traces.
const ravlin::whisper::WhisperSession* whisper_session(const ravlin_session* s) {
    if (!s || !s->model || !s->model->arch || !s->model->arch->name) return nullptr;
    if (std::strcmp(s->model->arch->name, "whisper") != 0) return nullptr;
    return dynamic_cast<const ravlin::whisper::WhisperSession*>(s);
}

}  // namespace

extern "C" void ravlin_whisper_run_ext_init(ravlin_whisper_run_ext* p) {
    if (!p) return;
    // Clearing comes before the defaults, so a field without one below starts as zero.
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = RAVLIN_EXT_TAG('W', 'H', 'R', 'N');
    p->max_prompt_tokens = 223;
    p->temperature_inc = 0.2f;
    p->compression_ratio_threshold = 2.4f;
    p->logprob_threshold = -1.0f;
    p->no_speech_threshold = 0.6f;
    p->max_initial_timestamp = 1.0f;
}

extern "C" void ravlin_whisper_chunk_trace_init(ravlin_whisper_chunk_trace* p) {
    if (!p) return;
    // The clear starts at byte 8 and leaves the leading bytes alone, as the getter below does.
    std::memset(reinterpret_cast<char*>(p) + 8, 0, sizeof *p - 8);
    p->struct_size = sizeof *p;
}

extern "C" int32_t ravlin_get_whisper_chunk_count(const ravlin_session* session) {
    const auto* s = whisper_session(session);
    return s ? static_cast<int32_t>(s->chunk_traces.size()) : 0;
}

// An index out of range, or a session that is not Whisper's, returns RAVLIN_OK with a zeroed
// record, so the status alone does not prove that a trace exists; compare the index with the
// count.
extern "C" ravlin_status ravlin_get_whisper_chunk_trace(const ravlin_session* session, int32_t index,
                                                        ravlin_whisper_chunk_trace* out) {
    if (!out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A larger record is accepted and a smaller one refused, since the writes below cover the full
    // size known here.
    if (out->struct_size < sizeof(ravlin_whisper_chunk_trace)) return RAVLIN_ERR_STRUCT_SIZE;
    // Must precede the early return, which relies on the record being zero already.
    std::memset(reinterpret_cast<char*>(out) + 8, 0, sizeof *out - 8);
    const auto* s = whisper_session(session);
    if (!s || index < 0 || static_cast<size_t>(index) >= s->chunk_traces.size()) return RAVLIN_OK;
    // Copying from byte 8 keeps the caller's own leading bytes.
    std::memcpy(reinterpret_cast<char*>(out) + 8, reinterpret_cast<const char*>(&s->chunk_traces[static_cast<size_t>(index)]) + 8,
                sizeof *out - 8);
    return RAVLIN_OK;
}
