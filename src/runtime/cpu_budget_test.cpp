/*
 * Checks the thread-share arithmetic and the two text parsers on fixed inputs, then the live CPU
 * count against the engine's thread functions. The last two tests work as a pair: one forks,
 * narrows the child's affinity mask and re-executes this binary with a filter that selects the
 * other, passing the expected count in an environment variable. The child's exit code carries the
 * result back, and without the variable the child-side test skips itself.
 */
#include "runtime/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/compute.h"

namespace cb = ravlin::cpu_budget;

// A fair share of the CPUs: allowed² / (allowed + others rounded), capped. A
// single CPU left free no longer means a single thread (15 CPUs, 14.1 busy).
TEST(CpuBudget, ThreadsTakeAFairShareOfTheCpus) {
    // The share is truncated, not rounded: 8 CPUs with 0.6 busy count one CPU as taken, and 64 / 9
    // = 7.1 gives 7. An allowed count or cap of 0 is raised to 1.
    const struct {
        int allowed;
        double others;
        int cap, want;
    } cases[] = {
        {15, 0.0, 8, 8},  {15, 6.9, 8, 8},   {15, 8.0, 8, 8},  {8, 0.0, 8, 8},   {8, 0.4, 8, 8},
        {8, 0.6, 8, 7},   {8, 4.0, 8, 5},    {8, 6.0, 8, 4},   {8, 7.0, 8, 4},   {8, 8.0, 8, 4},
        {8, 16.0, 8, 2},  {8, 100.0, 8, 1},  {4, 0.0, 8, 4},   {1, 5.0, 8, 1},   {0, 0.0, 8, 1},
        {8, -3.0, 8, 8},  {8, 0.0, 0, 1},    {15, 15.0, 8, 7}, {15, 14.1, 8, 7}, {15, 30.0, 8, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cb::pick_threads(c.allowed, c.others, c.cap), c.want)
            << "allowed " << c.allowed << " others " << c.others << " cap " << c.cap;
}

TEST(CpuBudget, CgroupQuotas) {
    // A partial CPU rounds up, so 150000 / 100000 gives 2; 0 stands for no quota.
    const struct {
        const char* text;
        int want;
    } v2[] = {{"max 100000\n", 0}, {"400000 100000\n", 4}, {"150000 100000", 2}, {"50000 100000", 1},
              {"", 0},             {"garbage", 0},         {"-1 100000", 0},     {"100000 0", 0}};
    for (const auto& c : v2) EXPECT_EQ(cb::quota_cpus_v2(c.text), c.want) << c.text;
    EXPECT_EQ(cb::quota_cpus_v1(-1, 100000), 0);
    EXPECT_EQ(cb::quota_cpus_v1(200000, 100000), 2);
    EXPECT_EQ(cb::quota_cpus_v1(250000, 100000), 3);
    EXPECT_EQ(cb::quota_cpus_v1(100000, 0), 0);
}

TEST(CpuBudget, ProcStatLines) {
    // For cpu0 idle is 40 + 5 (idle plus iowait) and the total sums the first eight fields, 72.
    // The cpu12 line has no iowait field, so its idle is 90 alone.
    const auto t = cb::parse_proc_stat(
        "cpu  10 0 5 100 3 0 0 0 0 0\n"
        "cpu0 1 2 3 40 5 6 7 8 0 0\n"
        "cpu12 10 0 0 90\n"
        "intr 12345\n"
        "cpux 1 2 3 4\n");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].cpu, 0);
    EXPECT_EQ(t[0].idle, 45u);
    EXPECT_EQ(t[0].total, 72u);
    EXPECT_EQ(t[1].cpu, 12);
    EXPECT_EQ(t[1].idle, 90u);
    EXPECT_EQ(t[1].total, 100u);
}

TEST(CpuBudget, LiveCountsStayInRange) {
    const int allowed = cb::allowed_cpus();
    ASSERT_GE(allowed, 1);
    EXPECT_EQ(ravlin::hardware_threads(), allowed);
    EXPECT_GE(cb::others_load(), 0.0);
    const int n = ravlin::compute_threads(0);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, std::min(allowed, 8));
    EXPECT_EQ(ravlin::compute_threads(3), 3);
}

// Run in a child whose affinity mask the parent set (see below).
TEST(CpuBudget, ChildSeesItsAffinityMask) {
    const char* want = std::getenv("RAVLIN_TEST_EXPECT_CPUS");
    if (!want) GTEST_SKIP() << "run by AffinityMaskSetsTheThreadCount";
    const int n = std::atoi(want);
    EXPECT_EQ(ravlin::hardware_threads(), n);
    EXPECT_EQ(ravlin::default_n_threads(0), n);
    EXPECT_EQ(ravlin::default_n_threads(n + 1), n);
    EXPECT_LE(ravlin::compute_threads(0), n);
}

TEST(CpuBudget, AffinityMaskSetsTheThreadCount) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // The child may run on the first two CPUs of ours (one when we have one).
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    for (int c = 0; c < CPU_SETSIZE && picked < 2; ++c)
        if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &two);
            ++picked;
        }
    ASSERT_GE(picked, 1);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The mask survives execl, so the new image already finds it when its budget state is
        // first filled during static initialisation.
        if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(3);
        const std::string want = std::to_string(picked);
        setenv("RAVLIN_TEST_EXPECT_CPUS", want.c_str(), 1);
        execl("/proc/self/exe", "cpu_budget_child", "--gtest_filter=CpuBudget.ChildSeesItsAffinityMask", nullptr);
        // Reached when execl fails. Codes 3 and 4 tell setup failures from failed expectations,
        // and _exit skips the exit handlers inherited from the parent.
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
