// What a hostile web page, a foreign host name or a careless client can do
// through the web port, tried over real sockets against a server with the
// decoder's real parameter tree, objects.js, the classic pages and both
// protocols: read no secret, change nothing, take no session, put no control
// character into a setting, overflow no number, and flood no log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/wait.h"
#include "params/param_display.h"
#include "params/param_enum.h"
#include "params/param_values.h"
#include "params/parameter_tree.h"
#include "params/settings_file.h"
#include "web/browser_interface.h"
#include "web/http_server.h"
#include "web/request_origin.h"
#include "web/routes.h"
#include "web/support/web_client.h"
#include "web/support/web_tree.h"
#include "web/update_protocol.h"

// A namespace of its own: the folder's files are compiled together in batches.
namespace web_security_test {

// Replies are searched for these two texts, so neither may occur in an ordinary answer.
constexpr std::string_view kStreamKey = "11d84aa0c3f2e6b79d15e02a4c6b8f31";
constexpr std::string_view kTypedPassword = "typed pass phrase";
// Refusals are compared with this whole text, so an additional header or a changed body fails the
// tests too.
constexpr std::string_view kRefused =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
constexpr std::string_view kAnyOrigin = "Access-Control-Allow-Origin: *";
constexpr std::int32_t kPortId = 525;
constexpr std::int32_t kCardId = 9048;
constexpr std::int32_t kVolumeId = 153;
constexpr std::int32_t kWaveId = 10252;

std::string hostName() {
    // The buffer starts zeroed and its last byte is not offered to gethostname, so a name that is
    // cut short still ends in a zero.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The decoder's web port as the program wires it: one session table for the
// pages and the protocols.
class SecurityServer {
public:
    SecurityServer() {
        tree.owner.setLogger(&log.logger);
        web::ProtocolSources sources;
        sources.packets = &tree.history;
        // The protocol takes its sessions from the browser object, so a number handed out by
        // objects.js is valid in an update path.
        protocol = std::make_unique<web::UpdateProtocol>(browser.sessions(), sources);
        web::RouteTable routes;
        // Both sets of routes must be installed before the table is moved into the server.
        protocol->install(routes);
        browser.install(routes);
        web::WebContext context;
        context.model = tree.model.get();
        context.logger = &log.logger;
        // Read under the settings lock, after each change a request made.
        context.whiteListText = [this] { return std::string(tree.as<PString>(tree_ids::kWhiteList).text()); };
        port = webtest::freePort();
        server = std::make_unique<web::HttpServer>(std::move(context), port, std::move(routes));
        // A request sent before the server listens would fail to connect, so the constructor waits
        // up to five seconds for the port.
        qxtest::waitUntil([&] { return server->listeningPort() != 0; }, std::chrono::seconds(5));
        // The server is already running here, so the two secrets are set under the settings lock.
        // The string_view constants go through std::string because setText is given a C string.
        auto lock = tree.model->lockSettings(std::chrono::milliseconds(2000));
        tree.as<PString>(tree_ids::kStreamHashKey).setText(std::string(kStreamKey).c_str());
        tree.as<PString>(tree_ids::kNewPassword).setText(std::string(kTypedPassword).c_str());
    }

    // The whole answer to a GET of `path` with the Host header `host` and further header lines.
    std::string get(std::string_view path, std::string_view host = "127.0.0.1", std::string_view headers = {}) {
        const int fd = webtest::connectTo(port);
        // A failed connection gives an empty answer, which then fails the test's check of the
        // status line.
        if (fd < 0) return {};
        std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
        head += headers;
        head += "\r\n";
        webtest::sendAll(fd, head);
        std::string answer = webtest::readAll(fd);
        ::close(fd);
        return answer;
    }

    // The first line's start of the answer to an upgrade request, the connection then closed.
    std::string upgrade(std::string_view host, std::string_view headers) {
        const int fd = webtest::connectTo(port);
        if (fd < 0) return {};
        webtest::sendAll(fd, "GET /websocket HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(headers) +
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        // Twelve characters are just "HTTP/1.1 101". Reading until the peer closes would wait for
        // the time limit, because an accepted WebSocket stays open.
        std::string answer = webtest::readSome(fd, 12);
        ::close(fd);
        return answer;
    }

    // The result is formed while the lock is held and returned by value. A read must not return a
    // pointer or view into a parameter, which would be used after the lock is gone; callers copy
    // texts into a std::string.
    template <typename Read>
    auto locked(Read read) {
        auto lock = tree.model->lockSettings(std::chrono::milliseconds(2000));
        return read();
    }

    // The order matters for destruction: the server goes first, while the log, the tree and the
    // protocol it was wired to still exist. Its context holds plain pointers to the model and the
    // logger.
    qxtest::CapturedLog log;
    webtest::WebTree tree;
    web::BrowserInterface browser;
    std::unique_ptr<web::UpdateProtocol> protocol;
    int port = 0;
    std::unique_ptr<web::HttpServer> server;
};

// Every test gets a fresh server, so settings, sessions and log lines of one test do not reach the
// next.
class WebSecurityTest : public ::testing::Test {
protected:
    SecurityServer web_;
};

// The text of an update STRING record as its words carry it on the wire (byte pairs swapped).
std::string onTheWire(std::string_view text) {
    // The first character is the high byte of a word and words travel low byte first, so "abcd"
    // appears as "badc". An odd length is filled up with a zero byte: "abc" becomes "ba", zero,
    // "c".
    std::string out(text);
    if (out.size() % 2 != 0) out += '\0';
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

TEST_F(WebSecurityTest, SecretsReachNoForeignPageAndNeverTravelWithAnyOrigin) {
    struct Sender {
        const char* name;
        std::string host;
        std::string headers;
        bool readsSecrets;
    };
    const std::string port = std::to_string(web_.port);
    // The script sends no origin at all and may read. The rebound name is the hard case: its
    // Origin matches its Host and the browser calls it same-origin, so only the host name itself
    // gives it away.
    const std::vector<Sender> senders = {
        {"script", "127.0.0.1:" + port, "", true},
        {"own page", "localhost:" + port, "Origin: http://localhost:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"foreign origin", "127.0.0.1:" + port, "Origin: http://evil.example\r\n", false},
        {"cross-site fetch", "127.0.0.1:" + port, "Sec-Fetch-Site: cross-site\r\n", false},
        {"same-site fetch", "127.0.0.1:" + port, "Sec-Fetch-Site: same-site\r\n", false},
        {"rebound name", "rebind.attacker.example:" + port,
         "Origin: http://rebind.attacker.example:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", false},
    };
    // The second text only tells the forms apart: a non-empty one means that the secrets must be
    // searched in their wire form.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/json-1/%7B%225350%22%3A%7B%7D%2C%2211284%22%3A%7B%7D%7D", ""},
        {"/update-1/5350,0,0,0,1/11284,0,0,0,1/", "binary"},
        {"/objects.js?-1", ""},
    };
    for (const Sender& sender : senders) {
        for (const auto& [path, form] : requests) {
            const std::string answer = web_.get(path, sender.host, sender.headers);
            const std::string context = std::string(sender.name) + " " + path;
            // Foreign senders get a 200 as well: the request is answered, just without the
            // secrets.
            ASSERT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << context << "\n" << answer.substr(0, 200);
            const bool binary = !form.empty();
            // The stream key reaches our own pages; a typed password, once entered, no client at all.
            for (const auto& [secret, readable] :
                 {std::pair{kStreamKey, sender.readsSecrets}, std::pair{kTypedPassword, false}}) {
                const std::string shown = binary ? onTheWire(secret) : std::string(secret);
                // The check works both ways. Our own pages must find the stream key, which also
                // shows that the search text is in the right form; otherwise a missing secret
                // would prove nothing.
                EXPECT_EQ(answer.find(shown) != std::string::npos, readable) << context << " " << secret;
            }
            const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
            // An answer that holds the stream key must not let other origins read it.
            if (sender.readsSecrets) EXPECT_EQ(head.find(kAnyOrigin), std::string::npos) << context;
        }
    }
    // A reply without a secret keeps its header for other sites' dashboards.
    EXPECT_NE(web_.get("/json-1/%7B%22153%22%3A%7B%7D%7D").find(kAnyOrigin), std::string::npos);
}

TEST_F(WebSecurityTest, OnlyAddressesLocalhostAndTheMachinesNamesMayChangeSettings) {
    const std::string port = std::to_string(web_.port);
    struct Case {
        std::string host;
        bool changes;
    };
    // The name must match as a whole: upper case, a final dot and a port make no difference, but a
    // name that merely begins with localhost or a loopback address is foreign. Brackets must hold
    // a real address.
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, true},
        {"127.0.0.1", true},
        {"localhost:" + port, true},
        {"LocalHost.", true},
        {"[::1]:" + port, true},
        {hostName() + ":" + port, true},
        {"192.168.1.20:" + port, true},
        {"rebind.attacker.example:" + port, false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.nip.example:" + port, false},
        {"[not-an-address]:" + port, false},
    };
    // Each request carries a number of its own, so a value left by an earlier request cannot pass
    // for the new one.
    std::int32_t next = 9001;
    for (const Case& c : cases) {
        // The origin always agrees with the Host header, so only the host name can decide the
        // outcome.
        const std::string origin = "Origin: http://" + c.host + "\r\nSec-Fetch-Site: same-origin\r\n";
        for (const std::string form : {"json", "update", "button"}) {
            const std::int32_t before = web_.locked([&] { return static_cast<std::int32_t>(web_.tree.as<PDec>(kPortId).value()); });
            std::string path;
            if (form == "json") {
                path = "/json-1/%7B%22525%22%3A%7B%22new_value%22%3A%22" + std::to_string(next) + "%22%7D%7D";
            } else if (form == "update") {
                path = "/update-1/525,0,0,0,1,0";
                // The update form sends the port as character codes: 9001 becomes ,57,48,48,49.
                for (const char digit : std::to_string(next)) path += "," + std::to_string(static_cast<int>(digit));
                path += "/";
            } else {
                // Naming the button with an empty object counts as a change and is refused to
                // foreign hosts, while the same form for 153 below is a plain read.
                path = "/json-1/%7B%2211287%22%3A%7B%7D%7D";
            }
            const std::string answer = web_.get(path, c.host, origin);
            const std::string context = c.host + " " + form;
            if (c.changes) {
                EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << context << "\n" << answer.substr(0, 120);
                // The button does not set the port, so only its status is checked.
                if (form != "button") {
                    EXPECT_EQ(web_.locked([&] { return web_.tree.as<PDec>(kPortId).value(); }), next) << context;
                }
            } else {
                EXPECT_EQ(answer, kRefused) << context;
                EXPECT_EQ(web_.locked([&] { return web_.tree.as<PDec>(kPortId).value(); }), before) << context;
            }
            ++next;
        }
        // A WebSocket changes settings message by message: a foreign name gets none.
        EXPECT_EQ(web_.upgrade(c.host, origin).starts_with("HTTP/1.1 101"), c.changes) << c.host;
        // Pages read by any name.
        EXPECT_TRUE(web_.get("/json-1/%7B%22153%22%3A%7B%7D%7D", c.host, origin).starts_with("HTTP/1.0 200 OK")) << c.host;
    }
}

TEST_F(WebSecurityTest, CrossSiteLoadsTakeNoSessionFromAWorkingPage) {
    const std::string script = web_.get("/objects.js");
    const std::size_t at = script.find("var GUI_INDEX = \"");
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of the searched text, so the number starts right behind the quote; stoi
    // stops at the closing one.
    const std::int32_t session = std::stoi(script.substr(at + 17));
    // The destination marks the load as an image embedded in a page. The request for /st at the
    // end leaves it out, as a followed link.
    const std::string crossSite = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n";
    // Twice as many rounds as there are slots: if these loads took sessions, the working page's
    // slot would be given away before the end.
    for (int i = 0; i < 2 * web::BrowserSessions::kSlots; ++i) {
        for (const char* path : {"/st", "/objects.js", "/right/", "/right/10191,800?0"}) {
            web_.get(path, "127.0.0.1", crossSite);
        }
    }
    // A lost session would be answered with a 409 here.
    const std::string update = web_.get("/update" + std::to_string(session) + "/153,0,0,0,1/");
    EXPECT_TRUE(update.starts_with("HTTP/1.0 200 OK")) << update.substr(0, 60);
    EXPECT_EQ(web_.get("/objects.js", "127.0.0.1", crossSite), kRefused);
    EXPECT_EQ(web_.get("/right/10191,800?0", "127.0.0.1", crossSite), kRefused);
    // A link from another site still opens the classic pages: the frames take their sessions themselves.
    const std::string frameset = web_.get("/st", "127.0.0.1", "Sec-Fetch-Site: cross-site\r\n");
    EXPECT_NE(frameset.find("src=\"left/?0\""), std::string::npos) << frameset;
}

TEST_F(WebSecurityTest, TextsWithControlCharactersAreRefusedAndNoValueStartsALineOfTheFile) {
    struct Case {
        const char* name;
        std::string path;
        std::int32_t id;
    };
    // The JSON texts carry encoded line breaks or DEL; the update text is 112, 10, 91, 77, 93, a
    // "p", a line feed and "[M]". Both a choice and a free text are tried.
    const std::vector<Case> cases = {
        {"JSON choice", "/json-1/%7B%229048%22%3A%7B%22new_value%22%3A%22card%0D%0A%5BMisc%5D%22%7D%7D", kCardId},
        {"JSON text", "/json-1/%7B%2211284%22%3A%7B%22new_value%22%3A%22pass%0A%5BMisc%5D%22%7D%7D", tree_ids::kNewPassword},
        {"JSON text with DEL", "/json-1/%7B%2211284%22%3A%7B%22new_value%22%3A%22pass%7F%22%7D%7D", tree_ids::kNewPassword},
        {"update text", "/update-1/11284,0,0,0,1,0,112,10,91,77,93/", tree_ids::kNewPassword},
    };
    for (const Case& c : cases) {
        const std::string before = web_.locked([&] { return std::string(web_.tree.model->find(c.id)->valueText(0)); });
        const std::string answer = web_.get(c.path);
        // The request itself succeeds; only the value is refused, which the comparison with the
        // earlier text shows.
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << c.name;
        EXPECT_EQ(web_.locked([&] { return std::string(web_.tree.model->find(c.id)->valueText(0)); }), before) << c.name;
    }
    // With the line breaks stored, "[Misc]" would stand at the start of a line of the settings
    // file. The whole tree is written out, so a copy in another parameter would be found too.
    const std::string file = web_.locked([&] { return serialiseSettings(*web_.tree.model, ParameterModel::kWholeTreeId); });
    EXPECT_EQ(file.find("[Misc]"), std::string::npos) << file;
    const auto texts = web_.log.drainTexts();
    // One report is enough: the four refusals need not each leave a line.
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.find("control character") != std::string::npos; }),
              texts.end());
}

