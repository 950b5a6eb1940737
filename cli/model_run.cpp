// Engine-facing steps. Model loading, device listing and runs arrive with the engine's
// model interface; until then these steps report that they are unavailable.
#include <cstdio>

#include "app.h"

namespace ravlin_cli {

int list_devices() {
    std::fprintf(stderr, "error: device listing is not available in this build\n");
    return 1;
}

int run_model_file(const cli_args&, std::vector<float>&, FILE*) {
    std::fprintf(stderr, "error: model loading is not available in this build\n");
    return 1;
}

int run_asr_batch(const cli_args&, FILE*) {
    std::fprintf(stderr, "error: batch mode is not available in this build\n");
    return 1;
}

}  // namespace ravlin_cli
