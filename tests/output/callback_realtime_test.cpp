// Nothing on the sound card's callback locks, allocates or frees: the output
// fill runs over gaps, lost audio and backup switches while another thread
// reads the status, the packet history and the messages, and the events the
// callback posted still arrive. The C library's allocator and lock calls are
// replaced here by counting ones that count only on the callback thread while
// it is inside the fill, so this file is a program of its own. Sanitizers
// replace the same calls; under them the run only checks what arrived.

// GCC 12 takes the string concatenation in the backup-file helper, inlined into
// this program beside its own allocator, for an out-of-bounds copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "output/backup_file_player.h"
#include "output/mpx_output_ring.h"
#include "output/output_fill.h"
#include "output/support/backup_files.h"
#include "runtime/callback_events.h"
#include "runtime/instance_config.h"
#include "runtime/support/fake_message_list.h"
#include "runtime/support/log_test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_CALLBACK_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_CALLBACK_HOOK 0
#endif
#endif
#ifndef QX_CALLBACK_HOOK
#define QX_CALLBACK_HOOK 1
#endif

namespace {

thread_local bool inCallback = false;
std::atomic<int> allocations{0};
std::atomic<int> locks{0};
std::atomic<const char*> firstCall{nullptr};

[[maybe_unused]] void note(std::atomic<int>& counter, const char* name) {
    if (!inCallback) return;
    counter.fetch_add(1, std::memory_order_relaxed);
    const char* none = nullptr;
    firstCall.compare_exchange_strong(none, name);
}

}  // namespace

#if QX_CALLBACK_HOOK
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) noexcept {
    note(allocations, "malloc");
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    note(allocations, "calloc");
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    note(allocations, "realloc");
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note(allocations, "aligned_alloc");
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    note(allocations, "posix_memalign");
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) noexcept {
    if (p != nullptr) note(allocations, "free");
    __libc_free(p);
}
}  // extern "C"

namespace {

// The C library's own lock calls, looked up once before main.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
using MutexCall = int (*)(pthread_mutex_t*);
using RwCall = int (*)(pthread_rwlock_t*);
using CondCall = int (*)(pthread_cond_t*);
MutexCall realLock = next<MutexCall>("pthread_mutex_lock");
MutexCall realTryLock = next<MutexCall>("pthread_mutex_trylock");
RwCall realReadLock = next<RwCall>("pthread_rwlock_rdlock");
RwCall realWriteLock = next<RwCall>("pthread_rwlock_wrlock");
CondCall realSignal = next<CondCall>("pthread_cond_signal");
CondCall realBroadcast = next<CondCall>("pthread_cond_broadcast");

}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    note(locks, "pthread_mutex_lock");
    if (realLock == nullptr) realLock = next<MutexCall>("pthread_mutex_lock");
    return realLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
    note(locks, "pthread_mutex_trylock");
    if (realTryLock == nullptr) realTryLock = next<MutexCall>("pthread_mutex_trylock");
    return realTryLock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
    note(locks, "pthread_rwlock_rdlock");
    if (realReadLock == nullptr) realReadLock = next<RwCall>("pthread_rwlock_rdlock");
    return realReadLock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
    note(locks, "pthread_rwlock_wrlock");
    if (realWriteLock == nullptr) realWriteLock = next<RwCall>("pthread_rwlock_wrlock");
    return realWriteLock(l);
}
int pthread_cond_signal(pthread_cond_t* c) noexcept {
    note(locks, "pthread_cond_signal");
    if (realSignal == nullptr) realSignal = next<CondCall>("pthread_cond_signal");
    return realSignal(c);
}
int pthread_cond_broadcast(pthread_cond_t* c) noexcept {
    note(locks, "pthread_cond_broadcast");
    if (realBroadcast == nullptr) realBroadcast = next<CondCall>("pthread_cond_broadcast");
    return realBroadcast(c);
}
}  // extern "C"
#endif

