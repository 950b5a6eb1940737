/*
 * Writes tensors and host arrays as a raw .f32 file with a .json description beside it, into a
 * directory named by an environment variable; while dumping is off, marks and dumps return at
 * once. A tensor is marked while its graph is built, so that its memory survives the compute, and
 * is dumped afterwards. Under test::ScopedDumps a seam also keeps the values of marked tensors as
 * the scheduler computes them and compares each tensor dump with them. The state lives in plain
 * globals without a lock, so calls must not overlap between threads.
 */
#include "runtime/debug_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "ggml-backend.h"

namespace ravlin::debug {
namespace {

// Kept apart from g_enabled so that a run without the variable looks it up once and then remembers
// the answer.
bool g_initialized = false;
bool g_enabled = false;
std::string g_dump_dir;
std::vector<std::string> g_name_prefix_stack;

// The test seam's state: one marked graph tensor, and the record.
struct Mark {
    // The name at marking time, which mark_of compares with the tensor's current one.
    std::string name;
    bool computed = false;
    std::vector<float> values;  // as computed
};
// Marks are keyed by address, and an address can come back when a later graph is built, so lookups
// go through mark_of rather than straight to the map.
struct Seam {
    test::Capture capture;
    std::unordered_map<const ggml_tensor*, Mark> marks;
    std::vector<const ggml_tensor*> fresh;   // marked since the last allocation
    std::vector<const ggml_tensor*> inputs;  // marked inputs of the graph allocated last
};
// Null outside ScopedDumps. seam_mark, mark_of and seam_dump dereference it unchecked, so their
// callers test it first.
Seam* g_seam = nullptr;

// The separate declaration carries the format attribute, which lets the compiler check arguments
// against the format string. Messages longer than 1023 bytes are cut; with a seam present they
// also land in its errors, so a test sees refused dumps.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "ravlin-debug: %s\n", buf);
    if (g_seam) g_seam->capture.errors.emplace_back(buf);
}

void seam_mark(const ggml_tensor* t) {
    Mark& m = g_seam->marks[t];  // an earlier graph's tensor at the same address is forgotten
    m = Mark{};
    m.name = ggml_get_name(t);
    g_seam->fresh.push_back(t);
}

// The mark of t, unless the address now holds another tensor than the one marked.
Mark* mark_of(const ggml_tensor* t) {
    auto it = g_seam->marks.find(t);
    if (it == g_seam->marks.end()) return nullptr;
    // Marking sets the output flag, so a tensor without it, or with another name, is taken for a
    // newcomer at the old address. A tensor must therefore get its final name before it is marked.
    if (!(t->flags & GGML_TENSOR_FLAG_OUTPUT) || it->second.name != ggml_get_name(t)) return nullptr;
    return &it->second;
}

// Leaves `out` empty for a tensor it cannot read as plain contiguous floats. The size comparison
// in seam_dump then fails, so the dump is reported rather than passed unchecked.
void read_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32 && t->buffer && t->data && ggml_is_contiguous(t))
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    else
        out.clear();
}

// The scheduler's evaluation callback: marked tensors are read as soon as they
// are computed; marked graph inputs (uploaded before the compute) with the
// first marked tensor computed after their upload.
bool seam_eval(ggml_tensor* t, bool ask, void*) {
    // The scheduler calls twice per node: with ask set, true means the node's data is wanted;
    // afterwards, true means carry on. Without a seam this observes nothing and lets the compute
    // continue.
    if (!g_seam) return !ask;
    Mark* m = mark_of(t);
    if (ask) return m != nullptr;
    if (m) {
        m->computed = true;
        read_f32(t, m->values);
    }
    // Inputs are leaves, not computed nodes, so they get no callback of their own. Waiting longer
    // would risk reading memory that the allocator has handed on.
    for (const ggml_tensor* x : g_seam->inputs)
        if (Mark* leaf = mark_of(x)) {
            leaf->computed = true;
            read_f32(x, leaf->values);
        }
    g_seam->inputs.clear();  // read once, while their graph is the one computing
    return true;
}

