#include "trace.h"

#include "files.h"

namespace qsim {

std::string TraceBytes(std::string_view bytes, size_t limit) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        if (!text.empty())
            text += ' ';
        auto b = static_cast<unsigned char>(bytes[i]);
        switch (b) {
        case 0x02:
            text += "STX";
            break;
        case 0x03:
            text += "ETX";
            break;
        case 0x05:
            text += "ENQ";
            break;
        case 0x06:
            text += "ACK";
            break;
        case 0x0D:
            text += "CR";
            break;
        case 0x15:
            text += "NAK";
            break;
        default: {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            text += hex;
        }
        }
    }
    if (bytes.size() > limit)
        text += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

Tracer::~Tracer() {
    close();
}

std::string Tracer::open(bool toStderr, const std::string &path) {
    std::lock_guard lock(mutex_);
    toStderr_ = toStderr;
    start_ = std::chrono::steady_clock::now();
    if (!path.empty()) {
        std::string error;
        file_ = OpenLogFile(path, &error);
        if (!file_)
            return "cannot write the trace file: " + error;
    }
    return {};
}

void Tracer::close() {
    std::lock_guard lock(mutex_);
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    toStderr_ = false;
}

void Tracer::line(std::string_view tag, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!toStderr_ && !file_)
        return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f", seconds);
    std::string out = std::string(stamp) + " " + std::string(tag) + "  " + std::string(text) + "\n";
    if (toStderr_)
        std::fwrite(out.data(), 1, out.size(), stderr);
    if (file_) {
        std::fwrite(out.data(), 1, out.size(), file_);
        std::fflush(file_);
    }
}

} // namespace qsim
