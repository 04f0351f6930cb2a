// Writes the seed corpus of the fuzz targets: a few valid inputs of each kind,
// in each target's own input layout (see the top of tests/fuzz/<target>_fuzz.cpp),
// made by the test encoders, the stream writer and the parameter tree:
//
//   make_fuzz_seeds tests/fuzz/seeds
//
// Each target gets a folder of its own name; the folder is emptied first, so a
// changed format gives a corpus made afresh. The fuzzers read the seeds and
// write what they find elsewhere.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "params/settings_file.h"
#include "params/tree_test_support.h"
#include "runtime/instance_config.h"
#include "tools/codec_test_encoder.h"
#include "tools/codec_test_encoder_v012.h"
#include "tools/redundant_stream.h"
#include "web/websocket.h"

namespace {

namespace fs = std::filesystem;
using redundantstream::Bytes;

constexpr std::uint8_t kKeyA[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

class Corpus {
public:
    Corpus(const fs::path& root, const std::string& target) : folder_(root / target) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void add(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(folder_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void add(const std::string& name, std::string_view text) const { add(name, Bytes(text.begin(), text.end())); }

private:
    fs::path folder_;
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Two tones on the channels, `m` samples at the codec rate from sample `start`.
void tones(std::vector<float> (&planes)[3], std::uint32_t m, std::uint64_t start) {
    for (auto& plane : planes) plane.assign(m, 0.0f);
    for (std::uint32_t i = 0; i < m; ++i) {
        const double t = static_cast<double>(start + i) / 38'400.0;
        planes[0][i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * t));
        planes[1][i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 1000.0 * t));
    }
}

// Version-3 packets of a stream: the reset packet first.
std::vector<codecenc::EncodedPacket> version3Packets(int count, std::int32_t duration, std::uint32_t bitrate) {
    QuendrixInstanceConfig config;
    codecenc::EncoderSettings settings;
    settings.bitrate = bitrate;
    codecenc::TestEncoder encoder(&config, settings);
    std::vector<codecenc::EncodedPacket> packets;
    std::vector<float> planes[3];
    for (int p = 0; p < count; ++p) {
        const auto m = static_cast<std::uint32_t>(duration / 5);
        tones(planes, m, std::uint64_t{m} * p);
        packets.push_back(encoder.encode(planes[0].data(), planes[1].data(), planes[2].data(), duration, {}));
    }
    return packets;
}

// codec_payload: options, duration, the reset's level and multiplier bytes, the payload.
void codecPayload(const fs::path& root) {
    const Corpus corpus(root, "codec_payload");
    constexpr std::uint8_t kBitrateIndex[] = {1, 3};  // 320, 576 kbit/s
    constexpr std::uint32_t kBitrates[] = {320, 576};
    for (int b = 0; b < 2; ++b) {
        for (const std::int32_t duration : {2040, 3840}) {
            const auto packets = version3Packets(2, duration, kBitrates[b]);
            const codecenc::EncodedPacket& second = packets[1];
            const Bytes head = {static_cast<std::uint8_t>(kBitrateIndex[b] << 2), static_cast<std::uint8_t>(duration >> 8),
                                static_cast<std::uint8_t>(duration), 20, 90};
            corpus.add("tones-" + std::to_string(kBitrates[b]) + "-" + std::to_string(duration), head + second.payload);
        }
    }
}

// codec_v0, codec_v1, codec_v2: options, duration, energy and multiplier bytes, the blocks.
void codecVersions(const fs::path& root) {
    for (int version = 0; version <= 2; ++version) {
        const Corpus corpus(root, "codec_v" + std::to_string(version));
        for (const bool split : {false, true}) {
            QuendrixInstanceConfig config;
            codecenc::V012EncoderSettings settings;
            settings.version = version;
            settings.split = split;
            codecenc::V012TestEncoder encoder(&config, settings);
            const std::int32_t duration = 2040;
            std::vector<float> planes[3];
            tones(planes, duration / 5, 0);
            encoder.encode(planes[0].data(), planes[1].data(), planes[2].data(), duration);
            tones(planes, duration / 5, duration / 5);
            const auto packet = encoder.encode(planes[0].data(), planes[1].data(), planes[2].data(), duration);
            // Bitrate index 4 is 320 kbit/s in the target's table.
            const Bytes head = {static_cast<std::uint8_t>((4 << 2) | (split ? 1 : 0)), static_cast<std::uint8_t>(duration >> 8),
                                static_cast<std::uint8_t>(duration), settings.level, encoder.resetBlock().bytes[22]};
            corpus.add(split ? "tones-split" : "tones", head + packet.payload);
        }
    }
}

// codec_codes: the stream's version, split, bitrate and packets (two), level
// and multiplier bytes, samples per packet less one, the scale, then tones as
// signed bytes.
void codecCodes(const fs::path& root) {
    const Corpus corpus(root, "codec_codes");
    Bytes targets;
    for (int i = 0; i < 96; ++i) targets.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(100.0 * std::sin(i * 0.37)))));
    // Bitrate indices 3 (448 kbit/s of version 3) and 4 (320 kbit/s of versions 0 to 2).
    for (int version = 0; version <= 3; ++version) {
        for (const bool split : {false, true}) {
            if (split && version == 3) continue;
            const std::uint8_t stream = static_cast<std::uint8_t>(version | (split ? 4 : 0) | ((version == 3 ? 3 : 4) << 3) | (1 << 6));
            const std::uint32_t samples = split ? 100 : 408;
            const Bytes head = {stream, static_cast<std::uint8_t>(version == 3 ? 20 : 40), static_cast<std::uint8_t>(version == 3 ? 90 : 0),
                                static_cast<std::uint8_t>((samples - 1) >> 8), static_cast<std::uint8_t>(samples - 1), 10};
            corpus.add("v" + std::to_string(version) + (split ? "-split" : ""), head + targets);
        }
    }
}

