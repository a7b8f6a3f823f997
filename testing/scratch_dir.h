// Test support shared by the parts' tests: a folder of its own for each test, made fresh under
// the system's temporary folder and removed with everything in it at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qmtest {

class ScratchDir {
  public:
    // prefix names the folder ("qm-autotest-..."), so a leftover shows whose it was.
    explicit ScratchDir(const std::string &prefix = "qm-test") {
        static std::atomic<unsigned> next{0};
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        // A name nobody else has: create_directory is false for one that exists already.
        for (;;) {
            path_ = base / (prefix + "-" + std::to_string(random()) + "-" + std::to_string(next++));
            std::error_code error;
            if (std::filesystem::create_directory(path_, error))
                break;
            if (error)
                throw std::filesystem::filesystem_error("scratch folder", path_, error);
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string path() const { return path_.string(); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // Writes contents into the file name in the folder and returns its path.
    std::string write(const std::string &name, const std::string &contents) const {
        std::ofstream(file(name), std::ios::binary) << contents;
        return file(name);
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path path_;
};

} // namespace qmtest
