#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdio>
#include <map>
#include <memory>

#include "params/network_interfaces.h"
#include "params/support/param_fixture.h"

namespace {

// The interfaces as Python's standard library sees them: "index name" per line.
std::map<std::string, std::int32_t> interfacesFromPeer() {
    std::map<std::string, std::int32_t> result;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        popen(QX_PYTHON " -c 'import socket\nfor i, n in socket.if_nameindex(): print(i, n)'", "r"), pclose);
    if (!pipe) return result;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        int index = 0;
        char name[IF_NAMESIZE + 1] = {};
        if (std::sscanf(line, "%d %16s", &index, name) == 2) result[name] = index;
    }
    return result;
}

TEST(NetworkInterfaces, ListsTheMachinesAdaptersWithLoopback) {
    NetworkInterfaceList list;
    const std::int32_t count = list.count();
    ASSERT_GT(count, 0);
    std::map<std::string, std::int32_t> seen;
    bool loopback = false;
    for (std::int32_t i = 0; i < count; ++i) {
        const ListEntry entry = list.get(i);
        EXPECT_TRUE(seen.emplace(entry.name, entry.index).second) << "one entry per adapter: " << entry.name;
        if (entry.name == "lo") {
            loopback = true;
            EXPECT_EQ(entry.ipv4, "127.0.0.1");
            EXPECT_EQ(entry.index, static_cast<std::int32_t>(if_nametoindex("lo")));
        }
    }
    EXPECT_TRUE(loopback);
    EXPECT_EQ(seen, interfacesFromPeer());
}

TEST(NetworkInterfaces, OutsideTheListGivesThePlaceholder) {
    NetworkInterfaceList list(nullptr, [](std::vector<ListEntry>& out) {
        out = {{"eth0", "192.168.1.2", "", 2}};
        return 0;
    });
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.get(0), (ListEntry{"eth0", "192.168.1.2", "", 2}));
    EXPECT_EQ(list.get(1), (ListEntry{"Invalid index", "0.0.0.0", "::0", 1}));
    EXPECT_EQ(list.get(-1).name, "Invalid index");
}

TEST(NetworkInterfaces, EnumeratesOnceAndLogsAFailure) {
    qxtest::CapturedLog log;
    int calls = 0;
    NetworkInterfaceList list(&log.logger, [&](std::vector<ListEntry>& out) {
        ++calls;
        out = {{"half", "", "", 1}};
        return 13;
    });
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(list.names().empty());
    EXPECT_EQ(calls, 1);
    const auto lines = log.settledTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Call to GetAdaptersAddresses failed with error (13)"), std::string::npos);
}

}  // namespace
