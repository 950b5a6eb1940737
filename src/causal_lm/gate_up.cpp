// Packing of each block's projections that read the same input into one
// tensor (gate and up; q, k and v), aliased over the loaded weights where they
// lie back to back, copied otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "base/env.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/huge_pages.h"

namespace ravlin::causal_lm {

namespace {

// What one kind of packing calls itself in its messages.
struct PackKind {
    const char* fn;        // "pack_gate_up"
    const char* what;      // "gate+up"
    const char* parts;     // "gate/up"
    // Null means the aliasing cannot be turned off by a variable, because alias_blocker then skips
    // its first test.
    const char* env;       // the variable that turns aliasing off, if any
    const char* follows;   // "up does not follow gate"
    // Indexed like Entry::parts and the `rows` list of pack_rows, so all three must keep the same
    // order of parts.
    const char* const* names;  // of each part, for the shape message
    int n_parts;
};

const char* const k_gate_up_names[] = {"gate", "up"};
const char* const k_qkv_names[] = {"q", "k", "v"};
// The part order, gate then up, is also the row order of the packed tensor. A graph that splits
// the result again depends on it.
const PackKind k_gate_up{"pack_gate_up", "gate+up", "gate/up", "RAVLIN_NO_GATE_UP_ALIAS", "up does not follow gate",
                         k_gate_up_names, 2};
const PackKind k_qkv{"pack_qkv", "q+k+v", "q/k/v", nullptr, "k and v do not follow q", k_qkv_names, 3};

// One block's source tensors in packing order, and the address of the caller's pointer that
// receives the packed tensor. The sources are only read, never owned.
struct Entry {
    std::vector<ggml_tensor*> parts;
    ggml_tensor** packed = nullptr;
};

// Reasons for copying, in the order they are tested and listed.
enum Reason { disabled, other_buffers, is_view, not_contiguous, not_adjacent, split_mapping, padded, n_reasons };

std::string reason_text(const PackKind& k, Reason r) {
    switch (r) {
        // The guard on k.env matters because building a std::string from a null pointer is
        // undefined.
        case disabled: return std::string("disabled by ") + (k.env ? k.env : "");
        case other_buffers: return std::string(k.parts) + " in different buffers";
        case is_view: return std::string(k.parts) + " is a view";
        case not_contiguous: return std::string(k.parts) + " not contiguous";
        case not_adjacent: return k.follows;
        case split_mapping: return "mapping split into several views";
        case padded: return "padded tensor storage";
        case n_reasons: break;
    }
    return "";
}

// A view may have no buffer of its own and reach its storage through view_src, so either one
// counts. Such a part cannot be aliased but can still be copied.
bool has_data(const ggml_tensor* t) { return t->data && (t->buffer || (t->view_src && t->view_src->buffer)); }

// The first failing aliasing test, or n_reasons when the entry can be aliased.
Reason alias_blocker(const PackKind& k, const Entry& e, const ggml_tensor* packed) {
    // The tests run from cheap and general to specific, and the later ones rely on the earlier:
    // the buffer queries at the end need the non-null buffer that the second test establishes.
    if (k.env && env::flag(k.env)) return disabled;
    const ggml_tensor* first = e.parts[0];
    // The packed tensor gets one buffer and one address, so parts spread over several buffers, or
    // without data, cannot be covered by it.
    for (const ggml_tensor* t : e.parts)
        if (!first->buffer || t->buffer != first->buffer || !t->data) return other_buffers;
    for (const ggml_tensor* t : e.parts)
        if (t->view_src) return is_view;
    for (const ggml_tensor* t : e.parts)
        if (!ggml_is_contiguous(t)) return not_contiguous;
    // Each part must start at the very byte where the one before it ends. For example, a 128-byte
    // gate at offset 0 needs up at offset 128; a gap for alignment between them would shift the
    // rows of the packed tensor.
    for (size_t i = 1; i < e.parts.size(); ++i)
        if (static_cast<const char*>(e.parts[i]->data) !=
            static_cast<const char*>(e.parts[i - 1]->data) + ggml_nbytes(e.parts[i - 1]))
            return not_adjacent;
    // A maximum of 0 or SIZE_MAX is taken as no limit. Otherwise a buffer whose size comes within
    // 16384 bytes of the limit, or passes it, is treated as split, and its entries are copied.
    const size_t max = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(first->buffer));
    const size_t size = ggml_backend_buffer_get_size(first->buffer);
    if (max != 0 && max != SIZE_MAX && size + 16384 > max) return split_mapping;
    // If the buffer type wants more bytes for the packed tensor than its plain size, an alias
    // would claim storage past the last part, so the entry is copied.
    if (ggml_backend_buffer_get_alloc_size(first->buffer, packed) != ggml_nbytes(packed)) return padded;
    return n_reasons;
}

// Each copied entry adds to exactly one slot of `counts`, the first test it failed, so the counts
// add up to `blocks` minus `aliased`. Reasons with a zero count are left out of the message.
void log_alias_summary(const PackKind& k, const char* tag, size_t blocks, size_t aliased, size_t aliased_bytes,
                       const size_t (&counts)[n_reasons]) {
    std::string reasons;
    if (aliased < blocks) {
        for (int r = 0; r < n_reasons; ++r) {
            if (!counts[r]) continue;
            if (!reasons.empty()) reasons += ", ";
            reasons += reason_text(k, static_cast<Reason>(r)) + " x" + std::to_string(counts[r]);
        }
    }
    if (aliased == 0) {
        log_msg(RAVLIN_LOG_INFO, "%s: %s packed by copying (%zu blocks; %s)", tag, k.what, blocks, reasons.c_str());
    } else {
        log_msg(RAVLIN_LOG_INFO, "%s: %s aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", tag, k.what,
                aliased, blocks, static_cast<double>(aliased_bytes) / (1024.0 * 1024.0),
                reasons.empty() ? "" : "; copied ", reasons.c_str());
    }
}

// Gives the part sizes as a readable sum for the mismatch message, such as "128 + 128" for two
// parts of 128 bytes.
std::string size_sum(const std::vector<ggml_tensor*>& parts) {
    std::string s;
    for (const ggml_tensor* t : parts) s += (s.empty() ? "" : " + ") + std::to_string(ggml_nbytes(t));
    return s;
}

// Each entry's parts, `rows[i]` rows of `hidden` values each, into one
// [hidden, sum of rows] tensor.
ravlin_status pack_rows(const PackKind& k, ggml_backend_t backend, int hidden, const std::vector<int64_t>& rows,
                        const std::vector<Entry>& entries, PackedGateUpHandles& handles, const char* tag) {
    if (!tag) tag = "causal_lm";
    // The work goes in three passes: check every entry and create its packed tensor, alias what
    // can be aliased, then allocate and fill the rest. An early error return frees nothing; what
    // was created stays in `handles` for PackedGateUpHandles::free.
    int64_t total_rows = 0;
    for (int64_t r : rows) total_rows += r;
    ggml_init_params params{};
    // The context holds metadata only, one tensor header per entry plus some slack, because
    // no_alloc keeps the tensor data out of it.
    params.mem_size = entries.size() * ggml_tensor_overhead() + 1024;
    params.no_alloc = true;
    // This overwrites the handle without freeing an earlier one, so `handles` must come in empty.
    handles.ctx = ggml_init(params);
    if (!handles.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s: %s ggml_init failed", tag, k.fn);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }

    std::vector<ggml_tensor*> packed(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // All pointers of the entry are tested before the first is dereferenced for its type just
        // below.
        bool null_member = !e.packed;
        for (const ggml_tensor* t : e.parts) null_member = null_member || !t;
        if (null_member) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s entry %zu has null member", tag, k.fn, i);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        const ggml_type type = e.parts[0]->type;
        for (const ggml_tensor* t : e.parts) {
            if (t->type == type) continue;
            log_msg(RAVLIN_LOG_ERROR, "%s: %s entry %zu %s type mismatch (%d vs %d)", tag, k.fn, i, k.parts,
                    static_cast<int>(type), static_cast<int>(t->type));
            return RAVLIN_ERR_GGUF_LOAD;
        }
        // ggml stores a row as whole blocks and asserts on a partial one. With a type of 32 values
        // per block, a width of 48 leaves 16 over and is refused here with an error instead of an
        // abort.
        if (hidden % ggml_blck_size(type) != 0) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s entry %zu rows of %d values do not fit type %s", tag, k.fn, i, hidden,
                    ggml_type_name(type));
            return RAVLIN_ERR_GGUF_LOAD;
        }
        ggml_tensor* p = ggml_new_tensor_2d(handles.ctx, type, hidden, total_rows);
        if (!p) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s new_tensor_2d failed at %zu", tag, k.fn, i);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        // With hidden 4 and F32 parts of 8 rows each, the parts take 128 + 128 bytes and the
        // packed [4, 16] tensor 256. The copy loop relies on this equality to fill the tensor
        // exactly.
        size_t sum = 0;
        for (const ggml_tensor* t : e.parts) sum += ggml_nbytes(t);
        if (ggml_nbytes(p) != sum) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s entry %zu size mismatch (%zu vs %s)", tag, k.fn, i, ggml_nbytes(p),
                    size_sum(e.parts).c_str());
            return RAVLIN_ERR_GGUF_LOAD;
        }
        // Each part must be hidden values wide with its own row count, or the
        // packed rows would not be its rows followed by the next part's.
        for (size_t j = 0; j < e.parts.size(); ++j) {
            const ggml_tensor* t = e.parts[j];
            // The byte sum alone would let a transposed part through: an [8, 4] F32 tensor has the
            // same 128 bytes as the expected [4, 8].
            if (t->ne[0] != hidden || t->ne[1] != rows[j] || t->ne[2] != 1 || t->ne[3] != 1) {
                log_msg(RAVLIN_LOG_ERROR, "%s: %s entry %zu %s is [%lld, %lld, %lld, %lld], expected [%d, %lld]", tag,
                        k.fn, i, k.names[j], static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                        static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]), hidden,
                        static_cast<long long>(rows[j]));
                return RAVLIN_ERR_GGUF_LOAD;
            }
        }
        // From here the caller's pointer is set, though the tensor has no storage until it is
        // aliased or allocated below. It must not be used if a later step fails.
        packed[i] = p;
        *e.packed = p;
    }

    size_t counts[n_reasons] = {};
    size_t aliased = 0, aliased_bytes = 0;
    // Indices of the entries to copy. Their allocation waits until all aliases are placed.
    std::vector<size_t> copied;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const Reason r = alias_blocker(k, e, packed[i]);
        if (r != n_reasons) {
            ++counts[r];
            copied.push_back(i);
            continue;
        }
        ggml_backend_buffer_t buf = e.parts[0]->buffer;
        const char* base = static_cast<const char*>(ggml_backend_buffer_get_base(buf));
        const char* at = static_cast<const char*>(e.parts[0]->data);
        // ggml_backend_tensor_alloc asserts that the tensor lies inside the buffer, so the range
        // is tested first and a bad one ends in an error status.
        const bool inside = at >= base && at + ggml_nbytes(packed[i]) <= base + ggml_backend_buffer_get_size(buf);
        if (!inside || ggml_backend_tensor_alloc(buf, packed[i], e.parts[0]->data) != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s could not alias %s at block %zu", tag, k.fn, k.parts, i);
            return RAVLIN_ERR_BACKEND;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(packed[i]);
    }

    // Skipped when every entry is aliased: ggml_backend_alloc_ctx_tensors returns null if no
    // tensor is left to allocate, which would look like running out of memory.
    if (!copied.empty()) {
        // All sources are checked before the buffer is allocated, so a part without data costs no
        // allocation.
        for (size_t i : copied) {
            for (const ggml_tensor* t : entries[i].parts) {
                if (has_data(t)) continue;
                log_msg(RAVLIN_LOG_ERROR, "%s: %s entry %zu %s hold no data", tag, k.fn, i, k.parts);
                return RAVLIN_ERR_GGUF_LOAD;
            }
        }
        // Only tensors without data get storage here. The aliased ones already point into the
        // loaded weights and are passed over, which is why aliasing has to come first.
        handles.buffer = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
        if (!handles.buffer) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s backend buffer alloc failed", tag, k.fn);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        // Marks the buffer as weights, which the ggml scheduler uses when it assigns operations to
        // backends.
        ggml_backend_buffer_set_usage(handles.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        huge_pages::advise_buffer(handles.buffer);
        // A staging area on the host, reused for all parts and grown to the largest one seen.
        std::vector<uint8_t> host;
        for (size_t i : copied) {
            // Parts land one after another. With hidden 4 in F32 and 8, 2 and 2 rows for q, k and
            // v, the offsets are 0, 128 and 160, ending at 192.
            size_t offset = 0;
            for (ggml_tensor* src : entries[i].parts) {
                const size_t n = ggml_nbytes(src);
                if (host.size() < n) host.resize(n);
                ggml_backend_tensor_get(src, host.data(), 0, n);
                ggml_backend_tensor_set(packed[i], host.data(), offset, n);
                offset += n;
            }
        }
    }
    log_alias_summary(k, tag, entries.size(), aliased, aliased_bytes, counts);
    return RAVLIN_OK;
}

}  // namespace

