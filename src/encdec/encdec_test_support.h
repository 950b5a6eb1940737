// Test builds only: model-file keys of the encoder-decoder families written,
// opened as a model load opens them and read with their error lines captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/model.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::encdec::test {

using test_seams::drop;
using test_seams::Edit;
using test_seams::retype;
using test_seams::shorten;

// The keys `write` produces, then `edit`, in a file opened by the loader.
class KeyFile {
public:
    KeyFile(const Edit& write, const Edit& edit) {
        fixtures::GgufWriter w;
        write(w);
        if (edit) edit(w);
        w.write(dir_.file("model.gguf"));
        EXPECT_EQ(loader.open(dir_.file("model.gguf").c_str()), RAVLIN_OK);
    }
    Loader loader;

private:
    test_seams::TempDir dir_;
};

// A status with the last error line logged on the way.
struct Outcome {
    ravlin_status status = RAVLIN_OK;
    std::string error;
};

template <typename Read>
Outcome capture(Read&& read) {
    test_seams::LogCapture log;
    Outcome out;
    out.status = read();
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) out.error = text;
    return out;
}

// What a family's header load leaves behind.
template <typename HParams>
struct Header {
    ravlin_model model;
    Tokenizer tok;
    HParams hp;
    Outcome outcome;
};

// A family's fixture writer and readers, run on edited geometries and key sets.
template <typename Geometry, typename HParams>
struct Family {
    void (*write)(fixtures::GgufWriter&, const Geometry&, const fixtures::KeyEdit&);
    ravlin_status (*read_hparams)(const gguf_context*, HParams&);
    ravlin_status (*read_header)(const Loader&, ravlin_model&, Tokenizer&, HParams&);

    Geometry with(const std::function<void(Geometry&)>& change) const {
        Geometry g;
        change(g);
        return g;
    }
    Edit keys(const Geometry& g) const {
        return [w = write, g](fixtures::GgufWriter& out) { w(out, g, {}); };
    }
    Outcome read(const Geometry& g, const Edit& edit, HParams& hp) const {
        KeyFile f(keys(g), edit);
        return capture([&] { return read_hparams(f.loader.gguf, hp); });
    }
    std::unique_ptr<Header<HParams>> header(const Geometry& g, const Edit& edit = {}) const {
        auto h = std::make_unique<Header<HParams>>();
        KeyFile f(keys(g), edit);
        h->outcome = capture([&] { return read_header(f.loader, h->model, h->tok, h->hp); });
        return h;
    }
};

}  // namespace ravlin::encdec::test
