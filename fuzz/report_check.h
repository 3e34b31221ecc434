// What every 801 text must be: the null report before the first completed
// cycle, afterwards an object of the 44 value members, on one line.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "fuzz/rig.h"

inline void check_report_text(const char* text, int length) {
    FUZZ_CHECK(length > 0 && text[length - 1] == '\n');
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string why;
    FUZZ_CHECK(reader->parse(text, text + length, &doc, &why));
    FUZZ_CHECK(doc.isNull() || (doc.isObject() && doc.size() == 44));
    if (doc.isObject()) FUZZ_CHECK(doc["更新时间"].isString() && doc["CT"].isInt());
}
