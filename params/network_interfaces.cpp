#include "params/network_interfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "runtime/logger.h"

namespace {

ListEntry* entryFor(std::vector<ListEntry>& entries, const char* name) {
    for (ListEntry& entry : entries) {
        if (entry.name == name) return &entry;
    }
    entries.push_back(ListEntry{name, {}, {}, static_cast<std::int32_t>(if_nametoindex(name))});
    return &entries.back();
}

}  // namespace

int NetworkInterfaceList::systemAdapters(std::vector<ListEntry>& entries) {
    entries.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno;
    // The system reports one record per address; the first record of an
    // interface (its link-layer one) fixes its place in the list.
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_name == nullptr) continue;
        ListEntry* entry = entryFor(entries, item->ifa_name);
        const sockaddr* address = item->ifa_addr;
        if (address == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (address->sa_family == AF_INET && entry->ipv4.empty()) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) entry->ipv4 = text;
        } else if (address->sa_family == AF_INET6 && entry->ipv6.empty()) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) entry->ipv6 = text;
        }
    }
    freeifaddrs(list);
    return 0;
}

NetworkInterfaceList::NetworkInterfaceList(QuendrixLogger::Logger* logger, Enumerator enumerate)
    : logger_(logger), enumerate_(std::move(enumerate)) {}

std::int32_t NetworkInterfaceList::count() {
    std::call_once(enumerated_, [this] {
        std::vector<ListEntry> found;
        const int error = enumerate_ ? enumerate_(found) : 0;
        if (error != 0) {
            if (logger_ != nullptr) logger_->error("Call to GetAdaptersAddresses failed with error ({})", error);
            return;
        }
        entries_ = std::move(found);
    });
    return static_cast<std::int32_t>(entries_.size());
}

ListEntry NetworkInterfaceList::get(std::int32_t index) const {
    if (index >= 0 && static_cast<std::size_t>(index) < entries_.size()) return entries_[static_cast<std::size_t>(index)];
    return ListEntry{"Invalid index", "0.0.0.0", "::0", index};
}

std::vector<std::string> NetworkInterfaceList::names() {
    std::vector<std::string> result;
    const std::int32_t n = count();
    for (std::int32_t i = 0; i < n; ++i) result.push_back(entries_[static_cast<std::size_t>(i)].name);
    return result;
}