// The packed tensors live in `ctx`, so the pointers handed to the callers dangle afterwards. The
// data of aliased entries belongs to the loaded weights' buffer and is not released here; in turn,
// that buffer must outlive any use of the aliases.
void PackedGateUpHandles::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

ravlin_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry>& entries, PackedGateUpHandles& handles, const char* tag) {
    // An empty list is an error here, unlike in make_qk_norm_tables, where it means there is
    // nothing to do.
    if (!backend || hidden < 1 || intermediate < 1 || entries.empty()) {
        log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)",
                tag ? tag : "causal_lm", hidden, intermediate, entries.size());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    std::vector<Entry> e;
    for (const GateUpEntry& g : entries) e.push_back({{g.gate, g.up}, g.packed});
    return pack_rows(k_gate_up, backend, hidden, {intermediate, intermediate}, e, handles, tag);
}

ravlin_status pack_qkv(ggml_backend_t backend, int hidden, int q_width, int kv_width,
                       const std::vector<QkvEntry>& entries, PackedGateUpHandles& handles, const char* tag) {
    if (!backend || hidden < 1 || q_width < 1 || kv_width < 1 || entries.empty()) {
        log_msg(RAVLIN_LOG_ERROR, "%s: pack_qkv invalid args (hidden=%d q=%d kv=%d n=%zu)", tag ? tag : "causal_lm",
                hidden, q_width, kv_width, entries.size());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    std::vector<Entry> e;
    for (const QkvEntry& q : entries) e.push_back({{q.q, q.k, q.v}, q.packed});
    // k and v share one row count, while q may have more rows when the query heads outnumber the
    // key/value heads.
    return pack_rows(k_qkv, backend, hidden, {q_width, kv_width, kv_width}, e, handles, tag);
}

ravlin_status make_qk_norm_tables(ggml_backend_t backend, const std::vector<QkNormEntry>& entries,
                                  PackedGateUpHandles& handles, const char* tag) {
    // Leaves `handles` untouched, as a model without q/k norms needs no tables.
    if (entries.empty()) return RAVLIN_OK;
    ggml_init_params params{entries.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    handles.ctx = ggml_init(params);
    if (!handles.ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Each table has one row per head, query heads first and key/value heads after them, as wide
    // as the q norm.
    for (const QkNormEntry& e : entries)
        *e.table = ggml_new_tensor_2d(handles.ctx, GGML_TYPE_F32, e.q_norm->ne[0], e.n_heads + e.n_kv_heads);
    handles.buffer = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
    if (!handles.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: q/k norm table allocation failed", tag ? tag : "causal_lm");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(handles.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> q, k, table;
    for (const QkNormEntry& e : entries) {
        // The raw bytes are read as floats without conversion and k is read at q's length, so both
        // norms must be F32 and equally wide.
        q.resize(static_cast<size_t>(e.q_norm->ne[0]));
        k.resize(q.size());
        ggml_backend_tensor_get(e.q_norm, q.data(), 0, q.size() * sizeof(float));
        ggml_backend_tensor_get(e.k_norm, k.data(), 0, k.size() * sizeof(float));
        table.clear();
        // Repeats the q norm for each query head, then the k norm for each key/value head. With 4
        // and 2 heads, rows 0 to 3 hold q and rows 4 and 5 hold k.
        for (int h = 0; h < e.n_heads + e.n_kv_heads; ++h) {
            const std::vector<float>& src = h < e.n_heads ? q : k;
            table.insert(table.end(), src.begin(), src.end());
        }
        ggml_backend_tensor_set(*e.table, table.data(), 0, table.size() * sizeof(float));
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::causal_lm
