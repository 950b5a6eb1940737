/*
 * Loads the older Silero .bin format in two passes over the file. parse_bin_header checks the
 * fixed header and walks the tensor records, noting each one's type and offset without reading its
 * data; new_bin_tensor_context then describes the tensors under the names the rest of the family
 * uses; and read_bin_tensors fills them once the caller has allocated their buffer. The table
 * k_bin_tensors ties the passes together: records are kept in its order, whatever their order in
 * the file.
 */
#include "arch/silero_vad/legacy.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include "arch/silero_vad/net.h"
#include "base/log.h"
#include "ggml-backend.h"

namespace ravlin::silero_vad {

// Dimensions run fastest first and must match the file exactly. The index of an entry is also its
// index in BinHeader::records, and unused sizes are 1, so the dimensionless head bias still counts
// as one element.
const std::array<BinTensorSpec, 15> k_bin_tensors = {{
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 1, 1}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 1}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 1}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 1, 1}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 1, 1}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 1, 1}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {1, 1, 1}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
}};

namespace {

constexpr uint32_t k_magic = 0x67676d6c;
constexpr char k_tag[] = "silero-16k";
// A file must repeat these words exactly, so no geometry has to be taken from it.
constexpr uint32_t k_geometry[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

ravlin_status bad_file() {
    log_msg(RAVLIN_LOG_ERROR, "%s: invalid or unsupported Silero .bin", k_family);
    return RAVLIN_ERR_GGUF_LOAD;
}

// Reads the file front to back and counts what remains; -1 when it cannot be opened.
class BinReader {
public:
    // Opens at the end to learn the size. On failure both counters stay at -1, which makes the
    // reads and seeks below refuse.
    explicit BinReader(const std::string& path) : in_(path, std::ios::binary | std::ios::ate) {
        if (!in_) return;
        const std::streamoff end = in_.tellg();
        in_.seekg(0);
        if (end >= 0 && in_) remaining_ = size_ = end;
    }
    bool bytes(void* dst, int64_t n) {
        if (remaining_ < 0 || remaining_ < n) return false;
        if (!in_.read(static_cast<char*>(dst), n)) return false;
        remaining_ -= n;
        return true;
    }
    bool u32(uint32_t& v) {
        if (remaining_ <= 3) return false;
        unsigned char b[4];
        if (!in_.read(reinterpret_cast<char*>(b), 4)) return false;
        remaining_ -= 4;
        // Assembled byte by byte, so the little-endian value comes out the same on any host.
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    bool skip(int64_t n) {
        // Seeking past the end of a file need not fail by itself, so the count is what keeps this
        // within it.
        if (remaining_ < n) return false;
        in_.seekg(n, std::ios::cur);
        if (!in_) return false;
        remaining_ -= n;
        return true;
    }
    bool seek(int64_t pos) {
        if (size_ < 0 || pos < 0 || pos > size_) return false;
        in_.clear();
        in_.seekg(pos);
        if (!in_) return false;
        remaining_ = size_ - pos;
        return true;
    }
    int64_t offset() { return int64_t(in_.tellg()); }
    int64_t remaining() const { return remaining_; }

private:
    std::ifstream in_;
    int64_t remaining_ = -1;
    int64_t size_ = -1;
};

bool version_ok(uint32_t major, uint32_t minor, uint32_t patch) {
    return (major == 5 && minor == 1 && patch == 2) || (major == 6 && minor == 2 && patch == 0);
}

float half_to_float(uint16_t h) { return ggml_fp16_to_fp32(ggml_fp16_t(h)); }

}  // namespace

// Accepts records in any order but requires each table entry exactly once. The result is built in
// h and moved to out at the end, so a rejected file leaves out unchanged.
ravlin_status parse_bin_header(const std::string& path, BinHeader& out) {
    BinReader r(path);
    uint32_t v = 0;
    if (!r.u32(v) || v != k_magic) return bad_file();
    if (!r.u32(v) || v != sizeof(k_tag) - 1) return bad_file();
    char tag[sizeof(k_tag) - 1];
    if (!r.bytes(tag, sizeof tag) || std::memcmp(tag, k_tag, sizeof tag) != 0) return bad_file();
    BinHeader h;
    if (!r.u32(h.major) || !r.u32(h.minor) || !r.u32(h.patch) || !version_ok(h.major, h.minor, h.patch))
        return bad_file();
    for (uint32_t want : k_geometry)
        if (!r.u32(v) || v != want) return bad_file();
    h.records.assign(k_bin_tensors.size(), BinRecord{});
    // Records run to the exact end of the file; a few trailing bytes fail as an incomplete record.
    while (r.remaining() != 0) {
        uint32_t n_dims = 0, name_len = 0, type = 0;
        if (!r.u32(n_dims) || !r.u32(name_len) || !r.u32(type)) return bad_file();
        // These limits also keep the reads below within dims[3] and name[128].
        if (n_dims > 3 || name_len < 1 || name_len > 128 || type > 1) return bad_file();
        uint32_t dims[3] = {1, 1, 1};
        for (uint32_t d = 0; d < n_dims; ++d)
            if (!r.u32(dims[d])) return bad_file();
        char name[128];
        if (!r.bytes(name, name_len)) return bad_file();
        size_t idx = k_bin_tensors.size();
        for (size_t i = 0; i < k_bin_tensors.size(); ++i) {
            const char* want = k_bin_tensors[i].legacy_name;
            // The name in the file has no terminator, so its length is compared before its bytes.
            if (std::strlen(want) == name_len && std::memcmp(want, name, name_len) == 0) {
                idx = i;
                break;
            }
        }
        if (idx == k_bin_tensors.size() || h.records[idx].seen) return bad_file();
        const BinTensorSpec& spec = k_bin_tensors[idx];
        if (int(n_dims) != spec.n_dims) return bad_file();
        BinRecord& rec = h.records[idx];
        rec.n_elements = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            if (dims[d] != spec.dims[d]) return bad_file();
            rec.n_elements *= dims[d];
        }
        // The dimensions already match the table, so this cannot overflow: 3 * 129 * 128 = 49536
        // elements take 198144 bytes as floats or 99072 as halves.
        const int64_t size = rec.n_elements * (type == 0 ? 4 : 2);
        if (size > r.remaining()) return bad_file();
        rec.seen = true;
        rec.type = int32_t(type);
        rec.offset = r.offset();
        if (rec.offset < 0 || !r.skip(size)) return bad_file();
    }
    for (const BinRecord& rec : h.records)
        if (!rec.seen) return bad_file();
    out = std::move(h);
    return RAVLIN_OK;
}

// Creates descriptors without data. The caller owns the context and must give its tensors a buffer
// before calling read_bin_tensors; null means ggml_init failed.
ggml_context* new_bin_tensor_context() {
    ggml_init_params ip{k_bin_tensors.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) return nullptr;
    for (const BinTensorSpec& spec : k_bin_tensors) {
        ggml_tensor* t = nullptr;
        // Drops the middle dimension of 1, so {256, 1, 258} becomes the two-dimensional shape that
        // the tensor table expects.
        if (std::strcmp(spec.model_name, "frontend.stft_basis") == 0)
            t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, spec.dims[0], spec.dims[2]);
        else
            t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, spec.dims[0], spec.dims[1], spec.dims[2]);
        ggml_set_name(t, spec.model_name);
    }
    return ctx;
}

