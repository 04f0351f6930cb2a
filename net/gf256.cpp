#include "net/gf256.h"

#include <cstddef>

namespace Networking {

namespace {

struct Tables {
    alignas(64) std::uint8_t block[2 * GfTables::kTableBytes];  // product table, then quotient table
    std::uint16_t log[256];
    std::uint8_t exp[1025];

    Tables() {
        // Powers of the generator: doubling is a shift, folded back with the low byte of the polynomial.
        unsigned v = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<std::uint8_t>(v);
            exp[i + 255] = static_cast<std::uint8_t>(v);
            log[v] = static_cast<std::uint16_t>(i);
            v <<= 1;
            if (v & 0x100) v ^= GfTables::kPolynomial;
        }
        exp[510] = 1;
        for (int i = 511; i < 1025; ++i) exp[i] = 0;
        log[1] = 255;
        log[0] = GfTables::kLogOfZero;

        std::uint8_t* mul = block;
        std::uint8_t* div = block + GfTables::kTableBytes;
        for (int c = 0; c < 256; ++c) {
            mul[c] = 0;
            div[c] = 0;
        }
        for (int r = 1; r < 256; ++r) {
            const int logR = log[r] & 0xFF;  // 1..255: log 1 is kept as 255 so 255 - logR stays in range
            mul[256 * r] = 0;
            div[256 * r] = 0;
            for (int c = 1; c < 256; ++c) {
                mul[256 * r + c] = exp[logR + log[c]];
                div[256 * r + c] = exp[(255 - logR) + log[c]];
            }
        }
    }
};

const Tables& tables() {
    // A function-local static is built exactly once, even when several threads ask at once.
    static const Tables instance;
    return instance;
}

}  // namespace

void GfTables::init() { (void)tables(); }

const std::uint8_t* GfTables::mulTable() { return tables().block; }

const std::uint8_t* GfTables::divTable() { return tables().block + kTableBytes; }

const std::uint16_t* GfTables::logTable() { return tables().log; }

const std::uint8_t* GfTables::expTable() { return tables().exp; }

}  // namespace Networking
