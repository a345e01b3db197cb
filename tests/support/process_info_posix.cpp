/*
 * Counts this process's descriptors and threads as entries under /proc.
 */
#include "fake_device.h"

#include <dirent.h>

namespace testdevice {

namespace {

int countEntries(const char* path)
{
    DIR* directory = ::opendir(path);
    if (directory == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count;
}

} // namespace

int openDescriptorCount()
{
    // The directory being read holds a descriptor itself, so it is counted along with the others.
    return countEntries("/proc/self/fd");
}

int threadCount()
{
    return countEntries("/proc/self/task");
}

} // namespace testdevice
