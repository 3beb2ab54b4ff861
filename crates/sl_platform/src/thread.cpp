#include "sl_platform/thread.hpp"

#include <pthread.h>

namespace sl_platform::thread {

void set_current_name(const std::string& name) noexcept {
  char short_name[16] = {};
  name.copy(short_name, 15);
  (void)pthread_setname_np(pthread_self(), short_name);
}

namespace {

std::expected<std::thread, std::error_code> start(const std::string& name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      set_current_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace

std::expected<void, std::error_code> spawn_detached(const std::string& name, std::function<void()> body) {
  auto t = start(name, std::move(body));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

std::expected<NamedThread, std::error_code> NamedThread::spawn(const std::string& name, std::function<void()> body) {
  auto t = start(name, std::move(body));
  if (!t) return std::unexpected(t.error());
  return NamedThread(std::move(*t), name);
}

}  // namespace sl_platform::thread
