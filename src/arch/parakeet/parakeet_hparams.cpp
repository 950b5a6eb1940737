/*
 * Reads the metadata of a Parakeet GGUF file into the hyper-parameters and refuses, at load time,
 * settings the family cannot run. The model-header function is the entry for a load: it reads the
 * shared header, then the hyper-parameters, and derives language aliases, feature bits, the
 * streaming capability and the optional offline variant from them. The section readers share one
 * key reader and stop at its first failure, and later sections rely on values set by earlier ones.
 * Checks that span several sections run after the reads, positivity before the arithmetic that
 * divides by those values. The remaining functions map a language to its prompt id and find
 * further locale names that lead to the same prompts.
 */
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_stream.h"

#include <algorithm>
#include <set>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::parakeet {
namespace {

// For checks made on values after the key reader is done with them: logs the message and yields
// the load error, so a check can log and return in one statement. The reader's own failures go
// through r.fail instead.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Feature-mask bits without a public name: long audio is segmented inside the
// family (2), and the bit every family of this kind sets (3).
constexpr int k_feature_segments_long_audio = 2;
constexpr int k_feature_bit3 = 3;

// The sizes read with the shared ceilings start at 0 where the checks below
// refuse a value in the family's own words.
constexpr Bounds k_extra{0, 1024, "the extra-output ceiling"};
// Attention contexts in encoder frames; any negative value is unlimited.
constexpr Bounds k_context{INT32_MIN, 8192, "the context ceiling"};
// Unlike k_context this admits no negative value, so an unlimited context cannot appear in the
// chunk menus, whose entries check_runs adds up.
constexpr Bounds k_frames{0, 8192, "the context ceiling"};
// Counts array entries, not pairs: the context menu stores two entries per choice, so 128 allows
// 64 choices.
constexpr Length k_menu{0, 128, "the menu ceiling"};
constexpr Length k_dictionary{0, 1 << 16, "the dictionary ceiling"};
// Front end: the log-mel front end builds nothing larger.
// Voice-activity and segmenter times: up to an hour.
constexpr FloatRange k_seconds = closed(0.0, 3600.0);

// A key read only when present; present, it must have the required kind.
KeyReader& u32_if_present(KeyReader& r, const char* key, Bounds b, int32_t& out, bool& present) {
    // A key of the wrong type still counts as present, so the read below reports it instead of the
    // key being taken as absent. After an earlier failure `present` is false and nothing is looked
    // up.
    present = r.ok() && stored_as(r.ctx(), r.key(key), KeyType::u32) != KvResult::absent;
    return present ? r.u32(key, b, out) : r;
}

// An int32 array that may be absent (then `out` is emptied).
KeyReader& optional_i32_array(KeyReader& r, const char* key, Length n, Bounds entry, std::vector<int32_t>& out) {
    // Cleared before any check, so a failure or an absent key does not leave entries from an
    // earlier read.
    out.clear();
    if (r.ok() && stored_as(r.ctx(), r.key(key), KeyType::i32_array) == KvResult::wrong_type)
        return r.fail("%s has wrong type (expected int32 array)", r.key(key).c_str());
    return r.opt_i32_array(key, n, entry, out);
}

// One name of a closed list: its index in `names`, or -1.
int32_t index_of(const std::string& value, std::initializer_list<const char*> names) {
    // Callers store this index as the value of a setting and compare it with constants such as
    // k_style_regular or k_head_ctc. The order of names in each list must therefore match those
    // constants; a new name belongs at the end.
    int32_t i = 0;
    for (const char* n : names) {
        if (value == n) return i;
        ++i;
    }
    return -1;
}

// Works in stages and returns as soon as the reader has failed, because each stage tests values
// read by the one before. The last group of reads is not checked here; the caller looks at r.ok()
// before going on.
void read_encoder(KeyReader& r, ParakeetHParams& hp) {
    r.u32("encoder.n_layers", ceiling::layers(), hp.n_layers)
        .u32("encoder.d_model", ceiling::width(), hp.d_model)
        .u32("encoder.n_heads", ceiling::heads(), hp.n_heads)
        .u32("encoder.d_ff", ceiling::ff_width(), hp.d_ff)
        .u32("encoder.conv_kernel", ceiling::kernel(), hp.conv_kernel)
        .u32("encoder.subsampling_factor", ceiling::subsampling(), hp.subsampling_factor)
        .u32("encoder.subsampling_channels", ceiling::width(), hp.subsampling_channels)
        .u32("encoder.pos_emb_max_len", ceiling::positions(), hp.pos_emb_max_len)
        .opt_bool("encoder.use_bias", false, hp.use_bias)
        .opt_bool("encoder.xscaling", false, hp.xscaling)
        .opt_i32("encoder.att_context_left", -1, k_context, hp.att_context_left)
        .opt_i32("encoder.att_context_right", -1, k_context, hp.att_context_right);
    // The context menu below is compared with the left and right contexts, which must have been
    // read successfully first.
    if (!r.ok()) return;

    std::vector<int32_t> menu;
    const std::string menu_key = r.key("encoder.att_context_size_choices");
    // The three outcomes are told apart so that a badly typed menu is an error, while a missing
    // one becomes a single choice made of the configured contexts.
    switch (stored_as(r.ctx(), menu_key, KeyType::i32_array)) {
        case KvResult::wrong_type:
            r.fail("%s has wrong type (expected int32 array)", menu_key.c_str());
            return;
        case KvResult::absent:
            hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}};
            break;
        case KvResult::found:
            if (!r.opt_i32_array("encoder.att_context_size_choices", k_menu, k_context, menu).ok()) return;
            // The menu is a flat list of (left, right) pairs: 70, 13, 70, 6 means (70, 13) and
            // (70, 6). An empty array is refused here as well, since the next check reads the
            // first two entries.
            if (menu.empty() || menu.size() % 2 != 0) {
                r.fail("%s has odd length %zu (expected pairs)", menu_key.c_str(), menu.size());
                return;
            }
            // The first choice has to repeat the configured contexts, so that the default and the
            // head of the menu cannot disagree.
            if (menu[0] != hp.att_context_left || menu[1] != hp.att_context_right) {
                r.fail("att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                       "inconsistent",
                       menu[0], menu[1], hp.att_context_left, hp.att_context_right);
                return;
            }
            hp.att_context_size_choices.clear();
            for (size_t i = 0; i < menu.size(); i += 2) hp.att_context_size_choices.emplace_back(menu[i], menu[i + 1]);
            break;
    }
    // Read before the style because the buffered style, checked further down, needs all three. A
    // failure in any of them surfaces at the ok() test after the style is read.
    optional_i32_array(r, "encoder.att_chunk_left_choices", k_menu, k_frames, hp.att_chunk_left_choices);
    optional_i32_array(r, "encoder.att_chunk_chunk_choices", k_menu, k_frames, hp.att_chunk_chunk_choices);
    optional_i32_array(r, "encoder.att_chunk_right_choices", k_menu, k_frames, hp.att_chunk_right_choices);

    std::string style;
    if (!r.opt_str("encoder.att_context_style", "regular", k_any, style).ok()) return;
    // An unknown style gives -1 and is refused, so later comparisons see one of the three known
    // values.
    hp.att_context_style = index_of(style, {"regular", "chunked_limited", "chunked_limited_with_rc"});
    if (hp.att_context_style < 0) {
        r.fail("unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
               style.c_str());
        return;
    }
    // The menus are optional for the other styles. Here each must have an entry, since check_runs
    // takes the largest of each as the default window.
    if (hp.att_context_style == k_style_chunked_limited_with_rc &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty())) {
        r.fail("att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
               "arrays in the GGUF; got %zu/%zu/%zu entries",
               hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(), hp.att_chunk_right_choices.size());
        return;
    }

    std::string norm;
    r.opt_i32("encoder.conv_context_left", -1, k_context, hp.conv_context_left)
        .opt_i32("encoder.conv_context_right", -1, k_context, hp.conv_context_right)
        .opt_str("encoder.conv_norm_type", "batch_norm", k_any, norm);
    if (!r.ok()) return;
    // Position 0 is batch_norm, which is also the default when the key is missing.
    hp.conv_norm_type = index_of(norm, {"batch_norm", "layer_norm"});
    if (hp.conv_norm_type < 0) {
        r.fail("unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
        return;
    }
    r.opt_i32("encoder.streaming.pre_encode_cache_size", 0, k_frames, hp.pre_encode_cache_size)
        .opt_i32("encoder.streaming.drop_extra_pre_encoded", 0, k_frames, hp.drop_extra_pre_encoded)
        .opt_i32("encoder.streaming.sampling_frames_first", 0, k_frames, hp.sampling_frames_first);
}

