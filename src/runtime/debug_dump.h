// Debug tensor dumps into RAVLIN_DUMP_DIR: a raw float32 file and a JSON
// description per tensor. Off (and free) unless the variable names a directory.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace ravlin::debug {

bool init();
bool enabled();
const char* dump_dir();
bool dump_all_blocks_requested();
void push_name_prefix(const char* prefix);
void pop_name_prefix();
void mark_tensor_for_dump(ggml_tensor* t);
void dump_tensor(const char* name, const ggml_tensor* t, const char* stage);
void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int n_shape, const char* stage);

}  // namespace ravlin::debug
