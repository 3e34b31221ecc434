#include "framework/framing.h"

#include <string>

namespace kovrin::framework {

namespace {
class RtuFraming : public Framing {
public:
    explicit RtuFraming(std::chrono::microseconds silence) : silence_(silence) {}

    std::vector<uint8_t> seal(uint8_t slave, const std::vector<uint8_t>& pdu) override {
        return adu::rtu_frame(slave, pdu);
    }
    long reply_length(const uint8_t* frame, size_t size) const override {
        return adu::rtu_reply_length(frame, size);
    }
    adu::Problem open(const uint8_t* frame, size_t size, uint8_t slave,
                      std::vector<uint8_t>& pdu) const override {
        const uint16_t crc = static_cast<uint16_t>(frame[size - 2] | frame[size - 1] << 8);
        if (adu::crc16(frame, size - 2) != crc) return {ErrorKind::Crc, "bad CRC in the reply"};
        if (frame[0] != slave)
            return {ErrorKind::WrongSlave,
                    "reply from another slave (" + std::to_string(frame[0]) + ")"};
        pdu.assign(frame + 1, frame + size - 2);
        return {};
    }
    int sender(const uint8_t* frame, size_t size) const override {
        if (size < 4) return -1;
        const uint16_t crc = static_cast<uint16_t>(frame[size - 2] | frame[size - 1] << 8);
        return adu::crc16(frame, size - 2) == crc ? frame[0] : -1;
    }
    std::chrono::microseconds silence() const override { return silence_; }

private:
    std::chrono::microseconds silence_;
};

class MbapFraming : public Framing {
public:
    std::vector<uint8_t> seal(uint8_t slave, const std::vector<uint8_t>& pdu) override {
        return adu::mbap_frame(++transaction_, slave, pdu);
    }
    long reply_length(const uint8_t* frame, size_t size) const override {
        return adu::mbap_reply_length(frame, size);
    }
    adu::Problem open(const uint8_t* frame, size_t size, uint8_t slave,
                      std::vector<uint8_t>& pdu) const override {
        const uint16_t tid = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
        if (tid != transaction_)
            return {ErrorKind::Malformed, "reply to transaction " + std::to_string(tid) + ", " +
                                              std::to_string(transaction_) + " expected"};
        if (frame[6] != slave)
            return {ErrorKind::WrongSlave, "reply from unit " + std::to_string(frame[6])};
        pdu.assign(frame + adu::kMbapHeader, frame + size);
        return {};
    }
    int sender(const uint8_t* frame, size_t size) const override {
        return adu::mbap_reply_length(frame, size) == static_cast<long>(size) ? frame[6] : -1;
    }
    std::chrono::microseconds silence() const override { return {}; }

private:
    uint16_t transaction_ = 0;
};
}  // namespace

std::unique_ptr<Framing> make_rtu_framing(std::chrono::microseconds silence) {
    return std::make_unique<RtuFraming>(silence);
}
std::unique_ptr<Framing> make_mbap_framing() { return std::make_unique<MbapFraming>(); }

}  // namespace kovrin::framework
