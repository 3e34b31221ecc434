// The batch decoder with any bytes: it refuses with a reason or returns a
// batch, never crashes, and a batch it returns encodes to a payload that
// decodes to the same records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/batch_codec.h"

using namespace kovrin::batch;

namespace {
void fail(const char* what, const std::string& why = {}) {
    std::fprintf(stderr, "batch codec: %s %s\n", what, why.c_str());
    std::abort();
}

bool same(const Batch& a, const Batch& b) {
    if (a.device_id != b.device_id || a.records.size() != b.records.size()) return false;
    for (size_t i = 0; i < a.records.size(); ++i) {
        const Record& x = a.records[i];
        const Record& y = b.records[i];
        if (x.seq != y.seq || x.stored_ms != y.stored_ms || x.bytes != y.bytes) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Batch batch;
    std::string why;
    if (!decode(data, size, batch, why)) {
        if (why.empty()) fail("a refusal without a reason");
        return 0;
    }
    std::vector<unsigned char> again;
    if (!encode(batch, again, why)) fail("a decoded batch does not encode:", why);
    Batch back;
    if (!decode(again.data(), again.size(), back, why)) fail("its payload is refused:", why);
    if (!same(batch, back)) fail("its payload decodes to other records");
    return 0;
}
