/*
 * Checks backend selection from the pure classification tables up to a model loaded on the CPU.
 * The mask, the parsed environment and the list of scanned directories last as long as the
 * process, so tests that depend on them run their bodies in a fresh process and set the variables
 * beforehand. The remaining tests share one process and use the devices registered there. Several
 * expectations hold only where the CPU is the sole device, with no GPU and no accelerator.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "ggml-backend.h"
#include "ravlin.h"
#include "runtime/backend.h"

using ravlin::BackendKind;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

// Needs no hardware: types and registry names are passed in as plain values. The first row shows
// that the device type outranks the registry name.
TEST(BackendKinds, ClassificationTables) {
    const struct {
        int type;
        const char* reg;
        BackendKind want;
    } cases[] = {
        {GGML_BACKEND_DEVICE_TYPE_CPU, "Metal", BackendKind::cpu},
        {GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", BackendKind::accel},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0", BackendKind::metal},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal", BackendKind::metal},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan", BackendKind::vulkan},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", BackendKind::cuda},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", BackendKind::rocm},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "SYCL", BackendKind::sycl},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "cuda", BackendKind::gpu},  // prefixes are case-sensitive
        {GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, BackendKind::gpu},
        {GGML_BACKEND_DEVICE_TYPE_META, "CUDA", BackendKind::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ravlin::classify_backend_type(c.type, c.reg), c.want) << c.type << " " << (c.reg ? c.reg : "null");
    EXPECT_STREQ(ravlin::kind_name(BackendKind::rocm), "rocm");
    // 0 and 9 lie just outside the named range of 1 to 8.
    EXPECT_STREQ(ravlin::kind_name(0), "unknown");
    EXPECT_STREQ(ravlin::kind_name(9), "unknown");
    EXPECT_FALSE(ravlin::reg_name_is(nullptr, "a"));
    EXPECT_FALSE(ravlin::reg_name_is("a", nullptr));
    EXPECT_TRUE(ravlin::reg_name_is("MTL0", "MTL"));
    EXPECT_EQ(ravlin::classify_device(nullptr), BackendKind::none);
    const std::vector<int> types = {GGML_BACKEND_DEVICE_TYPE_IGPU, GGML_BACKEND_DEVICE_TYPE_GPU,
                                    GGML_BACKEND_DEVICE_TYPE_CPU, GGML_BACKEND_DEVICE_TYPE_ACCEL,
                                    GGML_BACKEND_DEVICE_TYPE_GPU};
    // The GPUs at 1 and 4 come before the integrated GPU at 0, although that one was registered
    // first; the CPU and the accelerator drop out.
    EXPECT_EQ(ravlin::gpu_probe_order(types), (std::vector<int>{1, 4, 0}));
}

// effective() adds the CPU bit after the masks are combined, so 0 becomes 1 and the built-in CPU
// device still registers.
TEST(BackendMask, ApiMaskZeroStillAllowsCpu) {
    RAVLIN_IN_FRESH_PROCESS([] {
        ravlin_backend_init_params p;
        ravlin_backend_init_params_init(&p);
        p.allowed_backends = 0;
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_OK);
        EXPECT_EQ(ravlin_allowed_backends(), 1u);
        EXPECT_GE(ravlin_device_count(), 1);
    });
}

// `allowed` is the effective mask, so the CPU bit is in each value: "Metal, CUDA" gives 0x2 | 0x8
// and then 0x1, that is 0xb. A lone comma names nothing, which leaves the CPU alone without an
// error, while "cpus" is an unknown word and is logged.
TEST(BackendMask, EnvironmentWords) {
    const struct {
        const char* value;
        uint32_t allowed;
        const char* logged;  // null: nothing logged
    } cases[] = {
        {"Metal, CUDA", 0xb, nullptr},
        {"metal bogus", 0x3, "it now allows: cpu,metal (valid:"},
        {"cpus", 0x1, "it now allows: cpu (valid:"},
        {",", 0x1, nullptr},
        {"all nope", 0xffffffff, "it now allows: all (valid:"},
        {"", 0xffffffff, nullptr},
    };
    for (const auto& c : cases) {
        // Set before the fresh process starts, because the variable is parsed once and then
        // cached. Each row needs its own process for the same reason.
        setenv("RAVLIN_BACKENDS", c.value, 1);
        RAVLIN_IN_FRESH_PROCESS([&] {
            LogCapture log;
            EXPECT_EQ(ravlin_allowed_backends(), c.allowed) << c.value;
            if (c.logged) {
                const std::string head = std::string("RAVLIN_BACKENDS='") + c.value + "': unknown backend name(s) ignored";
                EXPECT_TRUE(log.contains(head)) << c.value;
                EXPECT_TRUE(log.contains(c.logged)) << c.value;
            } else {
                // The environment is parsed inside the call above, after the capture began, so any
                // complaint about the value would show up here.
                EXPECT_TRUE(log.lines().empty()) << c.value;
            }
        });
    }
    unsetenv("RAVLIN_BACKENDS");
}

// Walks one process through a freeze. Masks that are equal once CPU is added are accepted
// afterwards, others are refused, and a refused call leaves the fixed mask as it was.
TEST(BackendMask, FreezesAtFirstRegistryUse) {
    RAVLIN_IN_FRESH_PROCESS([] {
        LogCapture log;
        ravlin_backend_init_params p;
        ravlin_backend_init_params_init(&p);
        p.allowed_backends = RAVLIN_BACKENDS_CPU | RAVLIN_BACKENDS_METAL;
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_OK);  // counting devices freezes it
        EXPECT_EQ(ravlin_allowed_backends(), 0x3u);
        p.allowed_backends = RAVLIN_BACKENDS_METAL;  // differs only in the CPU bit
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_OK);
        p.allowed_backends = RAVLIN_BACKENDS_CPU;
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_ERR_BACKEND);
        EXPECT_TRUE(log.contains("ravlin_init_backends_ex: allowed-backend mask is already fixed at 0x00000003 "
                                 "(backends were registered earlier in this process); cannot change it to 0x00000001"));
        EXPECT_EQ(ravlin_allowed_backends(), 0x3u);
        // One byte below the smallest size of 20. The size is checked before the mask, so this
        // gives the size error and not the one for a fixed mask.
        p.struct_size = 19;
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_ERR_STRUCT_SIZE);
        // Null means default parameters, whose mask allows all classes and so differs from the
        // frozen 0x3.
        EXPECT_EQ(ravlin_init_backends_ex(nullptr), RAVLIN_ERR_BACKEND);  // all is not 0x3
    });
}

// The frozen default and the later Vulkan request both shrink to 0x1 under the environment mask,
// so the second call sees no conflict although the raw masks differ.
TEST(BackendMask, EnvironmentMakesMasksEqual) {
    setenv("RAVLIN_BACKENDS", "cpu", 1);
    RAVLIN_IN_FRESH_PROCESS([] {
        EXPECT_GE(ravlin_device_count(), 1);  // frozen with the default mask
        ravlin_backend_init_params p;
        ravlin_backend_init_params_init(&p);
        p.allowed_backends = RAVLIN_BACKENDS_VULKAN;
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_OK);
        EXPECT_EQ(ravlin_allowed_backends(), 1u);
    });
    unsetenv("RAVLIN_BACKENDS");
}

// Names are matched without regard to case, and "HIP" is governed by the word "rocm". "rpc",
// "external" and a null name fall into the class OTHER, which this environment leaves out.
TEST(BackendMask, FilterClassesAndMessage) {
    setenv("RAVLIN_BACKENDS", "cpu,rocm", 1);
    RAVLIN_IN_FRESH_PROCESS([] {
        {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(ravlin::backend_reg_filter("vulkan"));  // no callback installed: silent
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
        LogCapture log;
        const struct {
            const char* name;
            bool allowed;
        } cases[] = {{"HIP", true}, {"blas", true}, {"ZenDNN", true}, {"cpu", true},
                     {"rpc", false}, {"external", false}, {"metal", false}, {nullptr, false}};
        for (const auto& c : cases) EXPECT_EQ(ravlin::backend_reg_filter(c.name), c.allowed) << (c.name ? c.name : "null");
        EXPECT_TRUE(log.contains("backend 'rpc' not registered: excluded by allowed-backend mask"));
        EXPECT_TRUE(log.contains("backend '(null)' not registered: excluded by allowed-backend mask"));
        // The four allowed names log nothing, so the first captured line is the refusal of "rpc".
        EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_DEBUG);
    });
    unsetenv("RAVLIN_BACKENDS");
}

// The environment leaves only the CPU, so the fake Vulkan module is refused by name and its
// content never matters.
TEST(BackendScan, DirectoryRules) {
    TempDir dir;
    // A module the mask excludes is never handed to ggml.
    dir.write("libggml-vulkan.so", "not a library");
    setenv("RAVLIN_BACKENDS", "cpu", 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        LogCapture log;
        EXPECT_EQ(ravlin_init_backends(""), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(ravlin_init_backends(nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
        // The path exists but is a regular file, which gives the same error as a missing path.
        EXPECT_EQ(ravlin_init_backends(dir.file("libggml-vulkan.so").c_str()), RAVLIN_ERR_FILE_NOT_FOUND);
        EXPECT_EQ(ravlin_init_backends(dir.file("nothing").c_str()), RAVLIN_ERR_FILE_NOT_FOUND);
        EXPECT_TRUE(log.contains(" is not an existing directory"));
        log.clear();
        const std::string d = dir.path().string();
        // No module is loaded, yet the call succeeds because the built-in CPU device counts.
        EXPECT_EQ(ravlin_init_backends(d.c_str()), RAVLIN_OK);
        EXPECT_TRUE(log.contains("backend 'vulkan' not registered: excluded by allowed-backend mask"));
        EXPECT_TRUE(log.contains("compute device(s) registered after scanning " + d + ": "));
        log.clear();
        // Another spelling of the same directory resolves to the same key. The empty log proves
        // that no second scan took place, since a scan would report the refused module and the
        // device count again.
        const std::string other = d + "/./";
        EXPECT_EQ(ravlin_init_backends(other.c_str()), RAVLIN_OK);  // same directory: not scanned again
        EXPECT_TRUE(log.lines().empty());
        ravlin_backend_init_params p;
        ravlin_backend_init_params_init(&p);
        // An empty string is an invalid directory, while a null one would skip the scan.
        p.dir = "";
        EXPECT_EQ(ravlin_init_backends_ex(&p), RAVLIN_ERR_INVALID_ARGUMENT);
    });
    unsetenv("RAVLIN_BACKENDS");
}

TEST(Devices, EnumerationAndInfo) {
    const int n = ravlin_device_count();
    ASSERT_GE(n, 1);
    EXPECT_EQ(ravlin_device_get(-1), nullptr);
    // Valid indices end at n - 1, so n is the first one past the end.
    EXPECT_EQ(ravlin_device_get(n), nullptr);
    ravlin_device cpu = nullptr;
    for (int i = 0; i < n; ++i)
        if (ggml_backend_dev_type(ravlin_device_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) cpu = ravlin_device_get(i);
    ASSERT_NE(cpu, nullptr);

    ravlin_device_info info;
    ravlin_device_info_init(&info);
    ASSERT_EQ(ravlin_device_get_info(cpu, &info), RAVLIN_OK);
    EXPECT_EQ(info.struct_size, 72u);
    EXPECT_STREQ(info.kind, "cpu");
    EXPECT_EQ(info.type, 0u);
    ASSERT_NE(info.name, nullptr);
    EXPECT_GT(std::strlen(info.name), 0u);
    EXPECT_NE(info.description, nullptr);
    EXPECT_EQ(info.uuid, nullptr);

    // The 0xcd fill makes stray writes visible. The caller claims 40 of the 72 bytes, so byte 40
    // must keep the pattern, and the reported size must stay 40.
    std::vector<unsigned char> raw(72, 0xcd);
    auto* part = reinterpret_cast<ravlin_device_info*>(raw.data());
    part->struct_size = 40;
    ASSERT_EQ(ravlin_device_get_info(cpu, part), RAVLIN_OK);
    EXPECT_EQ(part->struct_size, 40u);
    EXPECT_STREQ(part->kind, "cpu");
    EXPECT_EQ(raw[40], 0xcd);  // memory_total not written
    // One byte below the smallest accepted size of 32.
    part->struct_size = 31;
    EXPECT_EQ(ravlin_device_get_info(cpu, part), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_device_get_info(cpu, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_device_get_info(nullptr, &info), RAVLIN_ERR_INVALID_ARGUMENT);
    // The address of a local int is turned down by comparing handles, without being read as a
    // device.
    int not_a_device = 0;
    EXPECT_EQ(ravlin_device_get_info(reinterpret_cast<ravlin_device>(&not_a_device), &info), RAVLIN_ERR_INVALID_ARGUMENT);

    // Both CPU requests, 1 and 4, match the CPU device, and 0 accepts any device. 2, 3, 5 and 6
    // need GPUs that are not expected here, and 7 and -1 are out of range.
    const struct {
        int request;
        bool available;
    } avail[] = {{0, true}, {1, true}, {4, true}, {2, false}, {3, false}, {5, false}, {6, false}, {7, false}, {-1, false}};
    for (const auto& a : avail)
        EXPECT_EQ(ravlin_backend_available(static_cast<ravlin_backend_request>(a.request)), a.available) << a.request;
}

namespace {
// Returns the first CPU device, or null if there is none. Passed to init_backends, null would mean
// that no device was selected.
ravlin_device cpu_device() {
    for (int i = 0; i < ravlin_device_count(); ++i)
        if (ggml_backend_dev_type(ravlin_device_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) return ravlin_device_get(i);
    return nullptr;
}
}  // namespace

// Runs requests with and without a selected device. The bogus handle must be refused by address
// alone, and request 5 with the CPU device must fail on the mismatch of kinds before anything is
// initialized.
TEST(BackendPlans, RequestsAndSelectedDevices) {
    LogCapture log;
    ravlin_device cpu = cpu_device();
    ASSERT_NE(cpu, nullptr);
    int bogus = 0;
    const struct {
        uint32_t request;
        ravlin_device device;
        ravlin_status want;
        const char* logged;
    } cases[] = {
        {0, nullptr, RAVLIN_OK, nullptr},
        {1, nullptr, RAVLIN_OK, "fam: using cpu backend (strict)"},
        {4, nullptr, RAVLIN_OK, "fam: using cpu backend (with accel)"},
        {2, nullptr, RAVLIN_ERR_BACKEND, "fam: metal backend requested but not available"},
        {5, nullptr, RAVLIN_ERR_BACKEND, "fam: cuda backend requested but not available"},
        {9, nullptr, RAVLIN_ERR_INVALID_ARGUMENT, "fam: invalid ravlin_backend_request value 9"},
        {0, cpu, RAVLIN_OK, "fam: using selected cpu device: "},
        {4, cpu, RAVLIN_OK, nullptr},
        {5, cpu, RAVLIN_ERR_INVALID_ARGUMENT, "fam: selected cpu device does not match requested cuda backend"},
        {0, reinterpret_cast<ravlin_device>(&bogus), RAVLIN_ERR_INVALID_ARGUMENT,
         "fam: device handle is not registered with this runtime"},
    };
    for (const auto& c : cases) {
        log.clear();
        ravlin::BackendPlan plan;
        EXPECT_EQ(ravlin::load_common::init_backends(c.request, c.device, "fam", plan), c.want) << c.request;
        // An invalid request such as 9 is stored as 0.
        EXPECT_EQ(plan.request, c.request >= 7 ? 0u : c.request);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
        if (c.want == RAVLIN_OK) {
            ASSERT_NE(plan.primary, nullptr);
            EXPECT_EQ(plan.primary_kind, BackendKind::cpu);
            ASSERT_FALSE(plan.backends.empty());
            EXPECT_EQ(plan.backends.back(), plan.primary);  // no accelerators here: the CPU is primary and last
        } else {
            // Each failure in the table happens before a primary is assigned, so the plan must
            // still be empty.
            EXPECT_EQ(plan.primary, nullptr);
        }
        plan.release();
        EXPECT_TRUE(plan.backends.empty());
    }
}

TEST(BackendPlans, GpuKindDevicesGetACpuFallback) {
    // A selected GPU-kind device is followed by a CPU backend of its own.
    ravlin::test_seams::set_gpu_kind_override(1);
    // The override makes the CPU device count as a GPU, which reaches the GPU path without GPU
    // hardware.
    ravlin::BackendPlan plan;
    const ravlin_status st = ravlin::load_common::init_backends(0, cpu_device(), "fam", plan);
    // Reset before the first assertion, because a failed ASSERT returns from the test and would
    // leave the override on for later ones.
    ravlin::test_seams::set_gpu_kind_override(-1);
    ASSERT_EQ(st, RAVLIN_OK);
    // The selected backend plus the CPU fallback. Both run on the same device but come from
    // separate init calls, so the handles differ.
    ASSERT_EQ(plan.backends.size(), 2u);
    EXPECT_EQ(plan.backends.front(), plan.primary);
    EXPECT_NE(plan.backends.back(), plan.primary);
    plan.release();
}

// The injected exception must end as an error code and two log lines, the warning from the init
// wrapper and the error from the plan, and must not leave init_backends.
TEST(BackendPlans, DeviceInitFaultIsContained) {
    LogCapture log;
    setenv("RAVLIN_TEST_DEV_INIT_THROW", "*", 1);
    ravlin::BackendPlan plan;
    EXPECT_EQ(ravlin::load_common::init_backends(0, cpu_device(), "fam", plan), RAVLIN_ERR_BACKEND);
    unsetenv("RAVLIN_TEST_DEV_INIT_THROW");
    EXPECT_TRUE(log.contains("init threw: RAVLIN_TEST_DEV_INIT_THROW fault injection - skipping it"));
    EXPECT_TRUE(log.contains("fam: failed to initialize selected device "));
    // With the variable unset the answer is false. Then "*" gives true even without a device,
    // because it is tested before the name is looked up.
    EXPECT_FALSE(ravlin::load_common::metal_backend_lacks_simdgroup_mm(nullptr, cpu_device()));
    setenv("RAVLIN_TEST_METAL_NO_SIMDGROUP_MM", "*", 1);
    EXPECT_TRUE(ravlin::load_common::metal_backend_lacks_simdgroup_mm(nullptr, nullptr));
    unsetenv("RAVLIN_TEST_METAL_NO_SIMDGROUP_MM");
}

// Loads a small scripted model with default parameters, to check that the model reports the device
// its plan chose. The file holds only an architecture string and one tensor of eight floats.
TEST(BackendPlans, LoadedModelReportsItsDevice) {
    TempDir dir;
    ravlin::test_seams::ScriptedFamily fam("gigaam");
    fam.script.place_weights = true;
    ravlin::fixtures::GgufWriter w;
    w.set_str("general.architecture", "gigaam");
    w.add_tensor_f32("w", {8}, std::vector<float>(8, 0.5f));
    const std::string path = dir.file("m.gguf");
    w.write(path);
    ravlin_model* m = nullptr;
    ASSERT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_OK);
    EXPECT_EQ(ravlin_model_device(m), cpu_device());
    // Upper case here, unlike the kind name "cpu" that the device info reports.
    EXPECT_STREQ(ravlin_model_backend(m), "CPU");
    ravlin_model_free(m);
}
