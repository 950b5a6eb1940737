// Test builds only: key files of both Moonshine families written, edited and
// opened as a model load opens them, and the error lines a read logs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"

namespace ravlin::moonshine::test {

using Edit = std::function<void(fixtures::GgufWriter&)>;
using Write = std::function<void(fixtures::GgufWriter&)>;

class KeyFile {
public:
    KeyFile(const Write& write, const Edit& edit) {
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

struct Outcome {
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors;  // error-level lines, in order
};

// Runs `read` on the opened file, capturing the error lines it logs.
inline Outcome read_file(const Write& write, const Edit& edit, const std::function<ravlin_status(const Loader&)>& read) {
    KeyFile f(write, edit);
    test_seams::LogCapture log;
    Outcome out;
    out.status = read(f.loader);
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) out.errors.push_back(text);
    return out;
}

// A file each of whose edits the reader accepts, with what it must read.
template <typename HP>
struct Accepted {
    const char* what;
    Edit edit;
    std::function<void(const HP&)> check;
};
// A file the reader refuses with status 4 and exactly this one error line.
struct Refusal {
    Edit edit;
    std::string message;
};

// `read` (edit, hyper-parameters) -> Outcome.
template <typename HP, typename Read>
void expect_accepted(const std::vector<Accepted<HP>>& cases, Read read) {
    for (const auto& c : cases) {
        HP hp;
        const Outcome out = read(c.edit, hp);
        ASSERT_EQ(out.status, RAVLIN_OK) << c.what << ": " << (out.errors.empty() ? "" : out.errors.back());
        c.check(hp);
    }
}
template <typename HP, typename Read>
void expect_refusals(const std::vector<Refusal>& cases, Read read) {
    for (const auto& c : cases) {
        HP hp;
        const Outcome out = read(c.edit, hp);
        EXPECT_EQ(out.status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(out.errors, std::vector<std::string>{c.message});
    }
}

inline void remove_key(fixtures::GgufWriter& w, const char* key) { gguf_remove_key(w.gguf(), key); }

// A model record with every field a family's invariants may touch set to a
// marker, to see which ones they change.
inline void mark_capabilities(ravlin_model& m) {
    m.caps.sample_rate = 8000;
    m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_WORD;
    m.caps.supports_lang_detect = 1;
    m.caps.supports_translate = 1;
    m.caps.supports_streaming = 0;
    m.caps.max_audio_ms = 7;
    m.features = uint64_t{1} << RAVLIN_FEATURE_PNC;
}

}  // namespace ravlin::moonshine::test
