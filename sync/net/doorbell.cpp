/*
 * Lets a strand sleep until it is rung or a deadline comes. ring sets the flag and cancels the
 * timer, and wait lowers the flag as it returns, so a ring before the wait is kept and several
 * count as one.
 */
#include "sync/net/doorbell.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessalytack::sync::net {

namespace asio = boost::asio;

Doorbell::Doorbell(asio::any_io_executor strand, const tessalytack::Clock& clock)
    : state_(std::make_shared<State>(std::move(strand))), clock_(clock) {}

void Doorbell::ring() {
  state_->rung = true;
  state_->timer.cancel();
}

asio::awaitable<void> Doorbell::wait(std::optional<SteadyTime> deadline) {
  if (!state_->rung) {
    if (deadline) {
      const auto left = *deadline - clock_.steady_now();
      if (left <= SteadyTime::duration::zero())
        co_return;
      state_->timer.expires_after(left);
    } else {
      state_->timer.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ignored;
    co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  state_->rung = false;
}

std::function<void()> Doorbell::remote() const {
  return [weak = std::weak_ptr<State>(state_)] {
    auto state = weak.lock();
    if (!state)
      return;
    // Only the strand may touch the flag and the timer; the doorbell may go before this runs,
    // hence the second lock.
    asio::post(state->executor, [weak] {
      if (auto alive = weak.lock()) {
        alive->rung = true;
        alive->timer.cancel();
      }
    });
  };
}

} // namespace tessalytack::sync::net
