#pragma once
// Helpers shared by the erasure decoder tests: the independent Python encoder
// and byte buffers with guard bytes at odd addresses.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace erasure_test {

using Bytes = std::vector<std::uint8_t>;

inline std::string runPeer(const std::string& arguments) {
    const std::string command = "python3 " QX_TESTS_DIR "/net/erasure_encoder.py " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char chunk[65536];
    std::size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

inline Bytes fromHex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// One redundancy block as the peer encoded it. A recovery row the peer could not
// compute (coefficients not in our tables) is empty.
struct EncodedBlock {
    int k = 0;
    int m = 0;
    int blockBytes = 0;
    std::vector<Bytes> normal;
    std::vector<Bytes> recovery;
};

inline std::vector<EncodedBlock> encodeWithPeer(const std::vector<std::string>& jobs) {
    std::string arguments = "blocks";
    for (const auto& job : jobs) arguments += " " + job;
    std::istringstream in(runPeer(arguments));
    std::vector<EncodedBlock> blocks;
    std::string word;
    while (in >> word) {
        EXPECT_EQ(word, "block");
        EncodedBlock block;
        int seed = 0;
        in >> block.k >> block.m >> block.blockBytes >> seed;
        for (int c = 0; c < block.k; ++c) {
            in >> word;
            block.normal.push_back(fromHex(word));
        }
        for (int r = 0; r < block.m; ++r) {
            in >> word;
            block.recovery.push_back(word == "-" ? Bytes{} : fromHex(word));
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// A region of bytes that starts `offset` bytes past an aligned start, fenced by
// guard bytes on both sides.
class GuardedBuffer {
public:
    static constexpr int kGuard = 16;
    static constexpr std::uint8_t kGuardByte = 0xA5;

    GuardedBuffer(int size, int offset) : size_(size), offset_(offset), storage_(size + offset + 2 * kGuard + 64) {
        std::fill(storage_.begin(), storage_.end(), kGuardByte);
    }
    std::uint8_t* data() { return base() + kGuard; }
    int size() const { return size_; }
    bool guardsIntact() {
        for (int i = 0; i < kGuard; ++i)
            if (base()[i] != kGuardByte || base()[kGuard + size_ + i] != kGuardByte) return false;
        return true;
    }

private:
    std::uint8_t* base() {
        auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        const std::uintptr_t aligned = (address + 63) & ~std::uintptr_t{63};
        return storage_.data() + (aligned - address) + offset_;
    }
    int size_;
    int offset_;
    std::vector<std::uint8_t> storage_;
};

inline void fillRandom(std::uint8_t* data, int count, std::mt19937& rng) {
    for (int i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(rng());
}

}  // namespace erasure_test