// The seam's check of one dump of t holding `v` (`from_host`: its upload's host copy).
void seam_dump(const std::string& file, const ggml_tensor* t, const std::vector<float>& v, bool from_host) {
    test::Record r;
    r.name = file;
    r.host = from_host;
    auto fail = [&](const char* why) { g_seam->capture.errors.push_back("\"" + file + "\" " + why); };
    Mark* m = mark_of(t);
    if (!m || !m->computed) {
        // A host copy is right by construction, and a tensor outside every
        // graph (weights, caches) holds its own memory. A graph tensor must
        // be marked and computed since: else the dump may read memory its
        // graph has not written yet, or has handed to another tensor.
        const bool outside = !m && t->op == GGML_OP_NONE && !(t->flags & GGML_TENSOR_FLAG_INPUT);
        if (!from_host && !outside)
            fail(m ? "dumps a tensor that its graph has not computed"
                   : "dumps a tensor that was not marked for dumping");
    } else {
        const std::vector<float>& ref = m->values;
        r.checked = ref.size() == v.size();
        // Two NaNs at the same index count as equal; a NaN on one side clears `checked` and ends
        // the loop. Equal infinities subtract to NaN, which std::max ignores here because the
        // running maximum is its first argument.
        for (size_t i = 0; r.checked && i < v.size(); ++i) {
            if (std::isnan(v[i]) || std::isnan(ref[i])) {
                r.checked = std::isnan(v[i]) && std::isnan(ref[i]);
                continue;
            }
            r.max_diff = std::max(r.max_diff, std::fabs(static_cast<double>(v[i]) - ref[i]));
        }
        // There is no tolerance: both sides are copies of the same memory, so any difference means
        // it changed between compute and dump.
        if (!r.checked || r.max_diff > 0)
            fail(("does not hold its tensor as computed (max diff " + std::to_string(r.max_diff) + ")").c_str());
    }
    g_seam->capture.dumps.push_back(std::move(r));
}

// No byte below 32, no slash, no backslash: a file name inside the dump directory.
bool safe_piece(const char* s) {
    // Read as unsigned so that UTF-8 bytes from 128 up pass instead of comparing as negative. `s`
    // must not be null.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if (*p < 32 || *p == '/' || *p == '\\') return false;
    return true;
}
// A name must be non-empty, whereas a prefix may be empty and is checked with safe_piece alone.
bool safe_name(const char* s) { return s && *s && safe_piece(s); }

// The innermost prefix stands alone and is not joined with the outer ones. The pointer holds until
// the stack next changes.
const char* top_prefix() { return g_name_prefix_stack.empty() ? "" : g_name_prefix_stack.back().c_str(); }

struct Stats {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    double mean = 0.0;
};

// `n` must be above 0 for the mean; both callers reject empty data first. A NaN fails both
// comparisons, so it skips min and max but spoils the mean: {1, NaN, 3} gives min 1, max 3 and a
// NaN mean.
Stats stats_of(const float* v, size_t n) {
    Stats s;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (v[i] < s.min) s.min = v[i];
        if (v[i] > s.max) s.max = v[i];
        sum += v[i];
    }
    s.mean = sum / static_cast<double>(n);
    return s;
}

// JSON has no NaN or infinity, hence null. Nine significant digits are enough to restore any float
// exactly.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Opens for writing, truncating, never through a symbolic link.
FILE* open_for_write(const std::string& path, const char* mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, mode);
    // A failed fdopen does not take over the descriptor, so it is closed here.
    if (!f) ::close(fd);
    return f;
}

// `fn` and `shown` serve the messages alone. The description is started after the raw file has
// been written and closed, so a failed raw write leaves the .json untouched.
void write_pair(const char* fn, const char* shown, const std::string& file_name, const void* bytes, size_t nbytes,
                const std::string& json_name, const char* stage, const std::vector<int64_t>& shape, const Stats& st) {
    const std::string base = g_dump_dir + "/" + file_name;
    const std::string raw = base + ".f32";
    FILE* f = open_for_write(raw, "wb");
    if (!f) {
        say("%s(\"%s\"): cannot open %s for write", fn, shown, raw.c_str());
        return;
    }
    const bool ok = std::fwrite(bytes, 1, nbytes, f) == nbytes;
    // fclose flushes what fwrite buffered, so its result counts as part of the write. It stands
    // first in the condition so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        say("%s(\"%s\"): write failed for %s", fn, shown, raw.c_str());
        return;
    }
    const std::string jpath = base + ".json";
    FILE* j = open_for_write(jpath, "w");
    if (!j) {
        say("%s(\"%s\"): cannot open %s for write", fn, shown, jpath.c_str());
        return;
    }
    std::string text = "{\n  \"name\": \"" + json_name + "\",\n";
    if (stage && *stage) text += std::string("  \"stage\": \"") + stage + "\",\n";
    text += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    text += "],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
    text += "  \"min\": " + number(st.min) + ",\n  \"max\": " + number(st.max) + ",\n  \"mean\": " + number(st.mean) + ",\n";
    text += "  \"source\": { \"kind\": \"cpp\" }\n}\n";
    const bool jok = std::fwrite(text.data(), 1, text.size(), j) == text.size();
    if (std::fclose(j) != 0 || !jok) say("%s(\"%s\"): write failed for %s", fn, shown, jpath.c_str());
}

}  // namespace

