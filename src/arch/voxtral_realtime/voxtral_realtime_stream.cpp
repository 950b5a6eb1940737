// Voxtral Realtime streaming: when a processing pass is due.
#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace ravlin::voxtral_realtime {

int32_t stream_sample_rate(const HParams& hp) { return hp.frontend.sample_rate < 2 ? 1 : hp.frontend.sample_rate; }

bool pass_due(int64_t pending, int32_t sample_rate, int32_t interval_ms) {
    return pending >= int64_t{sample_rate} * interval_ms / 1000;
}

}  // namespace ravlin::voxtral_realtime
