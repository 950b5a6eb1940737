#include "runtime/debug_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/env.h"
#include "ggml-backend.h"

namespace ravlin::debug {
namespace {

bool g_initialized = false;
bool g_enabled = false;
std::string g_dump_dir;
std::vector<std::string> g_name_prefix_stack;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "ravlin-debug: %s\n", buf);
}

// No byte below 32, no slash, no backslash: a file name inside the dump directory.
bool safe_piece(const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if (*p < 32 || *p == '/' || *p == '\\') return false;
    return true;
}
bool safe_name(const char* s) { return s && *s && safe_piece(s); }

const char* top_prefix() { return g_name_prefix_stack.empty() ? "" : g_name_prefix_stack.back().c_str(); }

struct Stats {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    double mean = 0.0;
};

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
    if (!f) ::close(fd);
    return f;
}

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

void push_name_prefix(const char* prefix) {
    if (g_enabled && prefix) g_name_prefix_stack.emplace_back(prefix);
}

void pop_name_prefix() {
    if (g_enabled && !g_name_prefix_stack.empty()) g_name_prefix_stack.pop_back();
}

void mark_tensor_for_dump(ggml_tensor* t) {
    if (g_enabled && t) ggml_set_output(t);
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
    if (!g_enabled) return;
    const char* shown = name ? name : "(null)";
    if (!t) return say("dump_tensor(\"%s\"): null tensor", shown);
    if (!safe_name(name)) return say("dump_tensor: rejecting unsafe name \"%s\"", shown);
    if (!safe_piece(top_prefix())) return say("dump_tensor: rejecting unsafe name prefix \"%s\"", top_prefix());
    if (t->type != GGML_TYPE_F32) return say("dump_tensor(\"%s\"): only fp32 supported, got %s", shown, ggml_type_name(t->type));
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) return say("dump_tensor(\"%s\"): tensor has 0 bytes", shown);
    if (nbytes % sizeof(float) != 0)
        return say("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", shown, nbytes);
    if (!t->buffer || !t->data) return say("dump_tensor(\"%s\"): tensor has no data", shown);
    std::vector<float> host;
    try {
        host.resize(nbytes / sizeof(float));
    } catch (const std::bad_alloc&) {
        return say("dump_tensor(\"%s\"): malloc failed for %zu bytes", shown, nbytes);
    }
    ggml_backend_tensor_get(t, host.data(), 0, nbytes);
    const Stats st = stats_of(host.data(), host.size());
    int rank = t->ne[3] != 1 ? 4 : t->ne[2] != 1 ? 3 : t->ne[1] != 1 ? 2 : 1;
    std::vector<int64_t> shape;
    for (int k = rank - 1; k >= 0; --k) shape.push_back(t->ne[k]);
    write_pair("dump_tensor", shown, std::string(top_prefix()) + name, host.data(), nbytes, name, stage, shape, st);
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
        if (!overflow && __builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) overflow = true;
    }
    if (overflow) product = -1;
    if (product != n)
        return say("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", shown, product, static_cast<long long>(n));
    const Stats st = stats_of(data, static_cast<size_t>(n));
    const std::string full = std::string(top_prefix()) + name;
    write_pair("dump_host_f32", shown, full, data, static_cast<size_t>(n) * sizeof(float), full, stage,
               std::vector<int64_t>(shape, shape + n_shape), st);
}

}  // namespace ravlin::debug
