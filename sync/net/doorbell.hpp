// What the client's strand waits on between its sources: rung by an arriving message, request
// or timer, or reached by a deadline on the client's clock (a test moves a fake one and rings).
// The strand only, except the ring handed out by remote().
#pragma once

#include "base/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace tessalytack::sync::net {

class Doorbell {
public:
  Doorbell(boost::asio::any_io_executor strand, const tessalytack::Clock& clock);

  void ring();
  // Returns once rung since the last wait returned, or when the clock reaches `deadline`.
  [[nodiscard]] boost::asio::awaitable<void> wait(std::optional<SteadyTime> deadline);
  // A ring that any thread may call, also after the doorbell went.
  [[nodiscard]] std::function<void()> remote() const;
  [[nodiscard]] const tessalytack::Clock& clock() const { return clock_; }

private:
  struct State {
    explicit State(boost::asio::any_io_executor strand) : timer(strand), executor(std::move(strand)) {}
    boost::asio::steady_timer timer;
    boost::asio::any_io_executor executor;
    bool rung = false;
  };
  std::shared_ptr<State> state_;
  const tessalytack::Clock& clock_;
};

} // namespace tessalytack::sync::net
