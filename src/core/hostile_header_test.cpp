// Model headers whose ids or counts the weights cannot serve end in status 4 at
// load, with a message naming the key and the limit; the saved regression inputs
// end in a status, never in an abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "fixtures/hostile_fixture.h"
#include "ravlin.h"

using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

ravlin_status load(const std::string& path, uint8_t no_mmap, ravlin_model** m) {
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.no_mmap = no_mmap;
    return ravlin_model_load_file(path.c_str(), &lp, m);
}

}  // namespace

TEST(HostileHeader, IdsAndCountsPastTheWeightsAreRefusedAtLoad) {
    TempDir dir;
    for (const ravlin::fixtures::HostileModel& h : ravlin::fixtures::hostile_models()) {
        SCOPED_TRACE(h.name);
        ravlin::fixtures::GgufWriter w;
        h.write(w);
        const std::string path = dir.file(std::string(h.name) + ".gguf");
        w.write(path);
        for (uint8_t no_mmap : {0, 1}) {
            LogCapture log;
            ravlin_model* m = nullptr;
            EXPECT_EQ(load(path, no_mmap, &m), RAVLIN_ERR_GGUF_LOAD);
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(log.contains(h.message)) << (log.lines().empty() ? "" : log.lines().back().second);
            ravlin_model_free(m);
        }
    }
}

// Every saved input that once went wrong: a refusal, or a model that loads and
// runs a short clip to a status.
TEST(HostileHeader, RegressionInputsEndInAStatus) {
    const std::filesystem::path dir = std::filesystem::path(RAVLIN_FUZZ_REGRESSIONS_DIR) / "model_load";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    ravlin_log_set(nullptr, nullptr);
    const std::vector<float> clip(4800, 0.0f);
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        for (uint8_t no_mmap : {0, 1}) {
            ravlin_model* m = nullptr;
            const ravlin_status st = load(f.string(), no_mmap, &m);
            if (st != RAVLIN_OK) {
                EXPECT_EQ(m, nullptr);
                continue;
            }
            ravlin_session_params sp;
            ravlin_session_params_init(&sp);
            sp.n_threads = 1;
            ravlin_session* s = nullptr;
            if (ravlin_session_init(m, &sp, &s) == RAVLIN_OK) {
                (void)ravlin_run(s, clip.data(), static_cast<int>(clip.size()), nullptr);
                ravlin_session_free(s);
            }
            ravlin_model_free(m);
        }
    }
}
