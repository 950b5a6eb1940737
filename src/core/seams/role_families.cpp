/*
 * Answers the voice activity, turn, language and diarization operation tables from a script
 * instead of a network. A RoleFamily registers its arch record, and load() writes a small GGUF
 * naming that architecture, so that library calls reach the functions here. Callbacks that get a
 * session find the script through its model, note the call there, and take their output from a
 * hook, the input samples or preset blocks. Held frames and the feed count belong to one session,
 * while the script is shared by all sessions of the family. A family must outlive the use of its
 * models.
 */
#include "core/seams/role_families.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/langid.h"
#include "gguf.h"

namespace ravlin::test_seams {
namespace {

// Guards the registry map, not the scripts. It is not recursive, so code that holds it must not
// call RoleFamily::of() or fam().
std::mutex g_mutex;
// Keyed by the address of each family's arch record. The map is built on first use, and callers
// hold g_mutex while they touch it.
std::map<const Arch*, RoleFamily*>& registry() {
    static std::map<const Arch*, RoleFamily*> m;
    return m;
}

// Throws rather than returning null, so a model whose arch is not registered, or whose family is
// already destroyed, shows up at once.
RoleFamily& fam(const ravlin_model* m) {
    RoleFamily* f = RoleFamily::of(m);
    if (!f) throw std::logic_error("no scripted role family");
    return *f;
}

// Values with a lookahead: the state keeps the frame values not yet delivered.
struct Lagged {
    std::vector<float> held;
    // Returns -1 until more than `lookahead` values are held, then the oldest one. With a
    // lookahead of 2, the inputs 0.1, 0.2, 0.3, 0.4 give -1, -1, 0.1, 0.2. With 0, each value
    // comes straight back.
    float next(float value, int32_t lookahead) {
        held.push_back(value);
        if (static_cast<int32_t>(held.size()) <= lookahead) return -1.0f;
        const float v = held.front();
        held.erase(held.begin());
        return v;
    }
};

struct VadSession : ravlin_vad_session {
    Lagged lag;
};
struct TurnSession : ravlin_turn_session {
    Lagged lag;
};
struct LangidSession : ravlin_langid_session {};
// feeds is the index of the next scripted block, so two streams on one family advance
// independently.
struct DiarizeSession : ravlin_diarize_session {
    size_t feeds = 0;
};

// ---- Voice activity ----
int32_t vad_frame_samples(const ravlin_model* m) { return fam(m).script.vad_frame; }
int32_t vad_lookahead(const ravlin_model* m) { return fam(m).script.vad_lookahead; }
ravlin_vad_session* vad_new_session() { return new VadSession(); }
// The count and the clearing come before the throw, so a test of a failing reset still finds the
// call recorded and the lag empty.
void vad_reset(ravlin_vad_session* s) {
    RoleScript& sc = fam(s->model).script;
    ++sc.vad_resets;
    static_cast<VadSession*>(s)->lag.held.clear();
    if (sc.vad_reset_throws) throw std::runtime_error("vad reset failed");
}
// The score of a frame is its first sample, delayed by the lookahead. With vad_frame 4, frame 2
// reads pcm[8]. The caller's out must have room for n_frames values.
ravlin_status vad_score(ravlin_vad_session* s, const float* pcm, int n_frames, float* out) {
    RoleScript& sc = fam(s->model).script;
    sc.vad_score_frames.push_back(n_frames);
    if (sc.vad_score_hook)
        if (ravlin_status st = sc.vad_score_hook(s, n_frames); st != RAVLIN_OK) return st;
    // Checked after the hook, so an abort the hook requests takes effect in this same call, before
    // any frame enters the lag.
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    // Timings grow by fixed amounts, which lets tests compare exact sums.
    s->encode_us += 1000;
    // The ops table decides first: without a lookahead function the scores are immediate, whatever
    // vad_lookahead the script holds.
    const int32_t la = s->model->arch->vad_ops->lookahead_frames ? sc.vad_lookahead : 0;
    for (int i = 0; i < n_frames; ++i)
        out[i] = static_cast<VadSession*>(s)->lag.next(pcm[static_cast<size_t>(i) * size_t(sc.vad_frame)], la);
    return RAVLIN_OK;
}

// ---- End of turn ----
const TurnModelInfo& turn_info(const ravlin_model* m) { return fam(m).script.turn; }
ravlin_turn_session* turn_new_session() { return new TurnSession(); }
// Without a hook, n must be at least 1, because the result is read from pcm[n - 1]. A hook
// replaces the whole answer, and the encode time is then left to it.
ravlin_status turn_score_clip(ravlin_turn_session* s, const float* pcm, int64_t n, float* out) {
    RoleScript& sc = fam(s->model).script;
    sc.clip_lengths.push_back(n);
    if (sc.clip_hook) return sc.clip_hook(s, pcm, n, out);
    s->encode_us += 2000;
    *out = pcm[n - 1];  // the clip's last sample
    return RAVLIN_OK;
}
void turn_reset(ravlin_turn_session* s) {
    RoleScript& sc = fam(s->model).script;
    ++sc.turn_resets;
    static_cast<TurnSession*>(s)->lag.held.clear();
    if (sc.turn_reset_throws) throw std::runtime_error("turn reset failed");
}
// The turn score is the frame's first sample, undelayed. The speech score is the second sample, or
// the first when frames hold one sample, and passes through the lag.
void step_one(TurnSession& s, const RoleScript& sc, const float* frame, float* turn, float* speech) {
    *turn = frame[0];
    // The lag advances even when the caller wants no speech score, so a later call that asks for
    // one still gets the value of the right frame.
    const float v = s.lag.next(sc.turn.frame_samples > 1 ? frame[1] : frame[0], sc.turn.speech_lookahead_frames);
    if (speech) *speech = v;
}
// A hook that fails stops the call before any frame is consumed, but the frame and thread counts
// are already recorded.
ravlin_status turn_step(ravlin_turn_session* s, const float* pcm, int n_frames, float* turn_out, float* speech_out) {
    RoleScript& sc = fam(s->model).script;
    sc.step_frames.push_back(n_frames);
    sc.step_threads.push_back(s->threads);
    if (sc.step_hook)
        if (ravlin_status st = sc.step_hook(s, n_frames); st != RAVLIN_OK) return st;
    const size_t fs = static_cast<size_t>(sc.turn.frame_samples);
    for (int i = 0; i < n_frames; ++i)
        step_one(*static_cast<TurnSession*>(s), sc, pcm + size_t(i) * fs, turn_out + i, speech_out ? speech_out + i : nullptr);
    return RAVLIN_OK;
}
// Steps each session by one frame, with frames[i] and turn_out[i] belonging to sessions[i]. The
// script comes from the first session, so n must be at least 1 and all sessions must share a
// family.
ravlin_status turn_step_batch(ravlin_turn_session* const* sessions, int n, int n_threads, const float* const* frames,
                              float* turn_out, float* speech_out) {
    RoleScript& sc = fam(sessions[0]->model).script;
    sc.batch_calls.emplace_back(sessions, sessions + n);
    sc.batch_threads.push_back(n_threads);
    for (int i = 0; i < n; ++i) {
        // The hook runs once per session inside the loop. If it fails for session 2, sessions 0
        // and 1 have already advanced and their outputs are written.
        if (sc.step_hook)
            if (ravlin_status st = sc.step_hook(sessions[i], 1); st != RAVLIN_OK) return st;
        step_one(*static_cast<TurnSession*>(sessions[i]), sc, frames[i], turn_out + i, speech_out ? speech_out + i : nullptr);
    }
    return RAVLIN_OK;
}

// ---- Language identification ----
const LangidLabels& langid_labels(const ravlin_model* m) {
    RoleFamily& f = fam(m);
    if (f.script.labels_throw) throw std::runtime_error("label table unavailable");
    return f.labels;
}
ravlin_langid_session* langid_new_session() { return new LangidSession(); }
ravlin_status langid_run(ravlin_langid_session* s, const float*, int n, std::vector<float>& logits) {
    RoleScript& sc = fam(s->model).script;
    sc.langid_lengths.push_back(n);
    // The hook takes over both the logits and the status, and the fixed timings below are skipped.
    if (sc.langid_hook) return sc.langid_hook(s, n, logits);
    s->mel_us += 3000;
    s->encode_us += 4000;
    logits = sc.logits;
    return RAVLIN_OK;
}

// ---- Diarization ----
// Both diarization extensions keep their preset at the same place.
void note_params(RoleScript& sc, const ravlin_diarize_params& p) {
    sc.seen_ext.push_back(p.ext);
    // A preset of -1 records that the call came without an extension.
    sc.seen_presets.push_back(p.ext ? static_cast<const ravlin_sortformer_diarize_ext*>(p.ext)->preset : -1);
}
int32_t diarize_max_speakers(const ravlin_model* m) { return fam(m).script.max_speakers; }
ravlin_diarize_session* diarize_new_session() { return new DiarizeSession(); }
ravlin_status diarize_validate(const ravlin_diarize_params& p) {
    // The validator sees no session; the scripted families are found through the registry.
    std::lock_guard<std::mutex> lock(g_mutex);
    // Walks the families in the order of their record addresses and stops at the first one with a
    // hook, so families after it do not count the call. The hook runs with g_mutex held and must
    // not look up a family.
    for (auto& [arch, f] : registry()) {
        ++f->script.validate_calls;
        if (f->script.validate_hook) return f->script.validate_hook(p);
    }
    return RAVLIN_OK;
}
ravlin_status diarize_run(ravlin_diarize_session* s, const float*, int, const ravlin_diarize_params& p,
                          DiarizeProbs& out) {
    // The call and its parameters are noted before the hook, so runs that fail are counted too.
    RoleScript& sc = fam(s->model).script;
    ++sc.run_calls;
    note_params(sc, p);
    if (sc.diarize_hook)
        if (ravlin_status st = sc.diarize_hook(s); st != RAVLIN_OK) return st;
    s->mel_us += 1000;
    s->encode_us += 5000;
    out = sc.run_block;
    return RAVLIN_OK;
}
ravlin_status diarize_stream_begin(ravlin_diarize_session* s, const ravlin_diarize_params& p) {
    RoleScript& sc = fam(s->model).script;
    ++sc.stream_begins;
    note_params(sc, p);
    // Rewinds to the first scripted block, so a second stream on the same session replays the same
    // sequence.
    static_cast<DiarizeSession*>(s)->feeds = 0;
    return RAVLIN_OK;
}
ravlin_status diarize_stream_feed(ravlin_diarize_session* s, const float*, int n, DiarizeProbs& out) {
    RoleScript& sc = fam(s->model).script;
    sc.feed_lengths.push_back(n);
    if (sc.diarize_hook)
        if (ravlin_status st = sc.diarize_hook(s); st != RAVLIN_OK) return st;
    auto& ds = *static_cast<DiarizeSession*>(s);
    // Once the scripted blocks are used up, out keeps what the caller passed in and the feed still
    // succeeds. A failing hook returns earlier without advancing feeds, so the next feed gets the
    // same block.
    if (ds.feeds < sc.feed_blocks.size()) out = sc.feed_blocks[ds.feeds];
    ++ds.feeds;
    return RAVLIN_OK;
}
ravlin_status diarize_stream_flush(ravlin_diarize_session* s, DiarizeProbs& out) {
    RoleScript& sc = fam(s->model).script;
    if (sc.diarize_hook)
        if (ravlin_status st = sc.diarize_hook(s); st != RAVLIN_OK) return st;
    out = sc.flush_block;
    return RAVLIN_OK;
}
// Leaves feeds as it is; the next begin sets it to zero.
void diarize_stream_reset(ravlin_diarize_session* s) {
    RoleScript& sc = fam(s->model).script;
    ++sc.stream_resets;
    if (sc.stream_reset_throws) throw std::runtime_error("stream reset failed");
}

}  // namespace

const VadOps RoleFamily::k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score, vad_lookahead};
// The same functions with a null lookahead entry, which vad_score reads as no delay.
const VadOps RoleFamily::k_vad_ops_no_lookahead = {vad_frame_samples, vad_new_session, vad_reset, vad_score, nullptr};
// Whole clips only: the reset and step entries are null, while the stream tables below leave the
// clip entry null instead.
const TurnOps RoleFamily::k_turn_clip_ops = {turn_info, turn_new_session, turn_score_clip, nullptr, nullptr, nullptr};
const TurnOps RoleFamily::k_turn_stream_ops = {turn_info, turn_new_session, nullptr, turn_reset, turn_step,
                                               turn_step_batch};
