/*
 * Derives a memory budget from the machine's RAM and splits it by a process-wide count of held
 * photos, which PhotoMemoryShare objects raise and lower.
 */
#include "platform/memory_budget.h"

#include <algorithm>
#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vandrell::platform {
namespace {

constexpr unsigned long long FALLBACK_MEMORY = 8ULL << 30;

std::atomic<int> photos_held{0};

}  // namespace

unsigned long long physical_memory_bytes() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
#endif
}

unsigned long long memory_budget_bytes() {
  const unsigned long long physical = physical_memory_bytes();
  // With 16 GiB the budget is 8 GiB; an unknown size gives 4 GiB.
  return (physical > 0 ? physical : FALLBACK_MEMORY) / 2;
}

unsigned long long photo_memory_share(unsigned long long budget) {
  // Holders of 3 and 1 photos split 8 GiB into 2 GiB each; max avoids dividing by zero.
  return budget / static_cast<unsigned long long>(std::max(1, photos_held.load()));
}

// The clamped count is stored, so the destructor subtracts exactly what was added.
PhotoMemoryShare::PhotoMemoryShare(int photos) : photos_(std::max(0, photos)) { photos_held += photos_; }

PhotoMemoryShare::~PhotoMemoryShare() { photos_held -= photos_; }

}  // namespace vandrell::platform