// The datagrams of a short stream: a reset packet, plain packets and the
// recovery rows of their block.
std::vector<Bytes> streamDatagrams() {
    const std::int32_t duration = 2040;
    const auto packets = version3Packets(4, duration, 320);
    std::vector<Bytes> normals;
    for (std::size_t p = 0; p < packets.size(); ++p) {
        Bytes packet = redundantstream::normalPacket(static_cast<std::uint32_t>(p * duration), duration, packets[p].payload);
        if (packets[p].reset) {
            packet[1] |= 0x40;
            packet.insert(packet.begin() + 8, packets[p].resetBlock.bytes, packets[p].resetBlock.bytes + ResetBlock::kSize);
        }
        normals.push_back(packet);
    }
    const std::vector<Bytes> block(normals.begin(), normals.begin() + 4);
    std::vector<Bytes> padded;
    for (const Bytes& p : block) padded.push_back(redundantstream::padRow(p, redundantstream::rowLength(block)));
    std::vector<Bytes> datagrams = normals;
    for (int r = 0; r < 2; ++r) {
        datagrams.push_back(redundantstream::recoveryPacket(0, duration, r, 4, 2, redundantstream::recoveryRow(padded, 2, r)));
    }
    return datagrams;
}

// net_vks_packet: datagrams as they come, plain and protected with its key.
void vksPackets(const fs::path& root) {
    const Corpus corpus(root, "net_vks_packet");
    const std::vector<Bytes> datagrams = streamDatagrams();
    const char* names[] = {"reset", "normal-1", "normal-2", "normal-3", "recovery-0", "recovery-1"};
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        corpus.add(names[i], datagrams[i]);
        corpus.add(std::string(names[i]) + "-protected", redundantstream::protect(datagrams[i], kKeyA));
    }
}

// net_stream_decrypt: the key choice, the sealing, the decryptor, the damaged byte's place, the packet.
void streamDecrypt(const fs::path& root) {
    const Corpus corpus(root, "net_stream_decrypt");
    const std::vector<Bytes> datagrams = streamDatagrams();
    struct Case {
        const char* name;
        Bytes head;
    };
    const Case cases[] = {
        {"active", {0x01, 0x10, 0x00, 0x00}},     // active key A, sealed with it, 200 ms on
        {"pending", {0x15, 0x10, 0x00, 0x00}},    // active B, pending A, sealed with A
        {"adopted", {0x29, 0x11, 0x00, 0x00}},    // no active key, pending B, sealed with B
        {"deferred", {0xA1, 0x51, 0x00, 0x00}},   // active A, pending B, sealed with B, adopted later
        {"foreign", {0x01, 0x12, 0x00, 0x00}},    // sealed with a key the decoder does not have
        {"damaged", {0x01, 0x14, 0x00, 0x07}},    // one byte spoilt
        {"fresh", {0x0D, 0x10, 0x01, 0x00}},      // a new decryptor, its active text bad
        {"longest", {0x01, 0x10, 0x02, 0x00}},    // the packet repeated beyond the longest datagram
        {"in-clear", {0x00, 0x03, 0x00, 0x00}},   // protection off
    };
    for (const Case& c : cases) corpus.add(c.name, c.head + datagrams[1]);
    corpus.add("reset", cases[0].head + datagrams[0]);
}

