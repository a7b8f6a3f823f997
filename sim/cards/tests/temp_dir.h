// A scratch directory that lives as long as the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qsim::cards {

class TempDir {
  public:
    // mkdtemp fills in the X's inside pattern itself, so path_ takes the name only once the
    // directory exists; after a failure it stays empty.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-cards-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    // An empty path_ means there is nothing to remove. The error_code overload reports a failed
    // removal without throwing out of the destructor.
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // The stream closes on return, so the contents are flushed before the caller gets the path.
    std::string write(const std::string &name, const std::string &contents) const {
        std::ofstream out(file(name), std::ios::binary);
        out << contents;
        return file(name);
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path path_;
};

} // namespace qsim::cards
