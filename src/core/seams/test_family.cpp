/*
 * Stands in for real model families by answering loads, sessions, runs, streams and role scoring
 * from a test's Script. Constructing a ScriptedFamily fills an Arch record with the functions
 * below, enters it in a map keyed by the record's address and registers it under a family name;
 * destruction undoes this. A call finds its family through the loader's architecture name or the
 * model's arch pointer, and most calls bump a counter before acting. The header phase copies some
 * script values into the model, while texts, statuses and probabilities are read from the script
 * at call time.
 */
#include "core/seams/test_family.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/gguf_read.h"
#include "runtime/backend.h"
#include "runtime/weights.h"

namespace ravlin::test_seams {
namespace {

// Guards the map alone. Scripts and call counts are used outside it, so a test must not change a
// script while another thread is inside a call.
std::mutex g_mutex;
// The function-local static is built on first use, so a ScriptedFamily with static storage in
// another source file can register itself whatever the initialization order.
std::map<const Arch*, ScriptedFamily*>& families() {
    static std::map<const Arch*, ScriptedFamily*> m;
    return m;
}

// The key is compared as an address and not dereferenced, so a record that is not scripted simply
// gives null. The lock ends with the lookup, so the family must outlive the call that uses the
// returned pointer.
ScriptedFamily* family_of_arch(const Arch* a) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = families().find(a);
    return it == families().end() ? nullptr : it->second;
}

// Goes through the registry, so the answer is the family whose record holds the name now.
ScriptedFamily* family_of_name(const std::string& name) { return family_of_arch(find_arch(name.c_str())); }

// No model exists yet in this phase, so the family is found by the loader's architecture name; the
// later operations on a model or session use its arch pointer instead.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    ScriptedFamily* f = family_of_name(loader.arch);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.load_header;
    const Script& s = f->script;
    // Leaves *out unwritten, even when the scripted status is RAVLIN_OK.
    if (!s.header_returns_model) return s.header_status;
    auto* m = new ScriptedModel();
    *out = m;
    // Ties the model to this family: ScriptedFamily::of looks up this address on later calls.
    m->arch = &f->record;
    m->roles = s.roles;
    m->variant = loader.variant.empty() ? s.default_variant : loader.variant;
    m->caps = s.caps;
    // Set again after the copy, because a test may have replaced caps as a whole with another size
    // in it.
    m->caps.struct_size = sizeof(ravlin_capabilities);
    m->features = s.features;
    m->turn_info = s.turn_info;
    m->labels.codes = s.langid_codes;
    m->labels.names = s.langid_codes;
    // Maps each code to its position, which is also its logit index: {"en", "de"} gives en 0 and
    // de 1. A repeated code keeps its last position.
    for (size_t i = 0; i < s.langid_codes.size(); ++i) m->labels.index[s.langid_codes[i]] = static_cast<int32_t>(i);
    m->set_language_aliases(s.aliases);
    m->tok = s.tokenizer;
    // Comes after the scripted values so the file's keys are applied to a filled model. A failed
    // read returns its own status in place of header_status, with the model already in *out.
    if (s.read_common_keys) {
        if (ravlin_status st = read_capability_kv(loader.gguf, m->caps); st != RAVLIN_OK) return st;
        if (ravlin_status st = read_languages_kv(loader.gguf, *m); st != RAVLIN_OK) return st;
    }
    return s.header_status;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    ScriptedFamily* f = family_of_name(loader.arch);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.load_weights;
    // The scripted status is returned here both for a scripted failure and when no placement is
    // wanted; only RAVLIN_OK with place_weights set goes on to open the file and create backends.
    if (f->script.weights_status != RAVLIN_OK || !f->script.place_weights) return f->script.weights_status;
    auto* m = static_cast<ScriptedModel*>(model);
    // The first field is no_alloc: gguf creates weight_ctx with tensor descriptions but no tensor
    // data, which load_common::load_weights is left to place. Both handles are stored in the
    // model, so its destructor frees them after a later step fails.
    gguf_init_params gp{true, &m->weight_ctx};
    m->weight_gguf = gguf_init_from_file(loader.path.c_str(), gp);
    if (!m->weight_gguf) return RAVLIN_ERR_GGUF_LOAD;
    if (ravlin_status st = load_common::init_backends(params.backend, params.device, "test", m->plan); st != RAVLIN_OK)
        return st;
    if (ravlin_status st = load_common::load_weights(loader.path.c_str(), m->weight_gguf, m->weight_ctx, m->plan,
                                                     &params, "test", m->weights);
        st != RAVLIN_OK)
        return st;
    m->adopt_primary_backend_name();
    return RAVLIN_OK;
}

