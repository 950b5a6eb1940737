// Packing of each block's gate and up projections into one tensor, aliased over
// the loaded weights where they lie back to back.
#include <cstdint>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "base/env.h"
#include "base/log.h"
#include "runtime/compute.h"

namespace ravlin::causal_lm {

namespace {

// Reasons for copying, in the order they are tested and listed.
enum Reason { disabled, other_buffers, is_view, not_contiguous, not_adjacent, split_mapping, padded, n_reasons };
const char* const k_reason_text[n_reasons] = {
    "disabled by RAVLIN_NO_GATE_UP_ALIAS", "gate/up in different buffers", "gate/up is a view",
    "gate/up not contiguous", "up does not follow gate", "mapping split into several views", "padded tensor storage",
};

bool has_data(const ggml_tensor* t) { return t->data && (t->buffer || (t->view_src && t->view_src->buffer)); }

// The first failing aliasing test, or n_reasons when the entry can be aliased.
Reason alias_blocker(const GateUpEntry& e, const ggml_tensor* packed) {
    if (env::flag("RAVLIN_NO_GATE_UP_ALIAS")) return disabled;
    if (!e.gate->buffer || e.up->buffer != e.gate->buffer || !e.gate->data || !e.up->data) return other_buffers;
    if (e.gate->view_src || e.up->view_src) return is_view;
    if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) return not_contiguous;
    if (static_cast<const char*>(e.up->data) != static_cast<const char*>(e.gate->data) + ggml_nbytes(e.gate))
        return not_adjacent;
    const size_t max = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(e.gate->buffer));
    const size_t size = ggml_backend_buffer_get_size(e.gate->buffer);
    if (max != 0 && max != SIZE_MAX && size + 16384 > max) return split_mapping;
    if (ggml_backend_buffer_get_alloc_size(e.gate->buffer, packed) != ggml_nbytes(packed)) return padded;
    return n_reasons;
}

void log_alias_summary(const char* tag, size_t blocks, size_t aliased, size_t aliased_bytes,
                       const size_t (&counts)[n_reasons]) {
    std::string reasons;
    if (aliased < blocks) {
        for (int r = 0; r < n_reasons; ++r) {
            if (!counts[r]) continue;
            if (!reasons.empty()) reasons += ", ";
            reasons += std::string(k_reason_text[r]) + " x" + std::to_string(counts[r]);
        }
    }
    if (aliased == 0) {
        log_msg(RAVLIN_LOG_INFO, "%s: gate+up packed by copying (%zu blocks; %s)", tag, blocks, reasons.c_str());
    } else {
        log_msg(RAVLIN_LOG_INFO, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", tag, aliased,
                blocks, static_cast<double>(aliased_bytes) / (1024.0 * 1024.0), reasons.empty() ? "" : "; copied ",
                reasons.c_str());
    }
}

}  // namespace

void PackedGateUpHandles::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

ravlin_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry>& entries, PackedGateUpHandles& handles, const char* tag) {
    if (!tag) tag = "causal_lm";
    if (!backend || hidden < 1 || intermediate < 1 || entries.empty()) {
        log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, hidden,
                intermediate, entries.size());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    ggml_init_params params{};
    params.mem_size = entries.size() * ggml_tensor_overhead() + 1024;
    params.no_alloc = true;
    handles.ctx = ggml_init(params);
    if (!handles.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up ggml_init failed", tag);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }

    std::vector<ggml_tensor*> packed(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (!e.gate || !e.up || !e.packed) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", tag, i);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        if (e.gate->type != e.up->type) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return RAVLIN_ERR_GGUF_LOAD;
        }
        if (hidden % ggml_blck_size(e.gate->type) != 0) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up entry %zu rows of %d values do not fit type %s", tag, i,
                    hidden, ggml_type_name(e.gate->type));
            return RAVLIN_ERR_GGUF_LOAD;
        }
        ggml_tensor* p = ggml_new_tensor_2d(handles.ctx, e.gate->type, hidden, int64_t{2} * intermediate);
        if (!p) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        if (ggml_nbytes(p) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", tag, i,
                    ggml_nbytes(p), ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return RAVLIN_ERR_GGUF_LOAD;
        }
        // The rows must be hidden values wide and intermediate in number, or
        // the packed rows would not be the gate rows followed by the up rows.
        for (const ggml_tensor* t : {e.gate, e.up}) {
            if (t->ne[0] != hidden || t->ne[1] != intermediate || t->ne[2] != 1 || t->ne[3] != 1) {
                log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up entry %zu %s is [%lld, %lld, %lld, %lld], expected [%d, %d]",
                        tag, i, t == e.gate ? "gate" : "up", static_cast<long long>(t->ne[0]),
                        static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                        static_cast<long long>(t->ne[3]), hidden, intermediate);
                return RAVLIN_ERR_GGUF_LOAD;
            }
        }
        packed[i] = p;
        *e.packed = p;
    }

    size_t counts[n_reasons] = {};
    size_t aliased = 0, aliased_bytes = 0;
    std::vector<size_t> copied;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        const Reason r = alias_blocker(e, packed[i]);
        if (r != n_reasons) {
            ++counts[r];
            copied.push_back(i);
            continue;
        }
        ggml_backend_buffer_t buf = e.gate->buffer;
        const char* base = static_cast<const char*>(ggml_backend_buffer_get_base(buf));
        const char* at = static_cast<const char*>(e.gate->data);
        const bool inside = at >= base && at + ggml_nbytes(packed[i]) <= base + ggml_backend_buffer_get_size(buf);
        if (!inside || ggml_backend_tensor_alloc(buf, packed[i], e.gate->data) != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up could not alias gate/up at block %zu", tag, i);
            return RAVLIN_ERR_BACKEND;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(packed[i]);
    }

    if (!copied.empty()) {
        for (size_t i : copied) {
            if (!has_data(entries[i].gate) || !has_data(entries[i].up)) {
                log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up hold no data", tag, i);
                return RAVLIN_ERR_GGUF_LOAD;
            }
        }
        handles.buffer = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
        if (!handles.buffer) {
            log_msg(RAVLIN_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", tag);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(handles.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> host;
        for (size_t i : copied) {
            size_t offset = 0;
            for (ggml_tensor* src : {entries[i].gate, entries[i].up}) {
                const size_t n = ggml_nbytes(src);
                if (host.size() < n) host.resize(n);
                ggml_backend_tensor_get(src, host.data(), 0, n);
                ggml_backend_tensor_set(packed[i], host.data(), offset, n);
                offset += n;
            }
        }
    }
    log_alias_summary(tag, entries.size(), aliased, aliased_bytes, counts);
    return RAVLIN_OK;
}

}  // namespace ravlin::causal_lm
