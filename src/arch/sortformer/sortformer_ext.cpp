// Sortformer diarize extension record.
#include "base/records.h"
#include "ravlin.h"

extern "C" void ravlin_sortformer_diarize_ext_init(ravlin_sortformer_diarize_ext* p) {
    ravlin::init_ext(p, RAVLIN_EXT_TAG('S', 'F', 'D', 'R'));
}
