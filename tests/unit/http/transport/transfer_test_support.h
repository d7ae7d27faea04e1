#pragma once

// What the tests of the two curl drivers share: a bare request, a consumer that streams a
// transfer to its end, and a runner for a task on a test's own io_context.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>

#include "http/transport/transfer.h"

namespace tessark::testing {

// Runs `io` on this thread until `task` is done. A multi driven by `io` keeps a socket wait
// pending, so io.run() would not return on its own.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  return f.get();
}

inline CurlEasyHandle request(const std::string& url) {
  auto easy = CurlEasyHandle::create();
  EXPECT_TRUE(easy.has_value());
  curl_easy_setopt(easy->get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy->get(), CURLOPT_PROXY, "");
  return std::move(*easy);
}

struct Streamed {
  ResponseHead head;
  std::string body;
  std::vector<size_t> chunk_sizes;
};

// Reads the head and every chunk, waiting `pause` before each read.
inline asio::awaitable<Streamed> stream_all(std::shared_ptr<Transfer> t,
                                            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  Streamed out;
  auto head = co_await t->head();
  EXPECT_TRUE(head.has_value()) << (head ? "" : head.error().debug());
  if (!head) co_return out;
  out.head = std::move(*head);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto chunk = co_await t->next_chunk();
    EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().debug());
    if (!chunk || !*chunk) break;
    out.chunk_sizes.push_back((*chunk)->size());
    out.body += **chunk;
  }
  co_return out;
}

}  // namespace tessark::testing
