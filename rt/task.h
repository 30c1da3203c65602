// Stand-in for the runtime layer's spawn,
// following its documented API, until the runtime layer lands; that merge replaces this file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace qel::rt {

template <class T>
class TaskHandle {};

template <class T>
TaskHandle<T> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(body), boost::asio::detached);
  return {};
}

}  // namespace qel::rt
