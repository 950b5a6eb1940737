/*
 * Brings model weights from a GGUF file into ggml backend buffers. allocate_weights maps the file
 * where the device can wrap host memory, places there the tensors stored exactly as declared and
 * gives the others a copied buffer; stream_tensor_data then reads or converts the data of those
 * others. load_weights runs the two in that order, and WeightStorage holds the mapping and both
 * buffers. Widening changes tensor types and so comes before allocation, while the F16 promotion
 * reads loaded values and comes after streaming. Tensor lookup and reading a single F32 tensor
 * from the file stand apart from this path.
 */
#include "runtime/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/huge_pages.h"

namespace ravlin {

// ---- File mapping ---------------------------------------------------------------

namespace {
// Writes "what: system message", or just `what` when err is 0 or has no text. A null `error` means
// the caller does not want the reason.
void set_error(std::string* error, const char* what, int err) {
    if (!error) return;
    *error = what;
    const char* sys = err ? std::strerror(err) : "";
    if (sys && *sys) *error += std::string(": ") + sys;
}
}  // namespace

// Maps a whole file read-only. The previous mapping is dropped first, so after a failure the
// object is empty and does not still show the old file.
bool MappedFile::open(const char* path, std::string* error) {
    reset();
    const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        // A null path never reaches ::open, so errno would hold some unrelated value; EINVAL
        // stands in for it.
        set_error(error, "open failed", path ? errno : EINVAL);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        set_error(error, "fstat failed", errno);
        ::close(fd);
        return false;
    }
    // mmap refuses a length of 0, and the st_size of a pipe or device does not describe content
    // that could be mapped.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        if (error) *error = "not a non-empty regular file";
        ::close(fd);
        return false;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    // The pages are read-only, so writing through `data` faults. The mapping stays valid after the
    // descriptor is closed below.
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        set_error(error, "mmap failed", errno);
        ::close(fd);
        return false;
    }
    // Read from disk, the file then lands in huge pages of the page cache
    // where the file system allows it; the advice comes before the read-ahead.
    huge_pages::advise(p, len);
    // Read-ahead is requested in pieces of 1 GiB: a 2.5 GiB file gets three calls, the last for
    // 0.5 GiB. The results are ignored because this is only a hint and loading works without it.
    constexpr size_t k_piece = size_t(1) << 30;
    for (size_t off = 0; off < len; off += k_piece)
        (void)::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(std::min(k_piece, len - off)),
                              POSIX_FADV_WILLNEED);
    ::close(fd);
    // The members are set only once every step that can fail has passed, so a non-null `data`
    // means a live mapping of `size` bytes.
    data = p;
    size = len;
    return true;
}

// Clearing the members makes a second call do nothing, which open relies on when nothing was
// mapped before.
void MappedFile::reset() noexcept {
    if (data) ::munmap(data, static_cast<size_t>(size));
    data = nullptr;
    size = 0;
}

