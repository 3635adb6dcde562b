#pragma once

// Float arrays placed flush against inaccessible pages, so that any read or
// write one element before the first or after the last element faults at once.

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

class GuardedArray {
public:
    enum Flush { AtEnd, AtStart };

    // n floats (n may be 0) between two guard pages. AtEnd puts the last
    // element against the following guard, AtStart the first element against
    // the preceding one; the other side has up to a page of slack.
    explicit GuardedArray(size_t n, Flush flush = AtEnd) : n_(n)
    {
        const size_t page = pagesize();
        const size_t body = (n * sizeof(float) + page - 1) / page * page;
        size_ = body + 2 * page;
#ifdef _WIN32
        base_ = static_cast<char *>(VirtualAlloc(nullptr, size_, MEM_RESERVE, PAGE_NOACCESS));
        if (body) VirtualAlloc(base_ + page, body, MEM_COMMIT, PAGE_READWRITE);
#else
        void *m = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
        if (base_ && body) mprotect(base_ + page, body, PROT_READ | PROT_WRITE);
#endif
        char *start = base_ + page;
        if (flush == AtEnd) start += body - n * sizeof(float);
        data_ = reinterpret_cast<float *>(start);
    }
    ~GuardedArray()
    {
#ifdef _WIN32
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, size_);
#endif
    }
    GuardedArray(const GuardedArray &) = delete;
    GuardedArray &operator=(const GuardedArray &) = delete;

    bool ok() const { return base_ != nullptr; }
    float *data() { return data_; }
    const float *data() const { return data_; }
    size_t size() const { return n_; }
    float &operator[](size_t i) { return data_[i]; }

    void assign(const float *values) { if (n_) std::memcpy(data_, values, n_ * sizeof(float)); }

    // Elements [first, first + count) made read-only, or writable again: the
    // pages from data() + first on, so in an array AtStart first and count
    // are multiples of a page's floats. False when the pages stay as they were.
    bool protect(size_t first, size_t count, bool readonly)
    {
        if (count == 0) return true;
        char *at = reinterpret_cast<char *>(data_ + first);
#ifdef _WIN32
        DWORD before;
        return VirtualProtect(at, count * sizeof(float), readonly ? PAGE_READONLY : PAGE_READWRITE,
                              &before) != 0;
#else
        return mprotect(at, count * sizeof(float), readonly ? PROT_READ : PROT_READ | PROT_WRITE) == 0;
#endif
    }

    static size_t pagesize()
    {
#ifdef _WIN32
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return si.dwPageSize;
#else
        return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

private:
    size_t n_, size_ = 0;
    char *base_ = nullptr;
    float *data_ = nullptr;
};
