#pragma once
// The heap that the disk-management side's picture of the objects holds,
// measured in this process with the providers loaded as sanprovd loads them.
#include <cstddef>
#include <optional>

namespace bench {

struct PictureMemory {
    double providersMib = 0;  // the heap the loaded providers and their first picture hold
    double pictureMib = 0;    // the heap one picture of every object holds
    size_t entries = 0;       // the objects in that picture
};

// Loads the registered providers (as `sanprovd -Service` stored them) into
// this process and reads every object into a second picture: the picture's
// memory is the heap in use (mallinfo2, every arena) with it less the heap
// in use before it, the providers having read everything once already, so
// only the picture's own allocations differ. Nothing when the providers did
// not load or the picture did not go back to the heap as it was.
std::optional<PictureMemory> measure_picture_memory();

}  // namespace bench
