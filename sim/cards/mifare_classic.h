// A Mifare Classic 1K card: 64 blocks of 16 bytes in 16 sectors of four, the tag states of the
// card (idle, ready, active, authenticated, halted), authentication by key comparison (no
// cipher) and the access conditions of the sector trailers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qsim::cards {

class MifareClassic {
  public:
    static constexpr int kBlocks = 64;
    static constexpr int kSectors = 16;
    static constexpr size_t kBlockSize = 16;
    static constexpr size_t kImageSize = kBlocks * kBlockSize;
    static constexpr uint8_t kSak = 0x08;
    static constexpr std::array<uint8_t, 2> kAtqa = {0x04, 0x00}; // 0x0004, low byte first

    using Block = std::array<uint8_t, kBlockSize>;
    using Key = std::array<uint8_t, 6>;
    using Uid = std::array<uint8_t, 4>;
    using Image = std::array<uint8_t, kImageSize>;

    enum class State { Idle, Ready, Active, Authenticated, Halt };
    enum class KeyType { A, B };
    enum class Result {
        Ok,
        NoAnswer,         // the card stays silent (halted card on REQA, select of another UID)
        WrongState,       // the command does not fit the card's state
        AuthFailed,       // key or UID did not match
        NotAuthenticated, // the block's sector is not the authenticated one
        AccessDenied,     // the access conditions forbid it, or block 0 write
        BadBlock,         // block number outside 0..63
    };

    // What the fixed default card holds, written once for the simulator and for the tests and
    // tools that expect it: UID 1A 2B 3C 4D, block 4 holding 00 01 .. 0F, and in every sector
    // key A 7A 3C 95 E1 D0 4B (the console's default key), access bits FF 07 80 (transport)
    // with the byte 69 after them, and key B FF FF FF FF FF FF.
    struct DefaultCard {
        Uid uid;
        Key keyA;
        Key keyB;
        std::array<uint8_t, 3> accessBits;
        Block block4;
    };
    static const DefaultCard &Default();
    // The default card's image.
    static Image DefaultImage();
    // Why an image cannot be a card (block 0's BCC does not match its UID), or nullopt.
    static std::optional<std::string> ImageError(const Image &image);

    // Access bits: the three bytes 6..8 of a sector trailer hold, for each block 0..3 of the
    // sector, three bits C1 C2 C3 and their inverses. A condition is C1 << 2 | C2 << 1 | C3.
    static std::optional<std::array<uint8_t, 4>> DecodeAccessBits(const uint8_t *bytes);
    static std::array<uint8_t, 3> EncodeAccessBits(const std::array<uint8_t, 4> &conditions);
    // Sectors whose trailer has inconsistent access bits (bit i for sector i): the card treats
    // such a sector as blocked.
    static uint16_t BlockedSectors(const Image &image);

    MifareClassic() : MifareClassic(DefaultImage()) {}
    // The image must pass ImageError.
    explicit MifareClassic(const Image &image) : image_(image) {}

    const Image &image() const { return image_; }
    Uid uid() const { return {image_[0], image_[1], image_[2], image_[3]}; }
    State state() const { return state_; }
    // Sector of the last successful authentication, while authenticated.
    std::optional<int> authenticatedSector() const;

    // The card lost its power (field off, card out): idle, authentication gone.
    void powerOff();
    // REQA (request idle: a halted card stays silent) or WUPA (request all: wakes it too).
    Result request(bool all);
    Result anticollision(Uid &uid);
    Result select(const Uid &uid);
    Result halt();
    Result authenticate(KeyType type, int block, const Key &key, const Uid &uid);
    // The reader was told to drop this authentication (an injected fault): as a failed one.
    Result rejectAuthentication();
    Result read(int block, Block &out);
    Result write(int block, const Block &data);

  private:
    // Any error seen by the card drops it out of the protocol: back to idle, or to halt when
    // it was woken from halt, without its authentication.
    Result fail(Result result);
    // Checks state and sector for read and write; Ok when the block may be addressed.
    Result checkAccess(int block);
    uint8_t *blockData(int block) { return image_.data() + block * kBlockSize; }
    const uint8_t *trailer(int sector) const { return image_.data() + (sector * 4 + 3) * 16; }

    Image image_;
    State state_ = State::Idle;
    bool wokenFromHalt_ = false;
    int authSector_ = -1;
    KeyType authKey_ = KeyType::A;
};

} // namespace qsim::cards
