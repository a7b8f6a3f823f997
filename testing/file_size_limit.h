// A file system that is full, made without root or a full disk: while a FileSizeLimit lives, this
// process cannot make a regular file larger than the given size (RLIMIT_FSIZE), so a write past
// it fails with EFBIG, and one that starts below it writes what fits first. SIGXFSZ is ignored
// meanwhile, so the write returns its error instead of ending the process. POSIX only.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace qmtest {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (getrlimit(RLIMIT_FSIZE, &before_) != 0 ||
            sigaction(SIGXFSZ, &ignore, &actionBefore_) != 0)
            return;
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        if (!set_)
            sigaction(SIGXFSZ, &actionBefore_, nullptr);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // False when the limit could not be set (the test cannot run).
    bool ok() const { return set_; }
    // Room again: the limit of before, as when a full disk is freed.
    void lift() {
        if (!set_)
            return;
        setrlimit(RLIMIT_FSIZE, &before_);
        sigaction(SIGXFSZ, &actionBefore_, nullptr);
        set_ = false;
    }

  private:
    rlimit before_{};
    struct sigaction actionBefore_ {};
    bool set_ = false;
};

} // namespace qmtest
