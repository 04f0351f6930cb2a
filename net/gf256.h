#pragma once
// Arithmetic in GF(2^8) for the erasure decoder: reduction polynomial
// x^8 + x^7 + x^2 + x + 1 (0x187), generator 2. Products and quotients come from
// two 256 x 256 byte tables, so a multiplication by a constant reads one table row.
//
// The tables are process-wide and read-only. They are built on first use and then
// live until the process ends: several receivers may decode at the same time, so
// no single owner may free them.

#include <cstdint>

namespace Networking {

class GfTables {
public:
    static constexpr unsigned kPolynomial = 0x187;
    static constexpr int kTableBytes = 256 * 256;
    static constexpr std::uint16_t kLogOfZero = 512;  // sentinel: any exponent sum with it lands on a 0 entry

    // Builds the tables unless they exist. Safe to call from any thread at any time.
    static void init();

    // Entry 256 * a + b is a * b. Row 2 is the doubling row.
    static const std::uint8_t* mulTable();
    // Entry 256 * d + n is n / d; division by 0 gives 0.
    static const std::uint8_t* divTable();
    // 256 logarithms (log 1 = 255, log 0 = kLogOfZero) and 1025 powers of 2
    // (entries 0..510 cycle with period 255, the rest are 0).
    static const std::uint16_t* logTable();
    static const std::uint8_t* expTable();

    static std::uint8_t mul(std::uint8_t a, std::uint8_t b) { return mulTable()[256 * a + b]; }
    static std::uint8_t div(std::uint8_t n, std::uint8_t d) { return divTable()[256 * d + n]; }
    static std::uint8_t twice(std::uint8_t v) { return mulTable()[512 + v]; }
};

}  // namespace Networking
