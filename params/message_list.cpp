#include "params/message_list.h"

#include <algorithm>
#include <cstring>

#include "runtime/utf8_text.h"

namespace {

ParamHeader listHeader(const ParamHeader& header) {
    ParamHeader fixed;
    fixed.owner = header.owner;
    fixed.texts = header.texts;
    fixed.id = PKorvanKoekError::kId;
    fixed.names = makeNameList("");
    fixed.section = makeTextRecord("");
    fixed.key = makeTextRecord("");
    return fixed;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The end of the number that starts at `at` in `text`, or `at` when none does:
// digits, with more digits behind each decimal point or comma, and a minus
// sign in front when it stands right before a digit and not behind a letter
// or digit.
std::size_t numberEnd(std::string_view text, std::size_t at) {
    const auto digitAt = [text](std::size_t i) { return i < text.size() && isDigit(text[i]); };
    std::size_t i = at;
    if (i < text.size() && text[i] == '-' && digitAt(i + 1) && (i == 0 || !isLetterOrDigit(text[i - 1]))) ++i;
    if (!digitAt(i)) return at;
    while (digitAt(i)) ++i;
    while ((i < text.size() && (text[i] == '.' || text[i] == ',')) && digitAt(i + 1)) {
        ++i;
        while (digitAt(i)) ++i;
    }
    return i;
}

// Two texts that differ only in their numbers (the time in front, a count, a
// level) are one message.
bool sameApartFromNumbers(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t numberInA = numberEnd(a, i);
        const std::size_t numberInB = numberEnd(b, j);
        if ((numberInA != i) != (numberInB != j)) return false;
        if (numberInA != i) {
            i = numberInA;
            j = numberInB;
            continue;
        }
        if (a[i] != b[j]) return false;
        ++i;
        ++j;
    }
    return i == a.size() && j == b.size();
}

std::uint8_t* putBigEndian16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    out[1] = static_cast<std::uint8_t>(value & 0xFF);
    return out + 2;
}

}  // namespace

PKorvanKoekError::PKorvanKoekError(const ParamHeader& header)
    : Param(listHeader(header), kTypeMessageList),
      replies_(new std::uint8_t[kReplyBytes * static_cast<std::size_t>(kClientColumns)]()) {}

std::string_view PKorvanKoekError::clip(std::string_view text) {
    const std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    // A message longer than its slot ends before the character the limit cuts.
    return text.substr(0, utf8_text::utf8Prefix(text, kTextBytes));
}

std::string_view PKorvanKoekError::storedText(int slot) const {
    const auto& stored = texts_[static_cast<std::size_t>(slot)];
    return {stored.data(), ::strnlen(stored.data(), kTextBytes)};
}

void PKorvanKoekError::storeText(int slot, std::string_view text) {
    auto& stored = texts_[static_cast<std::size_t>(slot)];
    stored.fill('\0');
    std::memcpy(stored.data(), text.data(), text.size());
}

void PKorvanKoekError::readText(int slot, bool mayReadSecrets, char (&out)[kTextBytes + 1]) const {
    std::memset(out, 0, sizeof out);
    const std::string_view text = storedText(slot);
    const SecretSpan secret = secrets_[static_cast<std::size_t>(slot)];
    if (mayReadSecrets || secret.empty()) {
        std::memcpy(out, text.data(), text.size());
        return;
    }
    std::size_t n = 0;
    const auto put = [&out, &n](std::string_view part) {
        const std::size_t taken = std::min(part.size(), kTextBytes - n);
        std::memcpy(out + n, part.data(), taken);
        n += taken;
    };
    put(text.substr(0, secret.begin));
    put(kWithheldSecret);
    put(text.substr(secret.begin + secret.length));
}

void PKorvanKoekError::file(int slot, std::int32_t count, std::string_view text, std::int32_t key,
                            SecretSpan secret) {
    const auto at = static_cast<std::size_t>(slot);
    counts_[at] = count;
    storeText(slot, text);
    keys_[at] = key;
    // A secret cut by the text limit is withheld as far as it was kept.
    if (secret.begin >= text.size()) secret = {};
    secret.length = static_cast<std::uint16_t>(std::min<std::size_t>(secret.length, text.size() - secret.begin));
    secrets_[at] = secret;
    filed_[at] = ++lastFiled_;
    markChanged();
}

