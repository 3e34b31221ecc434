#include <cstring>

#include "control/json_compat.h"
#include "meter/kovrin.h"

namespace {
enum : int {
    kWriteOne = 206,
    kWriteMany = 210,
    kSignalQuery = 310,
    kOpenPort = 320,
    kReportText = 801,
    kReportAddress = 803,
};

// A signal query body: JSON text of exactly in_len bytes.
int parse_signal_query(const void* in, int in_len) {
    if (in_len < 0 || (in == nullptr && in_len > 0)) return -1;
    const char* begin = static_cast<const char*>(in);
    Json::Value doc;
    Json::Reader reader;
    // The reader gives up on nesting deeper than its limit by throwing: for a
    // request body that is a parse failure like any other.
    try {
        if (!reader.parse(begin, begin + in_len, doc, true)) return -1;
    } catch (const Json::Exception&) {
        return -1;
    }
    if (!doc.isObject() && !doc.isNull()) return -1;
    const Json::Value& query = doc;
    (void)query["signal_id"];
    return 0;
}
}  // namespace

int Kovrin::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                            int& out_used) {
    switch (code) {
        case kWriteOne:
            return write_one(in, in_len);
        case kWriteMany:
            return write_many(in, in_len);
        case kSignalQuery:
        case kOpenPort:
            step = code;
            write_result = -1;
            SMDSPDevice::OpenPort();
            return code == kSignalQuery ? parse_signal_query(in, in_len) : 0;
        case kReportText:
            return report_text(out, out_len, out_used);
        case kReportAddress:
            return report_address(out, out_len, out_used);
        default:
            if (out_len >= static_cast<int>(sizeof write_result)) {
                std::memcpy(out, &write_result, sizeof write_result);
                out_used = sizeof write_result;
            } else {
                out_used = 0;
            }
            return 0;
    }
}
