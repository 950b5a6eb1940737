// Nemotron-3 diarizer extension record.
#include "base/records.h"
#include "ravlin.h"

extern "C" void ravlin_nemotron3_diar_diarize_ext_init(ravlin_nemotron3_diar_diarize_ext* p) {
    ravlin::init_ext(p, RAVLIN_EXT_TAG('N', '3', 'D', 'D'));
}
