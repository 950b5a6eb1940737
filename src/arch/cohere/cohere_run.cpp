// The Cohere ASR run slots: the shared encoder-decoder pipeline with the
// family's fixed ten-piece task prompt.
#include "arch/cohere/cohere.h"

#include "tokenizer/tokenizer.h"

namespace ravlin::cohere {
namespace {

// Null params and a null language both end up as null, which the prompt builder turns into "en".
const char* language_of(const ravlin_run_params* params) { return params ? params->language : nullptr; }

// The prompt for a single run; a missing piece is logged by name in task_prompt_ids.
ravlin_status prompt(const encdec::Model& m, const encdec::Session&, const ravlin_run_params* params,
                     std::vector<int32_t>& ids, std::vector<int32_t>& prefix) {
    // This family adds no prefix, so anything left from an earlier use is cleared.
    prefix.clear();
    return task_prompt_ids(m.tok, language_of(params), ids);
}

// The batch looks the pieces up once, without a message.
ravlin_status batch_prompt(const encdec::Model& m, const encdec::Session&, const ravlin_run_params* params,
                           std::vector<int32_t>& ids, bool& serial) {
    // One prompt serves the whole batch, so this family never asks for the serial path here.
    serial = false;
    ids.clear();
    for (const std::string& piece : task_prompt_pieces(language_of(params))) {
        const int32_t id = m.tok.find(piece);
        // Only the status reports the failure: ids may still hold the pieces found before it.
        if (id < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
        ids.push_back(id);
    }
    return RAVLIN_OK;
}

}  // namespace

const encdec::RunPolicy& run_policy() {
    // Built on the first call and then shared, so family() isn't called during static
    // initialisation and the returned reference stays valid.
    static const encdec::RunPolicy p = {&family(), prompt, batch_prompt, false, false, false};
    return p;
}

// The three entry points pass the same arch and policy and differ only in the shared slot they
// call.
ravlin_status cohere_run(ravlin_session* session, const float* samples, int n, const ravlin_run_params& params) {
    return encdec::run_slot(session, arch, run_policy(), samples, n, params);
}

ravlin_status cohere_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params) {
    return encdec::run_batch_slot(session, arch, run_policy(), samples, n_samples, n, params);
}

ravlin_status run_batch_serial(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params) {
    return encdec::run_batch_serial_slot(session, arch, run_policy(), samples, n_samples, n, params);
}

}  // namespace ravlin::cohere
