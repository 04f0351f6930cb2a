/*
 * Moves the records queued on the callback thread into the message ring, oldest first, until the
 * queue is empty.
 */
#include "soundcard/callback_message_queue.h"

void CallbackMessageQueue::forward(StatusMessageRing& ring) {
    Record record;
    while (queue_.pop(record)) {
        const auto length = static_cast<std::int64_t>(std::strlen(record.text));
        const StatusMessage message = StatusMessage::fromLine(record.type, record.key, record.text, length);
        if (record.keyed) {
            // A keyed record replaces its predecessor instead of piling up.
            ring.pushOrReplace(record.key, message);
        } else {
            ring.push(message);
        }
    }
}
