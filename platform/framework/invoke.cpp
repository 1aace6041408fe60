#include "platform/framework/invoke.hpp"

#include <asio/co_spawn.hpp>
#include <cstdio>
#include <exception>

#include "platform/framework/engine.hpp"

namespace framework {
namespace {

Settled settle(BodyResult result, Yields yields) {
  if (!result) {
    return tl::unexpected(CallError{CallError::Kind::error, result.error().code});
  }
  return yields == Yields::nothing ? Value() : std::move(*result);
}

}  // namespace

void invoke(const FunctionEntry& entry, CallHost& host, std::function<void(Settled)> done) {
  CallOutcome outcome = entry.shim(host);
  if (auto* value = std::get_if<Value>(&outcome)) {
    done(std::move(*value));
    return;
  }
  if (auto* error = std::get_if<CallError>(&outcome)) {
    done(tl::unexpected(std::move(*error)));
    return;
  }
  auto start = std::get<AsyncStart>(std::move(outcome)).start;
  const Yields yields = entry.yields;
  asio::co_spawn(engine_executor(), start(),
                 [done = std::move(done), yields](std::exception_ptr failure, BodyResult result) {
                   if (failure) {
                     // Bodies report failures as codes; an exception is a defect of ours.
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "native body threw: %s\n", e.what());
                     } catch (...) {
                       std::fprintf(stderr, "native body threw\n");
                     }
                     std::terminate();
                   }
                   done(settle(std::move(result), yields));
                 });
}

}  // namespace framework