namespace load_common {

// The order matters: mapped_buffer wraps addresses inside the file's mapping, so it has to go
// before file.reset() unmaps them.
void WeightStorage::reset() noexcept {
    safe_buffer_free(mapped_buffer);
    mapped_buffer = nullptr;
    safe_buffer_free(copied_buffer);
    copied_buffer = nullptr;
    file.reset();
}

bool WeightStorage::is_mapped(const ggml_tensor* t) const { return t && mapped_buffer && t->buffer == mapped_buffer; }

namespace {

constexpr double k_mib = 1024.0 * 1024.0;

// A tensor that could live in the mapping, with its address there. Candidates are gathered before
// any is placed because creating the device buffer needs the largest tensor size first.
struct Candidate {
    ggml_tensor* t;
    void* addr;
};

const char* buffer_name(ggml_backend_buffer_t b) {
    const char* n = b ? ggml_backend_buffer_name(b) : nullptr;
    return n ? n : "-";
}

// Q4_0 and Q5_0 blocks hold 32 values q * d with one F16 scale d and q in
// [-8, 7] or [-16, 15]; a Q8_0 block with the same d and the same q holds
// them unchanged.
constexpr int k_block = 32;
// Bytes per block of 32 values: 2 + 16 = 18 for Q4_0, 2 + 4 + 16 = 22 for Q5_0 and 2 + 32 = 34 for
// Q8_0.
constexpr size_t k_q4_0_bytes = 2 + k_block / 2, k_q5_0_bytes = 2 + 4 + k_block / 2, k_q8_0_bytes = 2 + k_block;

// Rewrites each block by unpacking its integers to one byte each. Nothing is rounded again, so the
// values stay exactly the same. Both buffers must hold `blocks` whole blocks of their type.
void widen_to_q8_0(ggml_type src_type, const uint8_t* src, uint8_t* dst, int64_t blocks) {
    const bool five = src_type == GGML_TYPE_Q5_0;
    const size_t src_bytes = five ? k_q5_0_bytes : k_q4_0_bytes;
    for (int64_t b = 0; b < blocks; ++b, src += src_bytes, dst += k_q8_0_bytes) {
        std::memcpy(dst, src, 2);  // the scale
        uint32_t high = 0;
        if (five) std::memcpy(&high, src + 2, 4);
        const uint8_t* low = src + (five ? 6 : 2);
        auto* q = reinterpret_cast<int8_t*>(dst + 2);
        // Byte j carries value j in its low half and value j + 16 in its high half. For Q4_0 the
        // byte 0x3A gives 10 - 8 = 2 and 3 - 8 = -5.
        for (int j = 0; j < k_block / 2; ++j) {
            int lo = low[j] & 0x0F, hi = low[j] >> 4;
            if (five) {
                // The fifth bits are stored apart: bit j belongs to value j and bit j + 16 to
                // value j + 16. A low half of 10 with its bit set is 26, and 26 - 16 gives 10.
                lo |= static_cast<int>((high >> j) & 1u) << 4;
                hi |= static_cast<int>((high >> (j + 16)) & 1u) << 4;
            }
            const int offset = five ? 16 : 8;
            q[j] = static_cast<int8_t>(lo - offset);
            q[j + k_block / 2] = static_cast<int8_t>(hi - offset);
        }
    }
}

}  // namespace

// Converts n elements between types and returns false without a message when there is no route,
// leaving the report to the caller. `dst` must have room for n elements of dst_type; `scratch` is
// working space that callers can reuse between calls.
bool convert_elements(ggml_type src_type, const void* src, ggml_type dst_type, void* dst, int64_t n,
                      std::vector<float>& scratch) {
    // This route has to come first, because the general one below goes through floats and refuses
    // Q8_0 as a target.
    if (dst_type == GGML_TYPE_Q8_0 && (src_type == GGML_TYPE_Q4_0 || src_type == GGML_TYPE_Q5_0)) {
        if (n % k_block != 0) return false;
        widen_to_q8_0(src_type, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), n / k_block);
        return true;
    }
    const ggml_type_traits* st = ggml_get_type_traits(src_type);
    // An F32 source is copied as it is and needs no to_float; any other source type without one
    // cannot be read.
    if (src_type != GGML_TYPE_F32 && (!st || !st->to_float)) return false;
    if (dst_type != GGML_TYPE_F32 && dst_type != GGML_TYPE_F16 && dst_type != GGML_TYPE_BF16) return false;
    float* f = static_cast<float*>(dst);
    // For an F32 target the floats are written straight into dst. The half-width targets need an
    // intermediate row of floats, which the calls at the end narrow.
    if (dst_type != GGML_TYPE_F32) {
        scratch.resize(static_cast<size_t>(n));
        f = scratch.data();
    }
    if (src_type == GGML_TYPE_F32)
        std::memcpy(f, src, static_cast<size_t>(n) * sizeof(float));
    else
        st->to_float(src, f, n);
    if (dst_type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(f, static_cast<ggml_fp16_t*>(dst), n);
    if (dst_type == GGML_TYPE_BF16) ggml_fp32_to_bf16_row(f, static_cast<ggml_bf16_t*>(dst), n);
    return true;
}

// Names the type a matrix is widened to. A type that is returned unchanged tells
// widen_batched_matrices to leave the matrix alone.
ggml_type batched_product_type(ggml_type type) {
    return type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q5_0 ? GGML_TYPE_Q8_0 : type;
}

// Changes only the declared type and strides, so it must run before the weights are allocated. The
// file still holds the old type: allocate_weights therefore leaves these tensors out of the
// mapping, and stream_tensor_data converts them through convert_elements.
void widen_batched_matrices(const BackendPlan& plan, const std::vector<ggml_tensor*>& matrices, const char* tag) {
    if (plan.primary_kind != BackendKind::cpu) return;
    size_t widened = 0;
    uint64_t before = 0, after = 0;
    for (ggml_tensor* t : matrices) {
        // A tensor that already has data, a buffer or a view source was laid out with its old
        // strides, and changing them now would misread its memory.
        if (!t || t->data || t->buffer || t->view_src) continue;
        const ggml_type to = batched_product_type(t->type);
        if (to == t->type || t->ne[0] % ggml_blck_size(to) != 0) continue;
        // Taken before the type changes, because ggml_nbytes works from the current type and
        // strides.
        before += ggml_nbytes(t);
        t->type = to;
        // The strides must follow the new type. For ne {64, 10} in Q8_0, nb[0] is 34, nb[1] is 2 *
        // 34 = 68 and nb[2] is 680; in Q4_0 a row took 36 bytes.
        t->nb[0] = ggml_type_size(to);
        t->nb[1] = ggml_row_size(to, t->ne[0]);
        for (int d = 2; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * static_cast<size_t>(t->ne[d - 1]);
        after += ggml_nbytes(t);
        ++widened;
    }
    if (widened > 0)
        log_msg(RAVLIN_LOG_INFO, "%s: %zu matrices of batched products widened to q8_0 at load: %.1f MiB, was %.1f MiB",
                tag, widened, after / k_mib, before / k_mib);
}

// Allocates one primary-backend buffer for the tensors that have no data yet. Tensors already
// placed in a mapping keep their place, so this has to run after the mapping step. When nothing is
// left to allocate it succeeds and copied_buffer stays null.
ravlin_status allocate_copied_weights(ggml_context* weights, const BackendPlan& plan, const char* tag,
                                      WeightStorage& storage) {
    if (!weights) return RAVLIN_ERR_INVALID_ARGUMENT;
    bool needed = false;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t))
        if (!t->data && !t->view_src) {
            needed = true;
            break;
        }
    if (!needed) return RAVLIN_OK;
    // The storage has room for a single copied buffer; a second allocation would overwrite the
    // pointer to the first.
    if (storage.copied_buffer || !plan.primary) {
        log_msg(RAVLIN_LOG_ERROR, "%s: weight storage already allocated or no primary backend", tag);
        return RAVLIN_ERR_BACKEND;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(weights, plan.primary);
    if (!buf) {
        log_msg(RAVLIN_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    huge_pages::advise_buffer(buf);  // before the tensors are read in
    storage.copied_buffer = buf;
    return RAVLIN_OK;
}

// Gives every tensor a place without reading its data. `reason` steers the flow: while it is
// empty, mapping is still possible, and each obstacle fills it in. Most obstacles to mapping only
// lead to copying; a tensor the backend rejects after its buffer was made is an error.
ravlin_status allocate_weights(const char* path, const gguf_context* gguf, ggml_context* weights,
                               const BackendPlan& plan, const ravlin_model_load_params* params, const char* tag,
                               WeightStorage& storage) {
    if (!weights || !gguf || !plan.primary) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A tensor the file cannot hold fails here, before anything is allocated for it.
    std::error_code ec;
    const uint64_t file_size = path ? std::filesystem::file_size(path, ec) : 0;
    // When the size cannot be determined, this check is skipped and a short file shows up when the
    // data is read.
    if (path && !ec) {
        const uint64_t data_offset = gguf_get_data_offset(gguf);
        for (ggml_tensor* t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
            if (t->data || t->buffer || t->view_src) continue;
            const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
            if (id < 0) continue;
            const uint64_t off = gguf_get_tensor_offset(gguf, id), size = gguf_get_tensor_size(gguf, id);
            // Written as subtractions so that huge offsets from the file cannot wrap around. With
            // a file of 1000 bytes, data at 200, off 700 and size 150, the offset fits (700 <=
            // 800) but only 100 bytes remain, so the tensor is refused.
            if (data_offset > file_size || off > file_size - data_offset || size > file_size - data_offset - off) {
                log_msg(RAVLIN_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, ggml_get_name(t),
                        static_cast<size_t>(size));
                return RAVLIN_ERR_GGUF_LOAD;
            }
        }
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(plan.primary);
    std::string reason;
    if (params && params->no_mmap) {
        reason = "memory mapping disabled";
    } else if (env::flag("RAVLIN_NO_MMAP")) {
        reason = "memory mapping disabled";
    } else if (!MappedFile::supported()) {
        reason = "memory mapping unsupported on this platform";
    } else if (!dev) {
        reason = "device keeps weights in its own memory";
    } else {
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(dev, &props);
        // This ggml's capability record ends at `events`: the test is buffer_from_host_ptr alone.
        if (!props.caps.buffer_from_host_ptr ||
            (plan.primary_kind == BackendKind::metal && metal_backend_lacks_simdgroup_mm(plan.primary, dev)))
            reason = "device keeps weights in its own memory";
    }
    size_t mapped_count = 0, misaligned = 0, converted = 0;
    uint64_t mapped_bytes = 0;
    if (reason.empty()) {
        std::string err;
        if (!storage.file.open(path, &err)) {
            log_msg(RAVLIN_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", tag, path ? path : "(null)",
                    err.c_str());
            reason = "memory mapping failed";
        }
    }
    if (reason.empty()) {
        const uint64_t data_offset = gguf_get_data_offset(gguf);
        std::vector<Candidate> cands;
        size_t max_bytes = 0;
        // Both values are unsigned, so data_size would wrap to a huge number if the file were
        // shorter than its data offset.
        if (storage.file.size >= data_offset) {
            const uint64_t data_size = storage.file.size - data_offset;
            for (ggml_tensor* t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
                if (t->data || t->buffer || t->view_src) continue;
                const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
                if (id < 0) continue;
                const size_t nbytes = ggml_nbytes(t);
                // Mapped bytes are used as they lie in the file, so type, size and layout must all
                // match the declaration. A matrix widened from Q4_0 to Q8_0 ends up here and is
                // copied instead.
                if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != nbytes ||
                    !ggml_is_contiguous(t)) {
                    ++converted;
                    continue;
                }
                const uint64_t off = gguf_get_tensor_offset(gguf, id);
                if (off > data_size || nbytes > data_size - off) continue;
                cands.push_back({t, static_cast<char*>(storage.file.data) + data_offset + off});
                max_bytes = std::max(max_bytes, nbytes);
            }
        }
        if (cands.empty()) {
            storage.file.reset();
            reason = "no tensor is stored as-is in the file";
        } else {
            // The whole file is wrapped, not just its data section, so the buffer starts at the
            // page-aligned address mmap returned. max_bytes tells the device the largest single
            // tensor it will hold.
            ggml_backend_buffer_t buf =
                ggml_backend_dev_buffer_from_host_ptr(dev, storage.file.data, storage.file.size, max_bytes);
            if (!buf) {
                log_msg(RAVLIN_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead", tag,
                        ggml_backend_dev_name(dev));
                storage.file.reset();
                reason = "device could not wrap the mapping";
            } else {
                const size_t align = ggml_backend_buffer_get_alignment(buf);
                for (const Candidate& c : cands) {
                    // The absolute address is tested, not the offset in the file. With an
                    // alignment of 32, an address ending in 0x40 passes and one ending in 0x50
                    // does not; that tensor keeps no data pointer and is copied later.
                    if (align > 1 && reinterpret_cast<uintptr_t>(c.addr) % align != 0) {
                        ++misaligned;
                        continue;
                    }
                    const size_t nbytes = ggml_nbytes(c.t);
                    // A different allocation size means the backend wants padding or a layout of
                    // its own, which the bytes in the file do not provide.
                    if (ggml_backend_buffer_get_alloc_size(buf, c.t) != nbytes) {
                        ++converted;
                        continue;
                    }
                    if (ggml_backend_tensor_alloc(buf, c.t, c.addr) != GGML_STATUS_SUCCESS) {
                        log_msg(RAVLIN_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", tag,
                                ggml_backend_dev_name(dev), ggml_get_name(c.t));
                        // Some tensors may already point into this buffer, so the storage takes it
                        // over before the error return and its reset releases the buffer and the
                        // mapping in the right order.
                        storage.mapped_buffer = buf;
                        return RAVLIN_ERR_BACKEND;
                    }
                    ++mapped_count;
                    mapped_bytes += nbytes;
                }
                if (mapped_count > 0) {
                    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
                    storage.mapped_buffer = buf;
                } else {
                    // No tensor was placed, so the mapping would serve no purpose. The buffer goes
                    // first because it refers to the mapped memory.
                    safe_buffer_free(buf);
                    storage.file.reset();
                    reason = misaligned > 0 ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
                }
            }
        }
    }
    // Picks up whatever is still without data: everything if mapping was ruled out, otherwise the
    // converted, misaligned or skipped tensors.
    if (ravlin_status st = allocate_copied_weights(weights, plan, tag, storage); st != RAVLIN_OK) return st;
    size_t copied_count = 0;
    uint64_t copied_bytes = 0;
    if (storage.copied_buffer)
        for (ggml_tensor* t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t))
            if (t->buffer == storage.copied_buffer) {
                ++copied_count;
                copied_bytes += ggml_nbytes(t);
            }
    // `reason` is reported only when nothing was mapped; when both buffers are in use, the
    // counters explain why some tensors were copied.
    if (mapped_count == 0) {
        log_msg(RAVLIN_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", tag, copied_bytes / k_mib,
                buffer_name(storage.copied_buffer), reason.c_str());
    } else if (copied_count == 0) {
        log_msg(RAVLIN_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", tag, mapped_bytes / k_mib,
                buffer_name(storage.mapped_buffer));
    } else {
        char detail[96];
        if (converted > 0 && misaligned > 0)
            std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", converted, misaligned);
        else
            std::snprintf(detail, sizeof detail, "%s", misaligned > 0 ? "misaligned in the file" : "converted at load");
        log_msg(RAVLIN_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", tag,
                mapped_bytes / k_mib, buffer_name(storage.mapped_buffer), copied_count, copied_bytes / k_mib, detail);
    }
    return RAVLIN_OK;
}

// Fills the tensors that were given a buffer outside the mapping, so it must follow allocation. A
// matching tensor is read as it is and a differing one is converted. It stops at the first
// failure, and tensors filled before that keep their data.
ravlin_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights, const char* tag,
                                 const WeightStorage* storage, const ElementConverter& convert) {
    if (!path || !gguf || !weights) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log_msg(RAVLIN_LOG_ERROR, "%s: failed to reopen %s for tensor data", tag, path);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    constexpr size_t k_staging_max = size_t(16) << 20;
    std::vector<char> staging, raw, conv;  // reused from tensor to tensor
    std::vector<float> scratch;
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        // Mapped tensors already see the file's bytes, and their pages are read-only, so reading
        // into them would fault.
        if (storage && storage->mapped_buffer && t->buffer == storage->mapped_buffer) continue;
        if (!t->buffer || t->view_src) continue;  // nothing placed for it
        const char* name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) {
            log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", tag, name);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        const size_t nbytes = ggml_nbytes(t);
        const ggml_type ftype = gguf_get_tensor_type(gguf, id);
        const size_t fbytes = gguf_get_tensor_size(gguf, id);
        const bool same_layout = ftype == t->type && fbytes == nbytes;
        if (!same_layout) {
            // Another type or size in the file: convert where ggml can, never read raw.
            const int64_t fblck = ggml_blck_size(ftype);
            const size_t ftsize = ggml_type_size(ftype);
            // The file's bytes must account for exactly the declared number of elements: 64
            // elements in Q4_0 are 64 / 32 * 18 = 36 bytes. Otherwise the conversion would read
            // past `raw` or leave data over.
            const bool count_ok = fblck > 0 && ftsize > 0 && ggml_nelements(t) % fblck == 0 &&
                                  fbytes == static_cast<size_t>(ggml_nelements(t) / fblck) * ftsize;
            // Equal types with different sizes mean the shapes disagree, which no conversion can
            // settle. The converters write one dense run of elements, hence the demand for a
            // contiguous tensor.
            if (ftype == t->type || !count_ok || !ggml_is_contiguous(t)) {
                log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" holds %zu bytes of %s in the file, but %zu bytes of %s are declared",
                        tag, name, fbytes, ggml_type_name(ftype), nbytes, ggml_type_name(t->type));
                return RAVLIN_ERR_GGUF_LOAD;
            }
        }
        // Seeks for each tensor, since mapped tensors leave gaps and the context's order need not
        // be the order in the file.
        if (!in.seekg(static_cast<std::streamoff>(data_offset + gguf_get_tensor_offset(gguf, id)))) {
            log_msg(RAVLIN_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        auto short_read = [&] {
            log_msg(RAVLIN_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, name, same_layout ? nbytes : fbytes);
            return RAVLIN_ERR_GGUF_LOAD;
        };
        if (!same_layout) {
            raw.resize(fbytes);
            conv.resize(nbytes);
            if (!in.read(raw.data(), static_cast<std::streamsize>(fbytes))) return short_read();
            // The caller's converter gets the first try when there is one. If it returns false,
            // convert_elements starts again from the same raw bytes.
            const bool converted =
                (convert && convert(ftype, raw.data(), t->type, conv.data(), ggml_nelements(t))) ||
                convert_elements(ftype, raw.data(), t->type, conv.data(), ggml_nelements(t), scratch);
            if (!converted) {
                log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" is %s in the file but declared %s, and cannot be converted",
                        tag, name, ggml_type_name(ftype), ggml_type_name(t->type));
                return RAVLIN_ERR_GGUF_LOAD;
            }
            ggml_backend_tensor_set(t, conv.data(), 0, nbytes);
            continue;
        }
        ggml_backend_buffer_t buf = t->buffer;
        ggml_backend_dev_t bdev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buf));
        // Host memory outside a GPU device takes the file's bytes directly, which saves a copy.
        // Any other buffer is filled through the staging area and the backend's own set call.
        if (ggml_backend_buffer_is_host(buf) && !device_is_gpu_kind(bdev)) {
            if (!in.read(static_cast<char*>(t->data), static_cast<std::streamsize>(nbytes))) return short_read();
            continue;
        }
        const size_t need = std::min(nbytes, k_staging_max);
        // Grows by doubling, capped at 16 MiB, so a run of slightly larger tensors does not
        // reallocate each time: from 6 MiB, a tensor of 7 MiB takes it to 12 MiB.
        if (staging.size() < need) staging.resize(std::max(need, std::min(k_staging_max, staging.size() * 2)));
        // A 40 MiB tensor goes over in pieces of 16, 16 and 8 MiB. `done` is both the progress and
        // the offset inside the tensor.
        for (size_t done = 0; done < nbytes;) {
            const size_t n = std::min(staging.size(), nbytes - done);
            if (!in.read(staging.data(), static_cast<std::streamsize>(n))) return short_read();
            ggml_backend_tensor_set(t, staging.data(), done, n);
            done += n;
        }
    }
    return RAVLIN_OK;
}

