/*
 * Turns one binary batch payload on standard input into one JSON line per record. The input is
 * read whole, up to the largest size a batch can have, and decoded completely before the output
 * stream is taken, so a bad payload leaves no partial output. Failures travel as exceptions to the
 * guard around the command.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "batch/batch_codec.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/store/record_payload.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw decode < PAYLOAD\n"
    "\n"
    "Reads one batch payload of a meter's records (the uplink's batch form) on\n"
    "standard input and prints each record as one JSON line, as the uplink\n"
    "publishes a record: {\"seq\", \"device_id\", \"stored_at\", \"hex\"}. A payload\n"
    "that is not a valid batch prints nothing and exits with status 1, the\n"
    "reason on standard error.\n";

// Standard input whole; false when it holds more than any batch could.
bool read_input(std::vector<unsigned char>& out, size_t limit) {
    unsigned char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        // Tested before the insert, so `out` never grows past the limit; an input of exactly
        // `limit` bytes is still accepted.
        if (out.size() + n > limit) return false;
        out.insert(out.end(), buf, buf + n);
    }
    // fread returns 0 both at the end of input and on an error, and only ferror tells them apart.
    // Without it a failed read would pass as a short payload.
    if (std::ferror(stdin)) throw std::runtime_error("decode: cannot read standard input");
    return true;
}
}  // namespace

int decode_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {}, {});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        const size_t limit = batch::max_payload_size();
        std::vector<unsigned char> payload;
        if (!read_input(payload, limit))
            throw std::runtime_error("decode: not a batch: larger than " + std::to_string(limit) +
                                     " bytes");
        batch::Batch b;
        std::string why;
        if (!batch::decode(payload.data(), payload.size(), b, why))
            throw std::runtime_error("decode: not a batch: " + why);
        FILE* out = take_data_stream();
        // One object serves every record: the device id belongs to the whole batch and is set
        // once, the other fields are replaced on each turn.
        StoredRecord r;
        r.device_id = static_cast<int>(b.device_id);
        for (batch::Record& record : b.records) {
            r.seq = record.seq;
            r.stored_ms = record.stored_ms;
            // Moved out to spare a copy; b.records is not read again afterwards.
            r.bytes = std::move(record.bytes);
            put_data_line(out, record_payload(r));
        }
        finish_data(out, "the records");
        return int(kExitOk);
    });
}

}  // namespace kovrin::gw
