#pragma once
// The machine's network adapters, for the choice of the interface on which the
// decoder joins a multicast group. They are enumerated once, on the first count
// request, and not refreshed: an adapter added later is seen after a restart.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace QuendrixLogger {
class Logger;
}

// One adapter: its name, the text of its first IPv4 and first IPv6 address
// (empty when it has none) and its interface index.
struct ListEntry {
    std::string name;
    std::string ipv4;
    std::string ipv6;
    std::int32_t index = 0;

    bool operator==(const ListEntry&) const = default;
};

class NetworkInterfaceList {
public:
    // Fills the list; returns 0 or the system's error number.
    using Enumerator = std::function<int(std::vector<ListEntry>&)>;

    // The adapters the operating system reports, one entry per interface in the
    // order the system lists them.
    static int systemAdapters(std::vector<ListEntry>& entries);

    explicit NetworkInterfaceList(QuendrixLogger::Logger* logger = nullptr, Enumerator enumerate = systemAdapters);
    NetworkInterfaceList(const NetworkInterfaceList&) = delete;
    NetworkInterfaceList& operator=(const NetworkInterfaceList&) = delete;

    // Enumerates on the first call (a failure is logged and leaves the list
    // empty for the rest of the run); the number of adapters.
    std::int32_t count();
    // A copy of entry `index`, or the placeholder "Invalid index" / "0.0.0.0" /
    // "::0" outside the list. Does not enumerate: callers ask for the count first.
    ListEntry get(std::int32_t index) const;
    // The adapter names in list order (enumerates like count).
    std::vector<std::string> names();

private:
    QuendrixLogger::Logger* logger_;
    Enumerator enumerate_;
    std::once_flag enumerated_;
    std::vector<ListEntry> entries_;
};
