// Parakeet streaming extension records.
#include "base/records.h"
#include "ravlin.h"

extern "C" void ravlin_parakeet_stream_ext_init(ravlin_parakeet_stream_ext* p) {
    ravlin::init_ext(p, RAVLIN_EXT_TAG('P', 'K', 'S', 'T'));
    // Written after init_ext so that the initialisation cannot replace the -1.
    if (p) p->att_right = -1;
}

extern "C" void ravlin_parakeet_buffered_stream_ext_init(ravlin_parakeet_buffered_stream_ext* p) {
    ravlin::init_ext(p, RAVLIN_EXT_TAG('P', 'K', 'B', 'S'));
    // The same order applies here, and all three durations start at -1.
    if (p) p->left_ms = p->chunk_ms = p->right_ms = -1;
}
