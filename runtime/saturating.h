#pragma once
// Counters that run for as long as the program does. Each of them is read as
// "at least so many" by some check; at its top a counter stays there, since a
// counter that wrapped would start that check over (and a signed one would not
// even be defined to wrap).

#include <concepts>
#include <limits>

// value + amount, held at the type's top; `amount` is not negative.
template <std::integral T>
constexpr T saturatingAdd(T value, T amount) {
    return value > std::numeric_limits<T>::max() - amount ? std::numeric_limits<T>::max()
                                                          : static_cast<T>(value + amount);
}

// One more, held at the type's top.
template <std::integral T>
constexpr void saturatingIncrement(T& counter) {
    if (counter < std::numeric_limits<T>::max()) ++counter;
}
