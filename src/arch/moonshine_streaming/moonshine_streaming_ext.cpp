// Moonshine Streaming extension record.
#include "base/records.h"
#include "ravlin.h"

// Passes the record and its tag to init_ext, then sets partial_interval_ms to -1 unless the
// pointer is null.
extern "C" void ravlin_moonshine_streaming_stream_ext_init(ravlin_moonshine_streaming_stream_ext* p) {
    ravlin::init_ext(p, RAVLIN_EXT_TAG('M', 'S', 'S', 'T'));
    if (p) p->partial_interval_ms = -1;
}
