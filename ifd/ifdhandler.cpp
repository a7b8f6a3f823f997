// The entry points the resource manager (pcscd) calls, IFD handler API version 3. A logical unit
// number is 0xRRRRSSSS: reader RRRR, slot SSSS. The resource manager opens a channel for every
// slot of a reader with the same device name; the slots of one reader share one Reader, which
// closes when the last of them does.
#include "ifd/attributes.h"
#include "ifd/card_reader.h"
#include "ifd/pcsc.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// The resource manager's log function, when the driver runs inside it; the driver's own lines
// go to stderr when loaded elsewhere.
#pragma weak log_msg

namespace {

constexpr DWORD kMaxReaders = 16;

void PcscLog(int priority, const std::string &line) {
    if (log_msg != nullptr)
        log_msg(priority, "qm-ifd %s", line.c_str());
    else
        std::fprintf(stderr, "qm-ifd %s\n", line.c_str());
}

struct Entry {
    std::shared_ptr<qifd::Reader> reader;
    unsigned slotsOpen = 0; // bit per slot with an open channel
};

std::mutex tableMutex;
std::map<DWORD, Entry> &Table() {
    static auto *table = new std::map<DWORD, Entry>; // outlives every caller at exit
    return *table;
}
// Bit per reader whose port is being opened outside tableMutex; OpenEnded tells when one ends.
unsigned opening = 0;
std::condition_variable &OpenEnded() {
    static auto *ended = new std::condition_variable; // outlives every caller at exit
    return *ended;
}

DWORD ReaderOf(DWORD lun) {
    return lun >> 16;
}

int SlotOf(DWORD lun) {
    return static_cast<int>(lun & 0xFFFF);
}

std::shared_ptr<qifd::Reader> Find(DWORD lun) {
    if (SlotOf(lun) >= qifd::kSlotCount)
        return nullptr;
    std::lock_guard lock(tableMutex);
    const auto it = Table().find(ReaderOf(lun));
    return it == Table().end() ? nullptr : it->second.reader;
}

RESPONSECODE CopyOut(const std::vector<uint8_t> &data, PUCHAR out, PDWORD length) {
    if (length == nullptr || (out == nullptr && !data.empty()))
        return IFD_COMMUNICATION_ERROR;
    if (data.size() > *length) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy(data.begin(), data.end(), out);
    *length = static_cast<DWORD>(data.size());
    return IFD_SUCCESS;
}

RESPONSECODE OneByte(uint8_t value, PDWORD length, PUCHAR out) {
    return CopyOut({value}, out, length);
}

// The resource manager's polling thread of one slot calls this in a loop, then asks for the
// slot's presence: it returns when the presence changed, or after timeout milliseconds.
RESPONSECODE WaitForCardEvent(DWORD lun, int timeout) {
    const auto reader = Find(lun);
    return reader ? reader->waitForChange(SlotOf(lun), timeout) : IFD_COMMUNICATION_ERROR;
}

// Ends the wait of a slot's polling thread (before the resource manager joins it).
RESPONSECODE StopCardEvents(DWORD lun) {
    if (const auto reader = Find(lun))
        reader->stopWaiting(SlotOf(lun));
    return IFD_SUCCESS;
}

template <typename Function>
RESPONSECODE FunctionOut(Function *function, PDWORD length, PUCHAR out) {
    if (length == nullptr || out == nullptr)
        return IFD_COMMUNICATION_ERROR;
    if (*length < sizeof function) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, &function, sizeof function);
    *length = sizeof function;
    return IFD_SUCCESS;
}

} // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    const int slot = SlotOf(Lun);
    if (DeviceName == nullptr || slot >= qifd::kSlotCount || ReaderOf(Lun) >= kMaxReaders)
        return IFD_COMMUNICATION_ERROR;
    const unsigned bit = 1u << ReaderOf(Lun);
    std::unique_lock lock(tableMutex);
    // Another slot of this reader being opened: wait for it (the calls of other readers go on).
    OpenEnded().wait(lock, [bit] { return (opening & bit) == 0; });
    if (const auto it = Table().find(ReaderOf(Lun)); it != Table().end()) {
        it->second.slotsOpen |= 1u << slot;
        return IFD_SUCCESS;
    }
    // Opening the port and the first status poll can take seconds: not under the table's lock,
    // which every call of every reader takes to find its reader.
    opening |= bit;
    lock.unlock();
    auto reader = std::make_shared<qifd::Reader>(PcscLog);
    const RESPONSECODE opened = reader->open(DeviceName);
    lock.lock();
    opening &= ~bit;
    OpenEnded().notify_all();
    if (opened != IFD_SUCCESS)
        return opened;
    Entry &entry = Table()[ReaderOf(Lun)];
    entry.reader = std::move(reader);
    entry.slotsOpen |= 1u << slot;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    // Old-style configuration by channel number: /dev/ttyS(Channel - 1).
    char path[32];
    std::snprintf(path, sizeof path, "/dev/ttyS%lu",
                  static_cast<unsigned long>(Channel > 0 ? Channel - 1 : 0));
    return IFDHCreateChannelByName(Lun, path);
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<qifd::Reader> closing;
    {
        std::lock_guard lock(tableMutex);
        const auto it = Table().find(ReaderOf(Lun));
        if (it == Table().end() || SlotOf(Lun) >= qifd::kSlotCount)
            return IFD_COMMUNICATION_ERROR;
        it->second.slotsOpen &= ~(1u << SlotOf(Lun));
        if (it->second.slotsOpen == 0) {
            closing = std::move(it->second.reader);
            Table().erase(it);
        }
    }
    if (closing)
        closing->close();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    switch (Tag) {
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return OneByte(kMaxReaders, Length, Value);
    case TAG_IFD_THREAD_SAFE: // readers apart from each other: each has its own lock
        return OneByte(1, Length, Value);
    case TAG_IFD_SLOTS_NUMBER:
        return OneByte(qifd::kSlotCount, Length, Value);
    case TAG_IFD_SLOT_THREAD_SAFE:
        // The slots of one reader share its serial line, and the reader serialises their
        // exchanges itself: a call that needs no exchange (presence from the reader's own polls,
        // the attributes) need not wait for another slot's APDU.
        return OneByte(1, Length, Value);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
        return FunctionOut(&WaitForCardEvent, Length, Value);
    case TAG_IFD_STOP_POLLING_THREAD:
        return FunctionOut(&StopCardEvents, Length, Value);
    case SCARD_ATTR_VENDOR_NAME:
    case SCARD_ATTR_VENDOR_IFD_TYPE:
    case SCARD_ATTR_VENDOR_IFD_VERSION:
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
    case SCARD_ATTR_MAXINPUT: {
        const auto reader = Find(Lun);
        if (!reader)
            return IFD_COMMUNICATION_ERROR;
        return CopyOut(*qifd::VendorAttribute(Tag, reader->serialNumber()), Value, Length);
    }
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        const auto reader = Find(Lun);
        if (!reader)
            return IFD_COMMUNICATION_ERROR;
        return CopyOut(reader->atr(SlotOf(Lun)), Value, Length);
    }
    default:
        return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    if (!Find(Lun))
        return IFD_COMMUNICATION_ERROR;
    // The reader exchanges whole APDUs; the transmission protocol is its own business.
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1
               ? IFD_SUCCESS
               : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    const auto reader = Find(Lun);
    if (AtrLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    if (!reader) {
        *AtrLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    std::vector<uint8_t> atr;
    const RESPONSECODE result = reader->power(SlotOf(Lun), Action, atr);
    if (result != IFD_SUCCESS) {
        *AtrLength = 0;
        return result;
    }
    return CopyOut(atr, Atr, AtrLength);
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (RxLength == nullptr)
        return IFD_COMMUNICATION_ERROR;
    const auto reader = Find(Lun);
    if (!reader || (TxBuffer == nullptr && TxLength != 0)) {
        *RxLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    std::vector<uint8_t> response;
    const RESPONSECODE result = reader->transmit(SlotOf(Lun), {TxBuffer, TxLength}, response);
    if (result != IFD_SUCCESS) {
        *RxLength = 0;
        return result;
    }
    if (RecvPci != nullptr)
        RecvPci->Protocol = SendPci.Protocol;
    return CopyOut(response, RxBuffer, RxLength);
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    const auto reader = Find(Lun);
    return reader ? reader->presence(SlotOf(Lun)) : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    (void)TxBuffer;
    (void)TxLength;
    if (pdwBytesReturned != nullptr)
        *pdwBytesReturned = 0;
    const auto reader = Find(Lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    std::vector<uint8_t> out;
    const RESPONSECODE result = reader->control(dwControlCode, out);
    if (result != IFD_SUCCESS || pdwBytesReturned == nullptr)
        return result;
    DWORD length = RxLength;
    const RESPONSECODE copied = CopyOut(out, RxBuffer, &length);
    if (copied == IFD_SUCCESS)
        *pdwBytesReturned = length;
    return copied;
}

} // extern "C"