TEST_F(WebSecurityTest, NumbersBeyondTheirRangeAreSaturatedOrRefused) {
    const float volume = web_.locked([&] { return web_.tree.as<PFloat>(kVolumeId).value(); });
    const float timeBase = web_.locked([&] { return web_.tree.as<PWave>(kWaveId).timeBase(); });
    // 1e39 fits a double but not a float, whose largest value is about 3.4e38. "inf" and "nan" are
    // texts that the C number functions accept. The volume must stay as it was, not move to the
    // end of its range.
    for (const char* number : {"1e300", "-1e300", "1e39", "inf", "nan"}) {
        web_.get(std::string("/json-1/%7B%22153%22%3A%7B%22new_value%22%3A%22") + number + "%22%7D%7D");
        EXPECT_EQ(web_.locked([&] { return web_.tree.as<PFloat>(kVolumeId).value(); }), volume) << number;
    }
    // These zoom numbers lie at or near the ends of the signed 32-bit range, and -2147483648 has
    // no positive counterpart in it. None may move the time base.
    for (const char* zoom : {"-2147483648", "2147483647", "-2147450881"}) {
        web_.get("/update-1/" + std::to_string(kWaveId) + ",0,100,100,1," + zoom + "/");
        EXPECT_EQ(web_.locked([&] { return web_.tree.as<PWave>(kWaveId).timeBase(); }), timeBase) << zoom;
    }
    // Both ids have far more digits than 32 bits hold; the request must still be answered
    // normally.
    EXPECT_TRUE(web_.get("/update-1/55555555555555555555555,0,0,0,1/5555555500026405107,0/").starts_with("HTTP/1.0 200 OK"));
}

