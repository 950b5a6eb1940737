#pragma once
// How many CPUs a run may count on: the CPUs this process may run on (affinity
// mask, cgroup CPU quota), and how much of them other work is using right now.
#include <string>
#include <vector>

namespace ravlin::cpu_budget {

// CPUs in this process's affinity mask, capped by its cgroup CPU quota; at least 1.
int allowed_cpus();

// CPUs' worth of runnable work of other processes (and other threads of this one
// not counted as ours) on the CPUs this process may use, estimated from the
// kernel's per-CPU times since the previous estimate, or from the count of
// runnable tasks when no time has passed yet. At least 0.
double others_load();

// Graph threads for a run that leaves the count to the engine: a fair share of
// the allowed CPUs, allowed² / (allowed + others, rounded to whole CPUs), at
// most `cap`, at least 1.
int pick_threads(int allowed, double others, int cap);

// Graph threads for a run of this process while its other runs hold `busy`
// graph threads: those count as other work, once (the process's own CPU time
// is left out of `others`), so that runs of one process share the CPUs as runs
// of separate processes would.
int share_threads(int allowed, double others, int busy, int cap);

// CPUs a cgroup quota grants: `cpu.max` of cgroup v2 ("max 100000",
// "150000 100000") or v1's quota and period in microseconds (quota -1 = none);
// 0 when there is no quota or the text does not parse.
int quota_cpus_v2(const std::string& cpu_max);
int quota_cpus_v1(long long quota_us, long long period_us);

// One CPU's line of /proc/stat ("cpu3 user nice system idle iowait ...").
struct CpuTimes {
    int cpu = -1;
    unsigned long long idle = 0, total = 0;
};
// The per-CPU lines of a /proc/stat text (the aggregate "cpu" line left out).
std::vector<CpuTimes> parse_proc_stat(const std::string& text);

}  // namespace ravlin::cpu_budget
