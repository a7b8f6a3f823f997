// The Win32 port: its pure pieces, and the port itself on the simulator's COM port (QM_SIM_PORT,
// set by ctest) and on things that are no serial port.
#include "link/link.h"
#include "link/port_win32.h"
#include "link/ports.h"
#include "link/tests/frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using linktest::ElapsedMs;
using linktest::Frame;
using qlink::PortStatus;
using qlink::PortTimeouts;
using qlink::win32::Step;
using Clock = std::chrono::steady_clock;

bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Win32Errors, MapToTheFailureKinds) {
    const struct {
        DWORD error;
        PortStatus atOpen;
        PortStatus inUse;
        int error_number;
    } cases[] = {
        {ERROR_SUCCESS, PortStatus::Ok, PortStatus::Ok, 0},
        {ERROR_FILE_NOT_FOUND, PortStatus::NoDevice, PortStatus::Gone, ENOENT},
        {ERROR_PATH_NOT_FOUND, PortStatus::NoDevice, PortStatus::Gone, ENOENT},
        {ERROR_INVALID_NAME, PortStatus::NoDevice, PortStatus::Gone, ENOENT},
        {ERROR_ACCESS_DENIED, PortStatus::Busy, PortStatus::Gone, EACCES},
        {ERROR_SHARING_VIOLATION, PortStatus::Busy, PortStatus::Busy, EBUSY},
        {ERROR_PRIVILEGE_NOT_HELD, PortStatus::Access, PortStatus::Access, EACCES},
        {ERROR_INVALID_PARAMETER, PortStatus::Unsupported, PortStatus::Unsupported, EINVAL},
        {ERROR_INVALID_FUNCTION, PortStatus::Unsupported, PortStatus::Unsupported, EINVAL},
        {ERROR_NOT_SUPPORTED, PortStatus::Unsupported, PortStatus::Unsupported, EINVAL},
        {ERROR_NOT_READY, PortStatus::Gone, PortStatus::Gone, ENXIO},
        {ERROR_DEVICE_NOT_CONNECTED, PortStatus::Gone, PortStatus::Gone, ENXIO},
        {ERROR_OPERATION_ABORTED, PortStatus::Gone, PortStatus::Gone, EIO},
        {ERROR_SEM_TIMEOUT, PortStatus::Timeout, PortStatus::Timeout, ETIMEDOUT},
        {ERROR_INVALID_HANDLE, PortStatus::NotOpen, PortStatus::NotOpen, EBADF},
        {ERROR_DISK_FULL, PortStatus::Io, PortStatus::Io, EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(qlink::win32::StatusFromError(c.error, Step::Open), c.atOpen);
        EXPECT_EQ(qlink::win32::StatusFromError(c.error, Step::Use), c.inUse);
        EXPECT_EQ(qlink::win32::ErrnoFromError(c.error), c.error_number);
    }
    EXPECT_EQ(qlink::win32::ErrorText(ERROR_FILE_NOT_FOUND).find('\n'), std::string::npos);
    EXPECT_FALSE(qlink::win32::ErrorText(ERROR_FILE_NOT_FOUND).empty());
    EXPECT_EQ(qlink::win32::ErrorText(0x2FFFFFFF), "system error 805306367");
}

TEST(Win32Timeouts, TranslateToCommTimeouts) {
    const struct {
        PortTimeouts port;
        COMMTIMEOUTS driver; // interval, read multiplier, read constant, write mult., write const.
    } cases[] = {
        // The link's timeouts at open and during an exchange go over as they are.
        {{100, 1, 100, 100, 100}, {100, 1, 100, 100, 100}},
        {{100, 1, 3000, 100, 100}, {100, 1, 3000, 100, 100}},
        {{0, 0, 5000, 0, 7}, {0, 0, 5000, 0, 7}},
        // No total read limit: return at once with what is there, whatever the interval.
        {{0, 0, 0, 100, 100}, {MAXDWORD, 0, 0, 100, 100}},
        {{100, 0, 0, 100, 100}, {MAXDWORD, 0, 0, 100, 100}},
        // No total write limit: 1 ms, not "forever".
        {{100, 1, 100, 0, 0}, {100, 1, 100, 0, 1}},
        // MAXDWORD would change the meaning of an interval or a multiplier.
        {{MAXDWORD, MAXDWORD, 1, 1, 1}, {MAXDWORD - 1, MAXDWORD - 1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port.readIntervalMs);
        const COMMTIMEOUTS got = qlink::win32::ToCommTimeouts(c.port);
        EXPECT_EQ(got.ReadIntervalTimeout, c.driver.ReadIntervalTimeout);
        EXPECT_EQ(got.ReadTotalTimeoutMultiplier, c.driver.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(got.ReadTotalTimeoutConstant, c.driver.ReadTotalTimeoutConstant);
        EXPECT_EQ(got.WriteTotalTimeoutMultiplier, c.driver.WriteTotalTimeoutMultiplier);
        EXPECT_EQ(got.WriteTotalTimeoutConstant, c.driver.WriteTotalTimeoutConstant);
    }
}

TEST(Win32Line, SettingsFromAnyStartAndEachOneChecked) {
    // A line as another program may have left it: 7E2, flow control of every kind.
    DCB left{};
    left.DCBlength = sizeof left;
    left.BaudRate = 1200;
    left.ByteSize = 7;
    left.Parity = EVENPARITY;
    left.StopBits = TWOSTOPBITS;
    left.fParity = TRUE;
    left.fOutxCtsFlow = TRUE;
    left.fOutxDsrFlow = TRUE;
    left.fDtrControl = DTR_CONTROL_HANDSHAKE;
    left.fDsrSensitivity = TRUE;
    left.fOutX = TRUE;
    left.fInX = TRUE;
    left.fErrorChar = TRUE;
    left.fNull = TRUE;
    left.fRtsControl = RTS_CONTROL_HANDSHAKE;
    left.fAbortOnError = TRUE;
    left.XonChar = 0x11;
    EXPECT_FALSE(qlink::win32::LinkLineInEffect(left, 9600));

    DCB line = left;
    qlink::win32::SetLinkLine(line, 9600);
    EXPECT_TRUE(qlink::win32::LinkLineInEffect(line, 9600));
    EXPECT_FALSE(qlink::win32::LinkLineInEffect(line, 115200));
    EXPECT_EQ(line.XonChar, 0x11) << "what the line does not use stays";

    // Any one setting undone is noticed.
    void (*const undo[])(DCB &) = {
        [](DCB &d) { d.ByteSize = 7; },
        [](DCB &d) { d.Parity = ODDPARITY; },
        [](DCB &d) { d.StopBits = TWOSTOPBITS; },
        [](DCB &d) { d.fParity = TRUE; },
        [](DCB &d) { d.fOutxCtsFlow = TRUE; },
        [](DCB &d) { d.fOutxDsrFlow = TRUE; },
        [](DCB &d) { d.fDtrControl = DTR_CONTROL_DISABLE; },
        [](DCB &d) { d.fDsrSensitivity = TRUE; },
        [](DCB &d) { d.fOutX = TRUE; },
        [](DCB &d) { d.fInX = TRUE; },
        [](DCB &d) { d.fErrorChar = TRUE; },
        [](DCB &d) { d.fNull = TRUE; },
        [](DCB &d) { d.fRtsControl = RTS_CONTROL_DISABLE; },
        [](DCB &d) { d.fAbortOnError = TRUE; },
        [](DCB &d) { d.fBinary = FALSE; },
    };
    for (size_t i = 0; i < std::size(undo); ++i) {
        DCB changed = line;
        undo[i](changed);
        EXPECT_FALSE(qlink::win32::LinkLineInEffect(changed, 9600)) << "setting " << i;
    }
}

TEST(Win32Port, WhatIsNoSerialPort) {
    auto port = qlink::MakePlatformPort();
    EXPECT_EQ(port->open(R"(\\.\COM199)"), PortStatus::NoDevice);
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(port->failureText().empty());
    EXPECT_EQ(port->open(""), PortStatus::NoDevice);

    // A file opens, but is no serial port.
    char dir[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(::GetTempPathA(sizeof dir, dir), 0u);
    ASSERT_NE(::GetTempFileNameA(dir, "qm", 0, file), 0u);
    ASSERT_EQ(port->open(file), PortStatus::Ok);
    EXPECT_EQ(port->configure(9600), PortStatus::Unsupported);
    EXPECT_EQ(port->lastError(), ENOTTY);
    EXPECT_TRUE(port->isOpen()) << "a failed configuration leaves the port open";
    port->close();
    EXPECT_FALSE(port->isOpen());
    // The link names it so, not a refused rate.
    EXPECT_EQ(CommOpen(file, 9600), LINK_ERR_PORT);
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::NotSerial);
    CommClose();
    ::DeleteFileA(file);

    size_t n = 1;
    uint8_t byte = 0;
    EXPECT_EQ(port->read(&byte, 1, &n), PortStatus::NotOpen);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port->write(&byte, 1, &n), PortStatus::NotOpen);
    EXPECT_EQ(port->purge(qlink::PurgeDirection::Input), PortStatus::NotOpen);
    EXPECT_EQ(port->configure(9600), PortStatus::NotOpen);
}

class Win32SimPort : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *name = std::getenv("QM_SIM_PORT");
        if (name == nullptr || *name == '\0')
            GTEST_SKIP() << "no simulator: run through ctest, which starts one";
        ASSERT_TRUE(CommPortPath(name, path_, sizeof path_));
        ASSERT_EQ(port_->open(path_), PortStatus::Ok) << path_ << ": " << port_->failureText();
    }

    // Writes all of bytes and reads count bytes back under timeouts.
    PortStatus exchange(const std::string &bytes, size_t count, const PortTimeouts &timeouts,
                        std::string *got) {
        if (port_->setTimeouts(timeouts) != PortStatus::Ok)
            return PortStatus::Io;
        size_t n = 0;
        const PortStatus written =
            port_->write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &n);
        if (written != PortStatus::Ok)
            return written;
        got->assign(count, '\0');
        const PortStatus status = port_->read(reinterpret_cast<uint8_t *>(got->data()), count, &n);
        got->resize(n);
        return status;
    }

    char path_[MAX_PATH] = {};
    std::unique_ptr<qlink::Port> port_ = qlink::MakePlatformPort();
};

