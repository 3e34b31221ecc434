// InitSetting with any JSON document. The one exception allowed is the JSON
// library's: a lookup in a configuration that is not an object (nor null),
// or the text of a "b_mode" that has none (an array or an object).
#include <json/json.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "framework/scripted_transport.h"
#include "fuzz/rig.h"

using namespace kovrin::framework;

namespace {
bool unreadable(const Json::Value& config) {
    if (!config.isObject()) return !config.isNull();
    const Json::Value& app = config["appSetting"];
    if (!app.isObject()) return false;
    const Json::Value& mode = app["b_mode"];
    return !mode.isNull() && !mode.isConvertibleTo(Json::stringValue);
}

bool has_b_mode(const Json::Value& config) {
    return config.isObject() && config["appSetting"].isObject() &&
           !config["appSetting"]["b_mode"].isNull();
}

void init_once(Kovrin& dev, const Json::Value& config) {
    const int before = dev.b_mode;
    dev.record.device_id = 0;
    try {
        dev.InitSetting(config);
    } catch (const Json::LogicError& e) {
        if (!unreadable(config)) {
            std::fprintf(stderr, "unexpected Json::LogicError: %s\n", e.what());
            std::abort();
        }
        FUZZ_CHECK(dev.b_mode == before);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        std::abort();
    }
    FUZZ_CHECK(dev.record.device_id == 7);
    if (!has_b_mode(config)) FUZZ_CHECK(dev.b_mode == before);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* text = reinterpret_cast<const char*>(data);
    Json::Value config;
    std::string why;
    try {
        if (!reader->parse(text, text + size, &config, &why)) return 0;
    } catch (const Json::Exception&) {
        return 0;  // nested too deep for the reader: not a document
    }
    NullSink sink;
    FuzzRig rig(sink, std::make_unique<ScriptedTransport>());
    init_once(*rig.dev, config);
    init_once(*rig.dev, config);  // a repeated call sees the same document
    return 0;
}
