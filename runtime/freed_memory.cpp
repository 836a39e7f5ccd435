/*
 * Reads glibc's count of free heap bytes and trims the heap once that passes a threshold.
 */
#include "runtime/freed_memory.hpp"

#include <malloc.h>

namespace qiv::runtime {

std::size_t heap_free_bytes() {
    return ::mallinfo2().fordblks;
}

bool release_free_heap(std::size_t threshold) {
    if (heap_free_bytes() <= threshold) return false;
    ::malloc_trim(0);
    return true;
}

}  // namespace qiv::runtime
