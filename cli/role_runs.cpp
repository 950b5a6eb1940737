// Diarization, language-identification, voice-activity and turn runs.
//
// The role interfaces are not in the engine's C interface yet; each run refuses
// streaming as it will, then stops where its session would be created.
#include <cstdio>

#include "engine.h"

namespace ravlin_cli {
namespace {

int refuse(ravlin_model* model_raw, const cli_args& args, const char* stream_msg, const char* init_msg) {
    ModelPtr model(model_raw);
    if (stream_msg && args.stream_chunk_ms > 0) {
        std::fputs(stream_msg, stderr);
        return 1;
    }
    std::fprintf(stderr, init_msg, status_text(RAVLIN_ERR_NOT_IMPLEMENTED));
    return 1;
}

}  // namespace

int run_langid_file(const cli_args& args, ravlin_model* model, const std::vector<float>&, FILE*) {
    return refuse(model, args, "stream: the language ID path has no streaming entry point; drop --stream-chunk-ms\n",
                  "langid session init: %s\n");
}

int run_turn_file(const cli_args& args, ravlin_model* model, const std::vector<float>&, double, FILE*) {
    return refuse(model, args, "stream: the turn path has no streaming CLI mode; drop --stream-chunk-ms\n",
                  "turn session init: %s\n");
}

int run_vad_file(const cli_args& args, ravlin_model* model, const std::vector<float>&, double, FILE*) {
    return refuse(model, args, "stream: the VAD path has no streaming CLI mode; drop --stream-chunk-ms\n",
                  "vad session init: %s\n");
}

int run_diarize_file(const cli_args& args, ravlin_model* model, const std::vector<float>&, double, FILE*) {
    return refuse(model, args, nullptr, "diarize info: %s\n");
}

}  // namespace ravlin_cli
