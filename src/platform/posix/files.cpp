#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace {
// A 260-unit UTF-16 path takes at most three bytes per unit in UTF-8.
const int kPathBytes = 1024;
}  // namespace

FileHandle createFileForWriting(const char16_t* path) {
    char name[kPathBytes];
    if (utf16ToUtf8(path, name, sizeof name) == 0) return noFile;
    // Only a regular file is a result file. A symbolic link at the name is not followed
    // (its target would be overwritten), and nothing waits for a reader of a FIFO; what
    // is found there is only emptied once it proved to be a regular file.
    int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return noFile;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        return noFile;
    }
    return (FileHandle)fd;
}

bool writeFileBytes(FileHandle file, const void* bytes, uint32_t count, uint32_t* written) {
    const char* next = (const char*)bytes;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write((int)file, next + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = done;
            return false;
        }
        if (n == 0) break;  // nothing taken and no error: report the short count
        done += (uint32_t)n;
    }
    *written = done;
    return true;
}

// Linux releases the descriptor even when close is interrupted, so EINTR is no loss.
bool closeFile(FileHandle file) { return close((int)file) == 0 || errno == EINTR; }
