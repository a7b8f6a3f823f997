// A pseudo-terminal a test holds as another program (a shell, an editor) holds its terminal:
// what anyone wrote to it, and whether its settings are still those it had.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace qifd::test {

// A terminal of its own, asked for as any program asks for one.
class OtherTerminal {
  public:
    // Takes the terminal number of path, which was just freed: the kernel gives out the lowest
    // free number, so the first terminal asked for has it unless another process on the machine
    // asked first. False when none of a few tries got it.
    bool take(const std::string &path) {
        std::vector<int> others;
        for (int i = 0; i < 16 && master_ < 0; ++i) {
            int master = -1, slave = -1;
            char name[256] = {};
            if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
                break;
            if (path == name) {
                master_ = master;
                slave_ = slave;
            } else {
                others.push_back(master);
                others.push_back(slave);
            }
        }
        for (const int fd : others)
            ::close(fd);
        if (master_ < 0)
            return false;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        return ::tcgetattr(slave_, &settings_) == 0;
    }
    ~OtherTerminal() {
        if (master_ >= 0) {
            ::close(master_);
            ::close(slave_);
        }
    }

    // What anyone wrote to the terminal (what its program would read as typed).
    std::string written() const {
        std::string bytes;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }
    // Its settings are still those it had when it was taken.
    bool settingsKept() const {
        termios now{};
        return ::tcgetattr(slave_, &now) == 0 && now.c_iflag == settings_.c_iflag &&
               now.c_oflag == settings_.c_oflag && now.c_cflag == settings_.c_cflag &&
               now.c_lflag == settings_.c_lflag &&
               std::memcmp(now.c_cc, settings_.c_cc, sizeof now.c_cc) == 0;
    }

  private:
    int master_ = -1, slave_ = -1;
    termios settings_{};
};

} // namespace qifd::test
