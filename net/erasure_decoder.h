#pragma once
// Rebuilds the lost normal rows of one redundancy block from its recovery rows.
//
// A block of k normal rows is protected by m recovery rows, every row B bytes. The
// code is a systematic Cauchy Reed-Solomon code over GF(256) worked entirely in
// bit-matrix form: each row is cut into 8 sub-blocks of B / 8 bytes and every field
// multiplication becomes a pattern of sub-block XORs (see ErasureCode for the
// coefficients). Sub-block b of recovery row r is the XOR, over every normal row c
// and every bit i set in e(r, c) * 2^b, of sub-block i of normal row c.
//
// decode works in place on the caller's rows: the recovery rows among the first k
// entries come back holding the missing normal rows. With more than four recovery
// rows in play the stages work through 4-bit window tables, so a row takes at most
// two ready-made combinations per eight columns instead of up to eight sub-blocks.

#include <cstdint>
#include <memory>

#include "net/erasure_kernels.h"

class LogLimiter;

namespace QuendrixLogger {
class Logger;
}

namespace Networking {

// One row handed to the decoder: its B bytes and its row index (0..k-1 normal,
// k + r for recovery row r).
struct ErasureBlock {
    std::uint8_t* data = nullptr;
    std::uint8_t row = 0;
};

class ErasureDecoder {
public:
    static constexpr int kMaxBlockBytes = 4096;
    static constexpr int kMaxSubBlockBytes = kMaxBlockBytes / 8;
    static constexpr int kWindowSlots = 22;
    static constexpr int kWindowBufferBytes = kWindowSlots * kMaxSubBlockBytes;  // 11,264
    static constexpr int kMaxRows = 256;                                         // k + m
    static constexpr int kMaxSolvedRows = kMaxRows / 2;                          // recovery rows in one solve
    static constexpr int kMatrixScratchBytes = 65536;
    static constexpr int kBitMatrixWordsPerRow = (8 * kMaxSolvedRows + 63) / 64;
    static constexpr int kBitMatrixRows = 8 * kMaxSolvedRows;
    static constexpr int kWindowedAbove = 4;  // more recovery rows than this take the windowed stages

    // Results of decode.
    static constexpr int kDone = 0;
    static constexpr int kRefused = -1;
    // The block needs code coefficients that this decoder does not have; nothing was
    // changed and the rows stay lost. Logged once per stream and setting.
    static constexpr int kCoefficientsUnknown = -2;

    // With a `limiter`, the unknown-coefficients line goes out at most once a
    // second: rows whose k and m alternate would re-arm it with every block.
    explicit ErasureDecoder(QuendrixLogger::Logger& logger, LogLimiter* limiter = nullptr);
    ~ErasureDecoder();
    ErasureDecoder(const ErasureDecoder&) = delete;
    ErasureDecoder& operator=(const ErasureDecoder&) = delete;

    // Rebuilds the missing normal rows of a (k, m) block from the first k entries of
    // `blocks`. On kDone every recovery entry among them holds one missing normal row
    // and carries its index: in list order they receive the missing rows in ascending
    // order. Any other result leaves every entry and every byte as it was.
    // Not re-entrant: one call at a time per decoder.
    int decode(int k, int m, ErasureBlock* blocks, int blockBytes);

    // A new stream begins: blocks with unknown coefficients are reported again.
    void streamRestarted();

    // Test and benchmark seam: force the plain or the windowed stages (the windowed
    // ones need at least three recovery rows; below that the plain ones run).
    enum class SolvePath { Automatic, Plain, Windowed };
    void setSolvePath(SolvePath path) { solvePath_ = path; }

    // The m = 1 path: the first k entries hold k - 1 normal rows and the parity row.
    static void decodeParity(int k, ErasureBlock* blocks, int blockBytes);

    // The stages. `matrix` holds the coefficients of recovery rows 1..m-1 (row r - 1
    // at (r - 1) * stride, column = normal row); the parity row is all ones and not
    // stored. Bit matrices: 8 * count rows of wordsPerRow words, column c is bit
    // c % 64 of word c / 64; row t stands for sub-block t % 8 of recovery entry t / 8.

    // Removes the received normal rows' share from the recovery rows.
    static void subtractKnown(ErasureBlock* const* normal, int normalCount, ErasureBlock* const* recovery,
                              int recoveryCount, const std::uint8_t* matrix, int stride, int subBlockBytes);
    static void subtractKnownWindowed(ErasureBlock* const* normal, int normalCount, ErasureBlock* const* recovery,
                                      int recoveryCount, const std::uint8_t* matrix, int stride, int subBlockBytes,
                                      WindowTable* const* tables);

    // Gaussian elimination with every row operation applied to the sub-blocks at once;
    // leaves the matrix upper triangular with ones on the diagonal.
    static void eliminate(int count, std::uint64_t* bitMatrix, ErasureBlock* const* recovery, int wordsPerRow,
                          int subBlockBytes);
    // Back substitution over the triangle that eliminate leaves; reads the matrix only.
    static void backSubstitute(int count, const std::uint64_t* bitMatrix, ErasureBlock* const* recovery,
                               int wordsPerRow, int subBlockBytes);

    // LU factorisation in place (multipliers below the diagonal, U on and above),
    // then forward substitution of the sub-blocks through the window tables. Needs
    // count >= 3.
    static void eliminateWindowed(int count, std::uint64_t* bitMatrix, ErasureBlock* const* recovery,
                                  int wordsPerRow, int subBlockBytes, WindowTable* const* tables);
    // Back substitution through the window tables over the triangle that
    // eliminateWindowed leaves; reads only the bits above the diagonal. Needs count >= 3.
    static void backSubstituteWindowed(int count, const std::uint64_t* bitMatrix, ErasureBlock* const* recovery,
                                       int wordsPerRow, int subBlockBytes, WindowTable* const* tables);

private:
    static bool listIsSound(int k, int m, const ErasureBlock* blocks);
    void reportUnknownCoefficients(int k, int m);
    void setUpWindowTables(WindowTable* tables, int subBlockBytes);
    bool useWindowed(int recoveryCount) const;

    QuendrixLogger::Logger& logger_;
    LogLimiter* limiter_;
    SolvePath solvePath_ = SolvePath::Automatic;
    int reportedK_ = -1;
    int reportedM_ = -1;
    std::unique_ptr<std::uint8_t[]> matrixScratch_;
    std::unique_ptr<std::uint64_t[]> bitMatrix_;
    std::unique_ptr<std::uint8_t[]> windowBuffer_;
};

}  // namespace Networking
