// Helpers of the Whisper tests: generated model files, loading, sessions and
// comparison of results.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "arch/whisper/whisper.h"

namespace ravlin::whisper::testing {

// A file in the temporary directory, removed with the object.
struct TempFile {
    // The constructor only forms the name and creates no file. The process id keeps test processes
    // running at once apart, but two objects with the same stem in one process share a path, so
    // each needs its own stem.
    explicit TempFile(const std::string& stem)
        : path((std::filesystem::temp_directory_path() / (stem + std::to_string(::getpid()))).string()) {}
    // A path that was never written is no error: remove then just returns false.
    ~TempFile() { std::filesystem::remove(path); }
    // A copy would hold the same path and delete the file while the other object still uses it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path;
};

struct ModelDeleter {
    void operator()(ravlin_model* m) const { ravlin_model_free(m); }
};
using ModelPtr = std::unique_ptr<ravlin_model, ModelDeleter>;

inline ModelPtr load_cpu(const std::string& path, ravlin_status* status = nullptr) {
    ravlin_model* m = nullptr;
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.backend = RAVLIN_BACKEND_CPU;
    const ravlin_status st = ravlin_model_load_file(path.c_str(), &p, &m);
    // A failed load raises no test failure here, so a caller that passes no `status` has to check
    // the returned pointer itself.
    if (status) *status = st;
    return ModelPtr(m);
}

inline std::unique_ptr<WhisperSession> family_session(ravlin_model* m, int threads = 2) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = threads;
    ravlin_session* s = nullptr;
    // EXPECT rather than ASSERT, since ASSERT returns void and cannot be used in a function with a
    // result. After a failure the code goes on, and the returned pointer may be null.
    EXPECT_EQ(arch.init_context(m, sp, &s), RAVLIN_OK);
    // The cast has no run-time check, so `m` must be a model of this family.
    return std::unique_ptr<WhisperSession>(static_cast<WhisperSession*>(s));
}

// The parts of a result that decoding decides (times aside).
inline void expect_same_result(const RecognitionResult& got, const RecognitionResult& want, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.has_result, want.has_result);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    EXPECT_EQ(got.detected_language, want.detected_language);
    EXPECT_EQ(got.returned_timestamps, want.returned_timestamps);
    // ASSERT leaves the helper on a size mismatch, because the loop indexes `want` by the size of
    // `got`. The calling test still continues.
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t i = 0; i < got.segments.size(); ++i) {
        EXPECT_EQ(got.segments[i].text, want.segments[i].text) << "segment " << i;
        // Segment bounds must match to the millisecond, with no tolerance.
        EXPECT_EQ(got.segments[i].t0_ms, want.segments[i].t0_ms) << "segment " << i;
        EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms) << "segment " << i;
    }
}

}  // namespace ravlin::whisper::testing