namespace {

using namespace std::chrono_literals;

// Runs f as the sound card's callback would, counting what it must not do.
template <typename F>
void asCallback(F&& f) {
    inCallback = true;
    f();
    inCallback = false;
}

int countPosted(const rttest::FakeMessageList& messages, const std::string& prefix) {
    int n = 0;
    for (const auto& line : messages.lines()) {
        const std::string body = line.text.size() >= 20 ? line.text.substr(20) : line.text;
        n += body.rfind(prefix, 0) == 0 ? line.count : 0;
    }
    return n;
}

TEST(CallbackRealtime, TheHookSeesAllocationsAndLocks) {
    if (!QX_CALLBACK_HOOK) GTEST_SKIP() << "the sanitizer owns the allocator and the lock calls";
    const int allocationsBefore = allocations.load();
    const int locksBefore = locks.load();
    std::mutex m;
    asCallback([&] {
        auto p = std::make_unique<std::vector<int>>(100);
        std::lock_guard lock(m);
    });
    EXPECT_GE(allocations.load() - allocationsBefore, 2);  // the vector, its storage; and their frees
    EXPECT_EQ(locks.load() - locksBefore, 1);
    allocations.store(0);
    locks.store(0);
    firstCall.store(nullptr);
}

// Stretches of stream with gaps between them, on a short delay so that the
// ring runs dry in each gap: the fill generates pilot, the backup starts after
// no wait and stands down when the stream returns, and the gap is reported.
TEST(CallbackRealtime, GapsLossesAndBackupSwitchesTakeNoLockAndAllocateNothing) {
    outtest::BackupFiles files;
    QuendrixInstanceConfig config;
    config.logger.addSink(std::make_shared<qxtest::RecordingSink>(false));
    config.logger.enable();  // the ring's own lines go through the lock-free log queue
    rttest::FakeMessageList messages;
    config.statusMessages.attach(&messages);
    auto status = std::make_shared<StandaloneQuendrixStatus>(config.statusTargets());
    config.setStatus(status);
    RuntimeSettings& settings = config.settings;
    settings.delaySeconds.store(0.05f);  // 19,200 slots: half of them in hand
    settings.setText(RuntimeSettings::kBackupFile, files.make("ramp.wav", "ramp", 50'000));
    settings.backupEnabled.store(true);
    settings.backupTimeoutSeconds.store(0);
    settings.backupRewindSeconds.store(0);

    MpxOutputRing ring(&config);
    ring.setPilotLevel(0.09f);
    BackupFilePlayer backup(&config);
    OutputFill fill(&config, ring, backup);
    auto drain = std::make_unique<CallbackEventDrain>(&config);

    std::atomic<bool> running{true};
    std::thread reader([&] {
        auto snapshot = std::make_unique<PacketHistory::Snapshot>();
        for (int i = 0; running.load(); ++i) {
            config.packetHistory.snapshot(*snapshot);
            config.packetHistory.takeChanged();
            if (std::shared_ptr<QuendrixStatus> s = config.status()) s->ranges();
            if (i % 50 == 0) postStatusMessage(config.statusMessages, kStatusNotice, "Status read {}", i);
            messages.lines();
            std::this_thread::sleep_for(100us);
        }
    });

    constexpr std::uint32_t kBlock = 256;
    std::vector<float> composite(kBlock, 0.25f), phase(kBlock, 0.0f), block(kBlock);
    Timestamp writeTs = 0;
    auto writeBlock = [&] {
        for (std::uint32_t i = 0; i < kBlock; ++i) phase[i] = static_cast<float>((writeTs + i) % 192) / 192.0f;
        ring.write(writeTs, composite.data(), phase.data(), kBlock);
        writeTs += kBlock;
    };
    auto callback = [&] {
        asCallback([&] { fill.fill(block.data(), kBlock, false); });
        std::this_thread::sleep_for(200us);
    };
    for (int cycle = 0; cycle < 6; ++cycle) {
        for (int b = 0; b < 120; ++b) {
            writeBlock();
            callback();
        }
        const Timestamp gapFrom = writeTs;
        for (int b = 0; b < 80; ++b) callback();  // dry after 37 blocks
        writeTs += 80 * kBlock;  // the stream carries on where it would be
        status->addPacketRange(gapFrom, writeTs);
        if (std::shared_ptr<QuendrixStatus> s = config.status()) s->countMissingPackets(gapFrom, writeTs);
    }
    for (int b = 0; b < 60; ++b) {
        writeBlock();
        callback();
    }
    running.store(false);
    reader.join();
    drain.reset();  // drains what is left

    EXPECT_EQ(allocations.load(), 0) << "first: " << (firstCall.load() ? firstCall.load() : "");
    EXPECT_EQ(locks.load(), 0) << "first: " << (firstCall.load() ? firstCall.load() : "");

    // What the callback posted arrived.
    EXPECT_GE(countPosted(messages, "Started backup file player"), 5);
    EXPECT_GE(countPosted(messages, "Stopped backup file player"), 5);
    int gapsWithSilence = 0;
    for (const PacketRangeRecord& r : status->ranges()) gapsWithSilence += r.silenceMs > 0.0f ? 1 : 0;
    EXPECT_GE(gapsWithSilence, 5);
    auto snapshot = std::make_unique<PacketHistory::Snapshot>();
    config.packetHistory.snapshot(*snapshot);
    int marked = 0;
    for (const PacketHistorySlot& slot : snapshot->slots) marked += slot.dropout ? 1 : 0;
    EXPECT_GE(marked, 6);
}

}  // namespace