// net_recovery: k, m and the stream, the lost packets, the rows that arrive,
// the duration, the spoilt row, the erasure decoder's list, then the packets'
// lengths and bytes.
void recovery(const fs::path& root) {
    const Corpus corpus(root, "net_recovery");
    Bytes pool;
    for (int i = 0; i < 64; ++i) pool.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    struct Case {
        const char* name;
        Bytes head;
    };
    const Case cases[] = {
        {"parity", {7, 0x00, 0x04, 0x00, 0x01, 0xFF, 0x00, 0x1C}},      // k 8, m 1, packet 2 lost
        {"two-lost", {3, 0x01, 0x05, 0x00, 0x03, 0x80, 0x00, 0x01}},    // k 4, m 2, packets 0 and 2 lost
        {"windowed", {7, 0x05, 0x5B, 0x00, 0x3F, 0x60, 0x00, 0x00}},    // k 8, m 6, five lost
        {"three-lost", {7, 0x05, 0x13, 0x00, 0x3F, 0x60, 0x00, 0x0A}},  // the same, three lost, windowed stages
        {"rows-first", {5, 0x12, 0x12, 0x00, 0x07, 0x40, 0x00, 0x14}},  // k 6, m 3, rows before packets
        {"one-packet", {0, 0x03, 0x01, 0x00, 0x0F, 0x40, 0x00, 0x00}},  // k 1, m 4
        {"cauchy", {9, 0x06, 0x23, 0x00, 0x7F, 0x40, 0x00, 0x12}},      // k 10, m 7
        {"in-clear", {3, 0x09, 0x02, 0x00, 0x01, 0x40, 0x00, 0x00}},    // k 4, m 2, unprotected
        {"spoilt-row", {3, 0x01, 0x01, 0x00, 0x01, 0x40, 0x06, 0x00}},  // a row whose length is no multiple of 8
    };
    for (const Case& c : cases) corpus.add(c.name, c.head + pool);
}

void typedKeys(const fs::path& root) {
    const Corpus corpus(root, "net_typed_key");
    corpus.add("lower", "000102030405060708090a0b0c0d0e0f");
    corpus.add("upper", "8F1E2D3C4B5A69788796A5B4C3D2E1F0");
    corpus.add("short", "000102030405060708090a0b0c0d0e0");
}

// The settings file of the default tree, and one with every kind of value changed.
void settingsFiles(const fs::path& root) {
    const Corpus corpus(root, "params_settings_file");
    treetest::TreeFixture tree;
    corpus.add("defaults", diskText(serialiseSettings(*tree.model, ParameterModel::kWholeTreeId)));
    for (const auto& [id, text] : std::vector<std::pair<std::int32_t, const char*>>{
             {525, "8181"}, {4121, "192.168.0.0/16"}, {153, "0.5"}, {4647, "9000"}, {5889, "239.0.0.1"},
             {4649, "C:\\audio\\news.wav\nsecond line"}, {6759, "COM15"}, {5350, "0123456789abcdef0123456789ABCDEF"},
             {9048, "Headphones (ALSA)"}, {6673, "Gone card (ALSA)"}}) {
        tree.param(id).setValueText(0, text);
    }
    corpus.add("changed", diskText(serialiseSettings(*tree.model, ParameterModel::kWholeTreeId)));
    corpus.add("unix-lines", serialiseSettings(*tree.model, ParameterModel::kWholeTreeId));
}

