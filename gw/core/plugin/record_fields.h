// The fields of the meter's 113-byte record, decoded for reading: one
// column per field, two-register values high word first.
#pragma once

#include <string>
#include <vector>

namespace kovrin::gw {

// Field names in record order.
const std::vector<std::string>& record_field_names();
// The decoded fields of a record; empty when it is not 113 bytes.
std::vector<std::string> decode_record(const std::vector<unsigned char>& bytes);
// The same fields appended to `out`, each after a comma (none holds a comma,
// a quote or a line break); false, appending nothing, when it is not 113
// bytes.
bool append_record_fields(std::string& out, const std::vector<unsigned char>& bytes);
// The record's update time as the device's value report writes it
// (unpadded: "2027-1-4 11:4:3"); empty when it is not 113 bytes.
std::string record_update_text(const std::vector<unsigned char>& bytes);

}  // namespace kovrin::gw
