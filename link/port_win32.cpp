// The serial port on Windows: a COM port opened exclusively with CreateFileA and used with
// blocking ReadFile and WriteFile under COMMTIMEOUTS, whose rules port.h takes as its own, so the
// driver keeps the deadlines.
#include "link/port_win32.h"
#include "link/net/port_net.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qlink {

namespace win32 {

PortStatus StatusFromError(DWORD error, Step step) {
    switch (error) {
    case ERROR_SUCCESS:
        return PortStatus::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return step == Step::Open ? PortStatus::NoDevice : PortStatus::Gone;
    case ERROR_ACCESS_DENIED:
        return step == Step::Open ? PortStatus::Busy : PortStatus::Gone;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return PortStatus::Busy;
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        return PortStatus::Access;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_BAD_COMMAND:
        return PortStatus::Unsupported;
    case ERROR_NOT_READY: // the other end closed (also a pseudo-terminal's, under Wine)
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED: // the driver cancels pending I/O when the device goes away
    case ERROR_BROKEN_PIPE:
        return PortStatus::Gone;
    case ERROR_INVALID_HANDLE:
        return PortStatus::NotOpen;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
        return PortStatus::Timeout;
    default:
        return PortStatus::Io;
    }
}

int ErrnoFromError(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return ENOENT;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_BAD_COMMAND:
        return EINVAL;
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return ENXIO;
    case ERROR_BROKEN_PIPE:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

void SetLinkLine(DCB &dcb, DWORD baudRate) {
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baudRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
}

bool LinkLineInEffect(const DCB &actual, DWORD baudRate) {
    DCB wanted = actual;
    SetLinkLine(wanted, baudRate);
    return actual.BaudRate == wanted.BaudRate && actual.ByteSize == wanted.ByteSize &&
           actual.Parity == wanted.Parity && actual.StopBits == wanted.StopBits &&
           actual.fBinary == wanted.fBinary && actual.fParity == wanted.fParity &&
           actual.fOutxCtsFlow == wanted.fOutxCtsFlow &&
           actual.fOutxDsrFlow == wanted.fOutxDsrFlow && actual.fDtrControl == wanted.fDtrControl &&
           actual.fDsrSensitivity == wanted.fDsrSensitivity && actual.fOutX == wanted.fOutX &&
           actual.fInX == wanted.fInX && actual.fErrorChar == wanted.fErrorChar &&
           actual.fNull == wanted.fNull && actual.fRtsControl == wanted.fRtsControl &&
           actual.fAbortOnError == wanted.fAbortOnError;
}

COMMTIMEOUTS ToCommTimeouts(const PortTimeouts &timeouts) {
    // MAXDWORD has meanings of its own in an interval or a multiplier; one less is 49 days.
    auto plain = [](uint32_t ms) { return std::min<DWORD>(ms, MAXDWORD - 1); };
    COMMTIMEOUTS c{};
    if (timeouts.readTotalConstantMs == 0 && timeouts.readTotalMultiplierMs == 0) {
        c.ReadIntervalTimeout = MAXDWORD; // with both totals 0: return at once with what is there
    } else {
        c.ReadIntervalTimeout = plain(timeouts.readIntervalMs);
        c.ReadTotalTimeoutMultiplier = plain(timeouts.readTotalMultiplierMs);
        c.ReadTotalTimeoutConstant = timeouts.readTotalConstantMs;
    }
    c.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplierMs;
    c.WriteTotalTimeoutConstant = timeouts.writeTotalConstantMs;
    if (c.WriteTotalTimeoutMultiplier == 0 && c.WriteTotalTimeoutConstant == 0)
        c.WriteTotalTimeoutConstant = 1;
    return c;
}

} // namespace win32

namespace {

using win32::Step;

// The driver's buffer sizes: a response frame and more fit in either direction.
constexpr DWORD kQueueBytes = 4096;

class Win32Port final : public Port {
  public:
    ~Win32Port() override { close(); }

    PortStatus open(const char *path) override {
        close();
        if (path == nullptr || *path == '\0')
            return PortStatus::NoDevice;
        // Share mode 0: nobody else may open the port while we hold it.
        const HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return fail(Step::Open);
        handle_ = h;
        timeouts_ = {};
        return PortStatus::Ok;
    }

