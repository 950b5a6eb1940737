// The legacy "silero-16k" binary model file: header, fixed geometry and tensor records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "ravlin.h"

namespace ravlin::silero_vad {

// One tensor of the legacy file: its original name, the model's name and the
// required dimensions (fastest first; n_dims 0 = a single element).
struct BinTensorSpec {
    const char* legacy_name;
    const char* model_name;
    int n_dims;
    std::array<int64_t, 3> dims;
};
extern const std::array<BinTensorSpec, 15> k_bin_tensors;

// Where the header phase found one tensor of k_bin_tensors.
struct BinRecord {
    int64_t offset = 0;
    int64_t n_elements = 1;
    int32_t type = 0;  // 0 F32, 1 F16
    bool seen = false;
};

struct BinHeader {
    uint32_t major = 0, minor = 0, patch = 0;
    std::vector<BinRecord> records;  // in k_bin_tensors order
};

// Reads and checks the header and every record: 0, or 4 after logging
// "silero_vad: invalid or unsupported Silero .bin".
ravlin_status parse_bin_header(const std::string& path, BinHeader& out);

// A context of the 15 tensor descriptors (F32, model names, no data); null when
// it cannot be created.
ggml_context* new_bin_tensor_context();

// Reads every record's data, widens F16, refuses non-finite values and uploads
// the floats into the tensors of `ctx` (already allocated): 0 or 4.
ravlin_status read_bin_tensors(const std::string& path, const std::vector<BinRecord>& records, ggml_context* ctx);

}  // namespace ravlin::silero_vad
