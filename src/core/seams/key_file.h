// Test builds only: a GGUF file written by a fixture writer and opened as a
// model load opens it, and the error lines of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "ggml-cpu.h"

namespace ravlin::test_seams {

// One change to a fixture writer's keys.
using Edit = std::function<void(fixtures::GgufWriter&)>;

inline Edit drop(const std::string& key) {
    return [key](fixtures::GgufWriter& w) { fixtures::apply_key_edit(w, fixtures::KeyEdit::drop(key)); };
}
inline Edit retype(const std::string& key) {
    return [key](fixtures::GgufWriter& w) { fixtures::apply_key_edit(w, fixtures::KeyEdit::retype(key)); };
}
inline Edit shorten(const std::string& key) {
    return [key](fixtures::GgufWriter& w) { fixtures::apply_key_edit(w, fixtures::KeyEdit::shorten(key)); };
}
inline Edit set_u32(const std::string& key, uint32_t v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_u32(key, v); };
}
inline Edit set_i32(const std::string& key, int32_t v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_i32(key, v); };
}
inline Edit set_f32(const std::string& key, float v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_f32(key, v); };
}
inline Edit set_str(const std::string& key, const std::string& v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_str(key, v); };
}
inline Edit set_bool(const std::string& key, bool v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_bool(key, v); };
}
// The edits one after the other.
inline Edit all_of(std::vector<Edit> edits) {
    return [edits](fixtures::GgufWriter& w) {
        for (const Edit& e : edits)
            if (e) e(w);
    };
}

class KeyFile {
public:
    explicit KeyFile(const std::function<void(fixtures::GgufWriter&)>& write) {
        fixtures::GgufWriter w;
        write(w);
        w.write(dir_.file("model.gguf"));
        EXPECT_EQ(loader.open(dir_.file("model.gguf").c_str()), RAVLIN_OK);
    }
    Loader loader;

private:
    TempDir dir_;
};

// The status of `call` and the messages it logged at `level`.
template <typename Call>
ravlin_status logged(Call&& call, std::vector<std::string>& lines, int level = RAVLIN_LOG_ERROR) {
    LogCapture log;
    const ravlin_status st = call();
    lines.clear();
    for (const auto& [l, text] : log.lines())
        if (l == level) lines.push_back(text);
    return st;
}

// Key changes for the tables of reader tests (the edits above serve too).
using KeyWrite = Edit;

inline KeyWrite set_i32s(const std::string& key, const std::vector<int32_t>& v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_arr_i32(key, v); };
}
inline KeyWrite edit(const fixtures::KeyEdit& e) {
    return [e](fixtures::GgufWriter& w) { fixtures::apply_key_edit(w, e); };
}
// Both changes, in order.
inline KeyWrite both(KeyWrite a, KeyWrite b) {
    return [a, b](fixtures::GgufWriter& w) {
        a(w);
        b(w);
    };
}

// What a reader made of the keys `write` produces, changed by `edit`: its
// status and its error lines.
struct KeyRead {
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors;
};
template <typename Read>
KeyRead read_keys(const KeyWrite& write, const KeyWrite& edit, Read&& read) {
    KeyFile f([&](fixtures::GgufWriter& w) {
        write(w);
        if (edit) edit(w);
    });
    KeyRead out;
    out.status = logged([&] { return read(f.loader); }, out.errors);
    return out;
}

// A key change a reader refuses with status 4 and exactly this error line.
struct Refusal {
    KeyWrite edit;
    std::string message;
};
// `read` (Loader) -> status, on every case of the table.
template <typename Read>
void expect_refusals(const KeyWrite& write, const std::vector<Refusal>& cases, Read&& read) {
    for (const Refusal& c : cases) {
        const KeyRead r = read_keys(write, c.edit, read);
        EXPECT_EQ(r.status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(r.errors, std::vector<std::string>{c.message});
    }
}

// A GGUF file opened with its tensor data (or, with `no_alloc`, descriptors
// only); both contexts are freed with it.
class GgufFile {
public:
    explicit GgufFile(const std::string& path, bool no_alloc = false) {
        gguf_init_params p{};
        p.no_alloc = no_alloc;
        p.ctx = &ctx;
        gguf = gguf_init_from_file(path.c_str(), p);
    }
    ~GgufFile() {
        if (ctx) ggml_free(ctx);
        if (gguf) gguf_free(gguf);
    }
    GgufFile(const GgufFile&) = delete;
    GgufFile& operator=(const GgufFile&) = delete;

    // Every tensor's values of the file as floats, by name (types ggml can convert).
    std::map<std::string, std::vector<float>> values() const {
        std::map<std::string, std::vector<float>> out;
        for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) {
            if (gguf_find_tensor(gguf, ggml_get_name(t)) < 0) continue;  // the reader's own data blob
            std::vector<float>& v = out[ggml_get_name(t)];
            v.resize(static_cast<size_t>(ggml_nelements(t)));
            if (t->type == GGML_TYPE_F32)
                std::memcpy(v.data(), t->data, ggml_nbytes(t));
            else
                ggml_get_type_traits(t->type)->to_float(t->data, v.data(), ggml_nelements(t));
        }
        return out;
    }

    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
};

// What a family's header reader made of a key file.
template <typename HParams, typename Extra>
struct HeaderRead {
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors;
    ravlin_model model;
    HParams hp;
    Extra extra;  // the family's other header record (labels, role description)
};

// Writes keys with `write_keys`, applies `edit`, opens the file and reads it
// with `read(loader, model, hp, extra)`.
template <typename HParams, typename Extra, typename WriteKeys, typename Read>
std::unique_ptr<HeaderRead<HParams, Extra>> read_header(WriteKeys&& write_keys,
                                                        const std::function<void(fixtures::GgufWriter&)>& edit,
                                                        Read&& read) {
    KeyFile f([&](fixtures::GgufWriter& w) {
        write_keys(w);
        if (edit) edit(w);
    });
    auto h = std::make_unique<HeaderRead<HParams, Extra>>();
    h->status = logged([&] { return read(f.loader, h->model, h->hp, h->extra); }, h->errors);
    return h;
}

}  // namespace ravlin::test_seams
