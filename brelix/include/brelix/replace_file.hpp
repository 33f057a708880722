// Writing a whole file so that readers never see it half written and a failed write never
// destroys what was there.
#pragma once

#include <functional>
#include <string>

namespace brelix {

struct ReplaceOutcome {
    enum Status { Done, CannotOpen, WriteFailed };
    Status status = Done;
    int error = 0;  // errno of the failing step
    bool ok() const { return status == Done; }
};

// Writes the file at `path` through `write(fd)`, which writes the whole content without
// closing fd and returns false on failure (errno set). Symbolic links are followed and their
// target is replaced; a device, FIFO or socket is written in place; otherwise a complete,
// synced temporary file from the same directory (anonymous where the system offers it, so a
// killed writer leaves nothing behind) is renamed over the target, keeping the permission
// bits of the file it replaces. A path the caller could not open for writing is CannotOpen.
ReplaceOutcome replace_file(const std::string& path, const std::function<bool(int fd)>& write);

}  // namespace brelix
