// Diarization, language-identification, voice-activity and turn runs: the pieces
// the runs share with their tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ravlin.h"

namespace ravlin_cli {

// One speaker segment as the diarization run keeps it.
struct Row {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;
};

// The session's speaker segments, in its order.
std::vector<Row> read_rows(const ravlin_diarize_session* session);

struct PresetName {
    const char* name;
    int32_t value;
};

// Presets of the diarization families by name; lookup gives -1 for an unknown name.
namespace sortformer_preset {
extern const std::vector<PresetName> k_presets;
int32_t lookup(const std::string& name);
}  // namespace sortformer_preset
namespace nemotron3_diar_preset {
extern const std::vector<PresetName> k_presets;
int32_t lookup(const std::string& name);
}  // namespace nemotron3_diar_preset

// The lines of one streaming update: rows reported against the previous feed's rows
// (a row is open when it ends at its feed's processed time). Empty when nothing changed.
std::string update_block(const std::vector<Row>& rows, int64_t processed_ms, const std::vector<Row>& prev_rows,
                         int64_t prev_processed_ms);

}  // namespace ravlin_cli
