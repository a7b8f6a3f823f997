// --metrics-file: the metrics text rewritten atomically on a thread of its own.
#include "runner/metrics/file.h"

#include "files/atomic.h"
#include "runner/terminal/complain.h"

#include <cstdlib>
#include <string>

namespace runner {

int MetricsIntervalMs() {
    constexpr int kIntervalMs = 15000;
    const char *text = std::getenv("QM_METRICS_INTERVAL_MS");
    if (text == nullptr || *text == '\0')
        return kIntervalMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // Text without digits leaves end at its start, and an overflowing number comes back as a limit
    // of long, so both fall back to the default, as does 20000.
    return *end == '\0' && ms >= 1 && ms <= kIntervalMs ? int(ms) : kIntervalMs;
}

MetricsFile::MetricsFile(std::string path, Render render, int intervalMs)
    : path_(std::move(path)), render_(std::move(render)) {
    if (path_.empty())
        return;
    thread_ = std::thread([this, intervalMs] {
        std::unique_lock lock(mutex_);
        // The first write comes one interval after the start. A stop request wakes the wait at
        // once and ends the loop.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(intervalMs),
                               [this] { return stopping_; })) {
            // Unlocked while writing, because write() takes the same mutex when it fails, and a
            // stop request need not wait for the disk.
            lock.unlock();
            write();
            lock.lock();
        }
    });
}

MetricsFile::~MetricsFile() {
    stopWrites();
}

void MetricsFile::stopWrites() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A second call finds nothing to join, so the destructor can follow finish().
    if (thread_.joinable())
        thread_.join();
}

bool MetricsFile::write() {
    std::string error;
    if (files::WriteFileAtomically(path_, render_(), &error))
        return true;
    const std::lock_guard lock(mutex_);
    if (firstError_.empty()) {
        firstError_ = error;
        Complain("--metrics-file " + error);
    }
    return false;
}

bool MetricsFile::finish(std::string *error) {
    if (path_.empty())
        return true;
    // The thread is joined first, so the last text can't be overwritten by an older one and
    // firstError_ can be read without the lock.
    stopWrites();
    write();
    *error = firstError_;
    return firstError_.empty();
}

} // namespace runner