// The session is handed out before init_status is returned, so a scripted failure still leaves the
// caller a session in *out.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    ScriptedFamily* f = ScriptedFamily::of(model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.init_context;
    auto* s = new ScriptedSession();
    *out = s;
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->n_ctx_cap = params.n_ctx;
    return f->script.init_status;
}

// Serves single runs, where the session itself is the result, and batches, where each item has its
// own. The status is left to the caller.
void fill_result(const Script& s, RecognitionResult& out) {
    out.text = s.text;
    out.raw_text = s.text;
    out.segments = s.segments;
    out.words = s.words;
    out.tokens = s.tokens;
    out.detected_language = s.detected_language;
    out.has_result = true;
}

ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params& params) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.run;
    // A hook replaces everything below, including the abort check and the result flags, so it must
    // write whatever the test expects to the session. The call has been counted by then.
    if (f->script.run_hook) return f->script.run_hook(session, samples, n, params);
    // Checked before the result is filled, so an aborted run leaves the session's earlier result
    // fields as they were.
    if (session->should_abort()) return RAVLIN_ERR_ABORTED;
    fill_result(f->script, *session);
    session->truncated = f->script.truncated;
    session->repetition = f->script.repetition;
    // The result is filled even when this status is an error, which lets a test pair a failure
    // with partial output.
    return f->script.run_status;
}

// Every item gets the same scripted result. run_status goes into each item while the batch itself
// returns RAVLIN_OK, so a scripted failure shows up per item. Earlier batch results are cleared
// first, and n of 0 leaves the list empty.
ravlin_status run_batch(ravlin_session* session, const float* const*, const int*, int n, const ravlin_run_params&) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.run_batch;
    session->batch_results.clear();
    for (int i = 0; i < n; ++i) {
        ravlin_session::ResultSet r;
        fill_result(f->script, r);
        r.status = f->script.run_status;
        session->batch_results.push_back(std::move(r));
    }
    return RAVLIN_OK;
}

ravlin_status run_validate(ravlin_session* session, const ravlin_run_params& params) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.run_validate;
    return f->script.run_validate_hook ? f->script.run_validate_hook(session, params) : RAVLIN_OK;
}

ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params& params,
                              const ravlin_stream_params& stream) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    return f->script.stream_validate_hook ? f->script.stream_validate_hook(session, params, stream) : RAVLIN_OK;
}

ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params& params,
                           const ravlin_stream_params& stream) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.stream_begin;
    auto* s = static_cast<ScriptedSession*>(session);
    // Cleared before the hook runs, so text selection and timing restart with each stream and a
    // begin hook sees zeros.
    s->stream_feeds = 0;
    s->stream_samples = 0;
    return f->script.stream_begin_hook ? f->script.stream_begin_hook(session, params, stream) : RAVLIN_OK;
}

// Updates the session's text even when the caller passes no update; only the times need one.
void publish_stream_text(ScriptedSession* s, const std::string& text, ravlin_stream_update* update) {
    s->text = text;
    s->raw_text = text;
    s->stream.has_text = 1;
    if (!update) return;
    // At 16 kHz one millisecond is 16 samples: 8000 samples give 500 ms, and a remainder below 16
    // is dropped.
    update->input_ms = s->stream_samples / 16;
    update->buffered_ms = update->input_ms;
}

