#pragma once
// Where a browser request comes from, as far as it may change settings or
// read secrets.
//
// Two tricks let a page of another web site drive the decoder through the
// browser of someone who can reach it. A cross-site request names the foreign
// page in its Origin or Sec-Fetch-Site header. DNS rebinding points a foreign
// name at the decoder, so that the browser takes the foreign page for ours and
// sends no foreign Origin at all; the foreign name then shows in the Host
// header. The decoder is reached by an address, "localhost" or the machine's
// own name, so only those may change settings or read secrets; pages can be
// read by any name.

#include <string_view>

namespace web {

struct RequestOrigin {
    bool crossSite = false;    // a page of another site sent it
    bool foreignHost = false;  // the Host header names neither an address, localhost nor this machine

    // Changes, button presses and new sessions.
    bool maySetValues() const { return !crossSite && !foreignHost; }
    // Stream key, passwords and keys in a reply.
    bool mayReadSecrets() const { return !crossSite && !foreignHost; }
};

// Judges a request head. A head without a Host header (a script speaking
// HTTP/1.0) is no browser's and passes.
RequestOrigin classifyRequest(std::string_view head);

// Whether the host part of a Host header value (a port behind it is dropped)
// is an IPv4 or bracketed IPv6 literal, "localhost", or this machine's short
// or fully qualified name, in any letter case, with or without a final dot.
bool isOwnHostName(std::string_view host);

}  // namespace web
