#pragma once

// Makes every write of this process fail once a file would grow past a size
// (RLIMIT_FSIZE, with SIGXFSZ ignored), for as long as the object lives: a
// disk that fills up at a chosen byte.

#include <signal.h>
#include <sys/resource.h>

namespace orvanta::lumora::testsupport {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved;
};

} // namespace orvanta::lumora::testsupport
