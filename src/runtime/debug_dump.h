// Debug tensor dumps into RAVLIN_DUMP_DIR: a raw float32 file and a JSON
// description per tensor. Off (and free) unless the variable names a directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace ravlin::debug {

bool init();
bool enabled();
const char* dump_dir();
bool dump_all_blocks_requested();
void push_name_prefix(const char* prefix);
void pop_name_prefix();
// Keeps t (and the tensor whose memory a view of it reads) as a graph output
// so its values are still there after the compute. Off: nothing, graphs unchanged.
void mark_tensor_for_dump(ggml_tensor* t);
void dump_tensor(const char* name, const ggml_tensor* t, const char* stage);
void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int n_shape, const char* stage);
// A graph input uploaded from `host` (its ggml_nelements(t) floats), dumped as
// dump_tensor would dump t but from the host copy.
void dump_input(const char* name, const ggml_tensor* t, const float* host, const char* stage);

// Called where a scheduler allocates a graph; only the test seam below acts on it.
void prepare_graph(ggml_backend_sched_t sched, ggml_cgraph* graph);

namespace test {

// Test builds: dumping switched on into `dir` for the scope (the process-wide
// decision restored after), and every dump recorded. Graph tensors marked for
// dumping are also read the moment the scheduler computes them, so each dump
// is checked against the value its tensor had when computed; a dump of a
// graph tensor that was not marked, or not computed since, is an error.
struct Record {
    std::string name;  // the file name (prefix included)
    bool host = false;  // a host array (dump_host_f32)
    bool checked = false;  // compared against the tensor as computed
    double max_diff = 0.0;
};
struct Capture {
    std::vector<Record> dumps;
    std::vector<std::string> errors;  // rejected dumps, dumps of unmarked or uncomputed tensors, stale values
    bool has(const std::string& name) const;
};
class ScopedDumps {
public:
    explicit ScopedDumps(const std::string& dir);
    ~ScopedDumps();
    ScopedDumps(const ScopedDumps&) = delete;
    ScopedDumps& operator=(const ScopedDumps&) = delete;
    const Capture& capture() const;

private:
    bool initialized_, enabled_;
    std::string dir_;
};

}  // namespace test

}  // namespace ravlin::debug
