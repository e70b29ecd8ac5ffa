#pragma once
// How many CPUs this process may run on.

namespace hub::common {

/// The CPUs in this process's affinity mask (what taskset, cgroups' cpusets
/// and container runtimes leave it), at least 1. hardware_concurrency counts
/// the machine's CPUs instead, and threads beyond the allowed ones only add
/// locking and context switches. Any thread.
unsigned usableCpus() noexcept;

} // namespace hub::common
