#include "app/idle_player.h"

void IdlePlayer::setReadNotification(ReadNotification notification) {
    std::lock_guard lock(notificationMutex_);
    notification_ = std::move(notification);
}
