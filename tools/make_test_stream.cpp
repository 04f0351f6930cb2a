// Writes a test stream as packet descriptions for the reception tests' packet writer:
//
//   make_test_stream [options] | packet_writer.py build - > stream.hex
//
// Options:
//   --seconds S            stream length (6)
//   --packet N             composite samples per packet, a multiple of 5 (3840)
//   --start T              timestamp of the first sample (0)
//   --left F:A             a tone of F Hz and amplitude A on channel 0 (repeatable)
//   --right F:A            a tone on channel 1 (repeatable)
//   --bursts A             a 1 ms burst of amplitude A on both channels at each whole second of the
//                          timestamps (timestamp a multiple of 192,000), where a GPS mark can point
//   --plus                 a Quendrix+ stream
//   --quadrature           RDS on the 57 kHz cosine
//   --pilot-byte B         reset header pilot level byte (128)
//   --rds-byte B           reset header RDS level byte (255)
//   --pilot-off-after S    the pilot flag clears S seconds after the start
//   --level-field G        the header's 11-bit level field (none)
//   --rds-groups FILE      RDS groups, one a line as 16 hex digits (blocks A B C D)
//
// The output is a JSON list with one packet description a line.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tools/test_stream.h"

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "make_test_stream: %s (see the options at the top of tools/make_test_stream.cpp)\n", message);
    return 2;
}

teststream::Tone parseTone(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("a tone is F:A, got " + text);
    return {std::stod(text.substr(0, colon)), std::stod(text.substr(colon + 1))};
}

std::uint8_t parseByte(const std::string& text) {
    const unsigned long value = std::stoul(text);
    if (value > 255) throw std::invalid_argument("a byte is 0 to 255, got " + text);
    return static_cast<std::uint8_t>(value);
}

std::vector<teststream::RdsGroup> readGroups(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read " + path);
    std::vector<teststream::RdsGroup> groups;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.size() != 16) throw std::invalid_argument("an RDS group is 16 hex digits, got " + line);
        teststream::RdsGroup group;
        for (int b = 0; b < 4; ++b) group[b] = static_cast<std::uint16_t>(std::stoul(line.substr(4 * b, 4), nullptr, 16));
        groups.push_back(group);
    }
    return groups;
}

}  // namespace

int main(int argc, char** argv) {
    teststream::StreamOptions options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
                return argv[++i];
            };
            if (option == "--seconds") options.seconds = std::stod(value());
            else if (option == "--packet") options.packetSamples = static_cast<std::uint32_t>(std::stoul(value()));
            else if (option == "--start") options.startTimestamp = std::stoull(value());
            else if (option == "--left") options.channel0.push_back(parseTone(value()));
            else if (option == "--right") options.channel1.push_back(parseTone(value()));
            else if (option == "--bursts") options.burstAmplitude = std::stod(value());
            else if (option == "--plus") options.plus = true;
            else if (option == "--quadrature") options.quadrature = true;
            else if (option == "--pilot-byte") options.pilotByte = parseByte(value());
            else if (option == "--rds-byte") options.rdsByte = parseByte(value());
            else if (option == "--pilot-off-after") options.pilotOffAfter = std::stod(value());
            else if (option == "--level-field") options.levelField = std::stoi(value());
            else if (option == "--rds-groups") options.groups = readGroups(value());
            else return usage(("unknown option " + option).c_str());
        }
        if (!(options.seconds > 0.0) || options.seconds > 3600.0) return usage("--seconds must lie in (0, 3600]");
        const std::vector<std::string> descriptions = teststream::makeStream(options);
        std::cout << "[\n";
        for (std::size_t k = 0; k < descriptions.size(); ++k) std::cout << descriptions[k] << (k + 1 < descriptions.size() ? ",\n" : "\n");
        std::cout << "]\n";
        return std::cout.good() ? 0 : 1;
    } catch (const std::exception& e) {
        return usage(e.what());
    }
}
