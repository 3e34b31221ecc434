#include "framework/framing.h"

#include <string>

namespace kovrin::framework {

namespace {
// The PDU between a whole frame's header and its checksum.
void take_pdu(const FrameFacts& f, const uint8_t* frame, size_t size, std::vector<uint8_t>& pdu) {
    pdu.assign(frame + f.header_length, frame + size - f.checksum_length);
}

class RtuFraming : public Framing {
public:
    explicit RtuFraming(const FrameFacts& facts) : facts_(facts) {}

    std::vector<uint8_t> seal(uint8_t slave, const std::vector<uint8_t>& pdu) override {
        return adu::rtu_frame(slave, pdu);
    }
    long reply_length(const uint8_t* frame, size_t size) const override {
        return adu::rtu_reply_length(frame, size);
    }
    adu::Problem open(const uint8_t* frame, size_t size, uint8_t slave,
                      std::vector<uint8_t>& pdu) const override {
        if (!adu::rtu_crc_ok(frame, size)) return {ErrorKind::Crc, "bad CRC in the reply"};
        if (frame[0] != slave)
            return {ErrorKind::WrongSlave,
                    "reply from another slave (" + std::to_string(frame[0]) + ")"};
        take_pdu(facts_, frame, size, pdu);
        return {};
    }
    int sender(const uint8_t* frame, size_t size) const override {
        return adu::rtu_crc_ok(frame, size) ? frame[0] : -1;
    }

private:
    FrameFacts facts_;
};

class MbapFraming : public Framing {
public:
    explicit MbapFraming(const FrameFacts& facts) : facts_(facts) {}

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
        take_pdu(facts_, frame, size, pdu);
        return {};
    }
    int sender(const uint8_t* frame, size_t size) const override {
        return adu::mbap_reply_length(frame, size) == static_cast<long>(size) ? frame[6] : -1;
    }

private:
    FrameFacts facts_;
    uint16_t transaction_ = 0;
};
}  // namespace

std::unique_ptr<Framing> make_rtu_framing(const FrameFacts& facts) {
    return std::make_unique<RtuFraming>(facts);
}
std::unique_ptr<Framing> make_mbap_framing(const FrameFacts& facts) {
    return std::make_unique<MbapFraming>(facts);
}

}  // namespace kovrin::framework
