// The stream key buttons on the decoder's real parameter tree: a key derived
// from the typed password becomes the active key and empties the field; a
// derivation that fails leaves the password where the user typed it.

#include "web/button_actions.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "params/param_values.h"
#include "params/parameter_tree.h"
#include "runtime/instance_config.h"
#include "runtime/support/fake_message_list.h"
#include "web/support/web_tree.h"

namespace {

constexpr const char* kActiveKey = "11d84aa0c3f2e6b79d15e02a4c6b8f31";

struct KeyButtons {
    KeyButtons() {
        config.statusMessages.attach(&messages);
        active().setText(kActiveKey);
        password().setText("test");
    }
    PString& active() { return tree.as<PString>(tree_ids::kStreamHashKey); }
    PString& password() { return tree.as<PString>(tree_ids::kNewPassword); }
    void pressDerive() { web::runButtonAction(tree.as<Param>(tree_ids::kPasswordButton), *tree.model, &config); }

    webtest::WebTree tree;
    rttest::FakeMessageList messages;
    QuendrixInstanceConfig config;
};

// Leaves this process `room` bytes of address space beyond what it holds now.
void limitAddressSpace(std::size_t room) {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    const rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::perror("setrlimit");
}

TEST(ButtonActions, DeriveInstallsTheKeyAndEmptiesThePassword) {
    KeyButtons buttons;
    buttons.pressDerive();
    EXPECT_EQ(std::string(buttons.active().text()), "81289dc8c1a6f2dd9ba4cf91be5634d0");
    EXPECT_EQ(std::string(buttons.password().text()), "");
}

TEST(ButtonActions, AFailedDerivationKeepsThePassword) {
    // The derivation needs 32 MiB; the child gets 8 more than it holds.
    EXPECT_EXIT(
        {
            KeyButtons buttons;
            limitAddressSpace(8u << 20);
            buttons.pressDerive();
            const std::string password = buttons.password().text();
            const std::string active = buttons.active().text();
            const auto posted = buttons.messages.bodies();
            std::fprintf(stderr, "password \"%s\", active \"%s\", %zu messages\n", password.c_str(), active.c_str(),
                         posted.size());
            const bool kept = password == "test" && active == kActiveKey && posted.size() == 1 &&
                              posted[0] == "Failed to derive key from password";
            std::_Exit(kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