// Allocation comes first because streaming skips tensors without a buffer. On failure the storage
// keeps what it was given so far, and its reset releases that.
ravlin_status load_weights(const char* path, const gguf_context* gguf, ggml_context* weights, const BackendPlan& plan,
                           const ravlin_model_load_params* params, const char* tag, WeightStorage& storage) {
    if (ravlin_status st = allocate_weights(path, gguf, weights, plan, params, tag, storage); st != RAVLIN_OK) return st;
    return stream_tensor_data(path, gguf, weights, tag, &storage);
}

// Makes F32 copies of loaded F16 weights in a context and buffer of their own and points each
// target at its copy. Both are handed over through the out parameters and must live as long as the
// targets are used. On other backends, or with no slots, it succeeds and leaves the out parameters
// untouched.
ravlin_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                                const char* tag, ggml_context** out_ctx,
                                                ggml_backend_buffer_t* out_buffer) {
    if (plan.primary_kind != BackendKind::cpu || !plan.primary || slots.empty()) return RAVLIN_OK;
    // All slots are checked before anything is created, so a bad one cannot leave half of the
    // targets switched.
    for (const auto& s : slots)
        if (!s.target || !s.source || s.source->type != GGML_TYPE_F16 || !s.source->buffer) {
            log_msg(RAVLIN_LOG_ERROR, "%s: conv_pw promotion needs loaded F16 sources", tag);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    // no_alloc is set, so the context needs space for tensor metadata only; the values go into the
    // backend buffer allocated below.
    ggml_init_params ip{slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> made;
    for (const auto& s : slots) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(s.source), s.source->ne);
        if (!t) {
            ggml_free(ctx);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(s.source));
        made.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (!buf) {
        log_msg(RAVLIN_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", tag);
        ggml_free(ctx);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    huge_pages::advise_buffer(buf);
    const ggml_type_traits* tr = ggml_get_type_traits(GGML_TYPE_F16);
    // No target has been changed yet, so giving up here still succeeds and the model goes on with
    // its F16 weights.
    if (!tr || !tr->to_float) {
        log_msg(RAVLIN_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", tag);
        safe_buffer_free(buf);
        ggml_free(ctx);
        return RAVLIN_OK;
    }
    std::vector<char> host;
    std::vector<float> f32;
    for (size_t i = 0; i < slots.size(); ++i) {
        const size_t nb = ggml_nbytes(slots[i].source);
        const int64_t n = ggml_nelements(slots[i].source);
        if (host.size() < nb) host.resize(nb);
        if (f32.size() < static_cast<size_t>(n)) f32.resize(static_cast<size_t>(n));
        // Values travel through host vectors with the backend's get and set calls, so the code
        // does not depend on reading tensor memory directly. The vectors only grow, and nb and n
        // limit each transfer to the current tensor.
        ggml_backend_tensor_get(slots[i].source, host.data(), 0, nb);
        tr->to_float(host.data(), f32.data(), n);
        ggml_backend_tensor_set(made[i], f32.data(), 0, static_cast<size_t>(n) * sizeof(float));
        *slots[i].target = made[i];
    }
    if (out_ctx) *out_ctx = ctx;
    if (out_buffer) *out_buffer = buf;
    log_msg(RAVLIN_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", tag, slots.size());
    return RAVLIN_OK;
}

// Copies the values out of the tensor's buffer, so the data must already be loaded. A null tensor
// or one of another type gives an empty vector and no message.
std::vector<float> loaded_f32_values(const ggml_tensor* t) {
    std::vector<float> v;
    if (!t || t->type != GGML_TYPE_F32) return v;
    v.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Reads one F32 tensor straight from the file, without a ggml tensor or backend. Returns 0 on
// success, 1 when the tensor is absent, 2 for another type, 3 for a wrong size and 4 when reading
// fails. Only 1 comes without a message, so callers can treat the tensor as optional. `out` is
// empty after any failure.
int read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name, size_t expected,
                            const char* tag, std::vector<float>& out) {
    out.clear();
    const int64_t id = gguf && name ? gguf_find_tensor(gguf, name) : -1;
    if (id < 0) return 1;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name, int(type), 0);
        return 2;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    if (size == 0 || size % sizeof(float) != 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, size, sizeof(float));
        return 3;
    }
    // An `expected` of 0 accepts any element count; otherwise a tensor of 320 bytes passes only
    // for 80.
    if (expected != 0 && expected != size / sizeof(float)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name, size / sizeof(float),
                expected);
        return 3;
    }
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) {
        log_msg(RAVLIN_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", tag, path ? path : "(null)", name);
        return 4;
    }
    if (!in.seekg(static_cast<std::streamoff>(gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id)))) {
        log_msg(RAVLIN_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
        return 4;
    }
    out.resize(size / sizeof(float));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    const size_t got = static_cast<size_t>(in.gcount());
    if (!in || got < size) {
        log_msg(RAVLIN_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got, size);
        out.clear();
        return 4;
    }
    return 0;
}

}  // namespace load_common

namespace weights {

// Looks a tensor up and checks presence, type and extents in that order, logging the first
// mismatch and returning null. The tensor returned still belongs to ctx.
ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& types,
                         const std::vector<int64_t>& ne, const char* tag) {
    ggml_tensor* t = ctx && name ? ggml_get_tensor(ctx, name) : nullptr;
    if (!t) {
        log_msg(RAVLIN_LOG_ERROR, "%s: missing tensor \"%s\"", tag, name ? name : "(null)");
        return nullptr;
    }
    if (std::find(types.begin(), types.end(), t->type) == types.end()) {
        std::string list;
        for (ggml_type ty : types) {
            std::string piece = list.empty() ? "" : ",";
            piece += ggml_type_name(ty);
            // Keeps the list of type names under 192 characters by dropping whole names from the
            // end, never part of one.
            if (list.size() + piece.size() >= 192) break;
            list += piece;
        }
        log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name,
                list.c_str(), ggml_type_name(t->type));
        return nullptr;
    }
    // Must come before the loops below, since a ggml tensor has only four extents to compare with.
    if (ne.empty() || ne.size() > 4) {
        log_msg(RAVLIN_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", tag, ne.size(), name);
        return nullptr;
    }
    for (size_t k = 0; k < ne.size(); ++k)
        if (t->ne[k] != ne[k]) {
            log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name, k,
                    static_cast<long long>(ne[k]), static_cast<long long>(t->ne[k]));
            return nullptr;
        }
    // Extents beyond the expected rank have to be 1: an expected {4} accepts {4, 1, 1, 1} but
    // refuses {4, 3}, which would pass if only the given extents were compared.
    for (size_t k = ne.size(); k < 4; ++k)
        if (t->ne[k] != 1) {
            log_msg(RAVLIN_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag, name, k,
                    static_cast<long long>(t->ne[k]));
            return nullptr;
        }
    return t;
}

}  // namespace weights
}  // namespace ravlin
