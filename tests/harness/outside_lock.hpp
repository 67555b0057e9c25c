// A file's exclusive sharing lock held by the test process, as another program (vuskacct, a
// second daemon) holds it, until released.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace harness
{

class OutsideLock
{
public:
    explicit OutsideLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0)
            Release();
    }
    ~OutsideLock() { Release(); }
    OutsideLock(const OutsideLock&) = delete;
    OutsideLock& operator=(const OutsideLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    void Release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

} // namespace harness