// soundcard_nmea_burst: pieces of (timing, length, bytes), one burst a second.
void nmeaBursts(const fs::path& root) {
    const Corpus corpus(root, "soundcard_nmea_burst");
    const auto burst = [](int second, const char* talker, const char* kind) {
        char text[160];
        const int h = second / 3600, m = second / 60 % 60, s = second % 60;
        if (std::string_view(kind) == "ZDA") {
            std::snprintf(text, sizeof text, "$%sZDA,%02d%02d%02d.00,19,12,2026,00,00*4A\r\n", talker, h, m, s);
        } else if (std::string_view(kind) == "RMC") {
            std::snprintf(text, sizeof text, "$%sRMC,%02d%02d%02d.00,A,4807.038,N,01131.000,E,022.4,084.4,191226,,*6A\r\n",
                          talker, h, m, s);
        } else {
            std::snprintf(text, sizeof text,
                          "$%sGGA,%02d%02d%02d.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
                          "$%sGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
                          talker, h, m, s, talker);
        }
        return std::string(text);
    };
    for (const auto& [talker, kind] : std::vector<std::pair<const char*, const char*>>{
             {"GP", "GGA"}, {"GN", "RMC"}, {"GL", "ZDA"}, {"GA", "GGA"}}) {
        Bytes input;
        for (int second = 43'197; second < 43'203; ++second) {
            const std::string text = burst(second % 86'400, talker, kind);
            // 0.63 s and 0.37 s of quiet, then the burst in two reads.
            input.insert(input.end(), {0x3F, 0x00, 0x25, static_cast<std::uint8_t>(text.size() / 2)});
            input.insert(input.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
            input.insert(input.end(), {0x00, static_cast<std::uint8_t>(text.size() - text.size() / 2)});
            input.insert(input.end(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2), text.end());
        }
        corpus.add(std::string(talker) + kind, input);
    }
    // Valid sentences (length byte 255: header, time of day) among bursts cut short.
    const std::string cut = burst(43'210, "GP", "RMC").substr(0, 20) + "$GP";
    Bytes mixed = {0x3F, static_cast<std::uint8_t>(cut.size())};
    mixed.insert(mixed.end(), cut.begin(), cut.end());
    mixed.insert(mixed.end(), {0x05, 0xFF, 0x04, 0x00, 0xA8, 0xC0, 0x3F, 0xFF, 0x81, 0x01, 0x51, 0x7F});
    corpus.add("valid-among-cut", mixed);
    // Time fields cut short by the next sentence, and fields that end on the
    // capture's last character or one beyond it; bursts 0.3 s apart, and a second left out.
    const auto piece = [](Bytes& to, std::uint8_t timing, const std::string& text) {
        to.insert(to.end(), {timing, static_cast<std::uint8_t>(text.size())});
        to.insert(to.end(), text.begin(), text.end());
    };
    Bytes cuts;
    piece(cuts, 0x3F, "$GPRMC,1235");
    piece(cuts, 0x00, "$GPRMC,123519.00,A*6A\r\n");
    piece(cuts, 0x1E, "$GPGGA,12");
    piece(cuts, 0x3F, "$GPGGA,123521,A\r\n$GPGGA,");
    piece(cuts, 0x3F, "$GPGGA," + std::string(61, '1') + ",\r\n");
    piece(cuts, 0x3F, "$GPGGA," + std::string(62, '1') + ",\r\n");
    piece(cuts, 0x3F, "$GPGGA,,V*6A\r\n$");
    corpus.add("cut-time", cuts);
    Bytes gaps;
    for (const int second : {43'300, 43'301, 43'303, 43'304}) {
        const std::string text = burst(second, "GN", "RMC");
        piece(gaps, 0x3F, "");
        piece(gaps, second == 43'303 ? 0x3F : 0x25, text);
        piece(gaps, 0x1E, text);
    }
    corpus.add("gaps", gaps);
}

// web_request_head: a browser's request head in pieces of the given sizes
// (a 0 between them: a receive with nothing yet), then the peer's end.
Bytes headPieces(std::string_view text, const std::vector<std::size_t>& sizes) {
    Bytes out;
    std::size_t at = 0;
    for (std::size_t k = 0; at < text.size(); ++k) {
        const std::size_t wanted = k < sizes.size() ? sizes[k] : 32;
        if (wanted == 0) {
            out.push_back(5);
            continue;
        }
        const std::size_t n = std::min({wanted, std::size_t{32}, text.size() - at});
        out.push_back(static_cast<std::uint8_t>((n - 1) << 3));
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    out.push_back(7);
    return out;
}

void requestHeads(const fs::path& root) {
    const Corpus corpus(root, "web_request_head");
    corpus.add("page", headPieces("GET /instance2/stream HTTP/1.1\r\nHost: 192.168.1.20:8080\r\nAccept: text/html\r\n\r\n",
                                  {16, 0, 16, 30, 0, 7, 1}));
    corpus.add("websocket", headPieces("GET /websocket HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Sec-WebSocket-Version: 13\r\n\r\n",
                                       {7, 7, 7, 0, 7}));
    corpus.add("cross-site", headPieces("POST /update-1/525,0,0,0,0,1,8081/ HTTP/1.1\r\nHost: [::1]:8080\r\n"
                                        "Origin: http://elsewhere.example\r\nSec-Fetch-Site: cross-site\r\n\r\nbody",
                                        {32, 32, 32, 32, 2, 1, 1, 0, 1}));
    corpus.add("foreign-host", headPieces("GET /json-1/%7B%7D HTTP/1.0\r\nHost: decoder.example.net\r\r", {1, 1, 1, 0}));
    // An endless header line, cut at the capacity.
    Bytes endless = headPieces("GET /x HTTP/1.0\r\nX: ", {});
    endless.pop_back();
    endless.insert(endless.end(), {6, 'a', 127, 6, 'a', 2});
    corpus.add("endless", endless);
    corpus.add("short", Bytes{0x08, 'G', 'E', 7});
    // Each terminator split after each of its bytes, with a receive of nothing
    // between the two halves.
    for (const std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\r\r")}) {
        const std::string text = "GET /json-1/ HTTP/1.1\r\nHost: localhost:8080" + std::string(end) + "GET";
        const std::size_t terminator = text.size() - 3 - end.size();
        for (std::size_t k = 1; k < end.size(); ++k) {
            std::vector<std::size_t> sizes;
            for (std::size_t at = 0; at < terminator + k; at += sizes.back()) sizes.push_back(std::min<std::size_t>(32, terminator + k - at));
            sizes.push_back(0);
            corpus.add("split-" + std::to_string(end.size()) + "-" + std::to_string(k), headPieces(text, sizes));
        }
    }
}

// web_file_names: request targets that name files on disk, inside and out.
void fileNames(const fs::path& root) {
    const Corpus corpus(root, "web_file_names");
    const std::vector<std::string_view> names = {
        "/html/index.html", "/html/sub/page.html", "/html/inner.html", "/html/leak.html", "/html/up/secret.html",
        "/html/sib/x.html", "/html/sub/../../secret.html", "/html/%2e%2e/secret.html", "/html/..\\secret.html",
        "/instance2/html/sub/page.html", "/log/quendrix-1.log", "/log/quendrix-1.log?part=0", "/log/quendrix-leak.log",
        "/log/quendrix-up/quendrix-secret.log", "/log/../quendrix-secret.log", "quendrix-1.log", "sub/page.html",
        std::string_view("/log/quendrix-1.log\0/../x", 25), "/html//sub//page.html", "/html/./index.html", "/html/",
        "/html/up/html/index.html", "/log/quendrix-1.log?part=7", "leak.html", "quendrix-leak.log"};
    for (std::size_t k = 0; k < names.size(); ++k) corpus.add("name-" + std::to_string(k), names[k]);
}

void whiteLists(const fs::path& root) {
    const Corpus corpus(root, "web_white_list");
    corpus.add("network", "172.22.16.0/24");
    corpus.add("forms", "172.22.16/24, 10.0.0.*; 192.168.1.20 127.0.0.1");
    corpus.add("everyone", "/0");
    corpus.add("wrapping", "10.0.0.300/40 1.2.3.4/33");
}

void updateRecords(const fs::path& root) {
    const Corpus corpus(root, "web_update_records");
    corpus.add("stream-page", "11030,0,0,0,1/11159,0,300,60,1/10252,0,600,120,1/4647,0,0,0,0/");
    corpus.add("value", "4648,0,0,0,0,1,65535,32767/");
    corpus.add("text", "525,0,0,0,0,0,56,48,56,49/");
}

void jsonDocuments(const fs::path& root) {
    const Corpus corpus(root, "web_json_scanner");
    corpus.add("values", "%7B%22525%22%3A%7B%7D%2C%224647%22%3A%7B%22new_value%22%3A%228854%22%7D%7D");
    corpus.add("forced", R"({"525":{"forced":"1"}, "11086":{}})");
    corpus.add("nested", R"({"10176":{"new_value":"440","forced":"1","a":"b"}})");
}

// web_protocols: the request's kind, then the records or the document.
void protocols(const fs::path& root) {
    const Corpus corpus(root, "web_protocols");
    corpus.add("update-page", bytesOf("\x08") + bytesOf("11030,0,0,0,1/4647,0,0,0,0/4648,0,0,0,0/11086,0,5,6,0/"));
    corpus.add("update-values", bytesOf("\x00") + bytesOf("4648,0,0,0,0,1,65535,32767/5256,0,0,0,0,7/525,0,0,0,0,0,56,48,56,49/"));
    corpus.add("update-websocket", bytesOf("\x0A") + bytesOf("11159,0,100,5000,0/9048,0,0,0,0,1/"));
    corpus.add("json-values", bytesOf("\x01") + bytesOf("%7B%2210176%22%3A%7B%22new_value%22%3A%22440%22%7D%2C%224646%22%3A%7B%22new_value%22%3A%227%22%7D%7D"));
    corpus.add("json-read", bytesOf("\x0B") + bytesOf("%7B%22525%22%3A%7B%22forced%22%3A%221%22%7D%2C%2211086%22%3A%7B%7D%7D"));
    corpus.add("json-foreign", bytesOf("\x05") + bytesOf("%7B%225350%22%3A%7B%22new_value%22%3A%2200112233445566778899aabbccddeeff%22%7D%7D"));
}

// A client's masked frame (the length in its shortest form, or 16 bits when `wide`).
Bytes clientFrame(std::uint8_t opcode, std::string_view payload) {
    const std::uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    Bytes out = {opcode};
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
        out.insert(out.end(), {0x80 | 126, static_cast<std::uint8_t>(payload.size() >> 8),
                               static_cast<std::uint8_t>(payload.size())});
    }
    out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]));
    return out;
}

// web_websocket_frame: the mode, then a client's masked frames.
void websocketFrames(const fs::path& root) {
    const Corpus corpus(root, "web_websocket_frame");
    const auto frame = clientFrame;
    corpus.add("update", Bytes{0} + frame(0x81, "/update-1/11030,0,0,0,1/4647,0,0,0,0/"));
    corpus.add("ping-close", Bytes{0} + frame(0x89, "ping") + frame(0x88, "\x03\xE8"));
    corpus.add("long", Bytes{0} + frame(0x81, "/json-1/" + std::string(200, 'a')));
    corpus.add("fake", Bytes{1} + bytesOf("/update-1/4647,0,0,0,0/"));
}

// web_frame_collector: the mode and the largest receive, then a client's frames.
void frameCollector(const fs::path& root) {
    const Corpus corpus(root, "web_frame_collector");
    corpus.add("update", Bytes{0, 0} + clientFrame(0x81, "/update-1/11030,0,0,0,1/") + clientFrame(0x81, "/json-1/"));
    corpus.add("trickle", Bytes{0, 1} + clientFrame(0x89, "ping") + clientFrame(0x88, "\x03\xE8"));
    corpus.add("long", Bytes{0, 7} + clientFrame(0x82, std::string(300, 'a')) + clientFrame(0x81, "next"));
    corpus.add("cut", Bytes{0, 3} + Bytes{0x81, 0x85, 1, 2, 3});
    corpus.add("fake", Bytes{1, 5} + bytesOf("/update-1/4647,0,0,0,0/"));
    // Frames at the edge of what the request buffer holds (header, payload and
    // a NUL) and one byte beyond it, in the 16-bit and the 64-bit length form.
    for (const bool wide : {false, true}) {
        const std::size_t header = wide ? 14 : 8;
        for (const std::size_t extra : {0, 1}) {
            const std::size_t length = web::kRequestBufferSize - header - 1 + extra;
            Bytes frame = {0x82, static_cast<std::uint8_t>(0x80 | (wide ? 127 : 126))};
            for (int shift = wide ? 56 : 8; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
            frame.insert(frame.end(), {0x37, 0xFA, 0x21, 0x3D});
            frame.resize(frame.size() + length, 'a');
            const std::string name = std::string(wide ? "edge-64" : "edge-16") + (extra != 0 ? "-beyond" : "");
            corpus.add(name, Bytes{0, 0} + frame + clientFrame(0x81, "next"));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER (the seed corpus: tests/fuzz/seeds)\n");
        return 2;
    }
    const fs::path root = argv[1];
    codecPayload(root);
    codecVersions(root);
    vksPackets(root);
    streamDecrypt(root);
    recovery(root);
    typedKeys(root);
    settingsFiles(root);
    nmeaBursts(root);
    requestHeads(root);
    fileNames(root);
    frameCollector(root);
    codecCodes(root);
    whiteLists(root);
    updateRecords(root);
    jsonDocuments(root);
    protocols(root);
    websocketFrames(root);
    return 0;
}
