/*
 * Builds record messages whose bytes and times follow from device and seq alone, so a test can
 * work out again what it sent and compare it with what was stored. Single records and batches draw
 * on the same two functions, and one record therefore has the same content in either form.
 */
#include "records_fixture.h"

#include "batch/batch_codec.h"
#include "gw/store/record_payload.h"

std::vector<unsigned char> record_bytes(int device, int64_t seq) {
    std::vector<unsigned char> b(113);
    // Each byte is one above the last, wrapping at 256. Device 1, seq 12 starts at 7 + 36 = 43.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(size_t(device) * 7 + size_t(seq) * 3 + i);
    return b;
}

int64_t record_stored_ms(int64_t seq) { return 1798761600000 + seq * 1000; }

kovrin::ingest::Message record_message(const std::string& gateway, int device, int64_t seq) {
    kovrin::gw::StoredRecord r;
    r.device_id = device;
    r.seq = seq;
    r.stored_ms = record_stored_ms(seq);
    r.bytes = record_bytes(device, seq);
    return {"kovrin/" + gateway + "/" + std::to_string(device) + "/record",
            kovrin::gw::record_payload(r), r.stored_ms + 500, 0};
}

kovrin::ingest::Message batch_message(const std::string& gateway, int device, int64_t first,
                                      size_t count) {
    kovrin::batch::Batch b;
    b.device_id = uint32_t(device);
    for (size_t i = 0; i < count; ++i) {
        const int64_t seq = first + int64_t(i);
        b.records.push_back({seq, record_stored_ms(seq), record_bytes(device, seq)});
    }
    std::vector<unsigned char> out;
    std::string why;
    kovrin::batch::encode(b, out, why);
    return {"kovrin/" + gateway + "/" + std::to_string(device) + "/records",
            std::string(out.begin(), out.end()), record_stored_ms(first) + 500, 0};
}
