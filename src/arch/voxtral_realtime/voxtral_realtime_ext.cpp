// Voxtral Realtime streaming extension record.
#include "base/records.h"
#include "ravlin.h"

extern "C" void ravlin_voxtral_realtime_stream_ext_init(ravlin_voxtral_realtime_stream_ext* p) {
    ravlin::init_ext(p, RAVLIN_EXT_TAG('V', 'R', 'S', 'T'));
    if (p) p->delay_tokens = p->interval_ms = -1;
}