// The head kind decides which keys are required, so it is read first; a file that does not name
// one is taken as tdt.
void read_head(KeyReader& r, ParakeetHParams& hp) {
    std::string head;
    if (!r.opt_str("head_kind", "tdt", k_any, head).ok()) return;
    hp.head_kind = index_of(head, {"tdt", "rnnt", "ctc"});
    if (hp.head_kind < 0) {
        r.fail("unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
        return;
    }
    // This kind needs no predictor or joint keys. The fields stay as they were, and check_geometry
    // skips them for the same head.
    if (hp.head_kind == k_head_ctc) {
        hp.durations.clear();
        hp.max_symbols = 0;
        return;
    }
    r.u32("predictor.hidden", ceiling::width(), hp.predictor_hidden)
        .u32("predictor.n_layers", ceiling::layers(), hp.predictor_n_layers)
        .u32("predictor.vocab", ceiling::vocabulary(), hp.predictor_vocab)
        .u32("joint.hidden", ceiling::width(), hp.joint_hidden)
        .u32("joint.num_extra_outputs", k_extra, hp.num_extra_outputs)
        .str("joint.activation", k_any, hp.joint_activation);
    if (!r.ok()) return;
    // The symbol limit is fixed at 10 here and no key is consulted for it; the extra outputs read
    // above must be 0, which check_geometry enforces.
    if (hp.head_kind == k_head_rnnt) {
        hp.durations.clear();
        hp.max_symbols = 10;
        return;
    }
    // Durations are frame steps; negative ones are refused below in their own words.
    if (stored_as(r.ctx(), r.key("tdt.durations"), KeyType::i32_array) != KvResult::found) {
        // One message covers both a missing key and a wrong type, because the test above accepts
        // nothing but a key found as an int32 array.
        r.fail("required KV \"%s\" missing or wrong type (head_kind=tdt)", r.key("tdt.durations").c_str());
        return;
    }
    // An empty list gets through this read. check_geometry then refuses it, along with a length
    // that differs from joint.num_extra_outputs.
    r.i32_array("tdt.durations", {0, 1024, "the ceiling"}, {INT32_MIN, 1024, "the duration ceiling"}, hp.durations)
        .opt_u32("tdt.max_symbols", 10, {0, 1000, "the symbol ceiling"}, hp.max_symbols);
}

void read_frontend(KeyReader& r, ParakeetHParams& hp) {
    // The prefix is switched for this section and set back at the end of the chain. Without the
    // last call, the sections read afterwards would look for their keys under the front end's
    // prefix. The dither range starts at -1 so that a negative value reaches check_geometry and
    // its own message.
    r.prefix("stt.frontend.")
        .str("type", k_any, hp.frontend_type)
        .u32("num_mels", ceiling::mel_bins(), hp.num_mels)
        .u32("sample_rate", ceiling::sample_rate(), hp.sample_rate)
        .u32("n_fft", ceiling::frontend_samples(), hp.n_fft)
        .u32("win_length", ceiling::frontend_samples(), hp.win_length)
        .u32("hop_length", ceiling::frontend_samples(), hp.hop_length)
        .str("window", k_any, hp.window)
        .str("normalize", k_any, hp.normalize)
        .f32("dither", closed(-1.0, 1.0), hp.dither)
        .f32("pre_emphasis", ceiling::unit(), hp.pre_emphasis)
        .f32("f_min", ceiling::hertz(), hp.f_min)
        .f32("f_max", ceiling::hertz(), hp.f_max)
        .prefix("stt.parakeet.");
}

// Reads the language prompts: the locale and index arrays are parallel, so entry i of one names
// the prompt id in entry i of the other.
void read_prompt(KeyReader& r, ParakeetHParams& hp) {
    bool present = false;
    u32_if_present(r, "prompt.num_prompts", {0, 1 << 16, "the prompt ceiling"}, hp.num_prompts, present);
    // A count of 0 is treated like a missing key: the model has no prompt, and none of the other
    // prompt keys is required.
    hp.has_prompt = r.ok() && present && hp.num_prompts > 0;
    if (!hp.has_prompt) return;
    r.u32("prompt.hidden", ceiling::width(), hp.prompt_hidden)
        .str("prompt.field", k_any, hp.prompt_field)
        .str("prompt.activation", k_any, hp.prompt_activation);
    if (!r.ok()) return;
    const std::string locales = r.key("prompt.dictionary.locales"), indices = r.key("prompt.dictionary.indices");
    // The type is queried before the read so that a missing dictionary and a badly typed one get
    // different messages.
    switch (stored_as(r.ctx(), locales, KeyType::str_array)) {
        case KvResult::wrong_type: r.fail("%s has wrong type (expected string array)", locales.c_str()); return;
        case KvResult::absent: r.fail("%s is required when prompt.num_prompts > 0", locales.c_str()); return;
        case KvResult::found: break;
    }
    if (!r.str_array("prompt.dictionary.locales", k_dictionary, k_any, hp.prompt_locales).ok()) return;
    switch (stored_as(r.ctx(), indices, KeyType::i32_array)) {
        case KvResult::wrong_type: r.fail("%s has wrong type (expected int32 array)", indices.c_str()); return;
        case KvResult::absent: r.fail("%s is required when prompt.num_prompts > 0", indices.c_str()); return;
        case KvResult::found: break;
    }
    // Indices are checked against the prompt count below.
    if (!r.i32_array("prompt.dictionary.indices", k_dictionary, {INT32_MIN, INT32_MAX, "the prompt count below"},
                     hp.prompt_indices)
             .ok())
        return;
    // Equal lengths are what make the pairing by position valid in resolve_prompt_id and
    // prompt_language_aliases.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        r.fail("prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp.prompt_locales.size(),
               hp.prompt_indices.size());
        return;
    }
    // Stays -1 when the file names no automatic prompt, and resolve_prompt_id then falls back to
    // the first dictionary entry.
    hp.prompt_auto_id = -1;
    if (!u32_if_present(r, "prompt.auto_id", {0, 1 << 16, "the prompt ceiling"}, hp.prompt_auto_id, present).ok())
        return;
    if (hp.prompt_activation != "relu") {
        r.fail("unsupported prompt activation \"%s\" (only \"relu\" is implemented)", hp.prompt_activation.c_str());
        return;
    }
    if (hp.prompt_hidden < 1) {
        r.fail("prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
        return;
    }
    // An id is a row of the one-hot input, which has num_prompts rows: with 4 prompts the ids 0 to
    // 3 are accepted and 4 is refused. Several locales may share an id.
    for (int32_t idx : hp.prompt_indices)
        if (idx < 0 || idx >= hp.num_prompts) {
            r.fail("prompt dictionary index %d out of range [0, %d)", idx, hp.num_prompts);
            return;
        }
    // The read allowed values up to 65536 whatever the prompt count, so the upper limit is applied
    // here; -1 means there is none and passes.
    if (hp.prompt_auto_id >= 0 && hp.prompt_auto_id >= hp.num_prompts)
        r.fail("prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
}

// Must run after read_encoder, because its last step tests and may replace the attention contexts
// read there.
void read_masking_and_budget(KeyReader& r, ParakeetHParams& hp) {
    std::string masking, budget;
    if (!r.opt_str("encoder.length_masking", "none", k_any, masking).ok()) return;
    if (index_of(masking, {"none", "kestrel", "transformers"}) < 0) {
        r.fail("unsupported encoder.length_masking \"%s\"", masking.c_str());
        return;
    }
    // Two names turn masking on, and the second flag tells them apart: "transformers" sets both
    // flags, "kestrel" just the first.
    hp.length_masking = masking != "none";
    hp.length_masking_transformers = masking == "transformers";
    if (!r.opt_str("tdt.symbol_budget", "per_frame", k_any, budget).ok()) return;
    if (index_of(budget, {"per_frame", "global"}) < 0) {
        r.fail("unsupported tdt.symbol_budget \"%s\"", budget.c_str());
        return;
    }
    hp.global_symbol_budget = budget == "global";

    // A regular model without limits on either side is switched to a local window. Length masking
    // has to be known by now, since a model that uses it keeps full attention. A model with one
    // limited side is left as it is. The menu is replaced too, so its first entry still equals the
    // contexts.
    if (hp.att_context_style == k_style_regular && hp.att_context_left < 0 && hp.att_context_right < 0 &&
        !hp.length_masking) {
        hp.att_context_left = hp.att_context_right = k_local_attention_context;
        hp.att_context_size_choices = {{k_local_attention_context, k_local_attention_context}};
        log_msg(RAVLIN_LOG_INFO, "%s: full-attention checkpoint; using local attention [%d, %d]", k_tag,
                k_local_attention_context, k_local_attention_context);
    }
}

void read_vad(KeyReader& r, ParakeetHParams& hp) {
    // The presence of vad.hidden switches the whole section on. A stored 0 counts as present, so
    // it is refused below rather than read as a model without this head.
    u32_if_present(r, "vad.hidden", ceiling::width(), hp.vad_hidden, hp.has_vad);
    if (!r.ok() || !hp.has_vad) return;
    std::string activation;
    r.u32("vad.context_kernel", ceiling::kernel(), hp.vad_context_kernel)
        .str("vad.activation", k_any, activation)
        .f32("vad.speech_threshold", ceiling::unit(), hp.speech_threshold)
        .f32("vad.min_speech_seconds", k_seconds, hp.min_speech_seconds)
        .f32("vad.min_gap_seconds", k_seconds, hp.min_gap_seconds)
        .f32("segmenter.max_segment_seconds", k_seconds, hp.max_segment_seconds)
        .f32("segmenter.min_segment_seconds", k_seconds, hp.min_segment_seconds)
        .f32("segmenter.min_pause_seconds", k_seconds, hp.min_pause_seconds)
        .f32("segmenter.scan_block_seconds", k_seconds, hp.scan_block_seconds);
    if (!r.ok()) return;
    // The kernel must be odd, which gives it a centre frame. The longest segment must exceed the
    // shortest and fit into one scan block: a 30 s maximum with 20 s blocks is refused.
    const bool ok = activation == "silu" && hp.vad_hidden >= 1 && hp.vad_context_kernel > 0 &&
                    hp.vad_context_kernel % 2 == 1 && hp.max_segment_seconds > hp.min_segment_seconds &&
                    hp.max_segment_seconds <= hp.scan_block_seconds;
    if (!ok)
        r.fail("unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)", activation.c_str(),
               hp.vad_hidden, hp.vad_context_kernel);
}

void read_speaker_kernels(KeyReader& r, ParakeetHParams& hp) {
    // Entries other than 0 are refused below in their own words.
    optional_i32_array(r, "encoder.spk_kernel_layers", k_menu, {INT32_MIN, INT32_MAX, "the layer check below"},
                       hp.spk_kernel_layers);
    // An absent key and an empty array both mean no speaker kernel, and the type and background
    // keys are then not read.
    hp.has_spk_kernel = r.ok() && !hp.spk_kernel_layers.empty();
    if (!hp.has_spk_kernel) return;
    if (!r.str("encoder.spk_kernel_type", k_any, hp.spk_kernel_type).ok()) return;
    if (hp.spk_kernel_type != "ff") {
        r.fail("unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", hp.spk_kernel_type.c_str());
        return;
    }
    if (!r.opt_bool("encoder.add_bg_spk_kernel", false, hp.add_bg_spk_kernel).ok()) return;
    // The list is accepted only if each entry is 0, so a file that asks for injection at a deeper
    // layer is refused instead of running with part of its setup ignored.
    for (int32_t layer : hp.spk_kernel_layers)
        if (layer != 0) {
            r.fail("spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
            return;
        }
}

// Checks the lower limits and the relations between keys; the ceilings were applied while reading.
// The order matters: values are shown to be positive before they are used as divisors or in the
// bit test.
ravlin_status check_geometry(const ParakeetHParams& hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return refuse("%s: encoder hparams must be positive", k_tag);
    // Each head takes an equal share of the width: 512 over 8 heads is 64 values each, while 513
    // would leave a remainder.
    if (hp.d_model % hp.n_heads != 0)
        return refuse("%s: encoder d_model (%d) not divisible by n_heads (%d)", k_tag, hp.d_model, hp.n_heads);
    // With a CTC head read_head did not read these fields, so testing them would refuse a valid
    // file.
    if (hp.head_kind != k_head_ctc) {
        if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2)
            return refuse("%s: predictor hparams must be positive", k_tag);
        if (hp.joint_hidden < 1 || hp.num_extra_outputs < 0) return refuse("%s: joint hparams invalid", k_tag);
        if (index_of(hp.joint_activation, {"relu", "sigmoid", "tanh"}) < 0)
            return refuse("%s: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)", k_tag,
                        hp.joint_activation.c_str());
        if (hp.head_kind == k_head_rnnt && hp.num_extra_outputs != 0)
            return refuse("%s: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", k_tag, hp.num_extra_outputs);
        if (hp.head_kind == k_head_tdt) {
            if (hp.durations.empty())
                return refuse("%s: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)", k_tag);
            // The joint network has one extra output per duration, so five durations need
            // num_extra_outputs = 5.
            if (hp.durations.size() != static_cast<size_t>(hp.num_extra_outputs))
                return refuse("%s: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                            k_tag, hp.durations.size(), hp.num_extra_outputs);
            // A duration is a step forward in frames; 0 is allowed and stays on the current frame.
            for (int32_t d : hp.durations)
                if (d < 0) return refuse("%s: stt.parakeet.tdt.durations contains negative value %d", k_tag, d);
            if (hp.max_symbols < 0)
                return refuse("%s: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", k_tag, hp.max_symbols);
        }
    }
    // check_runs divides by the hop length, so a zero must not get past this point.
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return refuse("%s: frontend dimensions must be positive", k_tag);
    // The window is applied inside one FFT frame, so it cannot be longer than the frame; equal
    // lengths are fine.
    if (hp.win_length > hp.n_fft)
        return refuse("%s: frontend win_length (%d) > n_fft (%d)", k_tag, hp.win_length, hp.n_fft);
    // More than a thousand frames a second is no speech front end: every run
    // would cost a hundred times what the usual 10 ms hop does.
    if (int64_t{hp.hop_length} * 1000 < hp.sample_rate)
        return refuse("%s: stt.frontend.hop_length %d is under a millisecond at %d Hz", k_tag, hp.hop_length,
                      hp.sample_rate);
    // Written so that a NaN band or dither is refused too.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return refuse("%s: frontend mel band invalid: f_min=%f f_max=%f", k_tag, static_cast<double>(hp.f_min),
                    static_cast<double>(hp.f_max));
    if (!(hp.dither >= 0.0f))
        return refuse("%s: frontend dither must be >= 0 (got %f)", k_tag, static_cast<double>(hp.dither));
    if (hp.frontend_type != "mel")
        return refuse("%s: unsupported frontend type \"%s\" (only \"mel\")", k_tag, hp.frontend_type.c_str());
    if (hp.window != "hann")
        return refuse("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", k_tag, hp.window.c_str());
    if (hp.normalize != "per_feature" && hp.normalize != "none")
        return refuse("%s: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                    k_tag, hp.normalize.c_str());
    // A power of two shares no bit with the number below it: 512 & 511 is 0, but 400 & 399 is 384.
    // Zero would pass this test, which is why n_fft was checked to be positive above.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return refuse("%s: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", k_tag, hp.n_fft);
    return RAVLIN_OK;
}

// What every run of the file would fail on, refused at load with the key named.
ravlin_status check_runs(const ParakeetHParams& hp) {
    if (hp.subsampling_factor != 8)
        return refuse("%s: stt.parakeet.encoder.subsampling_factor = %d; only 8 is built", k_tag, hp.subsampling_factor);
    // The block convolution sees left + 1 + right frames: its kernel.
    if (hp.conv_context_left >= 0 && hp.conv_context_right >= 0) {
        // With a kernel of 9, contexts of 8 and 0 are accepted, as are 4 and 4, because each pair
        // adds up to 8.
        if (int64_t{hp.conv_context_left} + hp.conv_context_right != hp.conv_kernel - 1)
            return refuse("%s: stt.parakeet.encoder.conv_context_left (%d) + conv_context_right (%d) must be "
                          "conv_kernel - 1 (%d)",
                          k_tag, hp.conv_context_left, hp.conv_context_right, hp.conv_kernel - 1);
    } else if (hp.conv_kernel % 2 == 0) {
        // Reached when either context is negative. A centred kernel of 9 sees 4 frames on each
        // side; a kernel of 8 has no middle frame.
        return refuse("%s: stt.parakeet.encoder.conv_kernel %d is even: a kernel without conv_context_left/right "
                      "is centred and must be odd",
                      k_tag, hp.conv_kernel);
    }
    // A buffered stream without a caller's window takes the largest entry of each menu.
    if (hp.att_context_style == k_style_chunked_limited_with_rc) {
        const auto largest = [](const std::vector<int32_t>& menu) {
            return menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
        };
        // The three maxima may come from different positions in their menus, so the window tested
        // is the widest that any combination can give.
        const int32_t l = largest(hp.att_chunk_left_choices), c = largest(hp.att_chunk_chunk_choices),
                      r = largest(hp.att_chunk_right_choices);
        // The left and right contexts may be 0, but a window without a chunk would take in no new
        // frames.
        if (c < 1)
            return refuse("%s: stt.parakeet.encoder.att_chunk_chunk_choices holds no chunk of at least one frame",
                          k_tag);
        // Converts the window from seconds to encoder frames, rounding down. One frame is
        // subsampling x hop samples: 8 x 160 = 1280, so 16 kHz audio gives 12.5 frames per second.
        // The products are 64-bit so a high sample rate cannot overflow them, and the divisor is
        // positive because check_geometry ran first.
        const int64_t frames = int64_t{hp.sample_rate} * k_buffered_window_seconds /
                               (int64_t{hp.subsampling_factor} * hp.hop_length);
        // The sum is compared with the rounded-down count, so a window that fills the buffer
        // exactly is accepted.
        if (int64_t{l} + c + r > frames)
            return refuse("%s: the largest stt.parakeet.encoder.att_chunk_{left,chunk,right}_choices (%d, %d, %d) "
                          "span more than the %d s buffered window (%lld frames)",
                          k_tag, l, c, r, k_buffered_window_seconds, static_cast<long long>(frames));
    }
    return RAVLIN_OK;
}

}  // namespace

// Fills `hp` in place, section by section. After an error it may hold a mix of new and old values,
// so the caller must check the status before using it.
ravlin_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.parakeet.");
    // The order is part of the logic: the masking section depends on the encoder's style and
    // contexts. Each later section is skipped once the reader has failed, so the first error is
    // the one returned.
    read_encoder(r, hp);
    if (r.ok()) read_head(r, hp);
    if (r.ok()) read_frontend(r, hp);
    if (r.ok()) read_prompt(r, hp);
    if (r.ok()) read_masking_and_budget(r, hp);
    if (r.ok()) read_vad(r, hp);
    RAVLIN_TRY(r.status());
    // Needs values from three sections, so it has to wait until they have all been read without
    // error.
    if ((hp.has_vad || hp.length_masking) && hp.att_context_style != k_style_regular)
        return refuse("%s: kestrel masking / VAD head require regular attention", k_tag);
    // The budget key is read whatever the head is, so the combination is checked here.
    if (hp.global_symbol_budget && hp.head_kind != k_head_tdt)
        return refuse("%s: tdt.symbol_budget=global requires a TDT head", k_tag);
    read_speaker_kernels(r, hp);
    RAVLIN_TRY(r.status());
    // check_geometry has to come first: check_runs divides by the hop length and the subsampling
    // factor.
    RAVLIN_TRY(check_geometry(hp));
    return check_runs(hp);
}

