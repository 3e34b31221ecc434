// `kovrin-gw decode`: a batch payload on standard input, the records out as
// the uplink's record payloads; anything else refused with status 1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch_codec.h"
#include "gw/store/record_payload.h"
#include "live_records.h"

namespace kovrin::batch {
namespace {

// A status of -1 means the command did not exit by itself or no folder could be made; it equals
// none of the statuses the tests expect.
struct Ran {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty one.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// `kovrin-gw decode ARGS < payload` in a folder of its own.
Ran decode_command(const std::vector<unsigned char>& payload, const std::string& args = "") {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kovrin-decode-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string in = std::string(dir) + "/payload", out = std::string(dir) + "/out",
                      err = std::string(dir) + "/err";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // command opens the file.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()),
               static_cast<std::streamsize>(payload.size()));
    // With exec the shell is replaced by the program, so a death by signal reaches system() as
    // such and not as a shell's exit code. The wrapper variable is left unquoted so that it
    // vanishes when unset and may hold several words.
    const std::string cmd = "exec $KOVRIN_EXEC_WRAPPER '" + std::string(KOVRIN_GW_PATH) +
                            "' decode " + args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    const int st = std::system(cmd.c_str());
    // Braces evaluate in order, and both outputs are read here before the files are removed. The
    // folder goes last, since rmdir only takes an empty one.
    Ran r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    for (const std::string& f : {in, out, err}) unlink(f.c_str());
    rmdir(dir);
    return r;
}

TEST(BatchDecode, PrintsEveryRecordAsTheUplinkPublishesIt) {
    const Batch b = live_batch(12, 100, 501);
    std::vector<unsigned char> payload;
    std::string why;
    ASSERT_TRUE(encode(b, payload, why)) << why;
    const Ran r = decode_command(payload);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string line;
    for (const Record& want : b.records) {
        ASSERT_TRUE(std::getline(lines, line));
        gw::StoredRecord s;
        s.device_id = 12;
        s.seq = want.seq;
        s.stored_ms = want.stored_ms;
        s.bytes = want.bytes;
        // The expected line comes from the uplink's own function, which proves the two agree but
        // not that the form is right; the literal checks on the first record cover that.
        EXPECT_EQ(line, gw::record_payload(s));
    }
    EXPECT_FALSE(std::getline(lines, line)) << "a line past the records: " << line;
    // The form itself, on the first record.
    const std::string first = r.out.substr(0, r.out.find('\n'));
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(
        first.rfind("{\"seq\":501,\"device_id\":12,\"stored_at\":\"2027-01-01T00:00:00.040", 0), 0u)
        << first;
    EXPECT_NE(first.find("\"hex\":\"0c000000"), std::string::npos) << first;
}

using Bytes = std::vector<unsigned char>;

// `payload` with byte `at` set to `value`, or cut to `size`.
Bytes set_byte(Bytes payload, size_t at, unsigned char value) {
    // `at` must lie inside the payload; nothing checks it.
    payload[at] = value;
    return payload;
}
Bytes cut_to(Bytes payload, size_t size) {
    payload.resize(size);
    return payload;
}

// A header of one record of 100 bytes before a frame of 1 MiB of zeros,
// with its size in the frame or streamed without it.
Bytes bomb(bool content_size) {
    // Magic and version, then device 1, seq 1, count 1, time 0 and length 100, each a one-byte
    // varint. One record has no deltas, so the body may be 100 bytes at most.
    Bytes out = {'K', 'V', 'B', 'T', 1, 1, 1, 1, 0, 100};
    const Bytes zeros(1 << 20, 0);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    Bytes frame(ZSTD_compressBound(zeros.size()));
    frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), zeros.data(), zeros.size()));
    ZSTD_freeCCtx(c);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

TEST(BatchDecode, RefusesWhatIsNoBatchWithTheReasonAndStatusOne) {
    // Device 12, seq 501 (two bytes), count 100 at byte 8.
    Bytes good;
    std::string why;
    ASSERT_TRUE(encode(live_batch(12, 100, 501), good, why)) << why;
    // Guards the offset the cases below patch: 4 bytes of magic, 1 of version, 1 for device 12 and
    // 2 for seq 501 put the count at 8. Counts 99, 100 and 101 are all below 128, so a patched one
    // still fills a single byte. Cutting to 8 bytes ends the header just before it.
    ASSERT_EQ(good[8], 100);
    const struct {
        const char* name;
        std::vector<unsigned char> payload;
        const char* reason;
    } cases[] = {
        {"nothing", {}, "not a batch: truncated header"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a batch (wrong magic)"},
        {"a header alone", {'K', 'V', 'B', 'T', 1, 1, 1, 1, 0, 113}, "no compressed records"},
        {"cut in the header", cut_to(good, 8), "not a batch: truncated header: count"},
        {"cut in the records", cut_to(good, good.size() - 10),
         "truncated or damaged compressed records"},
        {"a later version", set_byte(good, 4, 2), "format version 2 (this decoder reads 1)"},
        {"a count above the records", set_byte(good, 8, 101), "count does not match"},
        {"a count below the records", set_byte(good, 8, 99), "count does not match: 99 records"},
        {"a damaged record", set_byte(good, good.size() - 5, good[good.size() - 5] ^ 0x40),
         "damaged compressed records"},
        {"a byte after the records",
         [&] {
             // Works on a copy, because the other cases still need `good` as it was encoded.
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         "trailing bytes after the records: 1"},
        {"a bomb that says its size", bomb(true), "claim 1048576 bytes, past the 100"},
        {"a bomb that does not", bomb(false), "the records run past the 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = decode_command(c.payload);
        EXPECT_EQ(r.status, 1);
        // Nothing may reach standard output on a refusal, not even the records ahead of the
        // damage, so a reader never takes part of a batch for the whole.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// The payload is empty in both runs and would itself be refused with status 1. Getting 0 and 2
// shows that the options decide first, and that a wrong option can be told from a bad payload.
TEST(BatchDecode, ExplainsItselfAndRefusesAnUnknownOption) {
    const Ran help = decode_command({}, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kovrin-gw decode", 0), 0u) << help.out;
    EXPECT_EQ(decode_command({}, "--frobnicate").status, 2);
}

}  // namespace
}  // namespace kovrin::batch
