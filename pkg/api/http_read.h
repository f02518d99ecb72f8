// Reading HTTP messages with Beast's parser in the calling coroutine, for the API server and the
// web proxy. Beast's own reads run the parser inside their completion handlers, where what it
// throws (a field longer than Beast's fields hold, an allocation failure) escapes to the
// executor's thread and ends the process; here it reaches the coroutine, which ends only its own
// connection.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

namespace cv::api {

// Reads from stream into buffer and feeds parser until done(parser) holds, with the results of
// Beast's http::async_read: need_buffer when a buffer body is full, end_of_stream for a
// connection that ends before a message, and buffer_overflow once buffer is full of bytes the
// parser cannot take yet. A buffer made with a max_size thereby bounds what must be held whole:
// a head, and the trailer of a chunked body, which Beast's header limit does not cover.
template <class Stream, class DynamicBuffer, bool isRequest, class Done>
boost::asio::awaitable<boost::system::error_code> ReadParsed(
    Stream& stream, DynamicBuffer& buffer, boost::beast::http::basic_parser<isRequest>& parser,
    Done done) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  while (!done(parser)) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [read_ec, n] = co_await stream.async_read_some(
        buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (read_ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
  co_return ec;
}

template <class Stream, class DynamicBuffer, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadHead(
    Stream& stream, DynamicBuffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  return ReadParsed(stream, buffer, parser, [](const auto& p) { return p.is_header_done(); });
}

template <class Stream, class DynamicBuffer, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadMessage(
    Stream& stream, DynamicBuffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  return ReadParsed(stream, buffer, parser, [](const auto& p) { return p.is_done(); });
}

// Whether the client of an HTTP/1.1 request waits for "100 Continue" before it sends the body.
template <class Fields>
bool ExpectsContinue(const boost::beast::http::request_header<Fields>& head) {
  if (head.version() < 11) return false;
  for (const auto& token :
       boost::beast::http::token_list{head[boost::beast::http::field::expect]}) {
    if (boost::beast::iequals(token, "100-continue")) return true;
  }
  return false;
}

// The interim answer that lets such a client send its body.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> WriteContinue(Stream& stream) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(kContinue), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace cv::api
