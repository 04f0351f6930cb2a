#pragma once
// The texts of the GPS status block: five lock lamps and seven texts that tell
// the operator how far the GPS synchronisation of the output has come, formed
// from the GPS status the synchronised output publishes. The status refresh of
// the walks (ParameterWalks::refreshStatus) writes them into the model's GPS
// read-outs and the read-out parameters.

#include <cstdint>
#include <string>

#include "params/parameter_model.h"

struct GpsStatus;

// Slots of the model's GPS read-outs, as the read-out parameters refer to them.
namespace gps_slots {
inline constexpr int kLock = 0;      // lock state 1; text: the estimated time to lock
inline constexpr int kNmea = 1;      // NMEA time received; text: its time of day
inline constexpr int kPulse = 2;     // pulses present; text: their interval
inline constexpr int kLoopback = 3;  // loopback delay measured; text: the delay
inline constexpr int kStream = 4;    // the stream carries GPS time; text: its time of day
inline constexpr int kResampleText = 0;  // further texts
inline constexpr int kBufferText = 1;
}  // namespace gps_slots

// "h:mm:ss" of a time of day in seconds; hours are not reduced to a day.
std::string timeOfDayText(std::uint32_t seconds);
// Two times of day match when the second is 0 to 4 seconds after the first
// on the circle of the day (across midnight too), whole days apart included.
bool timesMatch(std::uint32_t first, std::uint32_t second);

// Flags and texts of every slot from one reading of the GPS status.
void formatGpsReadouts(const GpsStatus& status, ParameterModel::GpsReadouts& readouts);
