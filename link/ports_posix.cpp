// Port discovery on Linux: libserialport's scan, and what Linux adds to the port list and to the
// reasons of a failure: the stable names udev makes, the processes that hold a device (through
// /proc, as fuser finds them), and the owner, group and mode of a device node.
#include "link/port.h"
#include "link/ports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libserialport.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qlink {

namespace {

std::string Text(const char *s) {
    return s != nullptr ? std::string(s) : std::string();
}

constexpr char kByIdDir[] = "/dev/serial/by-id";

// Pseudo-terminals: the device numbers of their slave side, and the file system they live in.
constexpr unsigned kPtySlaveMajor = 136, kPtySlaveMajors = 8;
constexpr unsigned long kDevptsMagic = 0x1cd1;
// Links followed at most, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

// A directory stream closed on every way out.
class Dir {
  public:
    explicit Dir(const char *path) : dir_(::opendir(path)) {}
    ~Dir() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    explicit operator bool() const { return dir_ != nullptr; }
    const dirent *next() { return ::readdir(dir_); }

  private:
    DIR *dir_;
};

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsNumber(const char *s) {
    if (*s == '\0')
        return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The command name of a process (at most 15 characters in the kernel), "" when it is hidden.
std::string CommandName(const char *pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    char name[64];
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (n <= 0)
        return {};
    std::string text(name, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// True when one of the open descriptors of process pid is the device.
bool HoldsDevice(const char *pid, const struct stat &device) {
    char fdDir[64];
    std::snprintf(fdDir, sizeof fdDir, "/proc/%s/fd", pid);
    Dir fds(fdDir);
    if (!fds)
        return false; // gone meanwhile, or not ours to look into
    while (const dirent *entry = fds.next()) {
        if (!IsNumber(entry->d_name))
            continue;
        const std::string fdPath = std::string(fdDir) + "/" + entry->d_name;
        // stat() of /proc/<pid>/fd/<n> is the open file itself, whatever its name.
        struct stat st {};
        if (::stat(fdPath.c_str(), &st) == 0 && SameFile(st, device))
            return true;
    }
    return false;
}

// The name of a user or group id (lookup is getpwuid_r or getgrgid_r), or the number when the
// system knows none.
template <class Entry, class Lookup, class Field>
std::string IdName(unsigned id, Lookup lookup, Field field) {
    Entry entry{};
    Entry *found = nullptr;
    char buffer[4096];
    if (lookup(id, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return entry.*field;
    return std::to_string(id);
}

// Fills byIdPath of each port from the links under /dev/serial/by-id.
void AddStableNames(std::vector<DetectedPort> &ports) {
    Dir dir(kByIdDir);
    if (!dir)
        return;
    std::vector<struct stat> devices(ports.size());
    std::vector<bool> known(ports.size());
    for (size_t i = 0; i < ports.size(); ++i)
        known[i] = ::stat(ports[i].path.c_str(), &devices[i]) == 0;
    while (const dirent *entry = dir.next()) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string link = std::string(kByIdDir) + "/" + entry->d_name;
        struct stat target {};
        if (::stat(link.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
            continue;
        // The first name in directory order wins; udev makes one per interface.
        for (size_t i = 0; i < ports.size(); ++i)
            if (ports[i].byIdPath.empty() && known[i] && SameFile(devices[i], target))
                ports[i].byIdPath = link;
    }
}

} // namespace

std::vector<DetectedPort> ListSerialPorts() {
    std::vector<DetectedPort> ports;
    sp_port **list = nullptr;
    if (sp_list_ports(&list) != SP_OK)
        return ports;
    for (sp_port **p = list; *p != nullptr; ++p) {
        DetectedPort port;
        port.path = Text(sp_get_port_name(*p));
        port.description = Text(sp_get_port_description(*p));
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            int vendor = -1, product = -1;
            if (sp_get_port_usb_vid_pid(*p, &vendor, &product) == SP_OK) {
                port.usbVendor = vendor;
                port.usbProduct = product;
            }
            port.manufacturer = Text(sp_get_port_usb_manufacturer(*p));
            port.product = Text(sp_get_port_usb_product(*p));
            port.serial = Text(sp_get_port_usb_serial(*p));
        }
        if (!port.path.empty())
            ports.push_back(std::move(port));
    }
    sp_free_port_list(list);
    std::sort(ports.begin(), ports.end(),
              [](const DetectedPort &a, const DetectedPort &b) { return a.path < b.path; });
    AddStableNames(ports);
    return ports;
}

bool PortPresent(const std::string &path) {
    // Whether a network port is there only a connection can tell: the program's reconnect tries
    // one each time it looks.
    if (IsNetworkPortName(path))
        return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string UsbSerialAt(const std::string &path) {
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
        return {};
    for (const DetectedPort &port : ListSerialPorts()) {
        struct stat st {};
        if (::stat(port.path.c_str(), &st) == 0 && SameFile(st, device))
            return port.serial;
    }
    return {};
}

PortIdentity PortIdentityAt(const std::string &path) {
    PortIdentity identity;
    identity.present = PortPresent(path);
    if (!identity.present || IsNetworkPortName(path))
        return identity;
    // The links on the way, each as the file it is and the time it was made (a link's status
    // changes only when it is made or moved): a link made anew differs even where the file
    // system hands out the number of a removed one again.
    std::string at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        identity.links += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                          std::to_string(st.st_ctim.tv_sec) + '.' +
                          std::to_string(st.st_ctim.tv_nsec) + ';';
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        const std::string to(target, static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        at = to.front() == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    }
    struct stat device {};
    struct statfs fs {};
    identity.pseudoTerminal = ::stat(path.c_str(), &device) == 0 && S_ISCHR(device.st_mode) &&
                              ((major(device.st_rdev) >= kPtySlaveMajor &&
                                major(device.st_rdev) < kPtySlaveMajor + kPtySlaveMajors) ||
                               (::statfs(path.c_str(), &fs) == 0 &&
                                static_cast<unsigned long>(fs.f_type) == kDevptsMagic));
    return identity;
}

std::vector<PortHolder> PortHolders(const char *devicePath, size_t max) {
    std::vector<PortHolder> holders;
    struct stat device {};
    if (devicePath == nullptr || ::stat(devicePath, &device) != 0)
        return holders;
    Dir proc("/proc");
    if (!proc)
        return holders;
    const long self = static_cast<long>(::getpid());
    while (const dirent *entry = proc.next()) {
        if (holders.size() >= max)
            break;
        if (!IsNumber(entry->d_name) || std::strlen(entry->d_name) > 10)
            continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid != self && HoldsDevice(entry->d_name, device))
            holders.push_back({pid, CommandName(entry->d_name)});
    }
    return holders;
}

DeviceAccess DeviceAccessOf(const char *devicePath) {
    DeviceAccess access;
    struct stat st {};
    if (devicePath == nullptr || ::stat(devicePath, &st) != 0)
        return access;
    access.known = true;
    access.mode = st.st_mode & 07777;
    access.owner = IdName<passwd>(st.st_uid, ::getpwuid_r, &passwd::pw_name);
    access.group = IdName<group>(st.st_gid, ::getgrgid_r, &group::gr_name);
    return access;
}

} // namespace qlink