void PKorvanKoekError::addLocked(std::string_view text, std::int32_t key, SecretSpan secret) {
    text = clip(text);
    if (text.empty()) return;
    // The same message again: counted, with its newest text (a freed slot
    // comes back with a count of 1); the slot keeps its key.
    for (int i = 0; i < kSlots; ++i) {
        if (!sameApartFromNumbers(storedText(i), text)) continue;
        const auto at = static_cast<std::size_t>(i);
        file(i, counts_[at] + 1, text, keys_[at], secret);
        return;
    }
    // A new message: the first free slot, or, with every slot in use, the one
    // filed longest ago gives way.
    int chosen = 0;
    for (int i = 0; i < kSlots; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (counts_[at] == 0) {
            chosen = i;
            break;
        }
        if (filed_[at] < filed_[static_cast<std::size_t>(chosen)]) chosen = i;
    }
    file(chosen, 1, text, key, secret);
}

std::array<int, PKorvanKoekError::kSlots> PKorvanKoekError::readingOrder() const {
    std::array<int, kSlots> order{};
    for (int i = 0; i < kSlots; ++i) order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const auto inUse = [this](int slot) { return counts_[static_cast<std::size_t>(slot)] != 0; };
        if (inUse(a) != inUse(b)) return inUse(a);
        return inUse(a) && filed_[static_cast<std::size_t>(a)] > filed_[static_cast<std::size_t>(b)];
    });
    return order;
}

void PKorvanKoekError::addMessage(const char* text, std::int32_t key) {
    if (text == nullptr) return;
    std::lock_guard lock(mutex_);
    addLocked(std::string_view(text, ::strnlen(text, kTextBytes)), key, {});
}

void PKorvanKoekError::addMessage(std::int32_t, std::int32_t key, std::string_view text) {
    std::lock_guard lock(mutex_);
    addLocked(text, key, {});
}

void PKorvanKoekError::addMessageWithSecret(std::int32_t, std::int32_t key, std::string_view text,
                                            SecretSpan secret) {
    std::lock_guard lock(mutex_);
    addLocked(text, key, secret);
}

bool PKorvanKoekError::replaceKeyedMessage(std::int32_t lookForKey, std::int32_t key, std::string_view text) {
    text = clip(text);
    std::lock_guard lock(mutex_);
    if (text.empty()) return true;  // an empty text replaces nothing and adds nothing
    for (int i = 0; i < kSlots; ++i) {
        if (keys_[static_cast<std::size_t>(i)] != lookForKey) continue;
        file(i, 1, text, key, {});
        return true;
    }
    return false;
}

void PKorvanKoekError::clearMessages(std::int32_t index) {
    std::lock_guard lock(mutex_);
    if (index == -1) {
        bool any = false;
        for (auto& count : counts_) {
            any = any || count != 0;
            count = 0;
        }
        if (any) markChanged();
        return;
    }
    if (index < 0 || index >= kSlots || counts_[static_cast<std::size_t>(index)] == 0) return;
    counts_[static_cast<std::size_t>(index)] = 0;
    markChanged();
}

const std::uint8_t* PKorvanKoekError::serialise(int column, std::int32_t& length, bool mayReadSecrets) {
    length = 0;
    if (column < 0 || column >= kClientColumns) return nullptr;
    std::uint8_t* const reply = replies_.get() + static_cast<std::size_t>(column) * kReplyBytes;
    std::uint8_t* out = reply;
    std::lock_guard lock(mutex_);
    for (const int i : readingOrder()) {
        const std::int32_t count = counts_[static_cast<std::size_t>(i)];
        out = putBigEndian16(out, static_cast<std::uint32_t>(i));
        out = putBigEndian16(out, static_cast<std::uint32_t>(count));
        if (count <= 0) continue;
        char text[kTextBytes + 1];
        readText(i, mayReadSecrets, text);
        const std::size_t even = (::strnlen(text, kTextBytes) + 1) & ~static_cast<std::size_t>(1);
        out = putBigEndian16(out, static_cast<std::uint32_t>(even));
        // An odd length carries the text's terminating zero as its last byte.
        std::memcpy(out, text, even);
        out += even;
    }
    length = static_cast<std::int32_t>(out - reply);
    return reply;
}

void PKorvanKoekError::copyMessages(std::array<Message, kSlots>& out, bool mayReadSecrets) const {
    std::lock_guard lock(mutex_);
    const std::array<int, kSlots> order = readingOrder();
    for (std::size_t n = 0; n < order.size(); ++n) {
        const int i = order[n];
        Message& message = out[n];
        message.slot = i;
        message.key = keys_[static_cast<std::size_t>(i)];
        message.count = counts_[static_cast<std::size_t>(i)];
        readText(i, mayReadSecrets, message.text);
    }
}
