// A folder of its own for each test, removed with everything in it at the end.
#pragma once

#include "outfile.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace autotest::testing {

// Gives a test a private directory under the system's temp folder for as long as the object lives;
// the process id and a counter in the name keep objects and concurrent processes apart.
class ScratchDir {
  public:
    ScratchDir() {
        static std::atomic<int> next{0};
        path_ = std::filesystem::temp_directory_path() /
                ("qm-autotest-" + std::to_string(ProcessId()) + "-" + std::to_string(next++));
        // An earlier process with the same id may have left this folder behind; clearing it makes
        // the test start empty.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The error_code overload doesn't throw when a file can't be removed, since an exception
        // leaving a destructor would end the program.
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string path() const { return path_.string(); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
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

} // namespace autotest::testing
