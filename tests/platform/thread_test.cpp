#include "platform/fenv.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using platform::startThread;

// Runs `body` on a thread started with `priority` and `mask` and waits for it.
template <class Body>
void runOn(int priority, std::uint64_t mask, Body body) {
    platform::Thread thread = startThread("test", body, priority, mask);
    ASSERT_FALSE(thread.join());
}

// Field 19 of the thread's stat line: its nice value as the kernel keeps it.
int kernelNice(int tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(file, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));  // fields 3 onwards
    std::string field;
    for (int number = 3; number <= 19; ++number) {
        fields >> field;
    }
    return std::stoi(field);
}

cpu_set_t currentAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    return set;
}

TEST(ThreadStart, NewThreadStartsWithoutFlushToZero) {
    std::uint32_t creatorCsr = 0, inheritedCsr = 0, startedCsr = 0;
    std::thread creator([&] {
        platform::setFlushToZero();
        creatorCsr = platform::sseControlStatus();
        std::thread([&] { inheritedCsr = platform::sseControlStatus(); }).join();
        runOn(platform::kPriorityDefault, 0, [&] { startedCsr = platform::sseControlStatus(); });
    });
    creator.join();
#if defined(__x86_64__) || defined(__i386__)
    // The creator inherits the exception flags of whatever ran before on its
    // creator's thread: only the control bits are compared.
    constexpr std::uint32_t kExceptionFlags = 0x3F;
    creatorCsr &= ~kExceptionFlags;
    inheritedCsr &= ~kExceptionFlags;
    EXPECT_EQ(creatorCsr, platform::kDefaultSseControl | platform::kFlushToZeroBit);
    EXPECT_EQ(creatorCsr & platform::kDenormalsAreZeroBit, 0u);
    ASSERT_EQ(inheritedCsr, creatorCsr) << "threads here inherit their creator's environment";
    EXPECT_EQ(startedCsr, platform::kDefaultSseControl);
#else
    GTEST_SKIP() << "no SSE control register";
#endif
}

TEST(ThreadStart, ThreadCarriesItsNameCutToFifteenCharacters) {
    struct Case {
        const char* given;
        const char* kept;
    };
    for (const Case& c : {Case{"Playout", "Playout"}, Case{"Packet process thread", "Packet process "}}) {
        char name[32] = {};
        platform::Thread thread = startThread(c.given, [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        ASSERT_FALSE(thread.join());
        EXPECT_STREQ(name, c.kept);
    }
}

TEST(ThreadStart, AffinityMaskAppliesOnlyWhenNotZero) {
    const cpu_set_t process = currentAffinity();
    int firstCpu = -1, unusableCpu = -1;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &process) && firstCpu < 0) firstCpu = cpu;
        if (!CPU_ISSET(cpu, &process)) unusableCpu = cpu;
    }
    ASSERT_GE(firstCpu, 0);

    cpu_set_t seen;
    runOn(platform::kPriorityNormal, 0, [&] { seen = currentAffinity(); });
    EXPECT_TRUE(CPU_EQUAL(&seen, &process));

    runOn(platform::kPriorityNormal, std::uint64_t{1} << firstCpu, [&] { seen = currentAffinity(); });
    EXPECT_EQ(CPU_COUNT(&seen), 1);
    EXPECT_TRUE(CPU_ISSET(firstCpu, &seen));

    if (unusableCpu >= 0) {
        // The system refuses a mask without a usable processor; the thread still runs.
        bool ran = false;
        runOn(platform::kPriorityNormal, std::uint64_t{1} << unusableCpu, [&] {
            seen = currentAffinity();
            ran = true;
        });
        EXPECT_TRUE(ran);
        EXPECT_TRUE(CPU_EQUAL(&seen, &process));
    }
}

struct PriorityCase {
    int priority;
    int niceOffset;
};
const PriorityCase kPriorityCases[] = {
    {platform::kPriorityLowest, +10}, {platform::kPriorityNormal, 0},   {platform::kPriorityHigher, -5},
    {platform::kPriorityHighest, -10}, {platform::kPriorityDefault, 0},
};

// Each priority from a creator that itself runs at the lowest priority, so an
// inherited nice value would show.
std::vector<int> nicesFromALowestCreator() {
    std::vector<int> nices;
    runOn(platform::kPriorityLowest, 0, [&] {
        for (const PriorityCase& c : kPriorityCases) {
            runOn(c.priority, 0, [&] { nices.push_back(kernelNice(platform::currentThreadId())); });
        }
    });
    return nices;
}

TEST(ThreadStart, PrioritiesBecomeNiceValuesAroundTheBaseline) {
    if (!platform::prioritiesInEffect()) {
        GTEST_SKIP() << "raising priorities is not permitted here";
    }
    const int baseline = platform::baselineNice();
    const std::vector<int> nices = nicesFromALowestCreator();
    ASSERT_EQ(nices.size(), std::size(kPriorityCases));
    for (std::size_t i = 0; i < nices.size(); ++i) {
        SCOPED_TRACE(kPriorityCases[i].priority);
        EXPECT_EQ(nices[i], std::clamp(baseline + kPriorityCases[i].niceOffset, -20, 19));
    }
}

// Without the right to raise priorities every thread stays at the baseline, the
// shell's lowest-priority threads included.
void expectEveryThreadAtTheBaseline() {
    EXPECT_FALSE(platform::prioritiesInEffect());
    const int baseline = platform::baselineNice();
    for (const int nice : nicesFromALowestCreator()) {
        EXPECT_EQ(nice, baseline);
    }
}

[[noreturn]] void checkAsOrdinaryUser() {
    const rlimit noNice{0, 0};
    if (setrlimit(RLIMIT_NICE, &noNice) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(2);
    }
    expectEveryThreadAtTheBaseline();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ThreadStart, WithoutTheRightToRaisePrioritiesEveryThreadRunsAtTheBaseline) {
    if (geteuid() == 0) {
        // A child process (which runs this test again from its start, hence no
        // probe before this point) becomes an ordinary user, then starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(checkAsOrdinaryUser(), ::testing::ExitedWithCode(0), "");
    } else if (!platform::prioritiesInEffect()) {
        expectEveryThreadAtTheBaseline();
    } else {
        GTEST_SKIP() << "priorities are permitted and the test cannot take the right away";
    }
}

TEST(ThreadStart, JoinReportsWhyItCannotJoin) {
    platform::Thread none;
    EXPECT_EQ(none.join(), std::errc::invalid_argument);

    platform::Thread thread;
    std::error_code selfJoin;
    std::atomic<bool> go{false};
    thread = startThread("self join", [&] {
        while (!go.load()) std::this_thread::yield();
        selfJoin = thread.join();
    });
    go = true;
    EXPECT_FALSE(thread.join());
    EXPECT_EQ(selfJoin, std::errc::resource_deadlock_would_occur);
    EXPECT_FALSE(selfJoin.message().empty());
}

}  // namespace