TEST_F(Win32SimPort, RatesAndRefusals) {
    for (int32_t rate : {9600, 19200, 38400, 57600, 115200})
        EXPECT_EQ(port_->configure(rate), PortStatus::Ok) << rate;
    for (int32_t rate : {0, -9600})
        EXPECT_EQ(port_->configure(rate), PortStatus::Unsupported) << rate;
    EXPECT_TRUE(port_->isOpen());
}

TEST_F(Win32SimPort, ReadTimeoutsTotalAndInterval) {
    ASSERT_EQ(port_->configure(115200), PortStatus::Ok);
    std::string got;
    // Nothing comes back for a lone CR: the whole total of 200 + 10 x 10 ms passes.
    auto start = Clock::now();
    EXPECT_EQ(exchange("\r", 10, {0, 10, 200, 100, 100}, &got), PortStatus::Timeout);
    int64_t elapsed = ElapsedMs(start);
    EXPECT_EQ(got, "");
    EXPECT_GE(elapsed, 290); // the driver's clock may count a tick short
    EXPECT_LT(elapsed, 1300);

    // A command gets ACK CR at once.
    EXPECT_EQ(exchange(Frame("C0A"), 2, {100, 1, 3000, 100, 100}, &got), PortStatus::Ok);
    EXPECT_EQ(got, linktest::kAck);

    // The response and then silence: the interval ends the read 100 ms after the last byte,
    // long before its total of 3 s.
    start = Clock::now();
    EXPECT_EQ(exchange(linktest::kPoll, 64, {100, 1, 3000, 100, 100}, &got), PortStatus::Timeout);
    elapsed = ElapsedMs(start);
    EXPECT_EQ(got, Frame("P0A00"));
    EXPECT_LT(elapsed, 1500);
}

TEST_F(Win32SimPort, HeldExclusively) {
    if (UnderWine())
        GTEST_SKIP() << "Wine lets a second CreateFile open a COM port that is open already";
    auto second = qlink::MakePlatformPort();
    EXPECT_EQ(second->open(path_), PortStatus::Busy);
    port_->close();
    EXPECT_EQ(second->open(path_), PortStatus::Ok);
}

// A reconnect's look for the port: there while this test holds it open and after, not a COM port
// nobody has; no USB serial number is known on Windows.
TEST_F(Win32SimPort, PresentOrNot) {
    EXPECT_TRUE(qlink::PortPresent(path_));
    port_->close();
    EXPECT_TRUE(qlink::PortPresent(path_));
    EXPECT_FALSE(qlink::PortPresent("\\\\.\\COM77"));
    EXPECT_FALSE(qlink::PortPresent(""));
    EXPECT_EQ(qlink::UsbSerialAt(path_), "");
}

} // namespace