ravlin_status stream_feed(ravlin_session* session, const float* samples, int n, ravlin_stream_update* update) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.stream_feed;
    // A feed hook bypasses the counters below, so stream_samples and stream_feeds stay put unless
    // the hook moves them.
    if (f->script.stream_feed_hook) return f->script.stream_feed_hook(session, samples, n, update);
    auto* s = static_cast<ScriptedSession*>(session);
    // Added before publishing so that the reported time includes this feed.
    s->stream_samples += n;
    const auto& texts = f->script.stream_texts;
    // The empty check also protects size() - 1, which is unsigned and would wrap. With two texts,
    // feeds 0, 1 and 2 pick entries 0, 1 and 1. Without texts, neither the session text nor the
    // update is touched.
    if (!texts.empty()) publish_stream_text(s, texts[std::min<size_t>(s->stream_feeds, texts.size() - 1)], update);
    ++s->stream_feeds;
    return RAVLIN_OK;
}

ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.stream_finalize;
    if (f->script.stream_finalize_hook) return f->script.stream_finalize_hook(session, update);
    auto* s = static_cast<ScriptedSession*>(session);
    // With an empty stream_final the session's current text is published again, which still
    // refreshes the update's times.
    publish_stream_text(s, f->script.stream_final.empty() ? s->text : f->script.stream_final, update);
    // Must follow publish_stream_text, which sets input_ms; everything received then counts as
    // committed.
    if (update) update->committed_ms = update->input_ms;
    return RAVLIN_OK;
}

void stream_reset(ravlin_session* session) {
    ScriptedFamily* f = ScriptedFamily::of(session->model);
    if (!f) return;
    ++f->calls.stream_reset;
    if (f->script.stream_reset_hook) f->script.stream_reset_hook(session);
}

bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind) {
    ScriptedFamily* f = ScriptedFamily::of(model);
    // The bounds match the three lists of accepted_ext; any other slot is refused rather than
    // indexed.
    if (!f || slot < 0 || slot > 2) return false;
    for (uint32_t k : f->script.accepted_ext[slot])
        if (k == kind) return true;
    return false;
}

