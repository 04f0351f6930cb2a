/*
 * Judges a request head on two counts: whether its headers mark it as cross-site, and whether its
 * Host value names this machine. Host values are tested from cheap to dear: address literals
 * first, then the cached local names, then the resolver's answer. Both name caches are filled on
 * first use and kept until the program ends, so they do not follow a later change of the host
 * name.
 */
#include "web/request_origin.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "web/request_head.h"

namespace web {

namespace {

// Dropping one final dot makes "Decoder.LOCAL." and "decoder.local" compare equal.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// The machine's names as it knows them itself, read once: localhost, its host
// name, and that name's first label.
const std::vector<std::string>& ownNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> found{"localhost"};
        // gethostname gets one byte less than the zeroed array holds, so even a cut name stays
        // terminated.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return found;
        found.push_back(lowerCase(name));
        if (const char* dot = std::strchr(name, '.')) found.push_back(lowerCase(std::string_view(name, dot - name)));
        return found;
    }();
    return names;
}

// The fully qualified name the resolver gives for the host name, asked once,
// and only when a request names something else (the resolver may be slow).
const std::string& qualifiedName() {
    static const std::string qualified = [] {
        std::string found;
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return found;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        addrinfo* result = nullptr;
        if (::getaddrinfo(name, nullptr, &hints, &result) == 0 && result != nullptr) {
            if (result->ai_canonname != nullptr) found = lowerCase(result->ai_canonname);
            ::freeaddrinfo(result);
        }
        return found;
    }();
    return qualified;
}

}  // namespace

bool isOwnHostName(std::string_view host) {
    if (host.starts_with('[')) {
        // "[v6]" or "[v6]:port"
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string literal(host.substr(1, close - 1));
        in6_addr address{};
        return ::inet_pton(AF_INET6, literal.c_str(), &address) == 1;
    }
    // "decoder:8080" becomes "decoder". An IPv6 address without brackets, such as "::1", is cut to
    // nothing here and refused below.
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    const std::string name = lowerCase(host);
    if (name.empty()) return false;
    in_addr address{};
    if (::inet_pton(AF_INET, name.c_str(), &address) == 1) return true;
    const auto& names = ownNames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    return !qualifiedName().empty() && name == qualifiedName();
}

RequestOrigin classifyRequest(std::string_view head) {
    RequestOrigin origin;
    origin.crossSite = isCrossSiteRequest(head);
    // An empty Host value counts like a missing one and leaves foreignHost false.
    if (const auto host = headerValue(head, "Host"); host && !host->empty()) origin.foreignHost = !isOwnHostName(*host);
    return origin;
}

}  // namespace web