    PortStatus configure(int32_t baudRate) override {
        if (handle_ == INVALID_HANDLE_VALUE)
            return PortStatus::NotOpen;
        if (baudRate <= 0)
            return failedWithout(PortStatus::Unsupported, 0);
        // A disk file or a pipe opens too; only a character device can be a serial port.
        if (::GetFileType(handle_) != FILE_TYPE_CHAR)
            return failedWithout(PortStatus::Unsupported, ENOTTY);
        if (!::SetupComm(handle_, kQueueBytes, kQueueBytes))
            return fail(Step::Use);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(handle_, &dcb))
            return fail(Step::Use);
        const DWORD rate = static_cast<DWORD>(baudRate);
        win32::SetLinkLine(dcb, rate);
        if (!::SetCommState(handle_, &dcb))
            return fail(Step::Use); // a rate the driver refuses: ERROR_INVALID_PARAMETER
        // Read back what holds: a driver may take the call and keep part of the old state.
        DCB actual{};
        actual.DCBlength = sizeof actual;
        if (!::GetCommState(handle_, &actual))
            return fail(Step::Use);
        if (!win32::LinkLineInEffect(actual, rate))
            return failedWithout(PortStatus::Unsupported, 0);
        return setTimeouts(timeouts_);
    }

    PortStatus getTimeouts(PortTimeouts *timeouts) const override {
        if (handle_ == INVALID_HANDLE_VALUE)
            return PortStatus::NotOpen;
        *timeouts = timeouts_;
        return PortStatus::Ok;
    }

    PortStatus setTimeouts(const PortTimeouts &timeouts) override {
        if (handle_ == INVALID_HANDLE_VALUE)
            return PortStatus::NotOpen;
        COMMTIMEOUTS c = win32::ToCommTimeouts(timeouts);
        if (!::SetCommTimeouts(handle_, &c))
            return fail(Step::Use);
        timeouts_ = timeouts;
        return PortStatus::Ok;
    }

    PortStatus read(uint8_t *data, size_t count, size_t *got) override {
        return transfer(count, got, [&](DWORD ask, DWORD *n) {
            return ::ReadFile(handle_, data, ask, n, nullptr);
        });
    }

    PortStatus write(const uint8_t *data, size_t count, size_t *written) override {
        return transfer(count, written, [&](DWORD ask, DWORD *n) {
            return ::WriteFile(handle_, data, ask, n, nullptr);
        });
    }

    PortStatus purge(PurgeDirection direction) override {
        if (handle_ == INVALID_HANDLE_VALUE)
            return PortStatus::NotOpen;
        const DWORD flags = direction == PurgeDirection::Input ? PURGE_RXABORT | PURGE_RXCLEAR
                                                               : PURGE_TXABORT | PURGE_TXCLEAR;
        if (!::PurgeComm(handle_, flags))
            return fail(Step::Use);
        return PortStatus::Ok;
    }

    void close() override {
        if (handle_ == INVALID_HANDLE_VALUE)
            return;
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

    std::string failureText() const override {
        return lastError_ == ERROR_SUCCESS ? std::string() : win32::ErrorText(lastError_);
    }
    int lastError() const override { return errno_; }

  private:
    // One ReadFile or WriteFile (call) of count bytes, so the driver's total timeout covers the
    // whole transfer; fewer bytes than asked means the timeout ended it.
    template <typename Call> PortStatus transfer(size_t count, size_t *done, Call call) {
        *done = 0;
        if (handle_ == INVALID_HANDLE_VALUE)
            return PortStatus::NotOpen;
        if (count == 0)
            return PortStatus::Ok;
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(count, MAXDWORD));
        DWORD n = 0;
        const BOOL ok = call(ask, &n);
        *done = std::min<size_t>(n, ask);
        if (!ok)
            return fail(Step::Use);
        return *done == count ? PortStatus::Ok : PortStatus::Timeout;
    }

    // Keeps the failed call's code for failureText() and lastError() and maps it; called right
    // after the call.
    PortStatus fail(Step step) {
        lastError_ = ::GetLastError();
        errno_ = lastError_ == ERROR_SUCCESS ? EIO : win32::ErrnoFromError(lastError_);
        const PortStatus status = win32::StatusFromError(lastError_, step);
        return status == PortStatus::Ok ? PortStatus::Io : status; // failed without a code
    }
    // A refusal of our own, with the errno that says it (ENOTTY: no terminal) or 0.
    PortStatus failedWithout(PortStatus status, int error) {
        lastError_ = ERROR_SUCCESS;
        errno_ = error;
        return status;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    PortTimeouts timeouts_;
    DWORD lastError_ = ERROR_SUCCESS;
    int errno_ = 0; // the errno nearest lastError_, or that of our own refusal
};

} // namespace

Port &PlatformPort() {
    static PortByName port(std::make_unique<Win32Port>(), [] { return MakeNetworkPort(); });
    return port;
}

std::unique_ptr<Port> MakePlatformPort() {
    return std::make_unique<PortByName>(std::make_unique<Win32Port>(),
                                        [] { return MakeNetworkPort(); });
}

} // namespace qlink
