#include "app/idle_player.h"

#include <algorithm>

void IdlePlayer::setReadNotification(ReadNotification notification) {
    std::lock_guard lock(notificationMutex_);
    notification_ = std::move(notification);
}

Timestamp IdlePlayer::fillOutput(float* block, std::uint32_t count) {
    std::fill(block, block + count, 0.0f);
    return kNoTimestamp;
}
