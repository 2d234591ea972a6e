#pragma once
// The memory the program's work may take at once: one budget for whatever
// runs side by side (the photos a batch holds on its lanes, the frames of a
// video in its decoder and pipeline). Sizes a file declares are held against
// it before anything is decoded, so no header can claim more than the
// machine has.

namespace vandrell::platform {

// This machine's physical memory in bytes; 0 when the system does not tell.
unsigned long long physical_memory_bytes();

// Half of the physical memory (of a small laptop's 8 GB where the system
// does not tell): the rest stays with the system, the models and the window.
unsigned long long memory_budget_bytes();

// The part of `budget` one of the photos held at the same time may take:
// the budget divided among the photos every running batch holds at once
// (one where none runs).
unsigned long long photo_memory_share(unsigned long long budget = memory_budget_bytes());

// Counts `photos` more as held at once while it lives (a batch's lanes and
// the photos read ahead for them).
class PhotoMemoryShare {
 public:
  explicit PhotoMemoryShare(int photos);
  ~PhotoMemoryShare();
  PhotoMemoryShare(const PhotoMemoryShare&) = delete;
  PhotoMemoryShare& operator=(const PhotoMemoryShare&) = delete;

 private:
  int photos_;
};

}  // namespace vandrell::platform