// Role tables.
int32_t vad_frame_samples(const ravlin_model* m) {
    ScriptedFamily* f = ScriptedFamily::of(m);
    return f ? f->script.vad_frame_samples : 512;
}
ravlin_vad_session* vad_new_session() { return new ScriptedVadSession(); }
void vad_reset(ravlin_vad_session*) {}
ravlin_status vad_score(ravlin_vad_session* s, const float*, int n_frames, float* out) {
    ScriptedFamily* f = ScriptedFamily::of(s->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.vad_score;
    // An abort leaves out unwritten, though the call is still counted.
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    for (int i = 0; i < n_frames; ++i) out[i] = f->script.vad_prob;
    return RAVLIN_OK;
}

// Returns the copy taken in load_header, so editing the script after loading does not change it.
// The cast requires a model created by that function. langid_labels follows the same pattern.
const TurnModelInfo& turn_info(const ravlin_model* m) { return static_cast<const ScriptedModel*>(m)->turn_info; }
ravlin_turn_session* turn_new_session() { return new ScriptedTurnSession(); }
ravlin_status turn_score_clip(ravlin_turn_session* s, const float*, int64_t, float* out) {
    ScriptedFamily* f = ScriptedFamily::of(s->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.turn_score;
    *out = f->script.turn_prob;
    return RAVLIN_OK;
}
void turn_reset(ravlin_turn_session*) {}
ravlin_status turn_step(ravlin_turn_session* s, const float*, int n_frames, float* turn_out, float* speech_out) {
    ScriptedFamily* f = ScriptedFamily::of(s->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ++f->calls.turn_score;
    for (int i = 0; i < n_frames; ++i) {
        turn_out[i] = f->script.turn_prob;
        // The speech output is optional, whereas turn_out must hold n_frames values.
        if (speech_out) speech_out[i] = f->script.vad_prob;
    }
    return RAVLIN_OK;
}

const LangidLabels& langid_labels(const ravlin_model* m) { return static_cast<const ScriptedModel*>(m)->labels; }
ravlin_langid_session* langid_new_session() { return new ScriptedLangidSession(); }
ravlin_status langid_run(ravlin_langid_session* s, const float*, int, std::vector<float>& logits) {
    ScriptedFamily* f = ScriptedFamily::of(s->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    logits = f->script.langid_logits;
    return RAVLIN_OK;
}

int32_t diarize_max_speakers(const ravlin_model* m) {
    ScriptedFamily* f = ScriptedFamily::of(m);
    return f ? f->script.diarize_speakers : 0;
}
ravlin_diarize_session* diarize_new_session() { return new ScriptedDiarizeSession(); }
ravlin_status diarize_fill(ravlin_diarize_session* s, DiarizeProbs& out) {
    ScriptedFamily* f = ScriptedFamily::of(s->model);
    if (!f) return RAVLIN_ERR_NOT_IMPLEMENTED;
    out.n_speakers = f->script.diarize_speakers;
    out.probs = f->script.diarize_probs;
    // Values are frame-major, so 6 values for 2 speakers make 3 frames; 7 values also make 3. Zero
    // speakers give 0 frames instead of a division by zero.
    out.n_frames = out.n_speakers > 0 ? static_cast<int32_t>(out.probs.size() / out.n_speakers) : 0;
    out.frame_ms = f->script.diarize_frame_ms;
    return RAVLIN_OK;
}
ravlin_status diarize_run(ravlin_diarize_session* s, const float*, int, const ravlin_diarize_params&, DiarizeProbs& out) {
    return diarize_fill(s, out);
}
ravlin_status diarize_stream_begin(ravlin_diarize_session*, const ravlin_diarize_params&) { return RAVLIN_OK; }
ravlin_status diarize_stream_feed(ravlin_diarize_session* s, const float*, int, DiarizeProbs& out) {
    return diarize_fill(s, out);
}
// Adds nothing to the block, so scripted streaming output comes from the feeds alone.
ravlin_status diarize_stream_flush(ravlin_diarize_session*, DiarizeProbs&) { return RAVLIN_OK; }
void diarize_stream_reset(ravlin_diarize_session*) {}

}  // namespace

const VadOps ScriptedFamily::k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score, nullptr};
// Slots are positional. This table fills clip scoring and leaves reset and step null; the
// streaming table below does the reverse.
const TurnOps ScriptedFamily::k_turn_clip_ops = {turn_info, turn_new_session, turn_score_clip, nullptr, nullptr, nullptr};
const TurnOps ScriptedFamily::k_turn_stream_ops = {turn_info, turn_new_session, nullptr, turn_reset, turn_step, nullptr};
const LangidOps ScriptedFamily::k_langid_ops = {langid_labels, langid_new_session, langid_run};
const DiarizeOps ScriptedFamily::k_diarize_ops = {diarize_max_speakers, diarize_new_session, nullptr,
                                                  diarize_run, diarize_stream_begin, diarize_stream_feed,
                                                  diarize_stream_flush, diarize_stream_reset};

// Both handles stay null unless load_weights opened the file, so a model loaded without placement
// has nothing to free here.
ScriptedModel::~ScriptedModel() {
    // The weight context goes first, then the base frees storage and backends.
    if (weight_ctx) ggml_free(weight_ctx);
    if (weight_gguf) gguf_free(weight_gguf);
}

ScriptedFamily::ScriptedFamily(const char* name) : name_(name) {
    // Points into name_, so the string must stay unchanged while the record is registered.
    record.name = name_.c_str();
    record.load_header = load_header;
    record.load_weights = load_weights;
    record.init_context = init_context;
    record.run = run;
    record.run_batch = run_batch;
    record.run_validate = run_validate;
    record.stream_validate = stream_validate;
    record.stream_begin = stream_begin;
    record.stream_feed = stream_feed;
    record.stream_finalize = stream_finalize;
    record.stream_reset = stream_reset;
    record.accepts_ext_kind = accepts_ext_kind;
    // The stream policy the records of the streaming families declare.
    if (name_ == "parakeet") record.stable_prefix = StablePrefix::token_entries;
    if (name_ == "moonshine_streaming") record.stable_prefix = StablePrefix::common_beginning;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Entered before register_arch so that a load which finds the record also finds its
        // family.
        families()[&record] = this;
    }
    // Keeps the record that held the name, or null, for the destructor to put back. Families
    // sharing a name must therefore be destroyed in reverse order of construction.
    previous_ = register_arch(&record);
}

ScriptedFamily::~ScriptedFamily() {
    // The name is given back before the map entry goes, the reverse of construction, so the
    // registry does not offer a record whose family is already gone.
    if (previous_)
        register_arch(previous_);
    else
        unregister_arch(name_.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    families().erase(&record);
}

ScriptedFamily* ScriptedFamily::of(const ravlin_model* model) {
    // Null for a null model and for one whose record is not in the map, which callers turn into an
    // error or a default.
    return model ? family_of_arch(model->arch) : nullptr;
}

}  // namespace ravlin::test_seams