// Uses a reader with its own prefix. Both keys are optional, so a file without a diarizer succeeds
// with embedded false and the default tensor prefix.
ravlin_status read_diarizer_keys(const gguf_context* ctx, DiarizerKeys& out) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    return KeyReader(ctx, k_tag, "stt.parakeet.diarizer.")
        .opt_bool("embedded", false, out.embedded)
        .opt_str("tensor_prefix", "sortformer.", k_any, out.tensor_prefix)
        .status();
}

// Passed to the shared header reader as a callback, to set what holds for the family as a whole.
// The feature bit is or-ed in, so bits that are already set survive.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_TOKEN;
    model.caps.supports_translate = 0;
    model.features |= uint64_t{1} << k_feature_bit3;
}

// Returns a copy that differs in its attention alone: style, contexts and menu change together so
// that they still agree. The chunk menus are copied but belong to a style the copy no longer has.
ParakeetHParams make_offline_variant(const ParakeetHParams& hp) {
    ParakeetHParams v = hp;
    v.att_context_style = k_style_regular;
    v.att_context_left = v.att_context_right = k_local_attention_context;
    v.att_context_size_choices = {{k_local_attention_context, k_local_attention_context}};
    return v;
}

// Order matters: the shared header supplies the capabilities and languages, the hyper-parameters
// supply the prompt dictionary, and the aliases need both. On an error the outputs may be partly
// filled.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                ParakeetHParams& hp, std::optional<ParakeetHParams>& offline_variant) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_parakeet_hparams(loader.gguf, hp));
    model.set_language_aliases(prompt_language_aliases(hp, model.caps));

    DiarizerKeys diarizer;
    RAVLIN_TRY(read_diarizer_keys(loader.gguf, diarizer));
    const auto set_bit = [&](int bit, bool on) {
        if (on)
            model.features |= uint64_t{1} << bit;
        else
            model.features &= ~(uint64_t{1} << bit);
    };
    // Switched on but not off here, so a bit the header already set is kept. The vocabulary bit
    // below is written either way and follows the head kind.
    if (hp.has_vad) set_bit(k_feature_segments_long_audio, true);
    set_bit(RAVLIN_FEATURE_VOCABULARY, hp.head_kind != k_head_ctc);
    if (diarizer.embedded) set_bit(RAVLIN_FEATURE_DIARIZATION, true);

    // An unlimited context on either side rules out streaming, since a stream needs a bounded
    // history and a bounded look-ahead. Neither of these two tests clears the capability; they can
    // just turn it on.
    if (hp.att_context_style == k_style_chunked_limited && hp.att_context_left >= 0 && hp.att_context_right >= 0)
        model.caps.supports_streaming = 1;
    if (hp.att_context_style == k_style_chunked_limited_with_rc && !hp.att_chunk_left_choices.empty() &&
        !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty())
        model.caps.supports_streaming = 1;

    // Emptied first so that a variant left in the caller's object does not survive for a model of
    // another style, which would make long offline runs use the wrong hyper-parameters.
    offline_variant.reset();
    if (hp.att_context_style == k_style_chunked_limited_with_rc) offline_variant = make_offline_variant(hp);
    return RAVLIN_OK;
}

