#include "link/tracefile.h"

#include "files/outfile.h"

#include <memory>

namespace qlink {

namespace {

class FileSink final : public qlink::TraceSink {
  public:
    bool open(const std::string &path, std::string *error) {
        // Readable by its owner alone: the trace holds every byte sent, keys included. A new file
        // of this user's own in place of what is there: a file another user made at the name
        // (or keeps open, or has a hard link to) never gets a byte of it.
        return file_.open(path, files::OutFile::Mode::Replace, error, true);
    }
    bool write(std::string_view bytes, std::string *error) override {
        return file_.write(bytes, error);
    }

  private:
    files::OutFile file_;
};

} // namespace

std::optional<qlink::TraceSettings> OpenTraceFile(const std::string &path, uint64_t maxBytes,
                                                  std::string *error) {
    auto sink = std::make_unique<FileSink>();
    if (!sink->open(path, error))
        return std::nullopt;
    qlink::TraceSettings settings;
    settings.sink = std::move(sink);
    settings.maxBytes = maxBytes;
    settings.name = path;
    return settings;
}

} // namespace qlink
