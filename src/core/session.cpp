/*
 * Frees the compute scratch before telling the session to drop pointers into it, latches an abort
 * once the callback asks for one, and empties a result in place.
 */
#include "core/session.h"

#include "runtime/compute.h"

namespace ravlin {

void SessionCore::release_scratch() {
    runner.release();
    on_scratch_released();
}

bool SessionCore::should_abort() {
    if (abort_cb && abort_cb(abort_ud)) {
        aborted = true;
        return true;
    }
    return false;
}

}  // namespace ravlin

void ravlin::RecognitionResult::clear_entries() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    text.clear();
    raw_text.clear();
    detected_language.clear();
    returned_timestamps = 0;
    has_result = false;
}
