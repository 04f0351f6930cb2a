/*
 * Turns faults in server threads into text on standard error, along two separate paths. A caught
 * exception goes through reportThreadException, which formats with ordinary strings, stores the
 * text as the last error and returns. A memory fault enters onMemoryFault, which builds its text
 * in a fixed buffer and ends the process. guardThreadAgainstFaults prepares the second path: it
 * sets a title for the calling thread and saves the earlier handlers, which receive faults from
 * threads without a title.
 */
#include "web/fault_report.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/last_error.h"

namespace web {

namespace {

// Only the pointer is kept, so the title must outlive the guarded thread's work. Null marks a
// thread that is not guarded.
thread_local const char* tGuardedThread = nullptr;

struct sigaction gPreviousSegv {};
struct sigaction gPreviousBus {};

// The module may load at a different address in each run; the distance between this address and a
// reported one in the same module does not change.
std::uint64_t offsetInfo() { return reinterpret_cast<std::uint64_t>(&reportThreadException); }

const char* moduleOf(const void* address) {
    Dl_info info{};
    if (address != nullptr && ::dladdr(address, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
    return "unknown module";
}

// Async-signal-safe text building for the fault handler.
struct SignalText {
    // Holds at most 1023 characters and drops the rest. There is no terminator, so readers must go
    // by length.
    char text[1024];
    std::size_t length = 0;

    void add(const char* s) {
        while (*s != '\0' && length + 1 < sizeof text) text[length++] = *s++;
    }
    void addHex(std::uint64_t value) {
        char digits[17];
        // Digits come out lowest first and are copied backwards: 0x1a yields 'a', '1', then "1a".
        // The do loop makes zero print as "0".
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (n > 0 && length + 1 < sizeof text) text[length++] = digits[--n];
    }
    void addDecimal(std::int64_t value) {
        if (value < 0) {
            add("-");
            value = -value;
        }
        char digits[21];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && length + 1 < sizeof text) text[length++] = digits[--n];
    }
};

void onMemoryFault(int signal, siginfo_t* info, void* context) {
    const char* title = tGuardedThread;
    if (title == nullptr) {
        // Not one of ours: hand the signal to whoever handled it before.
        const struct sigaction& previous = signal == SIGSEGV ? gPreviousSegv : gPreviousBus;
        // SA_SIGINFO tells which of the two handler forms was installed, and so which one may be
        // called.
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
            previous.sa_handler(signal);
            return;
        }
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The raised signal is blocked while this handler runs, so the default action takes effect
        // on return.
        return;
    }
    std::uint64_t pc = 0;
    std::int64_t readWrite = 0;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    pc = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    // Bit 1 of the x86 page-fault error code is set for a write. On other processors both values
    // stay 0.
    readWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
#else
    (void)context;
#endif
    SignalText out;
    out.add(title);
    out.add("\n(Exception 0x");
    out.addHex(static_cast<std::uint64_t>(signal));
    out.add(" at address 0x");
    out.addHex(pc);
    out.add(" of ");
    out.add(moduleOf(reinterpret_cast<const void*>(pc)));
    out.add(", read/write=");
    out.addDecimal(readWrite);
    out.add(", r/w location=0x");
    out.addHex(reinterpret_cast<std::uint64_t>(info != nullptr ? info->si_addr : nullptr));
    out.add(")\nOffset-info: 0x");
    out.addHex(offsetInfo());
    out.add(", version 4.0.1.\n\n");
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, out.text, out.length);
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

std::string formatFaultReport(std::string_view title, std::uint32_t code, std::uint64_t address,
                              std::string_view module, std::uint64_t offset) {
    return fmt::format("{}\n(Exception 0x{:x} at address 0x{:x} of {})\nOffset-info: 0x{:x}, version {}.\n", title,
                       code, address, module, offset, kReportVersion);
}

void reportThreadException(std::string_view title) {
    const std::string report =
        formatFaultReport(title, 0, 0, moduleOf(reinterpret_cast<const void*>(&reportThreadException)), offsetInfo());
    platform::setLastErrorText(report);
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
}

void guardThreadAgainstFaults(const char* title) {
    // Set on every call, outside the once-only block, since each thread needs its own title.
    tGuardedThread = title;
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = onMemoryFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, &gPreviousSegv);
        ::sigaction(SIGBUS, &action, &gPreviousBus);
    });
}

}  // namespace web
