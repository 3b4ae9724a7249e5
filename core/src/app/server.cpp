/*
 * Runs the services' server on the runtime. run_services posts the bind to the blocking pool,
 * reports the bound port through `ready`, builds the guarded router and hands the listener to
 * serve_http. It also starts a sweeper coroutine on its own strand that calls sweep_rooms every
 * minute. The listener task and the sweeper each hold a registration in the connection registry
 * until they end, so waiting for the registry to empty also waits for both. Shutting the registry
 * down runs the sweeper's stop callback.
 */
#include "app/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdio>

#include "app/routes.h"
#include "net/http_server.h"
#include "net/runtime.h"
#include "policy/request_guard.h"

namespace harlowmere::core {

namespace asio = boost::asio;

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(60);

// The sweeper's timer and whether the registry asked it to stop; both are
// touched only on the sweeper's strand.
struct Sweeper {
  // The timer is bound to the strand, so its completion resumes the coroutine there, next to the
  // stop callback's posted work.
  explicit Sweeper(asio::strand<asio::io_context::executor_type> strand) : timer(strand) {}
  asio::steady_timer timer;
  bool stopped = false;
};

asio::awaitable<void> sweep_rooms_forever(std::shared_ptr<Relay> relay,
                                          std::shared_ptr<Sweeper> sweeper,
                                          std::shared_ptr<void> /*registration*/) {
  // A stop that arrives before the first wait must end the loop too: a
  // cancel only reaches a wait already pending.
  while (!sweeper->stopped) {
    sweeper->timer.expires_after(kSweepEvery);
    boost::system::error_code ec;
    // A cancel puts operation_aborted into `ec` rather than throwing; the loop then sees `stopped`
    // and ends.
    co_await sweeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (sweeper->stopped) break;
    // Only a wait that ran its full minute triggers a sweep.
    if (!ec) relay->sweep_rooms();
  }
}

// Sweeps the relay every minute until the registry shuts down.
void start_sweeper(asio::io_context& io, std::shared_ptr<Relay> relay,
                   ConnectionRegistry& registry) {
  auto strand = asio::make_strand(io);
  auto sweeper = std::make_shared<Sweeper>(strand);
  // Runs when the registry shuts down. The work is posted to the strand because `stopped` and the
  // timer are touched only there.
  auto registration = registry.add([strand, sweeper] {
    asio::post(strand, [sweeper] {
      sweeper->stopped = true;
      sweeper->timer.cancel();
    });
  });
  asio::co_spawn(strand, sweep_rooms_forever(std::move(relay), sweeper, std::move(registration)),
                 asio::detached);
}

}  // namespace

std::shared_ptr<ConnectionRegistry> run_services(Runtime& runtime, ServicesState state,
                                                 std::function<void(std::optional<uint16_t>)> ready,
                                                 HttpServerLimits limits) {
  auto registry = std::make_shared<ConnectionRegistry>();
  // The task counts as a connection until it ends, so waiting on the registry
  // waits for the listener too.
  auto registration = registry->add(nullptr);
  asio::io_context& io = runtime.io();
  asio::thread_pool& blocking = runtime.blocking();
  asio::post(blocking, [state = std::move(state), ready = std::move(ready), registry, registration,
                        limits, &runtime, &io, &blocking]() mutable {
    // The bind runs here, on the pool. A failed bind and a failed local_endpoint both report none
    // through `ready` and return, which drops this task's registration.
    auto acceptor = bind_listener(io, state.config->host, state.config->port);
    boost::system::error_code ec;
    uint16_t port = 0;
    if (acceptor) port = acceptor.value().local_endpoint(ec).port();
    if (!acceptor || ec) {
      const std::string why = acceptor ? ec.message() : acceptor.error();
      std::fprintf(stderr, "services stopped: %s\n", why.c_str());
      ready(std::nullopt);
      return;
    }
    // The socket may be bound to a port other than the configured one, for example 0, which lets
    // the OS choose. The configuration is then replaced, so the routes and /health report the real
    // port.
    if (port != state.config->port) {
      ServicesConfig bound = *state.config;
      bound.port = port;
      state.config = std::make_shared<const ServicesConfig>(std::move(bound));
    }
    auto router = std::make_shared<const Router>(build_routes(state, blocking));
    auto service = std::make_shared<HttpService>();
    // Every request goes through request_guard, with the bound configuration, before the router
    // sees it.
    service->answer = [config = state.config, router](const HttpRequest& request) {
      return request_guard(*config, request,
                           [&router](const HttpRequest& r) { return router->handle(r); });
    };
    service->is_blocking = [router](const HttpRequest& request) {
      return router->is_blocking(request);
    };
    // The port is reported before serving begins, and only after the router is built.
    ready(state.config->port);
    start_sweeper(io, state.relay, *registry);
    // The registration moves into serve_http, which keeps the listener counted in the registry.
    serve_http(runtime, std::move(acceptor).value(), std::move(service), registry,
               std::move(registration), limits);
  });
  return registry;
}

}  // namespace harlowmere::core
