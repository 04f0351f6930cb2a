#pragma once
// The report a server thread leaves on standard error when a fault escapes
// its body. An exception is reported in the form for "any other code" and the
// thread carries on as its owner decides; a memory-access fault (SIGSEGV,
// SIGBUS) cannot be resumed safely, so the handler writes the access form with
// async-signal-safe calls only and then aborts the process.

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::string_view kReportVersion = "4.0.1";

// "<title>\n(Exception 0x<code> at address 0x<address> of <module>)\nOffset-info: 0x<offset>, version 4.0.1.\n"
std::string formatFaultReport(std::string_view title, std::uint32_t code, std::uint64_t address,
                              std::string_view module, std::uint64_t offsetInfo);

// Writes the "any other code" report for an exception caught in thread
// `title` (code 0; the module that holds the server and the run-time address
// of this function as offset information) with "%s\n" to standard error, and
// keeps it as the process's last-error text.
void reportThreadException(std::string_view title);

// Names the calling thread for the memory-fault report and installs the
// handler once per process. Threads that never call this keep the previous
// handling of those signals.
void guardThreadAgainstFaults(const char* title);

}  // namespace web
