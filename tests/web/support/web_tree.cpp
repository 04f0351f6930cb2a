/*
 * Builds a complete parameter tree over fixed adapters and sound cards, and passes a script reply
 * through node to get its dump as text. The constructor points the context at the tree's own
 * members, creates the model and fills its choice lists, and only then builds the parameters from
 * model and context.
 */
#include "web/support/web_tree.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace webtest {

namespace {

int fixedAdapters(std::vector<ListEntry>& out) {
    out = {{"lo", "127.0.0.1", "::1", 1}, {"eth0", "192.168.1.10", "", 2}};
    return 0;
}

}  // namespace

WebTree::WebTree() : networks(nullptr, fixedAdapters) {
    context.settings = &settings;
    context.web = &web;
    context.networks = &networks;
    context.packetHistory = &history;
    context.gpsStatus = &gps;
    model = std::make_unique<ParameterModel>(owner);
    model->buildNetworkChoices(networks.names());
    const std::vector<ParameterModel::DeviceEntry> cards = {{0, "Speakers", "Speakers (ALSA)"},
                                                            {3, "Headphones", "Headphones (ALSA)"}};
    model->buildOutputDeviceChoices(cards);
    buildParameterTree(*model, context);
}

std::string runInNode(const std::string& reply) {
    char path[] = "/tmp/objects_js_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("no temporary file");
    ::close(fd);
    {
        // The inner scope closes the stream, so the whole reply is in the file before node opens
        // it.
        std::ofstream file(path, std::ios::binary);
        file << reply;
    }
    // With 2>&1 the error text of node lands in the same output, which the exception below
    // carries.
    const std::string command = std::string("node ") + QX_TESTS_DIR + "/web/objects_dump.js " + path + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start node");
    std::array<char, 65536> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
    const int status = ::pclose(pipe);
    ::unlink(path);
    if (status != 0) throw std::runtime_error("node failed: " + output);
    return output;
}

}  // namespace webtest
