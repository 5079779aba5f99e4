#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velotra_desktop_lib::companion::testing {

inline const std::string kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
inline const std::string kExtensionOrigin = "chrome-extension://" + kExtensionId;

// A client of RFC 6455 written from the frame layout up, so that a test can send what a
// library client would not: fragments, oversized frames, half a frame.
class RawClient {
 public:
  // `guard_seconds`: how long a read waits at most, a guard against a hung test, not a
  // measurement.
  explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1", int receive_buffer = 0,
                     long guard_seconds = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval guard{guard_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // Wakes a send blocked on a peer that stopped reading; the descriptor stays open.
  void shut() const { ::shutdown(fd_, SHUT_RDWR); }

  void send_raw(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The status line and the body of the server's answer.
  std::string handshake(const std::optional<std::string>& origin = kExtensionOrigin) {
    send_upgrade(origin);
    return read_answer();
  }
  void send_upgrade(const std::optional<std::string>& origin = kExtensionOrigin) const {
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) req += "Origin: " + *origin + "\r\n";
    send_raw(req + "\r\n");
  }
  std::string read_answer() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto byte = read_bytes(1);
      if (!byte) return head;
      head += *byte;
    }
    std::string status = head.substr(0, head.find("\r\n"));
    const auto length_at = head.find("Content-Length: ");
    if (length_at != std::string::npos) {
      const std::size_t length = std::stoul(head.substr(length_at + 16));
      if (auto body = read_bytes(length)) status += "|" + *body;
    }
    return status;
  }

  static std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
      out += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
  }
  void send_text(std::string_view text) const { send_raw(frame(0x1, text)); }

  struct Frame {
    std::uint8_t opcode;
    std::string payload;
  };
  // The next frame, or none once the server has closed the connection.
  std::optional<Frame> read_frame() {
    auto head = read_bytes(2);
    if (!head) return std::nullopt;
    const auto opcode = static_cast<std::uint8_t>((*head)[0] & 0x0f);
    std::uint64_t length = static_cast<std::uint8_t>((*head)[1]) & 0x7f;
    if (length >= 126) {
      auto ext = read_bytes(length == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      length = 0;
      for (const char c : *ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    auto payload = read_bytes(length);
    if (!payload) return std::nullopt;
    return Frame{opcode, std::move(*payload)};
  }
  // The next text message; none when the connection ends first.
  std::optional<std::string> read_text() {
    while (auto f = read_frame()) {
      if (f->opcode == 0x1) return f->payload;
      if (f->opcode == 0x8) return std::nullopt;
    }
    return std::nullopt;
  }
  // Whether the server ends the connection (a close frame or the end of the stream) before
  // it sends any other text.
  bool ended() {
    while (auto f = read_frame()) {
      if (f->opcode == 0x8) return true;
      if (f->opcode == 0x1) return false;
    }
    return true;
  }
  // Whether the connection still answers: a ping must come back as a pong.
  bool open() {
    send_raw(frame(0x9, "probe"));
    while (auto f = read_frame()) {
      if (f->opcode == 0xA) return f->payload == "probe";
      if (f->opcode == 0x8) return false;
    }
    return false;
  }

 private:
  std::optional<std::string> read_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace velotra_desktop_lib::companion::testing