// The variable is read on the first call; later changes to it have no effect. ScopedDumps sets
// g_initialized too, so an init() inside its scope keeps the test's directory.
bool init() {
    if (g_initialized) return g_enabled;
    g_initialized = true;
    g_enabled = false;
    const char* dir = env::str("RAVLIN_DUMP_DIR");
    if (!dir) return false;
    g_dump_dir = dir;
    g_enabled = true;
    std::fprintf(stderr, "ravlin-debug: dumping tensors to %s\n", dir);
    return true;
}

bool enabled() { return g_enabled; }
const char* dump_dir() { return g_enabled ? g_dump_dir.c_str() : nullptr; }
bool dump_all_blocks_requested() { return false; }

// A null prefix pushes nothing, yet a pop removes whatever is on top, so pair pops with non-null
// pushes.
void push_name_prefix(const char* prefix) {
    if (g_enabled && prefix) g_name_prefix_stack.emplace_back(prefix);
}

void pop_name_prefix() {
    if (g_enabled && !g_name_prefix_stack.empty()) g_name_prefix_stack.pop_back();
}

// Must run before the graph is allocated, since the output flag is what stops the allocator from
// reusing the memory.
void mark_tensor_for_dump(ggml_tensor* t) {
    if (!g_enabled || !t) return;
    ggml_set_output(t);
    // A view owns no memory: the allocator would reuse its source's once the
    // source's own consumers are done. Keep the source too (weights and caches
    // have their own buffers).
    for (ggml_tensor* s = t->view_src; s; s = s->view_src)
        if (!s->buffer) ggml_set_output(s);
    if (g_seam) seam_mark(t);
}

// Call this for each graph before it computes, because the callback is installed here. Computed
// nodes need no list, as the callback looks them up itself; inputs do, and they count as not
// computed until it has read them.
void prepare_graph(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    if (!g_seam || !sched || !graph) return;
    ggml_backend_sched_set_eval_callback(sched, seam_eval, nullptr);
    // The graph was built since the last allocation: its marked inputs are among the fresh marks.
    g_seam->inputs.clear();
    for (const ggml_tensor* t : g_seam->fresh)
        if (Mark* m = t->op == GGML_OP_NONE ? mark_of(t) : nullptr) {
            m->computed = false;
            g_seam->inputs.push_back(t);
        }
    g_seam->fresh.clear();
}

