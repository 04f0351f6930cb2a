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

struct Scheduled {
    int policy = -1;
    int priority = -1;
    int nice = 0;
};

Scheduled currentScheduling() {
    Scheduled seen;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &seen.policy, &param);
    seen.priority = param.sched_priority;
    seen.nice = kernelNice(platform::currentThreadId());
    return seen;
}

// Each priority asked for real-time, and each asked time-shared from a
// real-time creator (whose policy a new thread would inherit).
struct SchedulingSeen {
    std::vector<Scheduled> realtime;
    std::vector<Scheduled> timeSharedFromRealtime;
};

SchedulingSeen schedulingOfEachPriority() {
    SchedulingSeen seen;
    platform::Thread creator = startThread("creator", [&] {
        for (const PriorityCase& c : kPriorityCases) {
            runOn(c.priority, 0, [&] { seen.timeSharedFromRealtime.push_back(currentScheduling()); });
            platform::Thread thread = startThread("rt", [&] { seen.realtime.push_back(currentScheduling()); },
                                                  c.priority, 0, platform::Scheduling::kRealtime);
            ASSERT_FALSE(thread.join());
        }
    }, platform::kPriorityHighest, 0, platform::Scheduling::kRealtime);
    EXPECT_FALSE(creator.join());
    return seen;
}

TEST(ThreadStart, RealtimeThreadsRunFifoBelowTheCallbackAndOthersLeaveTheirCreatorsPolicy) {
    if (!platform::realtimeScheduling().granted) {
        GTEST_SKIP() << "real-time scheduling is refused here: " << platform::realtimeScheduling().refusal;
    }
    const SchedulingSeen seen = schedulingOfEachPriority();
    ASSERT_EQ(seen.realtime.size(), std::size(kPriorityCases));
    const int expected[] = {1, 1, 2, 3, 1};  // lowest, normal, higher, highest, default
    for (std::size_t i = 0; i < seen.realtime.size(); ++i) {
        SCOPED_TRACE(kPriorityCases[i].priority);
        EXPECT_EQ(seen.realtime[i].policy, SCHED_FIFO);
        EXPECT_EQ(seen.realtime[i].priority, expected[i]);
        EXPECT_LT(seen.realtime[i].priority, platform::kRealtimeCallback);
        EXPECT_EQ(seen.timeSharedFromRealtime[i].policy, SCHED_OTHER);
        if (platform::prioritiesInEffect()) {
            EXPECT_EQ(seen.timeSharedFromRealtime[i].nice,
                      std::clamp(platform::baselineNice() + kPriorityCases[i].niceOffset, -20, 19));
        }
    }

    // A callback thread the sound library left time-shared is raised above
    // them once; one it made real-time keeps its priority.
    Scheduled raised, kept;
    bool raisedFirst = false, raisedAgain = true, raisedRealtime = true;
    runOn(platform::kPriorityNormal, 0, [&] {
        raisedFirst = platform::raiseCallbackThread();
        raisedAgain = platform::raiseCallbackThread();
        raised = currentScheduling();
    });
    platform::Thread library = startThread("library", [&] {
        raisedRealtime = platform::raiseCallbackThread();
        kept = currentScheduling();
    }, platform::kPriorityHigher, 0, platform::Scheduling::kRealtime);
    ASSERT_FALSE(library.join());
    EXPECT_TRUE(raisedFirst);
    EXPECT_FALSE(raisedAgain);
    EXPECT_EQ(raised.policy, SCHED_FIFO);
    EXPECT_EQ(raised.priority, platform::kRealtimeCallback);
    EXPECT_FALSE(raisedRealtime);
    EXPECT_EQ(kept.priority, 2);
}

// Refused real-time scheduling leaves every thread time-shared at the nice
// value of its priority, as without the request, and says why.
[[noreturn]] void checkWithoutRealtimePriority() {
    const rlimit noRealtime{0, 0};
    const rlimit niceToMinusTen{30, 30};
    if (setrlimit(RLIMIT_RTPRIO, &noRealtime) != 0) _exit(2);
    if (geteuid() == 0) {
        // Where the limit cannot be raised, the nice values stay at the baseline too.
        (void)setrlimit(RLIMIT_NICE, &niceToMinusTen);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    }
    const platform::RealtimeScheduling& realtime = platform::realtimeScheduling();
    EXPECT_FALSE(realtime.granted);
    EXPECT_NE(realtime.refusal.find("RLIMIT_RTPRIO 0"), std::string::npos) << realtime.refusal;
    const SchedulingSeen seen = schedulingOfEachPriority();
    EXPECT_EQ(seen.realtime.size(), std::size(kPriorityCases));
    for (std::size_t i = 0; i < seen.realtime.size(); ++i) {
        SCOPED_TRACE(kPriorityCases[i].priority);
        EXPECT_EQ(seen.realtime[i].policy, SCHED_OTHER);
        const int offset = platform::prioritiesInEffect() ? kPriorityCases[i].niceOffset : 0;
        EXPECT_EQ(seen.realtime[i].nice, std::clamp(platform::baselineNice() + offset, -20, 19));
    }
    bool raised = true;
    runOn(platform::kPriorityNormal, 0, [&] { raised = platform::raiseCallbackThread(); });
    EXPECT_FALSE(raised);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ThreadStart, WithoutTheRightToRunRealtimeTheDecodingThreadsTakeNiceValues) {
    // A child process (which runs this test again from its start, hence no
    // probe before this point) lowers its limits, and stops being root.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkWithoutRealtimePriority(), ::testing::ExitedWithCode(0), "");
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