TEST_F(WebSecurityTest, AClientCannotWriteALogLinePerRequest) {
    // Each pair of requests would report again: a refused and an accepted value in
    // turn, a white list that admits everyone and one that does not.
    struct Flood {
        const char* first;
        const char* second;
        const char* report;
    };
    const std::vector<Flood> floods = {
        {"/update-1/153,0,0,0,1,1,0,0/", "/update-1/153,0,0,0,1,1,50000,1000/", "Setting Volume"},
        {"/json-1/%7B%224121%22%3A%7B%22new_value%22%3A%22%2F0%22%7D%7D",
         "/json-1/%7B%224121%22%3A%7B%22new_value%22%3A%2210.0.0.1%22%7D%7D",
         "Web server: the white list admits every address"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Flood& flood : floods) {
        // 40 pairs make 80 requests for each report. The two requests of a pair alternate, so the
        // value changes every time and comparing with the last one would not hold the report back.
        for (int pair = 0; pair < 40; ++pair) {
            web_.get(flood.first);
            web_.get(flood.second);
        }
    }
    // The time covers both floods together, so the bound below is looser than one flood's own
    // duration would give.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto texts = web_.log.drainTexts();
    for (const Flood& flood : floods) {
        // Only lines that start with the report text are counted, not those that mention it
        // further on.
        const auto reports = std::count_if(texts.begin(), texts.end(),
                                           [&](const std::string& t) { return t.find(flood.report) == 0; });
        // At least one line must appear, so that a log that drops the report altogether does not
        // pass.
        EXPECT_GE(reports, 1) << flood.report;
        // One a second at most for each kind of report, with a second of slack.
        EXPECT_LE(reports, static_cast<long>(seconds) + 2) << flood.report << ": 80 requests in " << seconds << " s";
    }
}

TEST(RequestOrigin, TellsOwnHostNamesFromForeignOnes) {
    const std::string own = hostName();
    struct Case {
        std::string head;
        bool crossSite;
        bool foreignHost;
    };
    // The two flags are independent. A request without a Host header is neither; a foreign name
    // whose Origin matches it is foreign but not cross-site; a numeric address with another site's
    // Origin is the reverse. A Sec-Fetch-Site header alone is enough for cross-site.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.0\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: 10.0.0.5:8080\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: " + own + "\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: decoder.example:8080\r\nOrigin: http://decoder.example:8080\r\n\r\n", false, true},
        {"GET / HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: http://evil.example\r\n\r\n", true, false},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Site: cross-site\r\n\r\n", true, true},
    };
    for (const Case& c : cases) {
        // The classification works on the text of the request head alone, so no server is needed
        // here.
        const web::RequestOrigin origin = web::classifyRequest(c.head);
        EXPECT_EQ(origin.crossSite, c.crossSite) << c.head;
        EXPECT_EQ(origin.foreignHost, c.foreignHost) << c.head;
    }
}

}  // namespace web_security_test
