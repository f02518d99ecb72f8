// The asynchronous socket operations in Asio's form, for coroutines and other completion tokens:
// `co_await AsyncRead(conn, ctx, buf, boost::asio::use_awaitable)` gives the Result that the
// blocking Read would have given. The handler runs on its own associated executor (a coroutine's
// strand), else on the process-wide executor. Contexts carry the deadlines and cancellation.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/executor.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/platform/platstack/stack.h"

namespace cv::platstack {
namespace detail {

// Starts an operation that reports through an AsyncHandler<T> and completes token with it.
template <class T, class Token, class Start>
auto InitiateAsync(Start start, Token&& token) {
  return boost::asio::async_initiate<Token, void(base::Result<T>)>(
      [start](auto handler) {
        auto executor = boost::asio::get_associated_executor(
            handler, base::Executor::Get().io().get_executor());
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([executor, shared](base::Result<T> result) {
          boost::asio::dispatch(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        });
      },
      token);
}

}  // namespace detail

template <class Token>
auto AsyncRead(Conn& conn, const base::Context& ctx, std::span<std::uint8_t> buf, Token&& token) {
  return detail::InitiateAsync<std::size_t>(
      [&conn, ctx, buf](AsyncHandler<std::size_t> handler) {
        conn.AsyncRead(ctx, buf, std::move(handler));
      },
      std::forward<Token>(token));
}

template <class Token>
auto AsyncWrite(Conn& conn, const base::Context& ctx, std::span<const std::uint8_t> data,
                Token&& token) {
  return detail::InitiateAsync<std::size_t>(
      [&conn, ctx, data](AsyncHandler<std::size_t> handler) {
        conn.AsyncWrite(ctx, data, std::move(handler));
      },
      std::forward<Token>(token));
}

template <class Token>
auto AsyncAccept(Listener& listener, const base::Context& ctx, Token&& token) {
  return detail::InitiateAsync<std::unique_ptr<Conn>>(
      [&listener, ctx](AsyncHandler<std::unique_ptr<Conn>> handler) {
        listener.AsyncAccept(ctx, std::move(handler));
      },
      std::forward<Token>(token));
}

template <class Token>
auto AsyncDialTCP(Stack& stack, const base::Context& ctx, const base::Addr& local,
                  const base::AddrPort& remote, Direction direction, Token&& token) {
  return detail::InitiateAsync<std::unique_ptr<Conn>>(
      [&stack, ctx, local, remote, direction](AsyncHandler<std::unique_ptr<Conn>> handler) {
        stack.AsyncDialTCP(ctx, local, remote, direction, std::move(handler));
      },
      std::forward<Token>(token));
}

}  // namespace cv::platstack
