// A bare device on the relay stand-in, with none of the session: plain ws on loopback, the
// upgrade headers, the challenge answered with a signed hello, then control texts and frames
// sent and read one at a time. For the stand-in's own checks and for timing the stand-in alone.
// One thread at a time.
#pragma once

#include "sync/crypto/handshake.hpp"
#include "sync/protocol/control.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessalytack::sync::net::testing {

struct BareMessage {
  struct Text {
    std::string text;
  };
  struct Binary {
    std::string bytes;
  };
  struct Closed {
    std::uint16_t code = 0;
    std::string reason;
  };
  // Nothing came within the wait.
  struct Silent {};
  std::variant<Text, Binary, Closed, Silent> body;
};

class BareRelayClient {
public:
  BareRelayClient(std::uint16_t port, const std::string& token) : ws_(io_) {
    namespace beast = boost::beast;
    beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& request) {
      request.set(beast::http::field::authorization, "Bearer " + token);
      request.set("X-Tessaly-Proto", "2");
    }));
    ws_.read_message_max(2 * 1024 * 1024);
    ws_.handshake("127.0.0.1", "/");
  }

  // Answers the challenge with the hello of `device`, signed for `account` with `key`; the
  // welcome, or none when something else ended the sign-in.
  std::optional<Control::Welcome> sign_in(const std::string& account, const Uuid& device,
                                          const crypto::SigningKey& key) {
    const auto challenge = next_control();
    if (!challenge || !std::holds_alternative<Control::Challenge>(challenge->body))
      return std::nullopt;
    const auto& nonce = std::get<Control::Challenge>(challenge->body).nonce;
    const auto statement = crypto::relay_hello_statement(account, nonce, device.bytes);
    if (!statement)
      return std::nullopt;
    send_text(encode_control(Control{Control::Hello{.device = device,
                                                    .key = key.public_key(),
                                                    .name = "bare " + device.text().substr(30),
                                                    .app = "tessalytack 1.0",
                                                    .sig = crypto::sign_statement(key, *statement)}}));
    const auto welcome = next_control();
    if (!welcome || !std::holds_alternative<Control::Welcome>(welcome->body))
      return std::nullopt;
    return std::get<Control::Welcome>(welcome->body);
  }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }

  BareMessage read(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    namespace beast = boost::beast;
    std::optional<beast::error_code> result;
    buffer_.clear();
    ws_.async_read(buffer_, [&](beast::error_code failed, std::size_t) { result = failed; });
    io_.restart();
    io_.run_for(wait);
    if (!result) {
      // The read is given up: the connection is of no more use.
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run();
      return {BareMessage::Silent{}};
    }
    if (*result) {
      const auto& reason = ws_.reason();
      return {BareMessage::Closed{static_cast<std::uint16_t>(reason.code),
                                  std::string(reason.reason.data(), reason.reason.size())}};
    }
    std::string bytes = beast::buffers_to_string(buffer_.data());
    if (ws_.got_text())
      return {BareMessage::Text{std::move(bytes)}};
    return {BareMessage::Binary{std::move(bytes)}};
  }

  // The next control text, skipping frames; none once the connection ended or went silent.
  std::optional<Control> next_control(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      auto message = read(wait);
      if (const auto* text = std::get_if<BareMessage::Text>(&message.body)) {
        if (auto control = decode_control(text->text))
          return *control;
        continue;
      }
      if (std::holds_alternative<BareMessage::Binary>(message.body))
        continue;
      last_end_ = std::move(message);
      return std::nullopt;
    }
  }
  // How the last next_control ended when it found nothing.
  const BareMessage& last_end() const { return last_end_; }

private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  BareMessage last_end_{BareMessage::Silent{}};
};

} // namespace tessalytack::sync::net::testing