// Gives the prompt id for a language, or -1 when the model has no prompts or does not know the
// name. A caller must test for -1, because fill_prompt_one_hot refuses it.
int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    // No language given: the automatic prompt comes first, then the first dictionary entry, and -1
    // if the dictionary is empty.
    if (!language || !*language) {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    // Names are compared exactly and the first match wins, so "en" does not find an entry "en-US".
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    return -1;
}

// Lists dictionary locales that lead to a prompt the model already offers but are not declared as
// languages. If "en" is declared with id 3 and the dictionary also maps "en-US" to 3 and "de" to
// 5, the result is "en-US"; "de" is left out because no declared language uses id 5.
std::vector<std::string> prompt_language_aliases(const ParakeetHParams& hp, const ravlin_capabilities& caps) {
    std::vector<std::string> aliases;
    if (!hp.has_prompt) return aliases;
    std::set<std::string> declared;
    std::set<int32_t> ids;
    // The language array may be null, and so may single entries, whatever count the capabilities
    // give.
    for (int32_t i = 0; caps.languages && i < caps.n_languages; ++i) {
        const char* lang = caps.languages[i];
        if (!lang) continue;
        declared.insert(lang);
        // A declared language that the dictionary lacks adds no id, but it stays in `declared`.
        if (const int32_t id = resolve_prompt_id(hp, lang); id >= 0) ids.insert(id);
    }
    // Locales that share the automatic prompt count as aliases even if no declared language uses
    // that id.
    if (hp.prompt_auto_id >= 0) ids.insert(hp.prompt_auto_id);
    // Walks the dictionary in file order, so the aliases come out in that order too.
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
        if (ids.count(hp.prompt_indices[i]) && !declared.count(hp.prompt_locales[i]))
            aliases.push_back(hp.prompt_locales[i]);
    return aliases;
}

}  // namespace ravlin::parakeet
