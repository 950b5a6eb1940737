// Model files through the C interface, as ravlin-cli loads them: memory-mapped and
// copied. FUZZ_MODEL_KIND 1 and 2 keep the legacy Whisper and Silero magic in front
// of every input, so that those readers see all of the fuzzer's work.
#include <cstdint>
#include <string>

#include "input_file.h"
#include "quiet_log.h"
#include "ravlin.h"

namespace {

std::string prefix() {
#if FUZZ_MODEL_KIND == 1
    return std::string("lmgg", 4);
#elif FUZZ_MODEL_KIND == 2
    return std::string("lmgg\x0a\0\0\0silero-16k", 18);
#else
    return "";
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ravlin_fuzz::InputFile file("model");
    const std::string& path = file.write(data, size, prefix());
    for (uint8_t no_mmap : {0, 1}) {
        ravlin_model_load_params params;
        ravlin_model_load_params_init(&params);
        params.no_mmap = no_mmap;
        ravlin_model* model = nullptr;
        if (ravlin_model_load_file(path.c_str(), &params, &model) != RAVLIN_OK) continue;
        // What the program reads of a model it loaded.
        ravlin_capabilities caps;
        ravlin_capabilities_init(&caps);
        ravlin_model_get_capabilities(model, &caps);
        for (int i = 0; i < caps.n_languages; ++i)
            if (!caps.languages[i]) __builtin_trap();
        (void)ravlin_model_roles(model);
        (void)ravlin_model_meta_val_str(model, "general.name");
        (void)ravlin_model_variant_string(model);
        ravlin_model_free(model);
    }
    return 0;
}
