#pragma once

namespace kuvo {

// Gives the memory the allocator holds free back to the system, now. glibc keeps what a thread
// frees in that thread's arena for its next allocations (and gives back only the top of a heap
// on its own), so after a peak spread over many threads a process stays as large as the peak;
// this walks every arena and lets its free pages go. A walk costs about as much as the free
// pages it finds. Elsewhere it does nothing.
void GiveBackMemory();

}  // namespace kuvo
