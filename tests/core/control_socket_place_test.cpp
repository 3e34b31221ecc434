// Where the control socket is: the runner and the commands compute it with
// one rule from the same configuration file.
#include "gw/core/control/control_socket_place.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gw/core/config/config.h"

using namespace kovrin::gw;

namespace {
// The cases fix an order of precedence: a configured value, even an empty one, wins; then the
// first of the service's folders; then /run/kovrin for user 0; then the session's folder; and last
// a folder under /tmp that carries the user's number.
TEST(ControlSocketPlace, FollowsTheConfigurationTheServiceAndTheUser) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        const char* config_file;
        RuntimePlaces places;
        const char* path;
        const char* folder;
        bool private_folder;
    };
    // The places hold the service's folders separated by colons, the session's folder and the
    // user's number. User 0 gets /run/kovrin even with a session folder set. `folder` is empty
    // when the path is configured, turned off or in a service's folder, and only the /tmp folder
    // is marked private. The socket is named after the configuration file without its folders: a
    // trailing ".json" is dropped before ".sock" is added, so gw.json gives gw.sock, but site.conf
    // gives site.conf.sock, and a bare ".json" is kept whole.
    const Case cases[] = {
        {"configured",
         std::string("/srv/ctl.sock"),
         "/etc/kovrin/gw.json",
         {"/run/kovrin", "", 0},
         "/srv/ctl.sock",
         "",
         false},
        {"turned off",
         std::string(""),
         "/etc/kovrin/gw.json",
         {"/run/kovrin", "", 0},
         "",
         "",
         false},
        {"the service's folder",
         std::nullopt,
         "/etc/kovrin/gw.json",
         {"/run/kovrin", "", 61234},
         "/run/kovrin/gw.sock",
         "",
         false},
        {"the first of the service's folders",
         std::nullopt,
         "/etc/kovrin/site.json",
         {"/run/kovrin:/run/other", "", 61234},
         "/run/kovrin/site.sock",
         "",
         false},
        {"root by hand",
         std::nullopt,
         "/etc/kovrin/gw.json",
         {"", "", 0},
         "/run/kovrin/gw.sock",
         "/run/kovrin",
         false},
        {"root in a session of its own",
         std::nullopt,
         "/etc/kovrin/gw.json",
         {"", "/run/user/0", 0},
         "/run/kovrin/gw.sock",
         "/run/kovrin",
         false},
        {"a user's session",
         std::nullopt,
         "site/gw.json",
         {"", "/run/user/1000", 1000},
         "/run/user/1000/kovrin/gw.sock",
         "/run/user/1000/kovrin",
         false},
        {"a user without one",
         std::nullopt,
         "gw.json",
         {"", "", 1000},
         "/tmp/kovrin-1000/gw.sock",
         "/tmp/kovrin-1000",
         true},
        {"a name without .json",
         std::nullopt,
         "/etc/kovrin/site.conf",
         {"/run/kovrin", "", 0},
         "/run/kovrin/site.conf.sock",
         "",
         false},
        {"a name that is only .json",
         std::nullopt,
         "/etc/kovrin/.json",
         {"/run/kovrin", "", 0},
         "/run/kovrin/.json.sock",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlSocketPlace p = control_socket_place(c.configured, c.config_file, c.places);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.folder, c.folder);
        EXPECT_EQ(p.private_folder, c.private_folder);
    }
}

// A relative "control_socket" is taken from the configuration's folder, as
// "history" is; "" stays off.
TEST(ControlSocketPlace, ARelativePathIsTheConfigurationsFolders) {
    // `value` is raw JSON including its quotes; nullptr leaves the member out. Absent must stay
    // apart from "": control_socket_place picks a path for the first and turns the socket off for
    // the second.
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"("ctl.sock")", std::string("/srv/site/ctl.sock")},
        {R"("/run/x.sock")", std::string("/run/x.sock")},
        {R"("")", std::string("")},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        Json::Value doc;
        // The closing brace is missing here because the member may still be appended; it is added
        // at the parse.
        std::string text = R"({"meters": [{"device_id": 1, "port": "/dev/ttyS9"}])";
        if (c.value) text += std::string(R"(, "control_socket": )") + c.value;
        ASSERT_TRUE(Json::Reader().parse(text + "}", doc));
        // The folder comes from the file name passed in, so "ctl.sock" becomes /srv/site/ctl.sock,
        // while an absolute path is left as it is.
        EXPECT_EQ(config_of_file(doc, "/srv/site/gw.json").control_socket, c.expected);
    }
    // A value that is not a string is refused and not treated as absent, which would quietly put
    // the socket at its default place.
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(
        R"({"meters": [{"device_id": 1, "port": "/dev/ttyS9"}], "control_socket": 5})", doc));
    EXPECT_THROW(parse_config(doc), ConfigError);
}
}  // namespace
