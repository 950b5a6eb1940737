// Device listing, the model report of a single-file run and the dispatch on roles.
#include <cstdio>

#include "app.h"
#include "engine.h"

namespace ravlin_cli {
namespace {

// Treats null and "" alike, so optional strings can go straight to a %s.
const char* or_text(const char* s, const char* fallback) { return s && *s ? s : fallback; }

const char* device_type_name(uint32_t type) {
    switch (type) {
        case 0: return "cpu";
        case 1: return "gpu";
        case 2: return "igpu";
        case 3: return "accel";
        default: return "?";
    }
}

}  // namespace

// Maps a null string to "", so the result can be printed with %s.
const char* status_text(int status) {
    const char* s = ravlin_status_string(status);
    return s ? s : "";
}

// Starts from the engine's defaults and overrides them from the options. A negative device index
// leaves the default device in place. On false the error has already been printed, so callers just
// return.
bool fill_load_params(const cli_args& args, ravlin_model_load_params& params) {
    ravlin_model_load_params_init(&params);
    params.backend = static_cast<uint32_t>(args.backend);
    params.no_mmap = args.no_mmap ? 1 : 0;
    if (args.device >= 0) {
        params.device = ravlin_device_get(args.device);
        if (!params.device) {
            std::fprintf(stderr, "error: --device index %d is not available\n", args.device);
            return false;
        }
    }
    return true;
}

// A failed backend start is only a warning, since some devices may still have registered; the exit
// code is 1 only when the count is zero or negative.
int list_devices() {
    const ravlin_status st = ravlin_init_backends_default();
    if (st != RAVLIN_OK)
        std::fprintf(stderr, "warning: ravlin_init_backends_default() returned %d; listing whatever registered\n", st);
    const int n = ravlin_device_count();
    if (n <= 0) {
        std::fprintf(stderr, "no compute devices registered\n");
        return 1;
    }
    std::printf("%d compute device(s):\n", n);
    for (int i = 0; i < n; ++i) {
        ravlin_device_info info;
        ravlin_device_info_init(&info);
        // A device that cannot be described is skipped but keeps its number, so the printed
        // indices stay the ones --device passes to ravlin_device_get.
        if (ravlin_device_get_info(ravlin_device_get(i), &info) != RAVLIN_OK) continue;
        std::printf("  [%d] %s\n", i, or_text(info.description, or_text(info.name, "")));
        std::printf("      name=%s  kind=%s  type=%s  id=%s  uuid=%s\n", info.name ? info.name : "?",
                    info.kind ? info.kind : "?", device_type_name(info.type), or_text(info.id, "(none)"),
                    or_text(info.uuid, "(none)"));
        // GiB per byte, used as a factor: 8589934592 bytes print as 8.00.
        const double gib = 1.0 / (1024.0 * 1024.0 * 1024.0);
        std::printf("      memory: %.2f GiB total, %.2f GiB free\n", static_cast<double>(info.memory_total) * gib,
                    static_cast<double>(info.memory_free) * gib);
    }
    return 0;
}

int run_model_file(const cli_args& args, const std::vector<float>& samples, FILE* out) {
    ravlin_model_load_params params;
    if (!fill_load_params(args, params)) return 1;
    ravlin_model* raw = nullptr;
    const ravlin_status st = ravlin_model_load_file(args.model_path.c_str(), &params, &raw);
    // Takes the handle before the status is looked at, so the early return below needs no cleanup
    // of its own.
    ModelPtr model(raw);
    std::printf("model: %s -> %s\n", args.model_path.c_str(), status_text(st));
    if (st != RAVLIN_OK) return 1;
    std::printf("  backend:    %s\n", or_text(ravlin_model_backend(model.get()), ""));
    const char* name = ravlin_model_meta_val_str(model.get(), "general.name");
    if (name && *name) std::printf("  name:       %s\n", name);
    const char* license = ravlin_model_meta_val_str(model.get(), "general.license");
    if (license && *license) std::printf("  license:    %s\n", license);

    // Samples are counted at 16 kHz: 4000 of them last 0.25 s.
    const double duration_s = static_cast<double>(samples.size()) / 16000.0;
    const uint32_t roles = ravlin_model_roles(model.get());
    // The first matching role wins, so a model with both recognition and diarization is
    // transcribed. release() hands the model to the chosen function, and this one must not touch
    // it afterwards. A model with none of the tested roles ends in the diarization run.
    if (roles & RAVLIN_ROLE_RECOGNITION) return run_asr_file(args, model.release(), samples, duration_s, out);
    if (roles & RAVLIN_ROLE_LANGUAGE_ID) return run_langid_file(args, model.release(), samples, out);
    if (roles & RAVLIN_ROLE_TURN) return run_turn_file(args, model.release(), samples, duration_s, out);
    if (roles & RAVLIN_ROLE_VAD) return run_vad_file(args, model.release(), samples, duration_s, out);
    return run_diarize_file(args, model.release(), samples, duration_s, out);
}

}  // namespace ravlin_cli