// Seeks to each record because table order may differ from file order. A failure part way leaves
// the tensors before it already written, so the context must not be used then.
ravlin_status read_bin_tensors(const std::string& path, const std::vector<BinRecord>& records, ggml_context* ctx) {
    if (records.size() != k_bin_tensors.size()) return bad_file();
    BinReader r(path);
    std::vector<float> values;
    std::vector<uint16_t> halves;
    for (size_t i = 0; i < k_bin_tensors.size(); ++i) {
        const BinRecord& rec = records[i];
        ggml_tensor* t = ggml_get_tensor(ctx, k_bin_tensors[i].model_name);
        if (!t || !t->buffer || ggml_nelements(t) != rec.n_elements || !r.seek(rec.offset)) return bad_file();
        values.resize(size_t(rec.n_elements));
        if (rec.type == 0) {
            if (!r.bytes(values.data(), rec.n_elements * 4)) return bad_file();
        } else {
            halves.resize(size_t(rec.n_elements));
            if (!r.bytes(halves.data(), rec.n_elements * 2)) return bad_file();
            for (size_t k = 0; k < halves.size(); ++k) values[k] = half_to_float(halves[k]);
        }
        // A NaN or infinity in the weights would spread through the LSTM state to later frames.
        for (float x : values)
            if (!std::isfinite(x)) return bad_file();
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::silero_vad
