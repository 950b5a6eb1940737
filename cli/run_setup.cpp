/*
 * Copies command-line options into the engine's parameter records. The session and extension
 * records are reset to library defaults here, while the caller initialises the run record before
 * fill_run_params changes it. Strings are passed as borrowed pointers, so the options, the
 * vocabulary array and any attached extension must outlive the run. Model-specific extensions are
 * used only if the model accepts their tag.
 */
#include "run_setup.h"

#include "report.h"

namespace ravlin_cli {
namespace {

// Keeps "not given" apart from "off", so the engine can apply its own default when the user said
// nothing.
int32_t switch_value(bool given, bool value) {
    if (!given) return RAVLIN_SWITCH_DEFAULT;
    return value ? RAVLIN_SWITCH_ON : RAVLIN_SWITCH_OFF;
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

void fill_session_params(const cli_args& args, ravlin_session_params& p) {
    ravlin_session_params_init(&p);
    p.n_threads = args.threads;
    p.kv_type = args.kv_type;
    p.n_ctx = args.n_ctx;
}

void apply_prompting(const cli_args& args, ravlin_run_params& p, std::vector<const char*>& vocab) {
    if (args.instruct) p.task = RAVLIN_TASK_INSTRUCT;
    vocab.clear();
    for (const std::string& term : args.vocabulary) vocab.push_back(term.c_str());
    // The pointer is taken after the loop because push_back can move the array. An empty list
    // becomes null with a count of 0.
    p.vocabulary = vocab.empty() ? nullptr : vocab.data();
    p.n_vocabulary = static_cast<int32_t>(vocab.size());
    p.prompt = or_null(args.prompt);
    p.prefix = or_null(args.prefix);
}

void fill_run_params(const cli_args& args, ravlin_run_params& p, std::vector<const char*>& vocab) {
    if (args.translate) p.task = RAVLIN_TASK_TRANSLATE;
    // Runs after the translate check, so the instruct task wins when both options are set.
    apply_prompting(args, p, vocab);
    if (!args.language.empty()) p.language = args.language.c_str();
    if (!args.target_language.empty()) p.target_language = args.target_language.c_str();
    p.timestamps = args.timestamps;
    p.spec_k_drafts = args.spec_k_drafts;
    p.itn = switch_value(args.itn_given, args.itn);
    p.pnc = switch_value(args.pnc_given, args.pnc);
    p.diarize = switch_value(args.diarize_given, args.diarize);
    p.transcript_style = args.style;
    if (args.raw_tokens) p.raw_tokens = 1;
}

void attach_whisper_ext(const cli_args& args, const ravlin_model* model, ravlin_whisper_run_ext& ext,
                        ravlin_run_params& p) {
    ravlin_whisper_run_ext_init(&ext);
    if (!args.whisper_given) return;
    ext.initial_prompt = or_null(args.initial_prompt);
    ext.condition_on_prev_tokens = args.condition_on_prev_tokens ? 1 : 0;
    if (args.temperature_given) ext.temperature = args.temperature;
    ext.prompt_condition = args.prompt_condition;
    if (ravlin_model_accepts_ext_kind(model, RAVLIN_EXT_SLOT_RUN, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'))) p.ext = &ext;
}

void choose_stream_ext(const cli_args& args, const ravlin_model* model, stream_ext_choice& c) {
    ravlin_parakeet_stream_ext_init(&c.parakeet);
    ravlin_parakeet_buffered_stream_ext_init(&c.buffered);
    ravlin_voxtral_realtime_stream_ext_init(&c.voxtral);
    // Cleared so that a reused record keeps no earlier choice. The pointer later refers to a
    // member of c itself, so a copy of c would still point into the original.
    c.chosen = nullptr;
    c.line.clear();
    const auto accepts = [model](const char* tag) {
        return ravlin_model_accepts_ext_kind(model, RAVLIN_EXT_SLOT_STREAM, RAVLIN_EXT_TAG(tag[0], tag[1], tag[2], tag[3]));
    };
    // Zero is a valid right context, so only negative values count as unset.
    if (args.stream_att_right >= 0 && accepts("PKST")) {
        c.parakeet.att_right = args.stream_att_right;
        c.chosen = &c.parakeet;
        c.line = strf("stream: att_context_right=%d\n", args.stream_att_right);
    } else if ((args.stream_buf_left_ms >= 0 || args.stream_buf_chunk_ms >= 0 || args.stream_buf_right_ms >= 0) &&
               accepts("PKBS")) {
        // One given size is enough to get here; the others are copied as they are, including -1
        // for the model default.
        c.buffered.left_ms = args.stream_buf_left_ms;
        c.buffered.chunk_ms = args.stream_buf_chunk_ms;
        c.buffered.right_ms = args.stream_buf_right_ms;
        c.chosen = &c.buffered;
        c.line = strf("stream: buffered (L,C,R)_ms=(%d,%d,%d)\n", args.stream_buf_left_ms, args.stream_buf_chunk_ms,
                      args.stream_buf_right_ms);
    } else if (args.stream_voxtral_delay != -1 && accepts("VRST")) {
        c.voxtral.num_delay_tokens = args.stream_voxtral_delay;
        c.chosen = &c.voxtral;
        c.line = strf("stream: voxtral num_delay_tokens=%d\n", args.stream_voxtral_delay);
    }
}

int stream_slice_samples(int chunk_ms) {
    // Widened first because 16 * chunk_ms overflows a 32-bit int from 134217728 ms upwards; such
    // values are clamped to INT32_MAX. Zero or negative lengths give 1.
    const long long n = 16LL * chunk_ms;
    if (n < 1) return 1;
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

}  // namespace ravlin_cli
