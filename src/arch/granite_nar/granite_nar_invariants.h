// The fixed capabilities of the Granite Speech NAR family, which the
// Canary-Qwen family's load applies as well.
#pragma once

struct ravlin_model;

namespace ravlin::granite_nar {

// Sample rate 16000, no timestamps, no translation, feature bit 3; nothing
// else. Applied before the file's capability keys, which may turn the
// translate, language-detection and streaming flags on.
void apply_family_invariants(ravlin_model& model);

}  // namespace ravlin::granite_nar
