// The Canary run slots: the shared encoder-decoder pipeline with the family's
// language- and task-dependent prompt, the padding-frame drop and the
// filtering of special tokens.
#include "arch/canary/canary.h"
#include "arch/canary/canary_prompt.h"
#include "base/log.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::canary {
namespace {

// The downcast is unchecked, so the model must be a CanaryModel; the slots below pass this
// family's arch together with the policy whose callbacks land here.
const CanaryHParams& hp_of(const encdec::Model& m) { return static_cast<const CanaryModel&>(m).hp; }

int32_t context_of(const CanaryHParams& hp, const encdec::Session& s) {
    return encdec::decoder_context(hp.decoder.max_positions, s.n_ctx_cap);
}

// Nine prompt tokens plus a one-token prefix make 10 ids: a context of 10 takes them, one of 9
// refuses.
ravlin_status prompt(const encdec::Model& m, const encdec::Session& s, const ravlin_run_params* params,
                     std::vector<int32_t>& ids, std::vector<int32_t>& prefix) {
    const CanaryHParams& hp = hp_of(m);
    prefix.clear();
    PromptInputs in;
    // Must come first, because the prefix below is encoded for the target language resolved here.
    // The last argument lets refusals log their message; the batch passes false and stays silent.
    RAVLIN_TRY(resolve_prompt_inputs(hp, params, in, true));
    // Other formats leave the prefix empty, even when the caller set one.
    if (hp.prompt_format == "canary2")
        RAVLIN_TRY(encode_canary2_prefix(m.tok, hp, params ? params->prefix : nullptr, in.target.c_str(), prefix));
    ids = build_prompt(m.tok, hp, in, prefix);
    if (ids.empty())
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                                hp.prompt_format.c_str());
    return check_prompt_fits(static_cast<int32_t>(ids.size()), context_of(hp, s));
}

// With a context of 8, a nine-token prompt still returns OK but sets serial, so each utterance
// gets its own refusal from the single run. A prompt exactly as long as the context stays in the
// batch.
ravlin_status batch_prompt(const encdec::Model& m, const encdec::Session& s, const ravlin_run_params* params,
                           std::vector<int32_t>& ids, bool& serial) {
    const CanaryHParams& hp = hp_of(m);
    // Cleared before any early return, so a refused batch never asks for the serial path.
    serial = false;
    PromptInputs in;
    RAVLIN_TRY(resolve_prompt_inputs(hp, params, in, false));
    ids = build_prompt(m.tok, hp, in, {});
    if (ids.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A prompt longer than the context is the single run's to refuse.
    serial = static_cast<int32_t>(ids.size()) > context_of(hp, s);
    return RAVLIN_OK;
}

}  // namespace

const encdec::RunPolicy& run_policy() {
    // Built once on first use; the returned reference stays valid for later runs.
    static const encdec::RunPolicy p = {&family(), prompt, batch_prompt, true, true, true};
    return p;
}

ravlin_status canary_run(ravlin_session* session, const float* samples, int n, const ravlin_run_params& params) {
    return encdec::run_slot(session, arch, run_policy(), samples, n, params);
}

ravlin_status canary_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params) {
    return encdec::run_batch_slot(session, arch, run_policy(), samples, n_samples, n, params);
}

ravlin_status canary_run_validate(ravlin_session* session, const ravlin_run_params& params) {
    encdec::Session* s = encdec::session_of(session, arch);
    // A session that does not resolve for this arch passes validation here.
    if (!s) return RAVLIN_OK;
    const auto& m = *static_cast<const CanaryModel*>(s->model);
    // A zero struct_size counts as no parameters at all, so validate_run must accept null.
    return validate_run(m.tok, m.hp, params.struct_size ? &params : nullptr, s->n_ctx_cap);
}

ravlin_status run_batch_serial(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const ravlin_run_params& params) {
    return encdec::run_batch_serial_slot(session, arch, run_policy(), samples, n_samples, n, params);
}

}  // namespace ravlin::canary
