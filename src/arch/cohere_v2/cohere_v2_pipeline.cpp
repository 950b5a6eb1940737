// Cohere v2 runs: one utterance through the encoder, the decoder and word timing.
#include "arch/cohere_v2/cohere_v2.h"
#include "base/log.h"

namespace ravlin::cohere_v2 {

ravlin_status ravlin_one(CohereV2Session&, CohereV2Model&, const float*, uint64_t, const RunConfig&, bool) {
    return RAVLIN_ERR_NOT_IMPLEMENTED;
}

}  // namespace ravlin::cohere_v2
