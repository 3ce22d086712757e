#pragma once
// What the disk-management side's picture of the objects costs, measured in
// this process with the providers loaded as sanprovd loads them: the heap
// it holds and the CPU of reading every object into it.
#include <cstddef>
#include <optional>

namespace bench {

struct PictureCost {
    double providersMib = 0;  // the heap the loaded providers and their first picture hold
    double pictureMib = 0;    // the heap one picture of every object holds
    size_t entries = 0;       // the objects in that picture
    double readCpu = 0;       // seconds of CPU of one reading of every object (a mean)
};

// Loads the registered providers (as `sanprovd -Service` stored them) into
// this process, then reads every object into a second picture, and again
// `rounds` times (timed) as a refresh does, the picture full. The picture's
// memory is the heap in use (mallinfo2, every arena) with it less the heap
// in use before it, the providers having read everything once already, so
// only the picture's own allocations differ.
// Nothing when the providers did not load, a reading failed, or the heap
// did not go back to where it was once the picture went.
std::optional<PictureCost> measure_picture(int rounds);

}  // namespace bench
