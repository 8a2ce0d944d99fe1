#include "platform/file_lock.h"

#include "platform/posix/system_message.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zarn::platform {

Result<std::optional<FileLock>> FileLock::try_lock(std::filesystem::path const& path)
{
    // Close-on-exec: a script process started while the lock is held must not inherit it.
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        return Error(system_message(errno));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return std::optional<FileLock>(FileLock(fd));
        int const error = errno;
        if (error == EINTR)
            continue;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return std::optional<FileLock>();
        return Error(system_message(error));
    }
}

void FileLock::release()
{
    // Closing the only descriptor of the open file releases its flock.
    if (m_handle != -1)
        ::close(static_cast<int>(std::exchange(m_handle, -1)));
}

} // namespace zarn::platform