namespace {

// dump_tensor and dump_input: `host` holds t's values, or null to read them from t.
void write_tensor(const char* fn, const char* name, const ggml_tensor* t, const float* host, const char* stage) {
    if (!g_enabled) return;
    const char* shown = name ? name : "(null)";
    if (!t) return say("%s(\"%s\"): null tensor", fn, shown);
    if (!safe_name(name)) return say("%s: rejecting unsafe name \"%s\"", fn, shown);
    if (!safe_piece(top_prefix())) return say("%s: rejecting unsafe name prefix \"%s\"", fn, top_prefix());
    if (t->type != GGML_TYPE_F32) return say("%s(\"%s\"): only fp32 supported, got %s", fn, shown, ggml_type_name(t->type));
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) return say("%s(\"%s\"): tensor has 0 bytes", fn, shown);
    if (nbytes % sizeof(float) != 0)
        return say("%s(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", fn, shown, nbytes);
    // With a host copy the tensor needs no memory of its own: just its type, size and shape are
    // used.
    if (!host && (!t->buffer || !t->data)) return say("%s(\"%s\"): tensor has no data", fn, shown);
    std::vector<float> values;
    try {
        values.resize(nbytes / sizeof(float));
    } catch (const std::bad_alloc&) {
        return say("%s(\"%s\"): malloc failed for %zu bytes", fn, shown, nbytes);
    }
    if (host)
        std::memcpy(values.data(), host, nbytes);
    else
        ggml_backend_tensor_get(t, values.data(), 0, nbytes);
    const Stats st = stats_of(values.data(), values.size());
    // Only the outermost dimensions of size 1 are dropped, and the order is reversed because ggml
    // puts the fastest-varying dimension first. For ne = {4, 1, 3, 1} the rank is 3 and the shape
    // [3, 1, 4].
    int rank = t->ne[3] != 1 ? 4 : t->ne[2] != 1 ? 3 : t->ne[1] != 1 ? 2 : 1;
    std::vector<int64_t> shape;
    for (int k = rank - 1; k >= 0; --k) shape.push_back(t->ne[k]);
    const std::string file = std::string(top_prefix()) + name;
    // The prefix goes into the file name but not into the JSON name, unlike in dump_host_f32,
    // which uses the prefixed name for both.
    write_pair(fn, shown, file, values.data(), nbytes, name, stage, shape, st);
    // Runs even when the files could not be written, since it compares the values held in memory.
    if (g_seam) seam_dump(file, t, values, host != nullptr);
}

}  // namespace

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
    write_tensor("dump_tensor", name, t, nullptr, stage);
}

void dump_input(const char* name, const ggml_tensor* t, const float* host, const char* stage) {
    if (!g_enabled) return;
    // Refused here because write_tensor takes a null host as a request to read from the tensor.
    if (!host) return say("dump_input(\"%s\"): null data", name ? name : "(null)");
    write_tensor("dump_input", name, t, host, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int n_shape, const char* stage) {
    if (!g_enabled) return;
    const char* shown = name ? name : "(null)";
    if (!data || n <= 0) return say("dump_host_f32(\"%s\"): null data or zero elements", shown);
    if (!safe_name(name)) return say("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    if (!safe_piece(top_prefix())) return say("dump_host_f32: rejecting unsafe name prefix \"%s\"", top_prefix());
    if (!shape || n_shape < 1) return say("dump_host_f32(\"%s\"): missing shape", shown);
    long long product = 1;
    bool overflow = false;
    for (int i = 0; i < n_shape; ++i) {
        if (shape[i] < 1)
            return say("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", shown, i, static_cast<long long>(shape[i]));
        // After an overflow the loop goes on, so a later non-positive dimension is still reported
        // by its index.
        if (!overflow && __builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) overflow = true;
    }
    // `n` is positive at this point, so -1 cannot match it and the overflow ends in the mismatch
    // message.
    if (overflow) product = -1;
    if (product != n)
        return say("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", shown, product, static_cast<long long>(n));
    const Stats st = stats_of(data, static_cast<size_t>(n));
    const std::string full = std::string(top_prefix()) + name;
    write_pair("dump_host_f32", shown, full, data, static_cast<size_t>(n) * sizeof(float), full, stage,
               std::vector<int64_t>(shape, shape + n_shape), st);
    // No tensor stands behind this data, so the dump is recorded without a comparison.
    if (g_seam) {
        test::Record r;
        r.name = full;
        r.host = true;
        g_seam->capture.dumps.push_back(std::move(r));
    }
}

namespace test {

// Matches the full file name, prefix included and without extension.
bool Capture::has(const std::string& name) const {
    for (const Record& r : dumps)
        if (r.name == name) return true;
    return false;
}

// The previous settings are saved before being overwritten, and the destructor puts them back. Use
// one scope at a time: a new one replaces the current seam, and its end leaves none.
ScopedDumps::ScopedDumps(const std::string& dir)
    : initialized_(g_initialized), enabled_(g_enabled), dir_(g_dump_dir) {
    g_initialized = g_enabled = true;
    g_dump_dir = dir;
    delete g_seam;
    g_seam = new Seam;
}

ScopedDumps::~ScopedDumps() {
    delete g_seam;
    // A scheduler may still hold seam_eval after this; the null pointer turns it into a
    // pass-through.
    g_seam = nullptr;
    g_initialized = initialized_;
    g_enabled = enabled_;
    g_dump_dir = dir_;
}

// The reference is valid until this object is destroyed, so copy what is needed later.
const Capture& ScopedDumps::capture() const { return g_seam->capture; }

}  // namespace test

}  // namespace ravlin::debug