const TurnOps RoleFamily::k_turn_stream_ops_no_batch = {turn_info, turn_new_session, nullptr, turn_reset, turn_step,
                                                        nullptr};
const LangidOps RoleFamily::k_langid_ops = {langid_labels, langid_new_session, langid_run};
const DiarizeOps RoleFamily::k_diarize_ops = {diarize_max_speakers, diarize_new_session,  diarize_validate,
                                              diarize_run,          diarize_stream_begin, diarize_stream_feed,
                                              diarize_stream_flush, diarize_stream_reset};
// Diarization of whole recordings only, with every stream entry null.
const DiarizeOps RoleFamily::k_diarize_offline_ops = {diarize_max_speakers, diarize_new_session, diarize_validate,
                                                      diarize_run,          nullptr,             nullptr,
                                                      nullptr,              nullptr};

// Clears the recognition entries and installs a table for each role bit given. Turn defaults to
// the streaming table with batch steps.
RoleFamily::RoleFamily(const char* name, uint32_t roles) : family(name) {
    family.record.init_context = nullptr;
    family.record.run = nullptr;
    family.record.run_batch = nullptr;
    family.script.roles = roles;
    if (roles & RAVLIN_ROLE_VAD) family.record.vad_ops = &k_vad_ops;
    if (roles & RAVLIN_ROLE_TURN) family.record.turn_ops = &k_turn_stream_ops;
    if (roles & RAVLIN_ROLE_LANGUAGE_ID) family.record.langid_ops = &k_langid_ops;
    if (roles & RAVLIN_ROLE_DIARIZATION) family.record.diarize_ops = &k_diarize_ops;
    // The process id keeps parallel test processes apart, and the counter keeps families within
    // one process apart.
    static std::atomic<int> counter{0};
    dir_ = (std::filesystem::temp_directory_path() /
            ("ravlin_roles_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
               .string();
    std::filesystem::create_directories(dir_);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Registered last, so a constructor that throws while making the directory leaves no dangling
    // pointer in the map.
    registry()[&family.record] = this;
}

RoleFamily::~RoleFamily() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        registry().erase(&family.record);
    }
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Set up the script first, since labels and turn info are copied from it here. Returns null if the
// labels or the load fail. The caller owns the model; the destructor does not free it.
ravlin_model* RoleFamily::load(bool metadata_only) {
    if (build_langid_labels(script.codes, script.names, script.aliases, "scripted", labels) != RAVLIN_OK) return nullptr;
    family.script.turn_info = script.turn;
    const std::string path = dir_ + "/model.gguf";
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", family.record.name);
    gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.metadata_only = metadata_only ? 1 : 0;
    ravlin_model* m = nullptr;
    return ravlin_model_load_file(path.c_str(), &p, &m) == RAVLIN_OK ? m : nullptr;
}

// The lock covers the lookup only, so the returned pointer is good just as long as the family is
// alive.
RoleFamily* RoleFamily::of(const ravlin_model* model) {
    if (!model) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = registry().find(model->arch);
    return it == registry().end() ? nullptr : it->second;
}

DiarizeProbs diarize_block(std::vector<float> probs, int32_t n_speakers, double frame_ms) {
    DiarizeProbs b;
    b.n_speakers = n_speakers;
    // Computed before probs is moved away. Six values for 2 speakers make 3 frames; a remainder is
    // rounded down, and zero speakers give zero frames instead of a division by zero.
    b.n_frames = n_speakers > 0 ? static_cast<int32_t>(probs.size() / size_t(n_speakers)) : 0;
    b.probs = std::move(probs);
    b.frame_ms = frame_ms;
    return b;
}

}  // namespace ravlin::test_seams
