#pragma once
// What the C allocator keeps of memory the program freed. Short-lived threads (a storm of plays)
// free their blocks scattered through the allocator's arenas, which keep those pages resident
// for good: resident memory then climbs storm after storm although nothing is in use. A pass
// at a steady pace hands them back.
#include <cstddef>

namespace qiv::runtime {

// Bytes held free inside the allocator's arenas.
std::size_t heap_free_bytes();

// Gives the free pages of every arena back to the system when more than `threshold` bytes are
// held free; true when it did.
bool release_free_heap(std::size_t threshold = std::size_t{8} << 20);

}  // namespace qiv::runtime
