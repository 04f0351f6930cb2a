/*
 * Sends error, update and text replies as bare bytes on a plain connection and as WebSocket frames
 * on an upgraded one. A framed reply is laid out behind a reserve, and its header is put in front
 * just before sending. inMessage_ links the frames: the first of a message names its type, later
 * ones are continuations, and a final one clears it. attach must come before any send, since
 * connection_ is null until then.
 */
#include "web/reply_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "web/websocket.h"

namespace web {

void ReplyWriter::attach(Connection* connection, bool upgraded, bool inMessage) {
    connection_ = connection;
    upgraded_ = upgraded;
    inMessage_ = inMessage;
    // Drops text still buffered for the previous connection, so it cannot reach the new one.
    textLength_ = kTextOffset;
}

void ReplyWriter::sendText(std::string_view text) { connection_->send(text); }

void ReplyWriter::sendBytes(const void* data, std::size_t length) { connection_->send(data, length); }

void ReplyWriter::sendOkHeader(std::string_view contentType, CacheForm cache) {
    std::string header = "HTTP/1.0 200 OK\r\nContent-Type: ";
    header += contentType;
    header += "\r\n";
    header += cache == CacheForm::Static ? kStaticCacheLine : kNoCacheLines;
    header += "\r\n";
    connection_->send(header);
}

std::string httpErrorPage(int status, std::string_view reason, std::string_view body) {
    std::string page = "HTTP/1.0 " + std::to_string(status) + " ";
    page += reason;
    page += "\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    page += body;
    return page;
}

void ReplyWriter::sendErrorPage(int status, std::string_view reason, std::string_view body) {
    if (!upgraded_) {
        connection_->send(httpErrorPage(status, reason, body));
        return;
    }
    // One byte is kept free for the padding: the longest body is 526317 bytes, an odd length, and
    // its zero byte takes the last place in the buffer.
    body = body.substr(0, kReplyBufferSize - kTextOffset - 1);
    std::uint8_t* const payload = buffer_.data() + kTextOffset;
    std::memcpy(payload, body.data(), body.size());
    std::size_t length = body.size();
    if (length % 2 != 0) payload[length++] = 0;
    std::uint8_t* start = payload;
    // 0x80 marks a final continuation frame, 0x82 a final binary one. Only the latter opens a
    // message and so carries the status, 503 as the bytes 0x01 0xF7.
    std::uint8_t first = 0x80;
    if (!inMessage_) {
        start -= 2;
        start[0] = static_cast<std::uint8_t>(status >> 8);
        start[1] = static_cast<std::uint8_t>(status);
        length += 2;
        first = 0x82;
    }
    const std::size_t header = writeFrameHeader(start, first, length);
    inMessage_ = false;
    connection_->send(start - header, header + length);
}

void ReplyWriter::sendFrame(std::uint8_t* payload, std::size_t length, bool final, std::uint16_t code) {
    if (!upgraded_) {
        connection_->send(payload, length);
        return;
    }
    std::uint8_t* start = payload;
    std::uint8_t first = 0x00;
    if (!inMessage_) {
        start -= 2;
        start[0] = static_cast<std::uint8_t>(code >> 8);
        start[1] = static_cast<std::uint8_t>(code);
        length += 2;
        first = 0x02;
    }
    if (final) first |= 0x80;
    const std::size_t header = writeFrameHeader(start, first, length);
    inMessage_ = !final;
    connection_->send(start - header, header + length);
}

void ReplyWriter::bufferText(std::string_view text) {
    // Clipped to what an emptied buffer holds, so the copy below fits even right after a flush.
    text = text.substr(0, kReplyBufferSize - kTextOffset);
    // textLength_ counts the 18 reserved bytes too: with 524000 bytes of text buffered, 269 more
    // are simply appended, while 270 more first send what is there.
    if (textLength_ + text.size() >= kTextFlushLength) {
        sendTextFrame(false);
    }
    std::memcpy(buffer_.data() + textLength_, text.data(), text.size());
    textLength_ += text.size();
}

void ReplyWriter::flushTextFrame(bool final) { sendTextFrame(final); }

void ReplyWriter::sendTextFrame(bool final) {
    std::uint8_t* const payload = buffer_.data() + kTextOffset;
    const std::size_t length = textLength_ - kTextOffset;
    textLength_ = kTextOffset;
    if (!upgraded_) {
        connection_->send(payload, length);
        return;
    }
    std::uint8_t first = inMessage_ ? 0x00 : 0x01;
    if (final) first |= 0x80;
    const std::size_t header = writeFrameHeader(payload, first, length);
    inMessage_ = !final;
    connection_->send(payload - header, header + length);
}

}  // namespace web
