// Secrets as the service gets them: systemd copies each credential into a
// folder that only the service's user may read and names the folder in
// $CREDENTIALS_DIRECTORY. Here the runner runs as nobody (the tests run as
// root; skipped otherwise) against a broker that wants a password.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "broker.h"
#include "e2e_support.h"

namespace {
const char kPassword[] = "Credential-Horse-Battery-9";
const char kToken[] = "credential-token-0123456789";

// `path` given to `who`, with `mode`.
void give(const std::string& path, const passwd& who, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), who.pw_uid, who.pw_gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The runner, its plug-in and its host library where nobody reaches them
// (the build tree may be closed to it); the loader finds the library there.
std::string runner_for_anyone(const TempDir& tmp) {
    namespace fs = std::filesystem;
    const fs::path bin = tmp.path("bin");
    fs::create_directory(bin);
    for (const char* file : {KOVRIN_GW_PATH, KOVRIN_PLUGIN_PATH, KOVRIN_HOST_LIBRARY_PATH})
        fs::copy_file(file, bin / fs::path(file).filename());
    return (bin / "kovrin-gw").string();
}
}  // namespace

TEST(Credentials, AnUnprivilegedRunnerReadsItsSecretsFromItsCredentials) {
    if (mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "runs the runner as nobody: needs root";
    if (std::getenv("KOVRIN_EXEC_WRAPPER")) GTEST_SKIP() << "native build only";
    const passwd* found = getpwnam("nobody");
    if (found == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no user nobody or no setpriv";
    const passwd nobody = *found;

    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path("").c_str(), 0755), 0);
    const std::string gw = runner_for_anyone(tmp);
    const std::string passwd_file = tmp.path("broker.passwd");
    ASSERT_EQ(
        run_program({"/usr/bin/mosquitto_passwd", "-c", "-b", passwd_file, "gateway", kPassword})
            .status,
        0);
    ASSERT_EQ(chmod(passwd_file.c_str(), 0600), 0);
    Broker broker(tmp.path(""), "allow_anonymous false\npassword_file " + passwd_file + "\n");
    SimProcess sim(sim_path(), link_args(Link::Tcp));

    // What systemd makes of LoadCredential=: a folder and files of the
    // service's user, closed to everyone else.
    const std::string creds = tmp.path("credentials");
    ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
    give(tmp.write("credentials/kovrin-mqtt.password", std::string(kPassword) + "\n"), nobody,
         0400);
    give(tmp.write("credentials/kovrin-http.token", std::string(kToken) + "\n"), nobody, 0400);
    give(creds, nobody, 0500);
    // The file the service could not read: root's, mode 600.
    const std::string root_only = tmp.write("mqtt.password", std::string(kPassword) + "\n");
    ASSERT_EQ(chmod(root_only.c_str(), 0600), 0);
    const std::string work = tmp.path("work");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    give(work, nobody, 0700);

    Json::Value meters;
    meters.append(meter_config(sim.port()));

    struct Case {
        const char* name;
        const char* password_key;
        std::string password;
        bool passed;  // $CREDENTIALS_DIRECTORY set
        int status;
        const char* says;  // in the output of check
    };
    const Case cases[] = {
        {"password and token as credentials", "password_credential", "kovrin-mqtt.password", true,
         0, "bearer token required"},
        {"password in a file only root reads", "password_file", root_only, true, 1,
         "cannot read the mqtt password file"},
        {"a credential that was not passed", "password_credential", "kovrin-other.password", true,
         1, "kovrin-other.password (\"mqtt\".\"password_credential\") was not passed"},
        {"no credentials at all", "password_credential", "kovrin-mqtt.password", false, 1,
         "given no credentials ($CREDENTIALS_DIRECTORY is not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        Json::Reader().parse(config_json(meters, work + "/history.db", 50), doc);
        doc["gateway_id"] = "site";
        doc["mqtt"]["url"] = broker.url();
        doc["mqtt"]["discovery"] = false;
        doc["mqtt"]["username"] = "gateway";
        doc["mqtt"][c.password_key] = c.password;
        doc["http"]["listen"] = "0.0.0.0:0";  // beyond loopback: the token is required
        doc["http"]["token_credential"] = "kovrin-http.token";
        const std::string config = tmp.write("gw.json", Json::FastWriter().write(doc));
        ASSERT_EQ(chmod(config.c_str(), 0644), 0);
        const std::string as_nobody =
            "exec setpriv --reuid=" + std::to_string(nobody.pw_uid) +
            " --regid=" + std::to_string(nobody.pw_gid) + " --clear-groups env " +
            (c.passed ? "CREDENTIALS_DIRECTORY=" + creds : "-u CREDENTIALS_DIRECTORY") +
            " LD_LIBRARY_PATH=" + tmp.path("bin") + " \"$0\" \"$@\" 2>&1";

        const Finished check =
            run_program({"/bin/sh", "-c", as_nobody, gw, "check", "--config", config});
        EXPECT_EQ(check.status, c.status) << check.out;
        EXPECT_NE(check.out.find(c.says), std::string::npos) << check.out;
        if (c.status != 0) continue;
        const Finished run = run_program(
            {"/bin/sh", "-c", as_nobody, gw, "run", "--config", config, "--cycles", "4", "--json"},
            60000);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(R"("event":"mqtt")"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(R"("state":"connected")"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(R"("event":"history")"), std::string::npos) << run.out;
        for (const std::string& secret : {std::string(kPassword), std::string(kToken)}) {
            EXPECT_EQ(check.out.find(secret), std::string::npos);
            EXPECT_EQ(run.out.find(secret), std::string::npos);
        }
    }
}
